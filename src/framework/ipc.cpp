#include "framework/ipc.h"

#include <fmt/format.h>

#include "common/json.h"

namespace corvel::framework {

void EventHub::emit(const std::string& name, const Json& payload) {
  run_script_(fmt::format("window.__corvel_event&&window.__corvel_event({},{})", Json(name).dump(),
                          payload.dump(-1, ' ', false, Json::error_handler_t::replace)));
}

void EventHub::send_channel(uint64_t channel_id, const Json& message) {
  run_script_(fmt::format("window.__corvel_channel&&window.__corvel_channel({},{})", channel_id,
                          message.dump(-1, ' ', false, Json::error_handler_t::replace)));
}

uint64_t EventHub::listen(const std::string& event) {
  std::lock_guard lock(mutex_);
  const uint64_t id = next_listener_++;
  listeners_[event].insert(id);
  return id;
}

void EventHub::unlisten(const std::string& event, uint64_t id) {
  std::lock_guard lock(mutex_);
  if (auto it = listeners_.find(event); it != listeners_.end()) {
    it->second.erase(id);
    if (it->second.empty()) listeners_.erase(it);
  }
}

Router::Router(const AppManifest& manifest, std::vector<Plugin> plugins, EventHub& events,
               TerminalState& state, ResourceTable& resources, Executor& executor,
               MainThreadRunner run_on_main)
    : manifest_(manifest),
      plugins_(std::move(plugins)),
      events_(events),
      state_(state),
      resources_(resources),
      executor_(executor),
      run_on_main_(std::move(run_on_main)) {}

void Router::handle(std::string_view message, const RequestOrigin& origin, ReplyFn reply) {
  auto parsed = parse_json<Json>(message);
  if (!parsed && parsed.error() == kJsonTooDeep) {
    reply(fail(fmt::format("invalid request: {}", kJsonTooDeep)));
    return;
  }
  Json request = parsed ? std::move(*parsed) : Json();
  if (!request.is_object() || !request.contains("cmd") || !request["cmd"].is_string()) {
    reply(fail("invalid request: expected {\"cmd\": <name>, \"payload\": <arguments>}"));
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
  const CommandEntry* entry = find_command(name);
  if (entry == nullptr) {
    reply(fail(command_not_found(name)));
    return;
  }
  auto job = [this, request = CommandRequest{std::move(name), std::move(payload)},
              reply = std::move(reply)] {
    CommandContext context{events_, state_};
    try {
      if (!dispatch_command(request, context, reply)) reply(fail(command_not_found(request.name)));
    } catch (const std::exception& e) {
      reply(fail(fmt::format("{} failed: {}", request.name, e.what())));
    }
  };
  if (entry->execution == Execution::Long) {
    executor_.run_long(std::move(job));
  } else {
    executor_.run_short(std::move(job));
  }
}

void Router::handle_plugin(const std::string& key, Json payload, const RequestOrigin& origin,
                           ReplyFn reply) {
  auto access = check_access(manifest_.permissions,
                             AccessRequest{key, origin.window_label, origin.webview_label,
                                           origin.local_page});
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
    reply(fail(fmt::format("{} is not available yet", key)));
    return;
  }
  const CommandScope* scope = access->scope;
  auto job = [this, command, scope, key, payload = std::move(payload), reply = std::move(reply)] {
    PluginContext context{manifest_, events_, resources_, scope,
                          run_on_main_ ? &run_on_main_ : nullptr};
    try {
      reply(command->run(payload, context));
    } catch (const std::exception& e) {
      reply(fail(fmt::format("{} failed: {}", key, e.what())));
    }
  };
  if (command->execution == Execution::Long) {
    executor_.run_long(std::move(job));
  } else {
    executor_.run_short(std::move(job));
  }
}

std::vector<Plugin> core_plugins() {
  Plugin app{"app",
             {{"version", Execution::Short, [](const Json&, PluginContext& c) -> Reply {
                 return Json(c.manifest.package.version.to_string());
               }}}};
  Plugin event{
      "event",
      {{"listen", Execution::Short,
        [](const Json& payload, PluginContext& c) -> Reply {
          if (!payload.is_object() || !payload.contains("event") || !payload["event"].is_string()) {
            return fail("invalid args `event` for command `listen`: missing or not a string");
          }
          return Json(c.events.listen(payload["event"].get<std::string>()));
        }},
       {"unlisten", Execution::Short, [](const Json& payload, PluginContext& c) -> Reply {
          if (!payload.is_object() || !payload.contains("event") ||
              !payload["event"].is_string() || !payload.contains("eventId") ||
              !payload["eventId"].is_number_unsigned()) {
            return fail("invalid args for command `unlisten`: expected event and eventId");
          }
          c.events.unlisten(payload["event"].get<std::string>(),
                            payload["eventId"].get<uint64_t>());
          return Json(nullptr);
        }}}};
  return {std::move(app), std::move(event)};
}

}  // namespace corvel::framework
