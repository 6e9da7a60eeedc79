/*
 * Downloads an installer into a cache folder, reusing a regular file already under its name.
 * download_with_fallback serialises work per final path through file_lock. It then tries the
 * primary URL and then the fallback URL with attempt, which streams one GET into a ".part" file.
 * The partial file is renamed to the final name only after a complete, successful download. A
 * failed attempt deletes the partial file before the next URL is tried, and the caller sees only
 * the last attempt's error.
 */
#include "commands/env/installers/installer_download.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>

#include "common/fs.h"
#include "common/http_status.h"
#include "common/strings.h"
#include "common/test_override.h"
#include "common/unique_fd.h"
#include "platform/http_client.h"

namespace corvel::env {

namespace fs = std::filesystem;

namespace {

// Empty unless set_download_timeout_for_testing supplied a value; attempt then uses that value
// instead of DOWNLOAD_TIMEOUT_SECS.
constinit TestOverride<std::chrono::milliseconds> g_timeout;

// Downloads of one file run one after the other: they would share the partial file.
std::shared_ptr<std::mutex> file_lock(const fs::path& final_path) {
  // The table and its mutex are never freed and entries are never removed, so a mutex once handed
  // out stays valid; the shared_ptr also keeps it alive for the caller.
  static std::mutex* table_mutex = new std::mutex;
  static auto* table = new std::map<std::string, std::shared_ptr<std::mutex>>;
  std::lock_guard lock(*table_mutex);
  // Keys are lexically normalised, so "cache/./x.tar.xz" and "cache/x.tar.xz" share one lock;
  // paths that reach one file through different links get different locks.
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

// What stands under the installer's name, in words, when it is not a regular file.
const char* kind_of(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "not a regular file";
}

// One GET of the URL into the partial file.
Status attempt(const std::string& url, const fs::path& partial) {
  UniqueFd file;
  platform::HttpRequest request;
  request.url = url;
  request.headers = download_default_headers();
  request.total_timeout = g_timeout.value_or(std::chrono::seconds(DOWNLOAD_TIMEOUT_SECS));
  // An error status ends the attempt before any file is created.
  request.on_head = [&](const platform::HttpHead& head) -> Status {
    if (!is_success(head.status)) {
      return fail(fmt::format("HTTP {} for {}", http_status_text(head.status), url));
    }
    // O_TRUNC drops bytes left by an earlier attempt, and O_NOFOLLOW refuses to open through a
    // symbolic link placed at the partial name.
    file.reset(
        ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!file) {
      return fail(fmt::format("Failed to create file {}: {}", display(partial), errno_text(errno)));
    }
    return {};
  };
  request.on_body =
      platform::write_body_to(file, fmt::format("Failed to write file {}", display(partial)));
  auto response = platform::http_request(request);
  if (!response) {
    const platform::HttpError& error = response.error();
    using Kind = platform::HttpError::Kind;
    // Handler errors come from on_head or the body writer and already carry their full message.
    if (error.kind == Kind::Handler) return fail(error.detail);
    if (error.kind == Kind::Setup) {
      return fail(fmt::format("Failed to create HTTP client: {}", error.detail));
    }
    // If headers had arrived, the failure happened while reading the body; otherwise the request
    // itself failed.
    if (error.head_received) {
      return fail(fmt::format("Failed to read response body: {}", error.detail));
    }
    return fail(fmt::format("HTTP request failed for {}: {}", url, error.detail));
  }
  // The close result is checked because a write error can first surface at close; release hands
  // the descriptor over so UniqueFd does not close it a second time.
  if (::close(file.release()) != 0) {
    return fail(fmt::format("Failed to write file {}: {}", display(partial), errno_text(errno)));
  }
  return {};
}

}  // namespace

std::vector<std::pair<std::string, std::string>> download_default_headers() {
  // "identity" asks the server for an uncompressed body, so the bytes written to disk are the
  // installer itself.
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

  struct stat st {};
  if (::lstat(final_path.c_str(), &st) == 0) {
    // A regular file already present is returned as is, with no check of its size or content.
    if (S_ISREG(st.st_mode)) return final_path;
    // Nothing else can be an installer: it goes (a link by itself, never what it points at).
    const std::string what = fmt::format("Installer cache entry {} is {}, not a file",
                                         display(final_path), kind_of(st.st_mode));
    fs::remove_all(final_path, ec);
    if (ec) return fail(fmt::format("{}, and it could not be removed: {}", what, ec.message()));
    return fail(
        fmt::format("{}. It was removed; the next install downloads the installer again.", what));
  }

  const fs::path partial = cache_dir / fmt::format("{}.part", source.file_name);
  std::string last_error;
  bool done = false;
  // primary_url is always tried first; fallback_url is tried only after the primary attempt fails.
  for (const std::string* url : {&source.primary_url, &source.fallback_url}) {
    Status result = attempt(*url, partial);
    if (result) {
      done = true;
      break;
    }
    last_error = std::move(result.error());
    // A failed removal is ignored: ec is overwritten by the rename below, and the next attempt
    // truncates the file anyway.
    fs::remove(partial, ec);
  }
  if (!done) {
    return fail(fmt::format("Failed to download {} from all sources. Last error: {}",
                            source.file_name, last_error));
  }
  // The rename happens under the file lock, so a concurrent call for the same file waits and then
  // finds the finished file at the lstat check.
  fs::rename(partial, final_path, ec);
  if (ec) {
    return fail(fmt::format("Failed to move completed download {} to {}: {}", display(partial),
                            display(final_path), ec.message()));
  }
  return final_path;
}

void set_download_timeout_for_testing(std::optional<std::chrono::milliseconds> timeout) {
  g_timeout.set(timeout);
}

}  // namespace corvel::env
