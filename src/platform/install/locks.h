// One writer per folder: an install takes each folder it writes into before it writes its first
// file there and keeps it until it has committed or rolled back, so that installs into one folder,
// of this process or of another of the user's, take turns. A folder is known by its resolved path
// (links and ".." resolved; the part that does not exist yet as named). Taking a folder takes it
// alone and every folder above it shared: an install into a folder also waits for one into a
// folder inside it, and the other way round, while installs into folders side by side go on at
// once. The locks are files in a folder of the user's (flock), taken in the one order of their
// names, so that installs that want several folders never wait for each other in a circle.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"
#include "common/unique_fd.h"

namespace corvel::platform {

// The folders an install holds; released when this goes.
class FolderLocks {
 public:
  FolderLocks() = default;
  FolderLocks(FolderLocks&&) = default;
  FolderLocks& operator=(FolderLocks&&) = default;

 private:
  friend Result<FolderLocks> lock_folders(const std::filesystem::path&,
                                          std::span<const std::filesystem::path>, bool);
  std::vector<UniqueFd> held_;
};

// The resolved path by which a folder is locked.
std::filesystem::path folder_key(const std::filesystem::path& folder);

// Takes the folders (and the folders above them, shared), with the lock files in `locks_dir`
// (made with mode 0700 in a folder of the user's when missing). With `wait`, waits while another
// install holds one, until the program is asked to end ("Skill install stopped: the program is
// closing"); without, fails at once with "busy". Other errors: the lock file and the system's text.
Result<FolderLocks> lock_folders(const std::filesystem::path& locks_dir,
                                 std::span<const std::filesystem::path> folders, bool wait);

}  // namespace corvel::platform
