// The application runtime: one window with a web view that shows the embedded front end and
// answers its requests. This header says what; app_gtk.cpp says how (WebKitGTK).
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "common/result.h"
#include "commands/terminal/terminal_state.h"
#include "framework/ipc.h"
#include "manifest/manifest.h"

namespace corvel::framework {

struct RunOptions {
  // Let a WebDriver session drive the window (test builds only).
  bool automation = false;
  // Called once, on the window's thread, when the page sends its first request (start-up
  // measurements).
  std::function<void()> on_first_request;
};

class AppBuilder {
 public:
  // Registers a plugin; the order of registration is kept. A plugin without a name, or with
  // the name of one already registered, is refused.
  Status plugin(Plugin plugin);
  // Registers the one managed state value. A second registration is refused.
  Status manage(std::unique_ptr<TerminalState> state);

  // Opens the manifest's window and runs the event loop until the window closes. Fails when no
  // display can be opened or the window cannot be built.
  Status run(AppManifest manifest, const RunOptions& options);

 private:
  std::vector<Plugin> plugins_;
  std::unique_ptr<TerminalState> state_;
};

}  // namespace corvel::framework
