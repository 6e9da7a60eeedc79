// HTTP requests made by the host on the page's behalf: build a request, send it, read the
// response body in chunks. Only URLs admitted by the command's scope are fetched.
#include <fmt/format.h>

#include <atomic>
#include <mutex>

#include "framework/plugins/plugins.h"
#include "platform/http_client.h"

namespace corvel::framework {
namespace {

// Bytes per fetch_read_body reply: 64 KiB.
constexpr size_t kChunk = 64 * 1024;

// Holds a request built by fetch until fetch_send sends it. The HTTP client reads cancelled
// through a pointer while fetch_cancel may set it from another command.
struct FetchRequest final : Resource {
  std::string method;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::atomic<bool> cancelled{false};
};

// A response body read out in chunks; mutex guards offset against concurrent reads of the same
// resource.
struct FetchBody final : Resource {
  std::mutex mutex;
  std::string data;
  size_t offset = 0;
};

// Only an unsigned JSON number is accepted as a resource id.
Result<uint32_t> read_rid(const Json& payload) {
  if (!payload.is_object() || !payload.contains("rid") || !payload["rid"].is_number_unsigned()) {
    return fail("invalid args `rid`: expected a resource id");
  }
  return payload["rid"].get<uint32_t>();
}

Reply fetch(const Json& payload, PluginContext& context) {
  if (!payload.is_object() || !payload.contains("clientConfig") ||
      !payload["clientConfig"].is_object()) {
    return fail("invalid args `clientConfig` for command `fetch`: expected an object");
  }
  const Json& config = payload["clientConfig"];
  auto request = std::make_shared<FetchRequest>();
  // The method goes onto the request line as it is: only an HTTP token may.
  const Json method = config.contains("method") ? config["method"] : Json("GET");
  // An absent method defaults to GET; a present method that is not a string is refused.
  if (!method.is_string() || !platform::is_http_token(method.get<std::string>())) {
    return fail("invalid args `clientConfig` for command `fetch`: method is not an HTTP token");
  }
  request->method = method.get<std::string>();
  if (!config.contains("url") || !config["url"].is_string()) {
    return fail("invalid args `clientConfig` for command `fetch`: missing url");
  }
  request->url = config["url"].get<std::string>();
  // The scope is checked before anything is stored, so a URL outside it never becomes a resource;
  // with no scope at all, every URL is refused.
  if (context.scope == nullptr || !scope_allows_url(*context.scope, request->url)) {
    return fail("url not allowed on the configured scope: " + request->url);
  }
  // Entries that are not pairs of two strings are skipped rather than refused. A name containing a
  // colon is refused, since it would move where the value begins.
  if (config.contains("headers") && config["headers"].is_array()) {
    for (const Json& pair : config["headers"]) {
      if (pair.is_array() && pair.size() == 2 && pair[0].is_string() && pair[1].is_string()) {
        const std::string name = pair[0].get<std::string>();
        const std::string value = pair[1].get<std::string>();
        // Header lines are built from these: no line breaks may reach the wire.
        if (name.find_first_of("\r\n:") != std::string::npos ||
            value.find_first_of("\r\n") != std::string::npos) {
          return fail("invalid header: " + name);
        }
        request->headers.emplace_back(name, value);
      }
    }
  }
  // Each member of data is one byte of the body, in order.
  if (config.contains("data") && config["data"].is_array()) {
    request->body.reserve(config["data"].size());
    for (const Json& byte : config["data"]) {
      request->body.push_back(static_cast<char>(byte.get<uint8_t>()));
    }
  }
  // The reply is the id under which fetch_send finds the request.
  return Json(context.resources.add(request));
}

Reply fetch_send(const Json& payload, PluginContext& context) {
  auto rid = read_rid(payload);
  if (!rid) return fail(rid.error());
  auto request = context.resources.get<FetchRequest>(*rid);
  if (!request) return fail("invalid request id");

  platform::HttpRequest http;
  http.method = request->method;
  http.url = request->url;
  http.headers = request->headers;
  http.body = request->body;
  http.decode_content = true;
  http.cancel = &request->cancelled;
  auto response = platform::http_request(http);
  // The request resource is closed once sending ends, whether it succeeded or not; the local
  // shared_ptr keeps the request alive, so its url can still go into the error text.
  context.resources.close(*rid);
  if (!response) {
    if (response.error().kind == platform::HttpError::Kind::Cancelled) {
      return fail("Request cancelled");
    }
    return fail(fmt::format("error sending request for url ({}): {}", request->url,
                            response.error().detail));
  }
  // The body becomes a new resource, and its id goes in the reply for fetch_read_body.
  auto body = std::make_shared<FetchBody>();
  body->data = std::move(response->body);
  Json headers = Json::array();
  for (auto& [name, value] : response->head.headers) headers.push_back(Json::array({name, value}));
  Json reply;
  reply["status"] = response->head.status;
  reply["statusText"] = response->head.reason;
  reply["url"] = response->head.url;
  reply["headers"] = std::move(headers);
  reply["rid"] = context.resources.add(body);
  return reply;
}

Reply fetch_read_body(const Json& payload, PluginContext& context) {
  auto rid = read_rid(payload);
  if (!rid) return fail(rid.error());
  auto body = context.resources.get<FetchBody>(*rid);
  if (!body) return fail("invalid body id");
  std::lock_guard lock(body->mutex);
  Json chunk = Json::array();
  // Each reply is the chunk's bytes followed by a flag: 0 while bytes remain, or 1 alone once the
  // body is used up, which also closes the resource. For example, a 100 000-byte body gives 65 536
  // bytes then 0, then 34 464 bytes then 0, then [1]; an empty body gives [1] at once.
  if (body->offset >= body->data.size()) {
    context.resources.close(*rid);
    chunk.push_back(1);
    return chunk;
  }
  const size_t n = std::min(kChunk, body->data.size() - body->offset);
  for (size_t i = 0; i < n; ++i)
    chunk.push_back(static_cast<uint8_t>(body->data[body->offset + i]));
  body->offset += n;
  chunk.push_back(0);
  return chunk;
}

Reply fetch_cancel(const Json& payload, PluginContext& context) {
  auto rid = read_rid(payload);
  if (!rid) return fail(rid.error());
  // Setting the flag on a request that is being sent makes its fetch_send stop as cancelled. The
  // id is closed either way.
  if (auto request = context.resources.get<FetchRequest>(*rid)) request->cancelled = true;
  context.resources.close(*rid);
  return Json(nullptr);
}

Reply fetch_cancel_body(const Json& payload, PluginContext& context) {
  auto rid = read_rid(payload);
  if (!rid) return fail(rid.error());
  // Closing the resource drops the body; the id is closed whatever it names.
  context.resources.close(*rid);
  return Json(nullptr);
}

}  // namespace

Plugin http_plugin() {
  return Plugin{"http",
                {{"fetch", Execution::Short, fetch},
                 {"fetch_send", Execution::Long, fetch_send},
                 {"fetch_read_body", Execution::Short, fetch_read_body},
                 {"fetch_cancel", Execution::Short, fetch_cancel},
                 {"fetch_cancel_body", Execution::Short, fetch_cancel_body}}};
}

}  // namespace corvel::framework
