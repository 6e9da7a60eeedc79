// Process start-up: everything that runs before the window opens.
#pragma once

#include <functional>

#include "framework/router.h"
#include "manifest/manifest.h"

namespace corvel {

// Exit code of every start-up failure.
inline constexpr int kStartupFailureExit = 101;

// The executable's entry: runs `run` and gives the exit code (0, or 101 after a fatal stop).
int process_entry(int argc = 0, char** argv = nullptr);

// Builds the application with its plugins and state, builds the manifest on the context
// thread and runs the window until it closes. Stops the process with 101 on any failure.
void run(bool automation, std::function<void()> on_first_request = {});

// The application's own commands as the framework takes them: dispatch_command on each
// command's lane. Builds the command table first, so a fault in it stops start-up.
framework::CommandHandler command_handler();

// The context thread's body: builds the manifest around the embedded front end.
AppManifest generated_context_thread_body(AssetTable assets);

}  // namespace corvel
