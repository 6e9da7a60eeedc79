// The roll back and the finish of a commit, path by path.
#include "platform/install/rollback.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

#include "platform/install/identity.h"
#include "platform/install/names.h"

namespace corvel::platform::install {

namespace fs = std::filesystem;

namespace {

constexpr int kNameTries = 100;

// Renames a file to `name` in the folder `dir` unless something has that name: true when done,
// false when the name is taken; errno tells other failures.
bool rename_new(const Place& from, int dir, const std::string& name) {
  if (::renameat2(from.dir, from.name.c_str(), dir, name.c_str(), RENAME_NOREPLACE) == 0) {
    return true;
  }
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without that flag: looked at first.
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    errno = EEXIST;
    return false;
  }
  return ::renameat(from.dir, from.name.c_str(), dir, name.c_str()) == 0;
}

// Gives the file at `from` a visible name beside `path` with the label; true when done or when
// there is no such file.
bool keep_beside(Folders& folders, const Place& from, const fs::path& path, std::string_view label,
                 std::time_t when) {
  const Place at = folders.place(path);
  if (!at.reachable() || !from.reachable()) return false;
  for (int n = 1; n <= kNameTries; ++n) {
    if (rename_new(from, at.dir, kept_name(at.name, label, when, n))) return true;
    if (errno == ENOENT) return true;
    if (errno != EEXIST) return false;
  }
  return false;
}

// Puts a copy back at the path (under the name the file had); true when done or when the copy
// is gone.
bool put_back(Folders& folders, const KeptCopy& kept, const Place& at) {
  const Place copy = folders.place(kept.copy);
  if (!copy.reachable()) return false;
  const std::string& name = kept.spelling.empty() ? at.name : kept.spelling;
  return ::renameat(copy.dir, copy.name.c_str(), at.dir, name.c_str()) == 0 || errno == ENOENT;
}

bool remove_file(const Place& at) {
  if (!at.reachable()) return errno == ENOENT;
  return ::unlinkat(at.dir, at.name.c_str(), 0) == 0 || errno == ENOENT;
}

bool exists(const Place& at) {
  struct stat st {};
  return at.reachable() && ::fstatat(at.dir, at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// Takes one path back (see the header).
bool undo_path(const InstallPlan::PathActs& acts, Folders& folders, FileSystems& file_systems,
               std::time_t when) {
  const Place at = folders.place(acts.path);
  if (!at.reachable()) return false;
  // Every copy, oldest first, with the write it was kept for (none: the open one).
  std::vector<std::pair<const KeptCopy*, std::optional<size_t>>> copies;
  for (size_t i = 0; i < acts.writes.size(); ++i) {
    if (acts.writes[i].copy) copies.emplace_back(&*acts.writes[i].copy, i);
  }
  if (acts.open_copy) copies.emplace_back(&*acts.open_copy, std::nullopt);
  const KeptCopy* restored = nullptr;  // the copy that goes back to the path, or that goes
  bool all = true;

  std::optional<size_t> mine;  // the newest write whose file the path holds
  for (size_t i = acts.writes.size(); i-- > 0 && !mine;) {
    if (holds(at, acts.writes[i].id, file_systems)) mine = i;
  }
  if (mine) {
    for (const auto& [kept, write] : copies) {
      if (write && *write <= *mine) restored = kept;
    }
    all = restored ? put_back(folders, *restored, at) : remove_file(at);
  } else {
    for (const auto& [kept, write] : copies) {
      if (!restored && same_content(at, folders.place(kept->copy))) restored = kept;
    }
    if (restored) {
      // The path holds that very original again.
      all = remove_file(folders.place(restored->copy));
    } else if (!copies.empty()) {
      const KeptCopy* newest = copies.back().first;
      if (!exists(at)) {
        restored = newest;
        all = put_back(folders, *newest, at);
      } else if (acts.open_copy) {
        // What the path holds is not known: the original goes back, that file beside it.
        restored = newest;
        all = keep_beside(folders, at, acts.path, kDuringInstall, when) &&
              put_back(folders, *newest, at);
      }
    }
  }
  for (const auto& [kept, write] : copies) {
    if (kept != restored && !keep_visible(folders, kept->copy, acts.path, when)) all = false;
  }
  // A hidden file that a write was to be put from and that was not (a kill before the rename).
  for (const InstallPlan::Write& write : acts.writes) {
    if (write.source.empty()) continue;
    const Place source = folders.place(write.source);
    if (holds(source, write.id, file_systems) && !remove_file(source)) all = false;
  }
  return all;
}

}  // namespace

bool keep_visible(Folders& folders, const fs::path& copy, const fs::path& path, std::time_t when) {
  return keep_beside(folders, folders.place(copy), path, kBeforeInstall, when);
}

bool give_back_or_keep_visible(Folders& folders, const fs::path& copy, const fs::path& path,
                               std::time_t when) {
  const Place from = folders.place(copy);
  const Place at = folders.place(path);
  if (!from.reachable() || !at.reachable()) return false;
  if (rename_new(from, at.dir, at.name) || errno == ENOENT) return true;
  if (errno != EEXIST) return false;
  return keep_beside(folders, from, path, kBeforeInstall, when);
}

bool undo(const InstallPlan& plan, Folders& folders, std::time_t when) {
  FileSystems file_systems;
  bool all = true;
  for (auto it = plan.paths.rbegin(); it != plan.paths.rend(); ++it) {
    if (!undo_path(*it, folders, file_systems, when)) all = false;
  }
  for (auto it = plan.links.rbegin(); it != plan.links.rend(); ++it) {
    const Place at = folders.place(it->first);
    struct stat st {};
    if (at.reachable() && ::fstatat(at.dir, at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(st.st_mode) && st.st_dev == it->second.dev && st.st_ino == it->second.ino) {
      ::unlinkat(at.dir, at.name.c_str(), 0);
    }
  }
  for (const fs::path& staged : plan.staging) {
    if (!remove_file(folders.place(staged))) all = false;
  }
  for (auto it = plan.folders.rbegin(); it != plan.folders.rend(); ++it) {
    const Place at = folders.place(*it);
    if (at.reachable()) ::unlinkat(at.dir, at.name.c_str(), AT_REMOVEDIR);  // only when empty
  }
  return all;
}

bool finish_commit(const InstallPlan& plan, Folders& folders) {
  bool all = true;
  for (const InstallPlan::PathActs& acts : plan.paths) {
    for (const InstallPlan::Write& write : acts.writes) {
      if (write.copy && !remove_file(folders.place(write.copy->copy))) all = false;
    }
    if (acts.open_copy && !remove_file(folders.place(acts.open_copy->copy))) all = false;
  }
  for (const fs::path& staged : plan.staging) {
    if (!remove_file(folders.place(staged))) all = false;
  }
  return all;
}

}  // namespace corvel::platform::install
