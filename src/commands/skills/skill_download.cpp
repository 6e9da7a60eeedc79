// The package download: one GET over HTTP or HTTPS, the whole body held in memory.
#include <curl/curl.h>
#include <fmt/format.h>

#include <memory>
#include <new>
#include <string_view>

#include "commands/skills/skill_package.h"
#include "common/http_status.h"
#include "common/strings.h"

namespace corvel::skills {
namespace {

// No overall time limit: a large package on a slow line may take long. Only the connection
// set-up is bounded, so that an unreachable host does not hold a worker for minutes.
constexpr long kConnectTimeoutSeconds = 60;
constexpr long kMaxRedirects = 10;


struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

struct CurlCleanup {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};

// What arrived of the response. Headers of redirects and interim responses are passed over;
// `head_done` turns true once the head of the final response is complete.
struct Transfer {
  long status = 0;
  std::string reason;
  bool has_location = false;
  bool head_done = false;
  std::string body;
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    t->status = 0;
    t->reason.clear();
    t->has_location = false;
    t->head_done = false;
    const size_t first = line.find(' ');
    if (first != std::string_view::npos) {
      const size_t second = line.find(' ', first + 1);
      std::string_view code =
          line.substr(first + 1, second == std::string_view::npos ? std::string_view::npos
                                                                  : second - first - 1);
      long value = 0;
      for (char c : code) {
        if (c < '0' || c > '9') break;
        value = value * 10 + (c - '0');
      }
      t->status = value;
      if (second != std::string_view::npos) t->reason = std::string(trim(line.substr(second + 1)));
    }
  } else if (line.empty()) {
    const bool interim = t->status < 200;
    const bool followed = t->status / 100 == 3 && t->status != 304 && t->has_location;
    if (!interim && !followed) t->head_done = true;
  } else if (ascii_lower(line.substr(0, 9)) == "location:") {
    t->has_location = true;
  }
  return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->head_done = true;
  try {
    t->body.append(data, size * count);
  } catch (const std::bad_alloc&) {
    return 0;  // the transfer ends with a write error
  }
  return size * count;
}

std::string status_text(long status, const std::string& server_reason) {
  if (auto phrase = http_reason_phrase(status)) return fmt::format("{} {}", status, *phrase);
  if (!server_reason.empty()) return fmt::format("{} {}", status, utf8_lossy(server_reason));
  return fmt::format("{}", status);
}

}  // namespace

Result<std::string> fetch_skill_package(const std::string& url) {
  static CurlGlobal global;
  std::unique_ptr<CURL, CurlCleanup> curl(curl_easy_init());
  if (!curl) return fail("Failed to download skill package: cannot create the HTTP client");
  if (url.find('\0') != std::string::npos) {
    return fail("Failed to download skill package: URL contains a NUL byte");
  }

  Transfer transfer;
  char error_buffer[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);

  const CURLcode code = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (code != CURLE_OK) {
    const std::string detail =
        error_buffer[0] != '\0' ? std::string(error_buffer) : std::string(curl_easy_strerror(code));
    if (!transfer.head_done)
      return fail(fmt::format("Failed to download skill package: {}", detail));
    if (transfer.status < 200 || transfer.status > 299) {
      return fail(fmt::format("Skill package download failed: {}",
                              status_text(transfer.status, transfer.reason)));
    }
    return fail(fmt::format("Failed to read skill package: {}", detail));
  }
  if (status < 200 || status > 299) {
    return fail(
        fmt::format("Skill package download failed: {}", status_text(status, transfer.reason)));
  }
  return std::move(transfer.body);
}

}  // namespace corvel::skills
