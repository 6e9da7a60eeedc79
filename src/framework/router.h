// Routing of the page's requests: plugin commands through the access check to their plugin,
// everything else to the application's own command handler, each on its lane.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/lane.h"
#include "common/managed_state.h"
#include "common/request.h"
#include "framework/executor.h"
#include "framework/ipc.h"
#include "framework/resources.h"
#include "manifest/manifest.h"

namespace corvel::framework {

// The application's own commands, as the bridge sees them: it knows none of them by name.
struct CommandHandler {
  // The lane a command runs on; none for a name the application does not serve.
  std::function<std::optional<Lane>(std::string_view name)> lane;
  // Serves a request on its lane: false (and no reply) for a name it does not serve,
  // otherwise exactly one reply.
  std::function<bool(const CommandRequest& request, EventSink& events, ManagedState& state,
                     const ReplyFn& reply)>
      dispatch;
};

// Where a request came from.
struct RequestOrigin {
  std::string window_label = "main";
  std::string webview_label = "main";
  bool local_page = true;  // the application's own embedded pages
};

// The text of one request, with whatever keeps its bytes alive until it has been read: the
// transport's own buffer, so that a large request is not copied on its way.
class RequestText {
 public:
  RequestText(std::string text);  // NOLINT(google-explicit-constructor): a string is a text
  RequestText(std::shared_ptr<const void> owner, std::string_view text)
      : owner_(std::move(owner)), text_(text) {}
  std::string_view view() const { return text_; }

 private:
  std::shared_ptr<const void> owner_;
  std::string_view text_;
};

// "Command {} not found": the answer for a name that neither a plugin nor the application's
// command handler serves.
std::string command_not_found(std::string_view name);

class Router {
 public:
  Router(const AppManifest& manifest, std::vector<Plugin> plugins, CommandHandler commands,
         EventHub& events, ManagedState& state, ResourceTable& resources, Executor& executor,
         MainThreadRunner run_on_main = {}, WindowCloser close_window = {});

  // Takes one request text ({"cmd": name, "payload": value}) and returns at once: the text is
  // read, checked and routed on the router's own thread, one request at a time in arrival
  // order, so requests of one lane start in the order they were handed over. `reply` is called
  // exactly once, from the router's thread (requests refused before they run) or from a
  // command or worker thread.
  void handle(RequestText message, RequestOrigin origin, ReplyFn reply);

 private:
  void route(std::string_view message, const RequestOrigin& origin, ReplyFn reply);
  void handle_plugin(const std::string& key, Json payload, const RequestOrigin& origin,
                     ReplyFn reply);
  const AppManifest& manifest_;
  std::vector<Plugin> plugins_;
  CommandHandler commands_;
  EventHub& events_;
  ManagedState& state_;
  ResourceTable& resources_;
  Executor& executor_;
  MainThreadRunner run_on_main_;
  WindowCloser close_window_;
  // The router's lane. Last, so it goes first: the requests still to be read are routed while
  // everything they use is there.
  WorkQueue reading_{1};
};

}  // namespace corvel::framework
