// Folders on the way to an archive's entries: made, resolved, checked.
#include "platform/archive/folders.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

#include "common/fs.h"
#include "common/strings.h"
#include "common/unique_fd.h"
#include "platform/archive/extract.h"
#include "platform/archive/reader.h"
#include "platform/install/journal.h"

namespace corvel::platform {

namespace fs = std::filesystem;

namespace archive_detail {

Status make_folders(const fs::path& dir, ExtractJournal* journal) {
  std::vector<fs::path> missing;
  fs::path at = dir;
  struct stat st {};
  // Climbs from `dir` until lstat finds something, collecting each missing path deepest first; any
  // error but ENOENT stops at once. For a/b/c with only a present, `missing` holds a/b/c, then
  // a/b.
  while (::lstat(at.c_str(), &st) != 0) {
    if (errno != ENOENT) return fail(errno_text(errno));
    missing.push_back(at);
    fs::path up = at.parent_path();
    // An empty parent ends a relative path's climb; a parent equal to itself ends it at the root.
    if (up == at || up.empty()) break;
    at = std::move(up);
  }
  // Made shallowest first so each mkdir finds its parent; the journal records each folder before
  // it is made, and EEXIST counts as made.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (journal != nullptr) {
      if (auto recorded = journal->making_folder(*it); !recorded) return recorded;
    }
    if (::mkdir(it->c_str(), 0777) != 0 && errno != EEXIST) return fail(errno_text(errno));
  }
  std::error_code ec;
  // Fails when the last part already exists as a file, or as a link to something that is not a
  // folder.
  if (!fs::is_directory(dir, ec)) return fail(errno_text(ENOTDIR));
  return {};
}

fs::path resolved(const fs::path& path, bool& folder, std::error_code& ec) {
  ec.clear();
  // O_PATH follows a link at the last part, so the fd names what the path finally reaches.
  UniqueFd fd(::open(path.c_str(), O_PATH | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0) {
    ec.assign(errno, std::generic_category());
    return {};
  }
  folder = S_ISDIR(st.st_mode);
  char link[PATH_MAX + 1];
  const std::string self = fmt::format("/proc/self/fd/{}", fd.get());
  const ssize_t n = ::readlink(self.c_str(), link, PATH_MAX);
  // If /proc gives nothing or a relative text, fs::canonical resolves the path instead.
  if (n > 0 && link[0] == '/') return fs::path(std::string(link, static_cast<size_t>(n)));
  return fs::canonical(path, ec);
}

fs::path deepest_existing(fs::path dir, const fs::path& stop) {
  struct stat st {};
  // Stops at `stop` even when it is missing; lstat makes a dangling link count as existing.
  while (dir != stop && ::lstat(dir.c_str(), &st) != 0) {
    fs::path up = dir.parent_path();
    if (up == dir) break;
    dir = std::move(up);
  }
  return dir;
}

Status check_hardlink_target(const fs::path& target, const std::string& name) {
  fs::path at = target;
  const std::vector<std::string_view> parts = archive_detail::split(name, false);
  for (size_t i = 0; i < parts.size(); ++i) {
    at /= parts[i];
    struct stat st {};
    const bool last = i + 1 == parts.size();
    // Lstat: every part but the last must be a real folder, not a link, and the last a regular
    // file.
    if (::lstat(at.c_str(), &st) != 0 || (last ? !S_ISREG(st.st_mode) : !S_ISDIR(st.st_mode))) {
      return fail(
          fmt::format("hard link target {} is not a file unpacked before it", utf8_lossy(name)));
    }
  }
  return {};
}

}  // namespace archive_detail

std::optional<fs::path> link_leading_outside(const fs::path& base, const fs::path& path) {
  std::error_code ec;
  // When the base cannot be resolved, real_base stays empty and the first link found is returned.
  const fs::path real_base = fs::canonical(base, ec);
  fs::path at = base;
  for (const fs::path& part : path.lexically_relative(base)) {
    at /= part;
    struct stat st {};
    // Nothing below a missing part exists, so no link there can lead outside.
    if (::lstat(at.c_str(), &st) != 0) return std::nullopt;  // the rest is made afresh
    if (!S_ISLNK(st.st_mode)) continue;
    const fs::path real = fs::canonical(at, ec);
    if (ec || real_base.empty() || !is_within(real, real_base)) return at;
  }
  return std::nullopt;
}

}  // namespace corvel::platform
