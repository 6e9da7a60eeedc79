// Process start-up: everything that runs before the window opens.
#pragma once

#include <chrono>
#include <functional>

#include "framework/router.h"
#include "manifest/manifest.h"

namespace corvel {

// Exit code of every start-up failure.
inline constexpr int kStartupFailureExit = 101;

// The executable's entry: runs `run` and gives the exit code (0, or 101 after a fatal stop).
int process_entry(int argc = 0, char** argv = nullptr);

// Builds the application with its plugins and state, builds the manifest on the context
// thread and runs the window until it closes; gives the exit status asked for (0, or the page's
// code after `exit`), with the window already off the screen. Stops the process with 101 on any
// failure.
int run(bool automation, std::function<void()> on_first_request = {});

// How long the program's end waits at most, once its window has gone, for the work it stops.
inline constexpr std::chrono::milliseconds kWindDownLimit{5000};

// The program's end after its window has gone: every download still running is cancelled (its
// owner then removes what it wrote), every running install stops at its next block of data and
// takes back what it wrote, and this waits until both have ended, at most `limit` in all. True
// when they have.
bool wind_down(std::chrono::milliseconds limit);

// The application's own commands as the framework takes them: dispatch_command on each
// command's lane. Builds the command table first, so a fault in it stops start-up.
framework::CommandHandler command_handler();

// The context thread's body: builds the manifest around the embedded front end.
AppManifest generated_context_thread_body(AssetTable assets);

}  // namespace corvel
