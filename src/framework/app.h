// The application runtime: one window with a web view that shows the embedded front end and
// answers its requests. This header says what; app_gtk.cpp says how (WebKitGTK).
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "common/managed_state.h"
#include "common/result.h"
#include "framework/ipc.h"
#include "framework/router.h"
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
  // Registers a value that commands receive by its type. A second value of the same type is
  // refused.
  template <class T>
  Status manage(std::unique_ptr<T> value) {
    return state_->add(std::move(value));
  }
  // Installs the handler of the application's own commands (names without "plugin:").
  void invoke_handler(CommandHandler handler) { commands_ = std::move(handler); }

  // Opens the manifest's window and runs the event loop until the window closes: the window
  // manager's close, the page's `exit` (plugin "process"), SIGTERM or SIGHUP (the desktop
  // session ending), or SIGINT (Ctrl+C in the terminal that started the program). Returns with
  // the window already off the screen, giving the exit status asked for: the page's code after
  // `exit`, otherwise 0. What runs still (commands, transfers) is left to the caller. Fails when
  // no display can be opened or the window cannot be built.
  Result<int> run(AppManifest manifest, const RunOptions& options);

 private:
  std::vector<Plugin> plugins_;
  std::unique_ptr<ManagedState> state_ = std::make_unique<ManagedState>();
  CommandHandler commands_;
};

}  // namespace corvel::framework
