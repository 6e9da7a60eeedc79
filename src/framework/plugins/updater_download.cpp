// The update download: the offered archive, whole in memory, with progress messages on the
// page's channel.
#include <fmt/format.h>

#include "framework/plugins/updater_internal.h"

namespace corvel::framework::self_update {
namespace {

// Per-download state shared by the head and body callbacks. It holds the channel from "onEvent"
// (absent means no progress messages), the length from the response head and the bytes received so
// far.
struct Download {
  EventHub* events = nullptr;
  std::optional<uint64_t> channel;
  std::optional<uint64_t> length;
  std::string data;
  bool started = false;

  void send(const Json& message) const {
    if (channel) events->send_channel(*channel, message);
  }
  // Sends "Started" once: on the first body piece, or after the request when there was none. By
  // then contentLength holds the head's value, or null when the head gave none.
  void start() {
    if (started) return;
    started = true;
    send(Json{{"event", "Started"},
              {"data", {{"contentLength", length ? Json(*length) : Json(nullptr)}}}});
  }
};

}  // namespace

// Accepts unsigned integers and non-negative signed ones. Negative numbers, floats and other types
// are not ids.
bool is_id(const Json& value) {
  return value.is_number_unsigned() || (value.is_number_integer() && value.get<int64_t>() >= 0);
}

// Example: {"rid": 4294967296} fails because it exceeds UINT32_MAX, while {"rid": 7} yields 7.
Result<uint32_t> read_id(const Json& payload, const char* key) {
  if (!payload.is_object() || !payload.contains(key) || !is_id(payload[key]) ||
      payload[key].get<uint64_t>() > UINT32_MAX) {
    return fail(fmt::format("invalid args `{}`: expected a resource id", key));
  }
  return payload[key].get<uint32_t>();
}

Result<uint32_t> download_update(const Json& payload, PluginContext& context) {
  auto rid = read_id(payload, "rid");
  if (!rid) return fail(rid.error());
  auto update = context.resources.get<PendingUpdate>(*rid);
  if (!update) return fail("invalid update id");
  Download d;
  d.events = &context.events;
  if (payload.contains("onEvent") && is_id(payload["onEvent"])) {
    d.channel = payload["onEvent"].get<uint64_t>();
  }
  platform::HttpRequest request = updater_request(update->url);
  // The same kMaxBinarySize cap that the archive extraction uses.
  request.max_body_bytes = kMaxBinarySize;
  request.on_head = [&](const platform::HttpHead& head) -> Status {
    if (head.status < 200 || head.status >= 300) {
      return fail(fmt::format("Download request failed with status {}", head.status));
    }
    d.length = head.content_length;
    return {};
  };
  request.on_body = [&](std::string_view piece) -> Status {
    d.start();
    d.data.append(piece);
    d.send(Json{{"event", "Progress"}, {"data", {{"chunkLength", piece.size()}}}});
    return {};
  };
  auto response = platform::http_request(request);
  if (!response) {
    const platform::HttpError& error = response.error();
    // Handler errors pass their detail on unchanged. TooLarge gets a fixed message, and any other
    // error names the URL.
    if (error.kind == platform::HttpError::Kind::Handler) return fail(error.detail);
    if (error.kind == platform::HttpError::Kind::TooLarge) {
      return fail("The update download is too large");
    }
    return fail(fmt::format("The update download failed ({}): {}", update->url, error.detail));
  }
  d.start();  // an empty body still starts before it finishes
  d.send(Json{{"event", "Finished"}});
  // The bytes become a new resource whose id is the reply. The PendingUpdate under "rid" stays in
  // the table.
  auto bytes = std::make_shared<UpdateBytes>();
  bytes->data = std::move(d.data);
  return context.resources.add(bytes);
}

Reply download(const Json& payload, PluginContext& context) {
  auto rid = download_update(payload, context);
  if (!rid) return fail(rid.error());
  return Json(*rid);
}

}  // namespace corvel::framework::self_update
