// The page <-> host bridge without the window: events and channel messages to the page, and
// the plugins' commands.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/event_sink.h"
#include "common/request.h"
#include "framework/resources.h"
#include "manifest/manifest.h"

namespace corvel::framework {

// Takes one message for the page (see PageQueue). Callable from any thread; messages reach the
// page in the order they were handed over.
using PageSender = std::function<void(std::string message)>;

// Events and channel messages to the page, each as one message for the page's handler:
// ["event", name, payload] or ["channel", id, message]. Every event goes to the page, which
// keeps its own subscriptions: listen() only gives the subscription its id.
class EventHub final : public EventSink {
 public:
  // `wait_for_room` waits while the messages on their way to the page fill their queue
  // (none: never waits).
  explicit EventHub(PageSender send, std::function<void()> wait_for_room = {})
      : send_(std::move(send)), wait_for_room_(std::move(wait_for_room)) {}
  void emit(const std::string& name, const Json& payload) override;
  void wait_for_room() override;
  void send_channel(uint64_t channel_id, const Json& message);
  uint64_t listen(const std::string& event);
  void unlisten(const std::string& event, uint64_t id);

 private:
  PageSender send_;
  std::function<void()> wait_for_room_;
  std::atomic<uint64_t> next_listener_{1};
};

// Runs a job on the window's thread (for plugins that show native windows).
using MainThreadRunner = std::function<void(std::function<void()>)>;
// Closes the window as the window manager's close does, ending the run with `code` as the exit
// status (AppBuilder::run). Callable from any thread.
using WindowCloser = std::function<void(int code)>;

struct PluginContext {
  const AppManifest& manifest;
  EventHub& events;
  ResourceTable& resources;
  const CommandScope* scope;                      // the grant's scope, if it has one
  const MainThreadRunner* run_on_main = nullptr;  // null without a window
  const WindowCloser* close_window = nullptr;     // null without a window
};

// Short plugin commands run on the command thread, one at a time; long ones on a lane of their
// plugin, so one plugin's waiting (a dialog, a transfer) holds up no other work.
enum class Execution { Short, Long };

struct PluginCommand {
  std::string_view name;
  Execution execution;
  std::function<Reply(const Json& payload, PluginContext& context)> run;
};

struct Plugin {
  std::string name;
  std::vector<PluginCommand> commands;
};

// The built-in modules served by the framework itself: "app", "event" and "resources".
std::vector<Plugin> core_plugins();

}  // namespace corvel::framework
