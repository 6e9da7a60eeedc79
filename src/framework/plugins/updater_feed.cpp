// The update check: ask the feed of the manifest's endpoint whether a newer version exists.
#include <fmt/format.h>

#include "common/json.h"
#include "framework/plugins/updater_internal.h"

namespace corvel::framework::self_update {
namespace {

// The feed's answer within this time, or none.
constexpr std::chrono::seconds kFeedTimeout{60};

// The status and body of a feed request. A status other than 2xx is not an error here; check
// decides what it means.
struct Fetched {
  long status = 0;
  std::string body;
};

Result<Fetched> http_get(const std::string& url) {
  platform::HttpRequest request = updater_request(url);
  request.decode_content = true;
  request.total_timeout = kFeedTimeout;
  auto response = platform::http_request(request);
  if (!response) {
    return fail(
        fmt::format("Could not reach the update server ({}): {}", url, response.error().detail));
  }
  return Fetched{response->head.status, std::move(response->body)};
}

std::string fill_endpoint(std::string endpoint, std::string_view current_version) {
  const std::pair<std::string_view, std::string_view> fills[] = {
      {"{{target}}", kTarget}, {"{{arch}}", kArch}, {"{{current_version}}", current_version}};
  for (const auto& [key, value] : fills) {
    for (size_t at = endpoint.find(key); at != std::string::npos;
         at = endpoint.find(key, at + value.size())) {
      endpoint.replace(at, key.size(), value);
    }
  }
  return endpoint;
}

// The feed's answer for this platform: a null Json when there is no newer version.
Reply read_feed(const std::string& text, const std::string& current, PluginContext& context) {
  auto parsed = parse_json<Json>(text);
  if (!parsed) {
    return fail(fmt::format("The update server sent a response that is not valid JSON: {}",
                            parsed.error()));
  }
  const Json feed = std::move(*parsed);
  if (!feed.is_object()) return fail("The update server sent a response that is not a JSON object");
  if (!feed.contains("version") || !feed["version"].is_string()) {
    return fail("The update server response has no version");
  }
  const std::string version = feed["version"].get<std::string>();
  const auto offered = parse_feed_version(version);
  if (!offered) return fail(fmt::format("The update server sent an invalid version: {}", version));
  const auto running = parse_semver(current);
  if (!running) return fail(fmt::format("The running version is invalid: {}", current));
  // An offered version equal to or older than the running one means no update. For example,
  // "v1.2.0" against "1.2.0" compares 0 and returns null, while "v1.3.0" against "1.2.9"
  // continues.
  if (compare_versions(*offered, *running) <= 0) return Json(nullptr);

  // Without "platforms", the url and signature are read from the top level of the feed. With it,
  // the entry for kPlatformKey must exist and be an object.
  const Json* entry = &feed;
  if (feed.contains("platforms")) {
    const Json& platforms = feed["platforms"];
    if (!platforms.is_object() || !platforms.contains(kPlatformKey) ||
        !platforms[std::string(kPlatformKey)].is_object()) {
      return fail(fmt::format("The update has no download for {}", kPlatformKey));
    }
    entry = &platforms[std::string(kPlatformKey)];
  }
  if (!entry->contains("url") || !(*entry)["url"].is_string()) {
    return fail("The update server response has no download url");
  }
  if (!entry->contains("signature") || !(*entry)["signature"].is_string()) {
    return fail("The update server response has no signature");
  }
  // The offer is kept as a resource so the page can pass its id to download or install later.
  auto update = std::make_shared<PendingUpdate>();
  update->current_version = current;
  update->version = version;
  update->url = (*entry)["url"].get<std::string>();
  update->signature = (*entry)["signature"].get<std::string>();

  Json reply;
  reply["rid"] = context.resources.add(update);
  reply["currentVersion"] = current;
  reply["version"] = version;
  // pub_date and notes are optional, and any non-string value is reported as null.
  reply["date"] =
      feed.contains("pub_date") && feed["pub_date"].is_string() ? feed["pub_date"] : Json(nullptr);
  reply["body"] =
      feed.contains("notes") && feed["notes"].is_string() ? feed["notes"] : Json(nullptr);
  reply["rawJson"] = feed;
  return reply;
}

}  // namespace

// Every updater request, feed and download alike, sends the same user agent.
platform::HttpRequest updater_request(const std::string& url) {
  platform::HttpRequest request;
  request.url = url;
  request.user_agent = "corvel-agent-updater";
  return request;
}

// Tries the endpoints in order, skipping non-string entries. A failure to connect, or a status
// other than 200 and 204, moves on to the next endpoint, while 204 ends the check with no update.
// The first 200 answer decides the result even when its body is rejected, so later endpoints are
// not tried.
Reply check(const Json&, PluginContext& context) {
  const auto& plugins = context.manifest.plugins;
  if (!plugins.is_object() || !plugins.contains("updater") ||
      !plugins["updater"].contains("endpoints") || !plugins["updater"]["endpoints"].is_array() ||
      plugins["updater"]["endpoints"].empty()) {
    return fail("No update endpoint is configured");
  }
  const std::string& current = context.manifest.version;
  std::string last_error;
  for (const auto& endpoint : plugins["updater"]["endpoints"]) {
    if (!endpoint.is_string()) continue;
    const std::string url = fill_endpoint(endpoint.get<std::string>(), current);
    auto fetched = http_get(url);
    if (!fetched) {
      last_error = fetched.error();
      continue;
    }
    if (fetched->status == 204) return Json(nullptr);
    if (fetched->status != 200) {
      last_error = fmt::format("The update server answered with status {}", fetched->status);
      continue;
    }
    return read_feed(fetched->body, current, context);
  }
  // last_error stays empty when every endpoint entry was a non-string.
  return fail(last_error.empty() ? "No update endpoint is configured" : last_error);
}

}  // namespace corvel::framework::self_update
