// The HTTP client over libcurl. Each transfer runs on the calling thread through a multi handle
// polled in short steps, so the stall limit, the request's cancel flag and the program's shutdown
// are noticed within one step whatever the network does.
#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "common/c_handle.h"
#include "common/fs.h"
#include "common/quantities.h"
#include "common/strings.h"
#include "common/test_override.h"
#include "platform/http_client.h"

namespace corvel::platform {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using CurlEasy = CHandle<CURL, curl_easy_cleanup>;
using CurlMulti = CHandle<CURLM, curl_multi_cleanup>;
using CurlList = CHandle<curl_slist, curl_slist_free_all>;

// How long one wait for the network lasts at most before the limits are looked at again.
constexpr milliseconds kPollStep{100};

// Set once by cancel_all_transfers and never cleared. After that, new requests are refused and
// running ones stop within one poll step.
std::atomic<bool> g_shut_down{false};
// Used by stall_limit_of only when a request names no stall limit of its own.
constinit TestOverride<milliseconds> g_stall_limit;

// Running transfers, for the shutdown's wait.
std::mutex g_active_mutex;
// Notified each time a transfer ends, so that wait_for_transfers can check again whether g_active
// has reached zero.
std::condition_variable g_active_changed;
int g_active = 0;

// Counts one transfer for as long as it lives. Because the destructor runs on every return path of
// http_request, including early errors, g_active goes back down however the call ends.
class ActiveTransfer {
 public:
  ActiveTransfer() {
    std::lock_guard lock(g_active_mutex);
    ++g_active;
  }
  ~ActiveTransfer() {
    std::lock_guard lock(g_active_mutex);
    --g_active;
    g_active_changed.notify_all();
  }
  ActiveTransfer(const ActiveTransfer&) = delete;
  ActiveTransfer& operator=(const ActiveTransfer&) = delete;
};

// libcurl's process-wide set-up, once, before the first handle.
bool curl_ready() {
  // A function-local static is initialised once, even with several threads. A failed start is
  // remembered, so it is never tried again and every later request gets a Setup error.
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

// The request's own limit comes first, then the test override, then kHttpStallLimit.
milliseconds stall_limit_of(const HttpRequest& request) {
  if (request.stall_limit) return *request.stall_limit;
  return g_stall_limit.value_or(kHttpStallLimit);
}

bool is_header_value(std::string_view value) {
  // The length 3 keeps the NUL in the set. A view built from the plain literal would stop at it
  // and hold only CR and LF.
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// With at most 19 digits the result cannot overflow: 9999999999999999999 is less than 2^64 (about
// 1.8e19). Empty text, a sign, or a space inside the digits gives nullopt.
std::optional<uint64_t> parse_length(std::string_view text) {
  text = trim(text);
  if (text.empty() || text.size() > 19) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return value;
}

// One transfer: the request, what has arrived of the current response, and why it stopped.
struct Transfer {
  // Held by reference, so the Transfer must not outlive the http_request call that made it.
  const HttpRequest& request;
  CURL* curl = nullptr;
  milliseconds stall{};

  // The response whose head is arriving (a redirect's or an interim one's are dropped).
  long status = 0;
  std::string reason{};
  HttpHeaders headers{};
  bool has_location = false;
  bool encoded = false;
  std::optional<uint64_t> length{};

  // Set once, when the final head is handed over. Later heads are then ignored, and HttpError
  // records through it whether the caller already saw a head.
  bool head_done = false;
  HttpResponse response{};
  // Body bytes passed to on_data so far, checked against max_body_bytes.
  uint64_t received = 0;
  // Moved forward by every header line, every body piece and any upload progress. The stall check
  // measures from here.
  Clock::time_point last_activity = Clock::now();
  std::optional<HttpError> stop{};  // set when this side ended the transfer

  // The first reason wins, so a later failure cannot hide the cause that actually ended the
  // transfer.
  void fail(HttpError::Kind kind, std::string detail) {
    if (!stop) stop = HttpError{kind, head_done, std::move(detail)};
  }

  // Every status line starts a new response, such as each redirect hop or each 1xx answer, so the
  // previous one's fields are cleared first.
  void start_response(std::string_view line) {
    status = 0;
    reason.clear();
    headers.clear();
    has_location = false;
    encoded = false;
    length.reset();
    // "HTTP/1.1 404 Not Found", "HTTP/2 200"
    const size_t first = line.find(' ');
    if (first == std::string_view::npos) return;
    const size_t second = line.find(' ', first + 1);
    // For "HTTP/1.1 404 Not Found", first is 8 and second is 12, so "404" gives 404 and the reason
    // is "Not Found". For "HTTP/2 200" there is no second space, so the digits run to the end and
    // the reason stays empty.
    for (char c : line.substr(first + 1, second == std::string_view::npos ? std::string_view::npos
                                                                          : second - first - 1)) {
      if (c < '0' || c > '9') break;
      status = status * 10 + (c - '0');
    }
    if (second != std::string_view::npos) reason = std::string(trim(line.substr(second + 1)));
  }

  // The name keeps its case as sent, and the value is trimmed. With duplicate Content-Length lines
  // the last one wins, and one that does not parse clears the length.
  void add_header(std::string_view line) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    std::string name(line.substr(0, colon));
    std::string value(trim(line.substr(colon + 1)));
    const std::string lower = ascii_lower(name);
    if (lower == "location") has_location = true;
    if (lower == "content-encoding") encoded = true;
    if (lower == "content-length") length = parse_length(value);
    headers.emplace_back(std::move(name), std::move(value));
  }

  // The end of a head: returns false when the transfer must stop. Interim answers and redirects
  // that will be followed are passed over unless `last` says no other head will come.
  bool end_of_head(bool last = false) {
    const bool interim = status < 200;
    // A 304 or a 3xx without a Location header is not followed, so it counts as the final answer.
    const bool redirected = status / 100 == 3 && status != 304 && has_location;
    if (head_done || (!last && (interim || redirected))) return true;
    head_done = true;
    HttpHead& head = response.head;
    head.status = status;
    head.reason = reason;
    head.headers = headers;
    head.content_length = length;
    char* url = nullptr;
    // After followed redirects, this is the URL that actually answered. The request's URL is used
    // only when libcurl gives none.
    curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &url);
    head.url = url != nullptr ? url : request.url;
    // A length that already passes the cap ends the transfer before any of the body.
    if (request.max_body_bytes && length && !encoded && *length > *request.max_body_bytes) {
      fail(HttpError::Kind::TooLarge,
           fmt::format("the response from {} is larger than {}", request.url,
                       describe_size(*request.max_body_bytes)));
      return false;
    }
    if (request.on_head) {
      if (Status ok = request.on_head(head); !ok) {
        fail(HttpError::Kind::Handler, std::move(ok.error()));
        return false;
      }
    }
    return true;
  }
};

// libcurl calls this once per header line, including the line's CR/LF and the blank line that ends
// each head.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t length = size * count;
  t->last_activity = Clock::now();
  std::string_view line(data, length);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    t->start_response(line);
  } else if (line.empty()) {
    // Returning a count other than length makes libcurl abort the transfer. The reason is already
    // in stop, which http_request reports ahead of libcurl's own error.
    if (!t->end_of_head()) return 0;
  } else {
    t->add_header(line);
  }
  return length;
}

size_t on_data(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t length = size * count;
  t->last_activity = Clock::now();
  // Body bytes arriving before any head was taken mean the last head was the final one, even if it
  // looked like an interim answer or a redirect.
  if (!t->head_done && !t->end_of_head(/*last=*/true)) return 0;
  const uint64_t limit = t->request.max_body_bytes.value_or(UINT64_MAX);
  // With no cap, the limit is UINT64_MAX. Example: a cap of 1000 with 900 bytes received and a
  // 200-byte piece fails, and none of that piece is delivered.
  if (t->received + length > limit) {
    t->fail(HttpError::Kind::TooLarge, fmt::format("the response from {} is larger than {}",
                                                   t->request.url, describe_size(limit)));
    return 0;
  }
  t->received += length;
  const std::string_view piece(data, length);
  // With on_body set, pieces are streamed to it and response.body stays empty. Otherwise they are
  // collected.
  if (t->request.on_body) {
    if (Status ok = t->request.on_body(piece); !ok) {
      t->fail(HttpError::Kind::Handler, std::move(ok.error()));
      return 0;
    }
  } else {
    t->response.body.append(piece);
  }
  return length;
}

std::unexpected<HttpError> refused(std::string detail) {
  return std::unexpected(HttpError{HttpError::Kind::Refused, false, std::move(detail)});
}

std::unexpected<HttpError> not_set_up(std::string detail) {
  return std::unexpected(HttpError{HttpError::Kind::Setup, false, std::move(detail)});
}

}  // namespace

bool is_http_token(std::string_view text) {
  constexpr std::string_view kMarks = "!#$%&'*+-.^_`|~";
  return !text.empty() && std::all_of(text.begin(), text.end(), [&](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           kMarks.find(c) != std::string_view::npos;
  });
}

std::expected<HttpResponse, HttpError> http_request(const HttpRequest& request) {
  // c_str() would cut the URL at a NUL, so a different URL would be fetched.
  if (request.url.find('\0') != std::string::npos) return refused("URL contains a NUL byte");
  // A CR or LF in a header value would start a new header line in the request that is sent.
  if (!is_http_token(request.method)) return refused("method is not an HTTP token");
  for (const auto& [name, value] : request.headers) {
    if (!is_http_token(name) || !is_header_value(value)) {
      return refused(fmt::format("invalid header: {}", utf8_lossy(name)));
    }
  }
  // A shutdown that begins after this check is still caught in the loop, within one poll step.
  if (g_shut_down) {
    return std::unexpected(
        HttpError{HttpError::Kind::ShutDown, false, "the program is shutting down"});
  }
  if (!curl_ready()) return not_set_up("the HTTP library could not start");
  ActiveTransfer active;
  CurlList header_list;  // outlives the handles that point at it
  CurlEasy easy(curl_easy_init());
  CurlMulti multi(curl_multi_init());
  if (!easy || !multi) return not_set_up("the HTTP library could not start");
  for (const auto& [name, value] : request.headers) {
    curl_slist* list =
        curl_slist_append(header_list.get(), fmt::format("{}: {}", name, value).c_str());
    if (list == nullptr) return not_set_up("out of memory");
    (void)header_list.release();
    header_list.reset(list);
  }

  // libcurl is given &transfer below, so the handle is removed from the multi handle before
  // transfer goes out of scope.
  Transfer transfer{.request = request, .curl = easy.get(), .stall = stall_limit_of(request)};
  char error_buffer[CURL_ERROR_SIZE] = {};
  CURL* c = easy.get();
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  // HEAD asks for no body. Any other method, or a GET with a body, is sent under its own name,
  // because POSTFIELDS alone would turn the request into a POST.
  if (request.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (request.method != "GET" || !request.body.empty()) {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  } else {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }
  if (!request.body.empty()) {
    // The size is set explicitly, so a body holding NUL bytes is sent whole. request.body is used
    // in place and must stay unchanged for the whole call.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, header_list.get());
  if (request.user_agent) curl_easy_setopt(c, CURLOPT_USERAGENT, request.user_agent->c_str());
  // An empty string lets libcurl offer every encoding it supports and decode the response before
  // on_data sees it.
  if (request.decode_content) curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, kHttpMaxRedirects);
  // Only http and https are allowed, for the first URL and for each redirect target.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(kHttpConnectTimeout.count()));
  // When this runs out, libcurl ends with CURLE_OPERATION_TIMEDOUT, which is reported as TimedOut
  // below.
  if (request.total_timeout) {
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout->count()));
  }
  // A proxy's reply to CONNECT would otherwise reach on_header as a response head of its own.
  curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // Keeps libcurl from using signals for its timeouts, which matters when requests run on several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);

  if (curl_multi_add_handle(multi.get(), c) != CURLM_OK) {
    return not_set_up("the HTTP library could not start");
  }
  std::optional<CURLcode> result;
  curl_off_t sent = 0;
  for (;;) {
    int running = 0;
    // on_header and on_data run inside this call, on this thread.
    const CURLMcode step = curl_multi_perform(multi.get(), &running);
    if (step != CURLM_OK) {
      transfer.fail(HttpError::Kind::Transport, curl_multi_strerror(step));
      break;
    }
    int queued = 0;
    // Drains every queued message. Only CURLMSG_DONE carries the result of the transfer.
    while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
      if (message->msg == CURLMSG_DONE) result = message->data.result;
    }
    if (result || transfer.stop) break;
    // Only received data moves last_activity in the callbacks, so progress in sending the body is
    // counted here. Otherwise a long upload would be judged stalled.
    curl_off_t now_sent = 0;
    curl_easy_getinfo(c, CURLINFO_SIZE_UPLOAD_T, &now_sent);
    if (now_sent != sent) {
      sent = now_sent;
      transfer.last_activity = Clock::now();
    }
    if (request.cancel != nullptr && request.cancel->load()) {
      transfer.fail(HttpError::Kind::Cancelled, "the request was cancelled");
      break;
    }
    if (g_shut_down) {
      transfer.fail(HttpError::Kind::ShutDown, "the program is shutting down");
      break;
    }
    const auto idle =
        std::chrono::duration_cast<milliseconds>(Clock::now() - transfer.last_activity);
    // Example: a 30 s stall limit with 30.02 s since the last byte ends the transfer as Stalled.
    if (idle >= transfer.stall) {
      transfer.fail(HttpError::Kind::Stalled,
                    fmt::format("no data received from {} for {}", request.url,
                                describe_duration(transfer.stall)));
      break;
    }
    // idle is below the stall limit here, so wait is positive. With 29.95 s idle against a 30 s
    // limit it is 50 ms, so the wait ends right when the limit falls due. The floor of 1 ms keeps
    // the poll from returning at once.
    const milliseconds wait = std::min(kPollStep, transfer.stall - idle);
    curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(std::max<long long>(wait.count(), 1)),
                    nullptr);
  }
  // Done on every path out of the loop, before transfer and the handles are destroyed.
  curl_multi_remove_handle(multi.get(), c);

  // A callback that stopped the transfer makes libcurl report a write error, so this side's own
  // reason is given instead.
  if (transfer.stop) return std::unexpected(std::move(*transfer.stop));
  if (result && *result != CURLE_OK) {
    const std::string detail =
        error_buffer[0] != '\0' ? std::string(error_buffer) : curl_easy_strerror(*result);
    const auto kind = *result == CURLE_OPERATION_TIMEDOUT ? HttpError::Kind::TimedOut
                                                          : HttpError::Kind::Transport;
    return std::unexpected(HttpError{kind, transfer.head_done, utf8_lossy(detail)});
  }
  // The last head was taken for a redirect that was not followed after all.
  if (!transfer.head_done && !transfer.end_of_head(/*last=*/true)) {
    return std::unexpected(std::move(*transfer.stop));
  }
  return std::move(transfer.response);
}

// The returned function holds file by reference, so the UniqueFd must outlive every call to it.
// Each piece is written in full or reported as a failure with `failure` in front.
std::function<Status(std::string_view)> write_body_to(const UniqueFd& file, std::string failure) {
  return [&file, failure = std::move(failure)](std::string_view piece) -> Status {
    if (auto written = write_all(file.get(), piece); !written) {
      return fail(fmt::format("{}: {}", failure, written.error()));
    }
    return {};
  };
}

// Only raises the flag. Running transfers notice it at their next loop step, and later requests
// are refused.
void cancel_all_transfers() {
  g_shut_down = true;
}

// True once no transfer is running. False when the limit passes first.
bool wait_for_transfers(milliseconds limit) {
  std::unique_lock lock(g_active_mutex);
  return g_active_changed.wait_for(lock, limit, [] { return g_active == 0; });
}

void set_stall_limit_for_testing(std::optional<milliseconds> limit) {
  g_stall_limit.set(limit);
}

}  // namespace corvel::platform
