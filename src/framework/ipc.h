// The page <-> host bridge without the window: routing of requests to the access check, the
// plugins and the command dispatcher; events and channel messages to the page.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/event_sink.h"
#include "framework/executor.h"
#include "framework/resources.h"
#include "lib/dispatch/dispatcher.h"
#include "manifest/manifest.h"

namespace corvel::framework {

// Takes one statement for the page. Callable from any thread; statements run on the window's
// thread in the order they were handed over.
using ScriptRunner = std::function<void(std::string statement)>;

// Events and channel messages to the page, each as one statement calling the page's handler.
// Every event goes to the page, which keeps its own subscriptions: listen() only gives the
// subscription its id.
class EventHub final : public EventSink {
 public:
  // `wait_for_room` waits while the statements on their way to the page fill their queue
  // (none: never waits).
  explicit EventHub(ScriptRunner run_script, std::function<void()> wait_for_room = {})
      : run_script_(std::move(run_script)), wait_for_room_(std::move(wait_for_room)) {}
  void emit(const std::string& name, const Json& payload) override;
  void wait_for_room() override;
  void send_channel(uint64_t channel_id, const Json& message);
  uint64_t listen(const std::string& event);
  void unlisten(const std::string& event, uint64_t id);

 private:
  ScriptRunner run_script_;
  std::function<void()> wait_for_room_;
  std::atomic<uint64_t> next_listener_{1};
};

// Runs a job on the window's thread (for plugins that show native windows).
using MainThreadRunner = std::function<void(std::function<void()>)>;

struct PluginContext {
  const AppManifest& manifest;
  EventHub& events;
  ResourceTable& resources;
  const CommandScope* scope;  // the grant's scope, if it has one
  const MainThreadRunner* run_on_main = nullptr;  // null without a window
};

struct PluginCommand {
  std::string_view name;
  Execution execution;
  std::function<Reply(const Json& payload, PluginContext& context)> run;
};

struct Plugin {
  std::string name;
  std::vector<PluginCommand> commands;
};

// Where a request came from.
struct RequestOrigin {
  std::string window_label = "main";
  std::string webview_label = "main";
  bool local_page = true;  // the application's own embedded pages
};

class Router {
 public:
  Router(const AppManifest& manifest, std::vector<Plugin> plugins, EventHub& events,
         TerminalState& state, ResourceTable& resources, Executor& executor,
         MainThreadRunner run_on_main = {});

  // Handles one request text ({"cmd": name, "payload": value}). `reply` is called exactly once,
  // from a command or worker thread (or at once for requests refused before they run).
  void handle(std::string_view message, const RequestOrigin& origin, ReplyFn reply);

 private:
  void handle_plugin(const std::string& key, Json payload, const RequestOrigin& origin,
                     ReplyFn reply);
  const AppManifest& manifest_;
  std::vector<Plugin> plugins_;
  EventHub& events_;
  TerminalState& state_;
  ResourceTable& resources_;
  Executor& executor_;
  MainThreadRunner run_on_main_;
};

// The built-in modules served by the framework itself: "app" and "event".
std::vector<Plugin> core_plugins();

}  // namespace corvel::framework
