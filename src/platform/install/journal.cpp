// The live journal: each act recorded before it is done, and the plan kept beside the record.
#include "platform/install/journal.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <system_error>

#include "common/c_handle.h"
#include "common/fs.h"
#include "common/strings.h"
#include "common/test_override.h"
#include "platform/install/folders.h"
#include "platform/install/names.h"
#include "platform/install/process_identity.h"
#include "platform/install/rollback.h"

namespace corvel::platform {

namespace fs = std::filesystem;
using install::Entry;
using install::Place;

namespace {

constexpr std::string_view kLocksFolder = "locks";  // in the records folder
constexpr int kNameTries = 100;

constinit TestOverride<std::function<void()>> g_after_commit_mark;

// Whether new files can be made without a name and linked in through /proc.
bool anonymous_files_usable() {
  static const bool usable = ::access("/proc/self/fd", F_OK) == 0;
  return usable;
}

// The process's umask, as /proc tells it (none when it cannot).
std::optional<mode_t> process_umask() {
  static const std::optional<mode_t> mask = []() -> std::optional<mode_t> {
    auto status = read_file("/proc/self/status");
    if (!status) return std::nullopt;
    const size_t at = status->find("\nUmask:\t");
    if (at == std::string::npos) return std::nullopt;
    return static_cast<mode_t>(std::strtoul(status->c_str() + at + 8, nullptr, 8));
  }();
  return mask;
}

// `mode`, when a new file made with it gets it whole (the umask takes none of its bits): then no
// change is needed afterwards.
std::optional<mode_t> made_whole(std::optional<mode_t> mode) {
  const std::optional<mode_t> mask = process_umask();
  if (mode && mask && (*mode & *mask) == 0) return mode;
  return std::nullopt;
}

// Sets a new file's mode, unless it was made with it (`made`); a file system that cannot
// (FAT-like volumes) keeps its own.
Status set_mode(int fd, std::optional<mode_t> mode, std::optional<mode_t> made = std::nullopt) {
  if (!mode || made == mode || ::fchmod(fd, *mode) == 0) return {};
  if (errno == ENOSYS || errno == EPERM || errno == EOPNOTSUPP) return {};
  return fail(errno_text(errno));
}

// A copy of the regular file at `from` made at `to` (which must not exist), with its mode and
// modification time where the file system keeps them. Error: the system's error.
std::error_code copy_contents(const fs::path& from, const fs::path& to) {
  auto last_error = [] { return std::error_code(errno, std::generic_category()); };
  UniqueFd in(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!in || ::fstat(in.get(), &st) != 0) return last_error();
  UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) return last_error();
  std::error_code failed;
  std::string buffer(size_t{1} << 16, '\0');
  for (;;) {
    const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failed = last_error();
      break;
    }
    if (n == 0) break;
    if (!write_all(out.get(), std::string_view(buffer.data(), static_cast<size_t>(n)))) {
      failed = std::make_error_code(std::errc::io_error);
      break;
    }
  }
  const timespec times[2] = {st.st_atim, st.st_mtim};
  if (!failed && !set_mode(out.get(), st.st_mode & 0777)) failed = last_error();
  if (!failed) ::futimens(out.get(), times);
  if (!failed && ::close(out.release()) != 0) failed = last_error();
  if (failed) ::unlink(to.c_str());
  return failed;
}

// The name a file at `path` has in its folder where the folder ignores case and the name there
// is spelled otherwise ("Skill.md" for "SKILL.md"); empty when it is spelled so.
std::string spelling_in_folder(const fs::path& path) {
  using Dir = CHandle<DIR, ::closedir>;
  Dir dir(::opendir(path.parent_path().c_str()));
  if (!dir) return {};
  const std::string name = path.filename().string();
  std::string other;
  while (const dirent* item = ::readdir(dir.get())) {
    const std::string_view found = item->d_name;
    if (found == name) return {};
    if (other.empty() && ascii_lower(std::string(found)) == ascii_lower(name)) other = found;
  }
  return other;
}

}  // namespace

// ---- StagedFile ----

StagedFile::StagedFile(StagedFile&& other) noexcept
    : hidden_(std::move(other.hidden_)), fd_(std::move(other.fd_)) {
  other.hidden_.clear();
}

StagedFile::~StagedFile() {
  fd_.reset();
  if (!hidden_.empty()) ::unlink(hidden_.c_str());
}

Status replaceable_file(const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return fail(errno_text(EISDIR));
  if (S_ISLNK(st.st_mode)) return fail(errno_text(ELOOP));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  return {};
}

// ---- ExtractJournal ----

ExtractJournal::ExtractJournal(fs::path records)
    : records_(std::move(records)), plan_(::getpid()), started_(std::time(nullptr)) {}

ExtractJournal::~ExtractJournal() {
  if (!finished_) roll_back();
}

Status ExtractJournal::prepare_records() {
  if (records_ready_) return {};
  if (auto ready = install::prepare_records_folder(records_); !ready) return ready;
  records_ready_ = true;
  return {};
}

Status ExtractJournal::lock_targets(std::span<const fs::path> targets) {
  if (auto ready = prepare_records(); !ready) return ready;
  auto locks = lock_folders(records_ / kLocksFolder, targets, true);
  if (!locks) return fail(locks.error());
  locks_ = std::move(*locks);
  for (const fs::path& target : targets) writing_into(target);
  return {};
}

void ExtractJournal::writing_into(const fs::path& target) {
  const Entry entry{Entry::Kind::Target, folder_key(target)};
  const auto& known = plan_.plan().targets;
  if (std::find(known.begin(), known.end(), entry.path) != known.end()) return;
  unwritten_ += install::entry_text(entry);
  apply(entry);
}

void ExtractJournal::apply(const Entry& entry) {
  // The live journal writes its entries in the order they are checked in: they always hold.
  (void)plan_.apply(entry);
}

Result<off_t> ExtractJournal::record(const Entry& entry) {
  if (!record_) {
    if (auto ready = prepare_records(); !ready) return fail(ready.error());
    auto made = install::RecordFile::create(
        records_, install::header_text(install::this_process()) + unwritten_);
    if (!made) return fail(made.error());
    record_ = std::move(*made);
    unwritten_.clear();
  }
  std::string text = std::exchange(unwritten_, std::string());
  const auto entry_at = static_cast<off_t>(text.size());
  text += install::entry_text(entry);
  auto before = record_.append(text);
  if (!before) return before;
  return *before + entry_at;
}

Status ExtractJournal::making_folder(const fs::path& path) {
  std::error_code ec;
  fs::path real = fs::canonical(path.parent_path(), ec) / path.filename();
  if (ec) real = path.lexically_normal();
  const Entry entry{Entry::Kind::Folder, std::move(real)};
  auto recorded = record(entry);
  if (!recorded) return fail(recorded.error());
  apply(entry);
  return {};
}

Result<StagedFile> ExtractJournal::stage(const fs::path& path, std::optional<mode_t> mode,
                                         bool replacing) {
  if (!replacing && anonymous_files_usable()) {
    const std::optional<mode_t> made = made_whole(mode);
    UniqueFd fd(
        ::open(path.parent_path().c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, made.value_or(0666)));
    if (fd) {
      if (auto set = set_mode(fd.get(), mode, made); !set) return fail(set.error());
      return StagedFile({}, std::move(fd));
    }
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return fail(errno_text(errno));
  }
  for (int tries = 0; tries < kNameTries; ++tries) {
    const Entry entry{Entry::Kind::Staging, path,
                      install::hidden_path(path, install::kUnpackingMarker)};
    auto recorded = record(entry);
    if (!recorded) return fail(recorded.error());
    const std::optional<mode_t> made = made_whole(mode);
    UniqueFd fd(::open(entry.other.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                       made.value_or(0666)));
    if (!fd) {
      const int err = errno;
      record_.forget(*recorded);
      if (err == EEXIST) continue;
      return fail(errno_text(err));
    }
    apply(entry);
    StagedFile staged(entry.other, std::move(fd));
    if (auto set = set_mode(staged.fd(), mode, made); !set) return fail(set.error());
    return staged;
  }
  return fail(errno_text(EEXIST));
}

Status ExtractJournal::keep_copy(const fs::path& path, bool weak) {
  // File systems that ignore case in names are among those whose inode numbers do not last.
  const std::string spelling = weak ? spelling_in_folder(path) : std::string();
  for (int tries = 0; tries < kNameTries; ++tries) {
    Entry entry{Entry::Kind::Copy, path, install::hidden_path(path, install::kReplacedMarker)};
    entry.spelling = spelling;
    auto recorded = record(entry);
    if (!recorded) return fail(recorded.error());
    int err = ::link(path.c_str(), entry.other.c_str()) == 0 ? 0 : errno;
    if (err == EPERM || err == EXDEV || err == EOPNOTSUPP || err == EMLINK || err == ENOSYS) {
      // No hard links here: a copy.
      err = copy_contents(path, entry.other).value();
    }
    if (err == 0) {
      apply(entry);
      return {};
    }
    record_.forget(*recorded);
    if (err != EEXIST) return fail(errno_text(err));
  }
  return fail(errno_text(EEXIST));
}

Status ExtractJournal::put(const fs::path& path, StagedFile staged, std::optional<uint32_t> crc) {
  auto id = install::identify(staged.fd(), crc);
  if (!id) return fail(errno_text(errno));
  // A file without a name goes where nothing was (linking it fails when something took the path
  // meanwhile); one with a hidden name replaces what is there.
  const bool anonymous = staged.hidden_.empty();
  struct stat old {};
  const bool exists = !anonymous && ::lstat(path.c_str(), &old) == 0;
  if (exists) {
    if (auto replaceable = replaceable_file(old); !replaceable) return replaceable;
    // Someone else's file (the user's, or a save made since the install's last write) is kept.
    const install::InstallPlan::PathActs* acts = plan_.find(path);
    bool mine = false;
    for (size_t i = 0; acts != nullptr && !mine && i < acts->writes.size(); ++i) {
      mine = install::holds(Place{AT_FDCWD, path.string()}, acts->writes[i].id, file_systems_);
    }
    if (!mine) {
      if (auto kept = keep_copy(path, file_systems_.weak(staged.fd(), id->dev)); !kept) {
        return kept;
      }
    }
  }
  const Entry entry{.kind = Entry::Kind::Put, .path = path, .other = staged.hidden_, .id = *id};
  auto recorded = record(entry);
  if (!recorded) return fail(recorded.error());
  int placed = 0;
  if (anonymous) {
    const std::string self = fmt::format("/proc/self/fd/{}", staged.fd());
    placed = ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW);
  } else if (exists) {
    placed = ::rename(staged.hidden_.c_str(), path.c_str());
  } else {
    placed =
        ::renameat2(AT_FDCWD, staged.hidden_.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE);
    if (placed != 0 && (errno == EINVAL || errno == ENOSYS)) {
      placed = ::rename(staged.hidden_.c_str(), path.c_str());
    }
  }
  if (placed != 0) {
    const int err = errno;
    record_.forget(*recorded);
    return fail(errno_text(err));
  }
  apply(entry);
  staged.hidden_.clear();
  if (::close(staged.fd_.release()) != 0) return fail(errno_text(errno));
  return {};
}

void ExtractJournal::made_link(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;
  Entry entry{Entry::Kind::Link, path};
  entry.id.dev = st.st_dev;
  entry.id.ino = st.st_ino;
  if (record(entry)) apply(entry);
}

void ExtractJournal::commit() {
  if (finished_) return;
  if (record_) {
    const Entry mark{Entry::Kind::Commit};
    if (record(mark)) {
      apply(mark);
    } else {
      // Without the mark, a kill while the copies go would have the install taken back where
      // copies are missing: the record goes first instead (a kill leaves hidden copies).
      record_.remove();
    }
    if (auto hook = g_after_commit_mark.get()) (*hook)();
  }
  install::Folders folders(false);
  finish(install::finish_commit(plan_.plan(), folders));
}

void ExtractJournal::roll_back() {
  if (finished_) return;
  install::Folders folders(true);
  finish(install::undo(plan_.plan(), folders, started_));
}

void ExtractJournal::finish(bool all_dealt_with) {
  finished_ = true;
  // A record kept lists what is still to be dealt with, once this process has ended.
  if (all_dealt_with) {
    record_.remove();
  } else {
    record_.close();
  }
  locks_ = FolderLocks();
  plan_ = install::PlanBuilder(::getpid());
}

void set_after_commit_mark_for_testing(std::optional<std::function<void()>> hook) {
  g_after_commit_mark.set(std::move(hook));
}

}  // namespace corvel::platform
