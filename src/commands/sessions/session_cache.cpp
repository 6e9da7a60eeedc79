/*
 * Reads a file's attributes with statx into a size-and-write-time stamp plus creation and write
 * times, and keeps one provider's session-file facts and title index behind a single mutex.
 * Lookups hand back copies only while the kept stamp still equals the caller's, so any change in
 * size or write time counts as a miss.
 */
#include "commands/sessions/session_cache.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <utility>

namespace corvel::sessions {
namespace fs = std::filesystem;
namespace {

// Milliseconds since the epoch; nothing for times before 1970 or beyond what 64 bits hold.
std::optional<int64_t> unix_millis(const struct statx_timestamp& t) {
  if (t.tv_sec < 0) return std::nullopt;
  int64_t millis = 0;
  // For example, tv_sec 5 and tv_nsec 250,000,000 give 5,250; overflow in either step gives
  // nothing.
  if (__builtin_mul_overflow(t.tv_sec, int64_t{1000}, &millis) ||
      __builtin_add_overflow(millis, int64_t{t.tv_nsec / 1000000}, &millis)) {
    return std::nullopt;
  }
  return millis;
}

}  // namespace

std::optional<FileStat> stat_file(const fs::path& file) {
  struct statx st {};
  // Flags 0 means links are followed.
  if (::statx(AT_FDCWD, file.c_str(), 0, STATX_TYPE | STATX_SIZE | STATX_MTIME | STATX_BTIME,
              &st) != 0) {
    return std::nullopt;
  }
  FileStat out;
  out.regular = S_ISREG(st.stx_mode);
  out.stamp = {static_cast<int64_t>(st.stx_size), st.stx_mtime.tv_sec, st.stx_mtime.tv_nsec};
  // The creation time is filled in only when the file system reports it in stx_mask.
  if (st.stx_mask & STATX_BTIME) out.times.created_at = unix_millis(st.stx_btime);
  if (st.stx_mask & STATX_MTIME) out.times.updated_at = unix_millis(st.stx_mtime);
  return out;
}

std::optional<KeptFile> SessionCache::file(const fs::path& path, const FileStamp& stamp) const {
  std::lock_guard lock(mutex_);
  const auto it = files_.find(path.native());
  if (it == files_.end() || it->second.stamp != stamp) return std::nullopt;
  return it->second;
}

void SessionCache::keep_files(std::unordered_map<std::string, KeptFile> files) {
  {
    std::lock_guard lock(mutex_);
    // The old map ends up in `files`, which is destroyed after the lock is released.
    files_.swap(files);
  }  // what was kept before is let go of outside the lock
}

std::optional<TitleIndex> SessionCache::titles(const fs::path& path, const FileStamp& stamp) const {
  std::lock_guard lock(mutex_);
  if (!index_ || index_->path != path || index_->stamp != stamp) return std::nullopt;
  return index_->titles;
}

void SessionCache::keep_titles(const fs::path& path, const std::optional<FileStamp>& stamp,
                               const TitleIndex& titles) {
  std::lock_guard lock(mutex_);
  if (stamp) {
    // Only one index is kept, so a different path replaces the one kept before.
    index_ = KeptIndex{path, *stamp, titles};
  } else {
    index_.reset();
  }
}

}  // namespace corvel::sessions
