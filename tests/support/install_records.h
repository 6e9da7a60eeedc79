// What installs leave behind for tests to look at: their records, and the file a running install
// is writing (without a name, or under a hidden one).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace corvel::testing {

// The install records in a records folder.
inline std::vector<std::filesystem::path> records_in(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".journal") out.push_back(it->path());
  }
  return out;
}

// Whether the process `pid` holds open a file in `folder` larger than `bytes`: a new file being
// written without a name ("<folder>/#<n> (deleted)" as /proc shows it) or under a hidden name.
inline bool writing_in(pid_t pid, const std::filesystem::path& folder, uintmax_t bytes) {
  const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
  const std::string prefix = folder.string() + "/";
  std::error_code ec;
  for (std::filesystem::directory_iterator it(fds, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string target = std::filesystem::read_symlink(it->path(), ec).string();
    struct stat st {};
    if (!ec && target.starts_with(prefix) && ::stat(it->path().c_str(), &st) == 0 &&
        S_ISREG(st.st_mode) && static_cast<uintmax_t>(st.st_size) > bytes) {
      return true;
    }
  }
  return false;
}

}  // namespace corvel::testing
