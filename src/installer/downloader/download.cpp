/*
 * Downloads an installer file into a cache folder, trying the primary URL and then the fallback.
 * download_with_fallback holds one mutex per target path, so downloads of the same file run one
 * after another. It returns a file already in place without downloading, and otherwise has attempt
 * write each try into "<name>.part", which is renamed into place only after a whole transfer
 * succeeds. attempt runs one libcurl GET whose header and body callbacks share a Transfer. An
 * error set by a callback is reported in place of libcurl's own code.
 */
#include "installer/downloader/download.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>

#include "common/fs.h"
#include "common/http_status.h"
#include "common/strings.h"
#include "common/unique_fd.h"

namespace corvel::downloader {

namespace fs = std::filesystem;

namespace {


// -1 means no override. The value is atomic, so the test setter can change it while downloads read
// it.
std::atomic<long long> g_timeout_ms_override{-1};

std::chrono::milliseconds request_timeout() {
  const long long override_ms = g_timeout_ms_override.load();
  if (override_ms >= 0) return std::chrono::milliseconds(override_ms);
  return std::chrono::seconds(DOWNLOAD_TIMEOUT_SECS);
}

void ensure_curl_initialised() {
  // A function-local static is initialised once even when several threads call this first, so
  // curl_global_init runs a single time.
  static const bool initialised = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)initialised;
}

// Downloads of one file run one after the other: they would share the partial file.
std::shared_ptr<std::mutex> file_lock(const fs::path& final_path) {
  // These are allocated and never deleted, so they outlive static destruction.
  static std::mutex* table_mutex = new std::mutex;
  static auto* table = new std::map<std::string, std::shared_ptr<std::mutex>>;
  std::lock_guard lock(*table_mutex);
  // The key is the lexically normal path, so "a/./b" and "a/b" share one mutex. Entries are never
  // removed, and the returned shared_ptr keeps the mutex alive for the caller.
  auto& slot = (*table)[final_path.lexically_normal().string()];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

std::string display(const fs::path& path) {
  return utf8_lossy(path.string());
}

bool is_success(long status) {
  return status >= 200 && status <= 299;
}

struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// The state of one attempt, shared with libcurl's callbacks.
struct Transfer {
  CURL* curl = nullptr;
  std::string url;
  fs::path partial;
  // Truncation discards a partial file left by an earlier try. O_NOFOLLOW makes the open fail if
  // the partial name is a symbolic link.
  UniqueFd file;
  bool file_created = false;
  bool head_received = false;        // the final response's head (a 2xx status) has arrived
  std::optional<std::string> error;  // set when a callback stopped the transfer

  long status() const {
    long code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    return code;
  }

  bool create_file() {
    file.reset(
        ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!file) {
      error = fmt::format("Failed to create file {}: {}", display(partial), errno_text(errno));
      return false;
    }
    file_created = true;
    return true;
  }

  // Short writes are resumed and EINTR is retried. A write of zero bytes is treated as a failure,
  // since the loop would otherwise never end.
  bool write_all(const char* data, size_t size) {
    while (size > 0) {
      const ssize_t written = ::write(file.get(), data, size);
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) {
        const std::string detail =
            written == 0 ? std::string("failed to write whole buffer") : errno_text(errno);
        error = fmt::format("Failed to write file {}: {}", display(partial), detail);
        return false;
      }
      data += written;
      size -= static_cast<size_t>(written);
    }
    return true;
  }
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t length = size * count;
  const std::string_view line(data, length);
  // libcurl calls this once per header line; only the blank line that ends a response head is
  // acted on.
  if (line != "\r\n" && line != "\n") return length;
  // The end of one response head. Redirects are left to libcurl; an error status ends the
  // attempt before any file is created.
  const long status = transfer->status();
  // 1xx and redirect heads pass through while libcurl follows Location. Returning 0 instead of
  // length makes libcurl abort the transfer, and attempt then reports transfer->error.
  if (is_success(status)) {
    transfer->head_received = true;
  } else if (status >= 400) {
    transfer->error = fmt::format("HTTP {} for {}", http_status_text(status), transfer->url);
    return 0;
  }
  return length;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t length = size * count;
  // The first body bytes are checked too, so a body from a response that is not 2xx (a 3xx that is
  // not followed, say) stops the transfer before any file exists.
  if (!transfer->file_created) {
    const long status = transfer->status();
    if (!is_success(status)) {
      transfer->error = fmt::format("HTTP {} for {}", http_status_text(status), transfer->url);
      return 0;
    }
    transfer->head_received = true;
    if (!transfer->create_file()) return 0;
  }
  if (length == 0) return 0;
  return transfer->write_all(data, length) ? length : 0;
}

// One GET of the URL into the partial file.
Status attempt(const std::string& url, const fs::path& partial) {
  ensure_curl_initialised();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return fail("Failed to create HTTP client: the HTTP library could not start");
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  for (const auto& [name, value] : download_default_headers()) {
    curl_slist* list = curl_slist_append(headers.get(), fmt::format("{}: {}", name, value).c_str());
    if (list == nullptr) return fail("Failed to create HTTP client: out of memory");
    // curl_slist_append returns the head of the same list (or of a new one when the list was
    // empty), so ownership passes to that pointer without freeing anything. On failure, headers
    // still owns the old list.
    headers.release();
    headers.reset(list);
  }

  Transfer transfer;
  transfer.curl = curl.get();
  transfer.url = url;
  transfer.partial = partial;
  // libcurl writes its message here, so the buffer must outlive curl_easy_perform.
  char error_buffer[CURL_ERROR_SIZE] = {};

  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  // This timeout limits the whole transfer, body included, not only the connection.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request_timeout().count()));
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  // Both the first request and every redirect are limited to http and https.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Proxy CONNECT responses never reach on_header, so their blank line is not taken for the end of
  // the real response head.
  curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // libcurl is told not to use signals for its timeouts, which multithreaded use needs.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);

  const CURLcode code = curl_easy_perform(c);
  // A callback's reason comes first: in that case libcurl's code only reports that a callback
  // stopped it.
  if (transfer.error) return fail(*transfer.error);
  if (code != CURLE_OK) {
    const std::string detail =
        error_buffer[0] != '\0' ? std::string(error_buffer) : std::string(curl_easy_strerror(code));
    // After a 2xx head the failure happened while the body was arriving, for example a cut
    // connection or the timeout.
    if (transfer.head_received)
      return fail(fmt::format("Failed to read response body: {}", detail));
    return fail(fmt::format("HTTP request failed for {}: {}", url, detail));
  }
  const long status = transfer.status();
  // This catches a final response that is neither 2xx nor 4xx or higher and has no body, such as a
  // 3xx without Location.
  if (!is_success(status))
    return fail(fmt::format("HTTP {} for {}", http_status_text(status), url));
  // An empty body still gives a (empty) file.
  if (!transfer.file_created && !transfer.create_file()) return fail(*transfer.error);
  // release() keeps UniqueFd from closing the descriptor a second time. The result of close is
  // checked because a write error can surface only at close.
  if (::close(transfer.file.release()) != 0) {
    return fail(fmt::format("Failed to write file {}: {}", display(partial), errno_text(errno)));
  }
  return {};
}

}  // namespace

std::vector<std::pair<std::string, std::string>> download_default_headers() {
  // Asks for the body without content coding, so the file holds the bytes as served.
  return {{"accept-encoding", "identity"}};
}

std::string http_status_text(long code) {
  if (auto phrase = http_reason_phrase(code)) return fmt::format("{} {}", code, *phrase);
  return fmt::format("{} <unknown status code>", code);
}

Result<fs::path> download_with_fallback(const InstallerSource& source, const fs::path& cache_dir) {
  std::error_code ec;
  fs::create_directories(cache_dir, ec);
  if (ec) return fail(fmt::format("Failed to create cache directory: {}", ec.message()));

  const fs::path final_path = cache_dir / source.file_name;
  const std::shared_ptr<std::mutex> lock_of_file = file_lock(final_path);
  std::lock_guard lock(*lock_of_file);

  // Any existing entry at the final path counts as already downloaded and is returned without
  // checking its content.
  if (fs::status(final_path, ec).type() != fs::file_type::not_found && !ec) return final_path;

  const fs::path partial = cache_dir / fmt::format("{}.part", source.file_name);
  std::string last_error;
  bool done = false;
  // The fallback is tried only after the primary fails. The partial file is removed after each
  // failure, so a new try starts from nothing.
  for (const std::string* url : {&source.primary_url, &source.fallback_url}) {
    Status result = attempt(*url, partial);
    if (result) {
      done = true;
      break;
    }
    // Only the error of the last URL tried is reported.
    last_error = std::move(result.error());
    fs::remove(partial, ec);
  }
  if (!done) {
    return fail(fmt::format("Failed to download {} from all sources. Last error: {}",
                            source.file_name, last_error));
  }
  // The partial file sits in the same folder, so the finished file only becomes visible at the
  // final path through this rename.
  fs::rename(partial, final_path, ec);
  if (ec) {
    return fail(fmt::format("Failed to move completed download {} to {}: {}", display(partial),
                            display(final_path), ec.message()));
  }
  return final_path;
}

void set_download_timeout_for_testing(std::optional<std::chrono::milliseconds> timeout) {
  // nullopt stores -1 again, which restores the default timeout.
  g_timeout_ms_override.store(timeout ? timeout->count() : -1);
}

}  // namespace corvel::downloader
