#include "framework/ipc.h"

#include <fmt/format.h>

namespace corvel::framework {
namespace {

// A value as a script literal. Characters beyond ASCII are written as escapes: the page reads a
// pure ASCII script markedly faster, and a terminal's output is mostly ASCII.
std::string script_literal(const Json& value) {
  return value.dump(-1, ' ', true, Json::error_handler_t::replace);
}

}  // namespace

void EventHub::emit(const std::string& name, const Json& payload) {
  run_script_(fmt::format("window.__corvel_event&&window.__corvel_event({},{})",
                          script_literal(name), script_literal(payload)));
}

void EventHub::send_channel(uint64_t channel_id, const Json& message) {
  run_script_(fmt::format("window.__corvel_channel&&window.__corvel_channel({},{})", channel_id,
                          script_literal(message)));
}

void EventHub::wait_for_room() {
  if (wait_for_room_) wait_for_room_();
}

uint64_t EventHub::listen(const std::string&) {
  return next_listener_.fetch_add(1);
}

void EventHub::unlisten(const std::string&, uint64_t) {}

std::vector<Plugin> core_plugins() {
  Plugin app{"app", {{"version", Execution::Short, [](const Json&, PluginContext& c) -> Reply {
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
          if (!payload.is_object() || !payload.contains("event") || !payload["event"].is_string() ||
              !payload.contains("eventId") || !payload["eventId"].is_number_unsigned()) {
            return fail("invalid args for command `unlisten`: expected event and eventId");
          }
          c.events.unlisten(payload["event"].get<std::string>(),
                            payload["eventId"].get<uint64_t>());
          return Json(nullptr);
        }}}};
  // Host-held objects the page refers to by id (stores, requests) are released here.
  Plugin resources{
      "resources",
      {{"close", Execution::Short, [](const Json& payload, PluginContext& c) -> Reply {
          if (!payload.is_object() || !payload.contains("rid") ||
              !payload["rid"].is_number_unsigned() || payload["rid"].get<uint64_t>() > UINT32_MAX) {
            return fail("invalid args `rid` for command `close`: expected a resource id");
          }
          const uint32_t rid = payload["rid"].get<uint32_t>();
          if (!c.resources.close(rid)) {
            return fail(fmt::format("resource id {} is invalid", rid));
          }
          return Json(nullptr);
        }}}};
  return {std::move(app), std::move(event), std::move(resources)};
}

}  // namespace corvel::framework
