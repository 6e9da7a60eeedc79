// HTTP requests made by the host on the page's behalf: build a request, send it, read the
// response body in chunks. Only URLs admitted by the command's scope are fetched.
#include <curl/curl.h>
#include <fmt/format.h>

#include <atomic>
#include <mutex>

#include "framework/plugins/plugins.h"

namespace corvel::framework {
namespace {

constexpr size_t kChunk = 64 * 1024;

struct FetchRequest final : Resource {
  std::string method;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::atomic<bool> cancelled{false};
};

struct FetchBody final : Resource {
  std::mutex mutex;
  std::string data;
  size_t offset = 0;
};

struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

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
  request->method = config.value("method", std::string("GET"));
  if (!config.contains("url") || !config["url"].is_string()) {
    return fail("invalid args `clientConfig` for command `fetch`: missing url");
  }
  request->url = config["url"].get<std::string>();
  if (context.scope == nullptr || !scope_allows_url(*context.scope, request->url)) {
    return fail("url not allowed on the configured scope: " + request->url);
  }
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
  if (config.contains("data") && config["data"].is_array()) {
    request->body.reserve(config["data"].size());
    for (const Json& byte : config["data"]) {
      request->body.push_back(static_cast<char>(byte.get<uint8_t>()));
    }
  }
  return Json(context.resources.add(request));
}

struct Transfer {
  FetchRequest* request;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string status_text;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->body.append(data, size * count);
  return size * count;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line.starts_with("HTTP/")) {
    // A new response (after a redirect or 100 Continue): its headers replace the old ones.
    t->headers.clear();
    const size_t first = line.find(' ');
    const size_t second = first == std::string::npos ? first : line.find(' ', first + 1);
    t->status_text = second == std::string::npos ? "" : line.substr(second + 1);
  } else if (const size_t colon = line.find(':'); colon != std::string::npos) {
    size_t v = colon + 1;
    while (v < line.size() && (line[v] == ' ' || line[v] == '\t')) ++v;
    t->headers.emplace_back(line.substr(0, colon), line.substr(v));
  }
  return size * count;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->request->cancelled.load() ? 1 : 0;
}

Reply fetch_send(const Json& payload, PluginContext& context) {
  static CurlGlobal global;
  auto rid = read_rid(payload);
  if (!rid) return fail(rid.error());
  auto request = context.resources.get<FetchRequest>(*rid);
  if (!request) return fail("invalid request id");
  Transfer transfer{request.get(), {}, {}, {}};

  CURL* curl = curl_easy_init();
  if (curl == nullptr) return fail("failed to create the HTTP client");
  struct curl_slist* header_list = nullptr;
  for (const auto& [name, value] : request->headers) {
    header_list = curl_slist_append(header_list, fmt::format("{}: {}", name, value).c_str());
  }
  curl_easy_setopt(curl, CURLOPT_URL, request->url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request->method.c_str());
  if (request->method == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  if (!request->body.empty()) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request->body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request->body.size()));
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, header_list);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);

  const CURLcode code = curl_easy_perform(curl);
  long status = 0;
  char* effective = nullptr;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective);
  const std::string final_url = effective != nullptr ? effective : request->url;
  curl_slist_free_all(header_list);
  curl_easy_cleanup(curl);
  context.resources.close(*rid);
  if (code != CURLE_OK) {
    if (request->cancelled) return fail("Request cancelled");
    return fail(fmt::format("error sending request for url ({}): {}", request->url,
                            curl_easy_strerror(code)));
  }
  auto body = std::make_shared<FetchBody>();
  body->data = std::move(transfer.body);
  Json headers = Json::array();
  for (auto& [name, value] : transfer.headers) headers.push_back(Json::array({name, value}));
  Json reply;
  reply["status"] = status;
  reply["statusText"] = transfer.status_text;
  reply["url"] = final_url;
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
  if (body->offset >= body->data.size()) {
    context.resources.close(*rid);
    chunk.push_back(1);
    return chunk;
  }
  const size_t n = std::min(kChunk, body->data.size() - body->offset);
  for (size_t i = 0; i < n; ++i) chunk.push_back(static_cast<uint8_t>(body->data[body->offset + i]));
  body->offset += n;
  chunk.push_back(0);
  return chunk;
}

Reply fetch_cancel(const Json& payload, PluginContext& context) {
  auto rid = read_rid(payload);
  if (!rid) return fail(rid.error());
  if (auto request = context.resources.get<FetchRequest>(*rid)) request->cancelled = true;
  context.resources.close(*rid);
  return Json(nullptr);
}

Reply fetch_cancel_body(const Json& payload, PluginContext& context) {
  auto rid = read_rid(payload);
  if (!rid) return fail(rid.error());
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
