// Folder locks of the installs: lock files taken with flock, alone or shared.
#include "platform/install/locks.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <thread>

#include "common/fs.h"
#include "common/strings.h"
#include "platform/install/stop.h"

namespace corvel::platform {

namespace fs = std::filesystem;

namespace {

// The lock file of a folder key.
std::string lock_name(const fs::path& key) {
  return fmt::format("{:016x}.lock", fnv1a_64(key.string()));
}

}  // namespace

fs::path folder_key(const fs::path& folder) {
  std::error_code ec;
  fs::path key = fs::weakly_canonical(fs::absolute(folder, ec), ec);
  if (ec) key = fs::absolute(folder, ec).lexically_normal();
  // "/a/b/" and "/a/b" are one folder.
  if (!key.has_filename() && key.has_parent_path() && key != key.root_path()) {
    key = key.parent_path();
  }
  return key;
}

Result<FolderLocks> lock_folders(const fs::path& locks_dir, std::span<const fs::path> folders,
                                 bool wait) {
  if (folders.empty()) return FolderLocks();
  // Lock file name -> taken alone. Names that two keys share are one lock (taken alone if
  // either wants it so): a hash collision only makes installs wait for each other.
  std::map<std::string, bool> wanted;
  for (const fs::path& folder : folders) {
    const fs::path key = folder_key(folder);
    wanted[lock_name(key)] = true;
    for (fs::path up = key.parent_path(); !up.empty(); up = up.parent_path()) {
      wanted.try_emplace(lock_name(up), false);
      if (up == up.root_path()) break;
    }
  }
  if (::mkdir(locks_dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(fmt::format("{}: {}", utf8_lossy(locks_dir.string()), errno_text(errno)));
  }
  FolderLocks locks;
  for (const auto& [name, alone] : wanted) {  // in the order of the names
    const fs::path path = locks_dir / name;
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return fail(fmt::format("{}: {}", utf8_lossy(path.string()), errno_text(errno)));
    const int operation = (alone ? LOCK_EX : LOCK_SH) | LOCK_NB;
    auto pause = std::chrono::milliseconds(1);
    while (::flock(fd.get(), operation) != 0) {
      if (errno == EINTR) continue;
      if (errno != EWOULDBLOCK) {
        return fail(fmt::format("{}: {}", utf8_lossy(path.string()), errno_text(errno)));
      }
      if (!wait) return fail("busy");
      if (install_stop_requested()) return fail(std::string(kInstallStoppedText));
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
    locks.held_.push_back(std::move(fd));
  }
  return locks;
}

}  // namespace corvel::platform
