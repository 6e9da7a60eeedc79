// Replacing the running program with the update's.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "framework/plugins/updater_internal.h"

namespace corvel::framework {

Status replace_file_atomically(const std::filesystem::path& target, std::string_view contents) {
  // A temporary file beside the target, removed again unless it became the target.
  struct TempFile {
    std::string path;
    int fd = -1;
    bool kept = false;
    ~TempFile() {
      if (fd >= 0) ::close(fd);
      if (!kept && !path.empty()) ::unlink(path.c_str());
    }
  };
  const std::filesystem::path folder = target.parent_path().empty() ? "." : target.parent_path();
  TempFile temp;
  std::string pattern = (folder / ("." + target.filename().string() + ".update-XXXXXX")).string();
  temp.fd = ::mkstemp(pattern.data());
  if (temp.fd < 0) {
    return fail(
        fmt::format("Could not create a file in {}: {}", folder.string(), std::strerror(errno)));
  }
  temp.path = pattern;
  const char* p = contents.data();
  size_t left = contents.size();
  while (left > 0) {
    const ssize_t n = ::write(temp.fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(fmt::format("Could not write the update: {}", std::strerror(errno)));
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (::fchmod(temp.fd, 0755) != 0 || ::fsync(temp.fd) != 0) {
    return fail(fmt::format("Could not write the update: {}", std::strerror(errno)));
  }
  const int fd = temp.fd;
  temp.fd = -1;
  if (::close(fd) != 0) {
    return fail(fmt::format("Could not write the update: {}", std::strerror(errno)));
  }
  if (::rename(temp.path.c_str(), target.c_str()) != 0) {
    return fail(fmt::format("Could not replace {}: {}", target.string(), std::strerror(errno)));
  }
  temp.kept = true;
  return {};
}

namespace self_update {

Result<std::filesystem::path> running_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(fmt::format("Could not find the running program: {}", ec.message()));
  return path;
}

}  // namespace self_update
}  // namespace corvel::framework
