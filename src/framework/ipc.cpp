/*
 * Builds the host-to-page messages and the commands of the core plugins. EventHub turns each event
 * or channel message into one script array and hands it to the sender given at construction. The
 * core plugins check their JSON payloads, answer with a value or a failure, and reach the event
 * hub and the resource table through the PluginContext.
 */
#include "framework/ipc.h"

#include <fmt/format.h>

#include "framework/script_literal.h"

namespace corvel::framework {
namespace {

// One message for the page: [kind, target, value], where `target` is a literal already. Pure
// ASCII: the page reads an ASCII script markedly faster, and a terminal's output is mostly ASCII.
std::string page_message(std::string_view kind, std::string_view target, const Json& value) {
  std::string message;
  message.append("[\"").append(kind).append("\",").append(target).append(",");
  append_script_literal(message, value);
  message += ']';
  return message;
}

}  // namespace

void EventHub::emit(const std::string& name, const Json& payload) {
  std::string name_literal;
  append_script_string(name_literal, name);
  send_(page_message("event", name_literal, payload));
}

void EventHub::send_channel(uint64_t channel_id, const Json& message) {
  // Example: channel 7 gives ["channel",7,...]. The id goes in as a bare decimal number, so it
  // needs no quoting.
  send_(page_message("channel", std::to_string(channel_id), message));
}

void EventHub::wait_for_room() {
  if (wait_for_room_) wait_for_room_();
}

uint64_t EventHub::listen(const std::string&) {
  // Ids start at 1 and rise by one per call, shared across all event names. fetch_add keeps ids
  // from concurrent listens distinct.
  return next_listener_.fetch_add(1);
}

// EventHub keeps no per-listener state, so there is nothing to remove.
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
          // The returned id is the value the page later passes back as eventId to unlisten.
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
          // A false from close is reported to the page as an invalid id.
          if (!c.resources.close(rid)) {
            return fail(fmt::format("resource id {} is invalid", rid));
          }
          return Json(nullptr);
        }}}};
  return {std::move(app), std::move(event), std::move(resources)};
}

}  // namespace corvel::framework
