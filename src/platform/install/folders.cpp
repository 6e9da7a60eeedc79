// Folders opened from the root down without following links.
#include "platform/install/folders.h"

namespace corvel::platform::install {

namespace fs = std::filesystem;

// With walk_ off, the path goes to the kernel as is, resolved from AT_FDCWD. Otherwise the parent
// is opened link-free and the name is looked up in it.
Place Folders::place(const fs::path& path) {
  if (!walk_) return {AT_FDCWD, path.string()};
  return {open(path.parent_path()), path.filename().string()};
}

int Folders::open(const fs::path& folder) {
  // The last folder's descriptor is reused. After a failed open, fd_ stays empty, so the same
  // folder is tried again.
  if (fd_ && folder == last_) return fd_.get();
  fd_.reset();
  last_ = folder;
  if (!folder.is_absolute()) return -1;
  UniqueFd at(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  bool first = true;
  for (const fs::path& part : folder) {
    // Skips the root component, which the "/" descriptor already stands for.
    if (first) {
      first = false;
      continue;
    }
    if (part.empty()) continue;  // a trailing separator
    // With O_NOFOLLOW, a link anywhere along the path makes this fail, and the call returns -1.
    UniqueFd next(::openat(at.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return -1;
    at = std::move(next);
  }
  fd_ = std::move(at);
  return fd_.get();
}

}  // namespace corvel::platform::install
