// The package download: one GET over HTTP or HTTPS, streamed into a temporary file.
#include <fcntl.h>
#include <fmt/format.h>

#include <cerrno>

#include "commands/skills/skill_package.h"
#include "common/http_status.h"
#include "common/quantities.h"
#include "common/strings.h"
#include "common/unique_fd.h"
#include "platform/http_client.h"

namespace corvel::skills {
namespace {

// Formats a status for messages: the known reason phrase if there is one, else the server's reason
// made valid UTF-8, else the bare number. A status with no known phrase and reason "Busy" gives
// "<status> Busy".
std::string status_text(long status, const std::string& server_reason) {
  if (auto phrase = http_reason_phrase(status)) return fmt::format("{} {}", status, *phrase);
  if (!server_reason.empty()) return fmt::format("{} {}", status, utf8_lossy(server_reason));
  return fmt::format("{}", status);
}

}  // namespace

Result<TempFile> download_skill_package(const std::string& url, uint64_t max_bytes) {
  // Stays empty until on_head accepts the response; on_head sets temp and then out.
  std::optional<TempFile> temp;
  UniqueFd out;
  platform::HttpRequest request;
  request.url = url;
  request.max_body_bytes = max_bytes;
  // The temporary file is made once the server has accepted the request.
  request.on_head = [&](const platform::HttpHead& head) -> Status {
    // A status outside 200–299 fails before any temporary file is created for it.
    if (head.status < 200 || head.status > 299) {
      return fail(
          fmt::format("Skill package download failed: {}", status_text(head.status, head.reason)));
    }
    auto made = TempFile::create({}, ".tmp");
    if (!made) return fail(fmt::format("Failed to create temp file: {}", made.error()));
    temp.emplace(std::move(*made));
    // Reopened by path with O_NOFOLLOW so a link at that path is not followed, and O_TRUNC so
    // writing starts from an empty file.
    out.reset(::open(temp->path().c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC));
    if (!out) return fail(fmt::format("Failed to create temp file: {}", errno_text(errno)));
    return {};
  };
  request.on_body = platform::write_body_to(out, "Failed to save skill package");
  auto response = platform::http_request(request);
  if (!response) {
    const platform::HttpError& error = response.error();
    using Kind = platform::HttpError::Kind;
    // Handler errors come from on_head or on_body and already carry their full message.
    if (error.kind == Kind::Handler) return fail(error.detail);
    if (error.kind == Kind::TooLarge) {
      return fail(
          fmt::format("Skill package is larger than {}: {}", describe_size(max_bytes), url));
    }
    // Once the head has arrived, the failure happened while reading the body, so it is worded as a
    // read failure rather than a download failure.
    if (error.head_received)
      return fail(fmt::format("Failed to read skill package: {}", error.detail));
    return fail(fmt::format("Failed to download skill package: {}", error.detail));
  }
  // Close is checked because some write errors show up only there; release() hands over the
  // descriptor so UniqueFd does not close it again.
  if (::close(out.release()) != 0) {
    return fail(fmt::format("Failed to save skill package: {}", errno_text(errno)));
  }
  return std::move(*temp);
}

}  // namespace corvel::skills
