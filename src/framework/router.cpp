#include "framework/router.h"

#include <fmt/format.h>

#include "common/json.h"

namespace corvel::framework {
namespace {

constexpr std::string_view kNotARequest =
    "invalid request: expected {\"cmd\": <name>, \"payload\": <arguments>}";

// How many long commands of one plugin run at once.
constexpr unsigned kPluginWorkers = 4;

// The answer to a text that cannot be read as a request: the reader's reason where the page
// can act on it, else what a request looks like.
std::string unreadable(std::string_view error) {
  if (error == kJsonTooDeep) return fmt::format("invalid request: {}", kJsonTooDeep);
  // A lone surrogate written as a \u escape, or one the page's string holds itself: the engine's
  // conversion of the string to UTF-8 ends right before such a code unit, so the text arrives
  // cut off inside the string that held it. (A text cut off inside a string by the page itself
  // reads the same; it is no request either way.)
  if (is_lone_surrogate_error(error) || is_unterminated_string_error(error)) {
    return "invalid request: lone surrogate in a string";
  }
  return std::string(kNotARequest);
}

}  // namespace

std::string command_not_found(std::string_view name) {
  return fmt::format("Command {} not found", name);
}

Router::Router(const AppManifest& manifest, std::vector<Plugin> plugins, CommandHandler commands,
               EventHub& events, ManagedState& state, ResourceTable& resources, Executor& executor,
               MainThreadRunner run_on_main, WindowCloser close_window)
    : manifest_(manifest),
      plugins_(std::move(plugins)),
      commands_(std::move(commands)),
      events_(events),
      state_(state),
      resources_(resources),
      executor_(executor),
      run_on_main_(std::move(run_on_main)),
      close_window_(std::move(close_window)) {}

RequestText::RequestText(std::string text) {
  auto owned = std::make_shared<const std::string>(std::move(text));
  text_ = *owned;
  owner_ = std::move(owned);
}

void Router::handle(RequestText message, RequestOrigin origin, ReplyFn reply) {
  reading_.post(
      [this, message = std::move(message), origin = std::move(origin),
       reply = std::move(reply)]() mutable { route(message.view(), origin, std::move(reply)); });
}

void Router::route(std::string_view message, const RequestOrigin& origin, ReplyFn reply) {
  auto parsed = parse_json<Json>(message);
  if (!parsed) {
    reply(fail(unreadable(parsed.error())));
    return;
  }
  Json& request = *parsed;
  if (!request.is_object() || !request.contains("cmd") || !request["cmd"].is_string()) {
    reply(fail(std::string(kNotARequest)));
    return;
  }
  std::string name = request["cmd"].get<std::string>();
  Json payload = request.contains("payload") ? std::move(request["payload"]) : Json::object();

  if (name.starts_with("plugin:")) {
    handle_plugin(name, std::move(payload), origin, std::move(reply));
    return;
  }
  // The application's own commands answer only its own pages.
  if (!origin.local_page) {
    reply(fail(fmt::format("Command {} not allowed by ACL", name)));
    return;
  }
  const std::optional<Lane> lane = commands_.lane ? commands_.lane(name) : std::nullopt;
  if (!lane) {
    reply(fail(command_not_found(name)));
    return;
  }
  auto job = [this, request = CommandRequest{std::move(name), std::move(payload)},
              reply = std::move(reply)] {
    try {
      if (!commands_.dispatch(request, events_, state_, reply)) {
        reply(fail(command_not_found(request.name)));
      }
    } catch (const std::exception& e) {
      reply(fail(fmt::format("{} failed: {}", request.name, e.what())));
    }
  };
  executor_.run(*lane, std::move(job));
}

void Router::handle_plugin(const std::string& key, Json payload, const RequestOrigin& origin,
                           ReplyFn reply) {
  auto access = check_access(
      manifest_.permissions,
      AccessRequest{key, origin.window_label, origin.webview_label, origin.local_page});
  if (!access) {
    reply(fail(access.error()));
    return;
  }
  // "plugin:<plugin>|<command>"
  const size_t bar = key.find('|');
  const std::string plugin_name = key.substr(7, bar - 7);
  const std::string command_name = key.substr(bar + 1);
  const PluginCommand* command = nullptr;
  for (const Plugin& plugin : plugins_) {
    if (plugin.name != plugin_name) continue;
    for (const PluginCommand& c : plugin.commands) {
      if (c.name == command_name) command = &c;
    }
  }
  if (command == nullptr) {
    reply(fail(fmt::format("{} is not supported by this program", key)));
    return;
  }
  const CommandScope* scope = access->scope;
  auto job = [this, command, scope, key, payload = std::move(payload), reply = std::move(reply)] {
    PluginContext context{manifest_,
                          events_,
                          resources_,
                          scope,
                          run_on_main_ ? &run_on_main_ : nullptr,
                          close_window_ ? &close_window_ : nullptr};
    try {
      reply(command->run(payload, context));
    } catch (const std::exception& e) {
      reply(fail(fmt::format("{} failed: {}", key, e.what())));
    }
  };
  if (command->execution == Execution::Long) {
    const std::string lane = "plugin " + plugin_name;
    executor_.run(Lane{lane, kPluginWorkers}, std::move(job));
  } else {
    executor_.run(kShortLane, std::move(job));
  }
}

}  // namespace corvel::framework
