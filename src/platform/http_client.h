// The one HTTP client of the program: every download and every request made on the page's behalf
// goes through it. Each transfer has a connect time-out and a stall limit (no byte for that long
// ends it), may have a total time limit and a cap on the body's size, and ends when it is
// cancelled, by its own flag or by the program's shutdown. Redirects are followed (at most 10),
// over HTTP and HTTPS only; server certificates are verified.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "common/unique_fd.h"

namespace corvel::platform {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::chrono::milliseconds kHttpConnectTimeout = std::chrono::seconds(30);
// No byte received (or sent) for this long ends a transfer.
inline constexpr std::chrono::milliseconds kHttpStallLimit = std::chrono::seconds(30);
inline constexpr long kHttpMaxRedirects = 10;

// The head of the final response (after the redirects that were followed).
struct HttpHead {
  long status = 0;
  std::string reason;  // the server's reason phrase; may be empty (HTTP/2 has none)
  HttpHeaders headers;
  std::optional<uint64_t> content_length;
  std::string url;  // where the response came from
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::string body;  // sent when not empty
  std::optional<std::string> user_agent;
  // Ask for every content encoding the client can decode and hand the body on decoded.
  bool decode_content = false;
  std::optional<std::chrono::milliseconds> total_timeout;
  std::optional<std::chrono::milliseconds> stall_limit;  // none: kHttpStallLimit
  std::optional<uint64_t> max_body_bytes;
  // Set by the owner (from any thread) to end the transfer.
  const std::atomic<bool>* cancel = nullptr;
  // Called once the final head has arrived; an error ends the transfer with that text.
  std::function<Status(const HttpHead&)> on_head;
  // Receives the body piece by piece; an error ends the transfer with that text. Without it the
  // body is gathered in HttpResponse::body.
  std::function<Status(std::string_view)> on_body;
};

struct HttpResponse {
  HttpHead head;
  std::string body;  // empty when on_body took the body
};

struct HttpError {
  enum class Kind {
    Setup,      // the client could not be set up
    Refused,    // the request itself is not acceptable (method, header, URL)
    Transport,  // name resolution, connection, TLS, redirects, a broken body
    TimedOut,   // the total time limit passed
    Stalled,    // nothing arrived within the stall limit
    TooLarge,   // the body passed max_body_bytes
    Cancelled,  // the request's own flag
    ShutDown,   // the program is shutting down
    Handler,    // on_head or on_body refused; `detail` is their text
  };
  Kind kind = Kind::Transport;
  bool head_received = false;  // the final response's head had arrived
  std::string detail;
};

std::expected<HttpResponse, HttpError> http_request(const HttpRequest& request);

// An on_body that writes every piece to `file` (which may be opened later, by on_head); a failed
// write ends the transfer with "<failure>: <the system's text>".
std::function<Status(std::string_view)> write_body_to(const UniqueFd& file, std::string failure);

// RFC 9110 token (method names, header names): one or more of ALPHA, DIGIT and
// "!#$%&'*+-.^_`|~".
bool is_http_token(std::string_view text);

// The program's shutdown: every running transfer ends (Kind::ShutDown) and no new one starts.
void cancel_all_transfers();
// Waits until no transfer runs any more, at most `limit`; false when some still ran.
bool wait_for_transfers(std::chrono::milliseconds limit);

// Replaces kHttpStallLimit for requests that set none (tests only); none restores it.
void set_stall_limit_for_testing(std::optional<std::chrono::milliseconds> limit);

}  // namespace corvel::platform
