// The install journal: what an install made and replaced, kept or taken back as a whole, its
// record on disk, and the taking back of installs that died.
#include "platform/install/journal.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <limits.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <mutex>
#include <random>
#include <string_view>
#include <system_error>

#include "common/crc32.h"
#include "common/fs.h"
#include "common/strings.h"
#include "common/test_override.h"

namespace corvel::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kReplacedMarker = ".replaced";
constexpr std::string_view kUnpackingMarker = ".unpacking";
constexpr std::string_view kRecordExtension = ".journal";
constexpr std::string_view kRecordVersion = "1";
constexpr std::string_view kLocksFolder = "locks";  // in the records folder
constexpr off_t kRecordStep = off_t{1} << 20;       // how much longer a record is made ahead
constexpr size_t kSuffixLength = 6;
constexpr int kNameTries = 100;
constexpr char kSuffixChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// One taking back of dead installs at a time in this process (start-up and installs both do it).
constinit std::mutex g_clearing_mutex;
constinit TestOverride<std::function<void()>> g_after_commit_mark;

std::mt19937_64& random_source() {
  thread_local std::mt19937_64 random{std::random_device{}()};
  return random;
}

std::error_code last_error() {
  return {errno, std::generic_category()};
}

// ---- Hidden names ----

// ".<name><marker>-<pid>-<suffix>" for a hidden file beside the file `name`. When that is longer
// than a name may be, <name> is cut at a UTF-8 character boundary and followed by "~" and the
// FNV-1a hash of the whole name, so that long names with one beginning stay apart.
std::string hidden_name(std::string_view name, std::string_view marker, pid_t pid,
                        std::string_view suffix) {
  const std::string tail = fmt::format("{}-{}-{}", marker, pid, suffix);
  if (1 + name.size() + tail.size() <= NAME_MAX) return fmt::format(".{}{}", name, tail);
  const std::string hash = fmt::format("~{:016x}", fnv1a_64(name));
  size_t cut = NAME_MAX - 1 - tail.size() - hash.size();
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return fmt::format(".{}{}{}", name.substr(0, cut), hash, tail);
}

// A new hidden file's path beside `path`, with a random suffix; making it fails with EEXIST in
// the unlikely case that something has that name already.
fs::path hidden_path(const fs::path& path, std::string_view marker) {
  std::string suffix(kSuffixLength, ' ');
  for (char& c : suffix) c = kSuffixChars[random_source()() % (sizeof kSuffixChars - 1)];
  return path.parent_path() / hidden_name(path.filename().string(), marker, ::getpid(), suffix);
}

// Whether `hidden` is a name the program gives a hidden file beside `path` with the marker and
// the pid.
bool is_hidden_of(const fs::path& hidden, const fs::path& path, std::string_view marker,
                  pid_t pid) {
  if (hidden.parent_path() != path.parent_path()) return false;
  const std::string name = hidden.filename().string();
  if (name.size() < kSuffixLength) return false;
  const std::string_view suffix = std::string_view(name).substr(name.size() - kSuffixLength);
  if (suffix.find_first_not_of(kSuffixChars) != std::string_view::npos) return false;
  return name == hidden_name(path.filename().string(), marker, pid, suffix);
}

// An absolute path without ".", ".." or empty parts.
bool is_plain_absolute(const fs::path& path) {
  if (!path.is_absolute() || !path.has_filename()) return false;
  bool first = true;
  for (const fs::path& part : path) {
    if (first) {
      first = false;
      continue;
    }
    if (part.empty() || part == "." || part == "..") return false;
  }
  return true;
}

// ---- Folders reached without following links ----

// A path as its folder and its name.
struct Place {
  int dir = -1;
  std::string name;
};

// Opens the folders of paths from the root down, one part at a time, following no link on the
// way, and keeps the last one open for the paths beside it. A journal's own paths, which it
// resolved when it wrote them, are taken as they are when `walk` is false.
class Folders {
 public:
  explicit Folders(bool walk) : walk_(walk) {}

  // The path's folder (-1 when a part of it is missing, a link or no folder) and name.
  Place place(const fs::path& path) {
    if (!walk_) return {AT_FDCWD, path.string()};
    return {open(path.parent_path()), path.filename().string()};
  }

 private:
  int open(const fs::path& folder) {
    if (fd_ && folder == last_) return fd_.get();
    fd_.reset();
    last_ = folder;
    if (!folder.is_absolute()) return -1;
    UniqueFd at(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    bool first = true;
    for (const fs::path& part : folder) {
      if (first) {
        first = false;
        continue;
      }
      if (part.empty()) continue;  // a trailing separator
      UniqueFd next(
          ::openat(at.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!next) return -1;
      at = std::move(next);
    }
    fd_ = std::move(at);
    return fd_.get();
  }

  bool walk_;
  fs::path last_;
  UniqueFd fd_;
};

bool same_time(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The CRC-32 of the regular file's bytes; none when it cannot be read.
std::optional<uint32_t> content_crc(const Place& at) {
  UniqueFd fd(::openat(at.dir, at.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::nullopt;
  uint32_t crc = 0;
  std::string buffer(size_t{1} << 16, '\0');
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return crc;
    crc = crc32_update(crc, std::string_view(buffer.data(), static_cast<size_t>(n)));
  }
}

// Whether the path holds the file the install left there (see the header).
bool holds(const Place& at, const FileId& id) {
  struct stat st {};
  if (at.dir < 0 && at.dir != AT_FDCWD) return false;
  if (::fstatat(at.dir, at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (!S_ISREG(st.st_mode) || st.st_size != id.size) return false;
  const bool same_file =
      st.st_dev == id.dev && st.st_ino == id.ino && (!id.ctime || same_time(st.st_ctim, *id.ctime));
  if (id.weak && id.crc) return content_crc(at) == id.crc;
  if (!same_file) return false;
  // Without the change time (the install died before it was noted), the content must be its too.
  if (!id.ctime && id.crc) return content_crc(at) == id.crc;
  return true;
}

bool holds_any(const Place& at, const std::vector<FileId>& left) {
  return std::any_of(left.begin(), left.end(), [&](const FileId& id) { return holds(at, id); });
}

// Removes a hidden file; true when it is gone.
bool remove_hidden(Folders& folders, const fs::path& path) {
  const Place at = folders.place(path);
  if (at.dir < 0 && at.dir != AT_FDCWD) return errno == ENOENT;
  return ::unlinkat(at.dir, at.name.c_str(), 0) == 0 || errno == ENOENT;
}

// Takes back what the plan's install made and is still its own; true when every hidden file is
// dealt with.
bool undo(InstallPlan& plan, Folders& folders) {
  bool all = true;
  for (auto it = plan.paths.rbegin(); it != plan.paths.rend(); ++it) {
    InstallPlan::PathActs& acts = *it;
    const Place at = folders.place(acts.path);
    if (holds_any(at, acts.left)) {
      if (acts.original) {
        const Place copy = folders.place(*acts.original);
        if (::renameat(copy.dir, copy.name.c_str(), at.dir, at.name.c_str()) == 0) {
          acts.original.reset();
        } else {
          all = false;
        }
      } else if (::unlinkat(at.dir, at.name.c_str(), 0) != 0 && errno != ENOENT) {
        all = false;
      }
    }
    // A path that holds something else keeps it, and its copies go.
    for (const auto& copy : {acts.original, acts.pending}) {
      if (copy && !remove_hidden(folders, *copy)) all = false;
    }
    for (const fs::path& spare : acts.spare) {
      if (!remove_hidden(folders, spare)) all = false;
    }
  }
  for (auto it = plan.links.rbegin(); it != plan.links.rend(); ++it) {
    const Place at = folders.place(it->first);
    struct stat st {};
    if (at.dir >= 0 && ::fstatat(at.dir, at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        st.st_dev == it->second.dev && st.st_ino == it->second.ino) {
      ::unlinkat(at.dir, at.name.c_str(), 0);
    }
  }
  for (const fs::path& staged : plan.staging) {
    if (!remove_hidden(folders, staged)) all = false;
  }
  for (auto it = plan.folders.rbegin(); it != plan.folders.rend(); ++it) {
    const Place at = folders.place(*it);
    if (at.dir >= 0) ::unlinkat(at.dir, at.name.c_str(), AT_REMOVEDIR);  // only when empty
  }
  return all;
}

// Ends a committed install: its roll-back copies (and any hidden file left) go.
bool finish_commit(const InstallPlan& plan, Folders& folders) {
  bool all = true;
  for (const InstallPlan::PathActs& acts : plan.paths) {
    for (const auto& copy : {acts.original, acts.pending}) {
      if (copy && !remove_hidden(folders, *copy)) all = false;
    }
    for (const fs::path& spare : acts.spare) {
      if (!remove_hidden(folders, spare)) all = false;
    }
  }
  for (const fs::path& staged : plan.staging) {
    if (!remove_hidden(folders, staged)) all = false;
  }
  return all;
}

// ---- Processes: who made a record, and whether it still runs ----

template <class T>
std::optional<T> parse_number(std::string_view text) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A process as a record names it: a pid alone could be another process's by now, or another
// machine's, or mean another process in another pid namespace.
struct ProcessIdentity {
  std::string machine;  // /etc/machine-id
  std::string pid_ns;   // /proc/self/ns/pid's link text
  std::string boot;     // the boot id of the machine when it ran
  pid_t pid = 0;
  uint64_t start = 0;  // its start time, in clock ticks after boot
};

std::string trimmed_file(const char* path) {
  auto text = read_file(path);
  return text ? std::string(trim(*text)) : std::string();
}

std::string pid_namespace() {
  char link[256];
  const ssize_t n = ::readlink("/proc/self/ns/pid", link, sizeof link);
  return n > 0 ? std::string(link, static_cast<size_t>(n)) : std::string();
}

enum class Liveness { Gone, Runs, Unknown };

// The start time of a process (field 22 of /proc/<pid>/stat, counted after the ")" that ends its
// name, which may itself hold spaces and parentheses).
std::pair<Liveness, uint64_t> start_time(pid_t pid) {
  UniqueFd fd(::open(fmt::format("/proc/{}/stat", pid).c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return {errno == ENOENT || errno == ESRCH ? Liveness::Gone : Liveness::Unknown, 0};
  std::string stat;
  char buf[1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == ESRCH) return {Liveness::Gone, 0};
    if (n <= 0) break;
    stat.append(buf, static_cast<size_t>(n));
  }
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return {Liveness::Unknown, 0};
  // The fields after the name, from field 3 (the state) on, one space apart.
  std::string_view rest = std::string_view(stat).substr(close + 1);
  std::string_view field;
  for (int number = 2; number < 22; ++number) {
    rest.remove_prefix(std::min(rest.size(), size_t{1}));
    const size_t space = std::min(rest.find(' '), rest.size());
    field = rest.substr(0, space);
    rest.remove_prefix(space);
  }
  auto start = parse_number<uint64_t>(field);
  if (!start) return {Liveness::Unknown, 0};
  return {Liveness::Runs, *start};
}

ProcessIdentity this_process() {
  const pid_t pid = ::getpid();
  return ProcessIdentity{trimmed_file("/etc/machine-id"), pid_namespace(),
                         trimmed_file("/proc/sys/kernel/random/boot_id"), pid,
                         start_time(pid).second};
}

// ---- The record ----

struct EntryKind {
  std::string_view tag;
  size_t fields;
};

// Each entry: its tag and its fields, every one ended by a NUL byte.
//   H version machine pid-namespace boot pid start   who made the record (first)
//   T folder                                         a folder the install took
//   D folder                                         a folder about to be made
//   U hidden path                                    a hidden file about to be made for path
//   K path copy                                      a roll-back copy about to be kept
//   R path hidden dev ino size crc weak              the hidden file about to be renamed to path
//   L path dev ino size ctime-s ctime-ns             what path holds right after
//   M path dev ino                                   a link made
//   C                                                the commit has begun
constexpr EntryKind kEntryKinds[] = {
    {"H", 6}, {"T", 1}, {"D", 1}, {"U", 2}, {"K", 2}, {"R", 7}, {"L", 6}, {"M", 3}, {"C", 0},
};

std::string entry_text(std::initializer_list<std::string_view> fields) {
  std::string text;
  for (std::string_view field : fields) {
    text += field;
    text.push_back('\0');
  }
  return text;
}

// The complete entries of a record, each as its fields (tag first); a last one cut short, and
// anything after a field of no known entry, is left out.
std::vector<std::vector<std::string_view>> record_entries(std::string_view text) {
  std::vector<std::string_view> fields;
  for (size_t end = text.find('\0'); end != std::string_view::npos; end = text.find('\0')) {
    fields.push_back(text.substr(0, end));
    text.remove_prefix(end + 1);
  }
  std::vector<std::vector<std::string_view>> entries;
  for (size_t i = 0; i < fields.size();) {
    const auto kind = std::find_if(std::begin(kEntryKinds), std::end(kEntryKinds),
                                   [&](const EntryKind& k) { return k.tag == fields[i]; });
    if (kind == std::end(kEntryKinds) || i + 1 + kind->fields > fields.size()) break;
    entries.emplace_back(fields.begin() + static_cast<ptrdiff_t>(i),
                         fields.begin() + static_cast<ptrdiff_t>(i + 1 + kind->fields));
    i += 1 + kind->fields;
  }
  return entries;
}

std::optional<ProcessIdentity> record_maker(const std::vector<std::string_view>& header) {
  if (header.size() != 7 || header[0] != "H" || header[1] != kRecordVersion) return std::nullopt;
  auto pid = parse_number<pid_t>(header[5]);
  auto start = parse_number<uint64_t>(header[6]);
  if (!pid || *pid <= 0 || !start) return std::nullopt;
  return ProcessIdentity{std::string(header[2]), std::string(header[3]), std::string(header[4]),
                         *pid, *start};
}

std::optional<FileId> file_id(std::string_view dev, std::string_view ino, std::string_view size) {
  auto d = parse_number<uint64_t>(dev);
  auto i = parse_number<uint64_t>(ino);
  auto s = parse_number<int64_t>(size);
  if (!d || !i || !s) return std::nullopt;
  return FileId{static_cast<dev_t>(*d), static_cast<ino_t>(*i), static_cast<off_t>(*s)};
}

// What a dead install did, from its record's entries: only what the record proves (plain
// absolute paths; hidden files with the names the program gives them, with the maker's pid).
InstallPlan plan_of(const std::vector<std::vector<std::string_view>>& entries, pid_t pid) {
  InstallPlan plan;
  for (const auto& e : entries) {
    const std::string_view tag = e[0];
    const fs::path path = e.size() > 1 ? fs::path(std::string(e[1])) : fs::path();
    if (tag == "H" || tag == "C") {
      plan.committing = plan.committing || tag == "C";
      continue;
    }
    if (!is_plain_absolute(path)) continue;
    if (tag == "T") {
      plan.targets.push_back(path);
    } else if (tag == "D") {
      plan.folders.push_back(path);
    } else if (tag == "U") {
      const fs::path owner{std::string(e[2])};
      if (is_hidden_of(path, owner, kUnpackingMarker, pid)) plan.staging.push_back(path);
    } else if (tag == "K") {
      const fs::path copy{std::string(e[2])};
      if (!is_hidden_of(copy, path, kReplacedMarker, pid)) continue;
      InstallPlan::PathActs& acts = plan.at(path);
      if (acts.pending) acts.spare.push_back(*acts.pending);
      acts.pending = copy;
    } else if (tag == "R") {
      auto id = file_id(e[3], e[4], e[5]);
      if (!id) continue;
      if (!e[6].empty()) id->crc = parse_number<uint32_t>(e[6]);
      id->weak = e[7] == "1";
      InstallPlan::PathActs& acts = plan.at(path);
      if (acts.pending) {
        if (acts.original) acts.spare.push_back(*acts.original);
        acts.original = std::exchange(acts.pending, std::nullopt);
      }
      acts.left.push_back(*id);
    } else if (tag == "L") {
      auto id = file_id(e[2], e[3], e[4]);
      auto seconds = parse_number<int64_t>(e[5]);
      auto nanoseconds = parse_number<int64_t>(e[6]);
      auto found = plan.index.find(path.native());
      if (!id || !seconds || !nanoseconds || found == plan.index.end()) continue;
      FileId& last = plan.paths[found->second].left.back();
      if (last.dev == id->dev && last.ino == id->ino) {
        last.size = id->size;
        last.ctime = timespec{static_cast<time_t>(*seconds), static_cast<long>(*nanoseconds)};
      }
    } else if (tag == "M") {
      auto id = file_id(e[2], e[3], "0");
      if (id) plan.links.emplace_back(path, *id);
    }
  }
  return plan;
}

// Whether the maker of a record that nobody holds locked is gone: this machine and pid
// namespace, and its pid does not run, runs with another start time, or the machine booted
// since. None for a record that is not to be judged here (another machine or namespace).
std::optional<bool> maker_is_gone(const ProcessIdentity& maker, const ProcessIdentity& self) {
  if (maker.machine != self.machine || maker.pid_ns != self.pid_ns) return std::nullopt;
  if (maker.boot != self.boot) return true;
  auto [liveness, start] = start_time(maker.pid);
  return liveness == Liveness::Gone || (liveness == Liveness::Runs && start != maker.start);
}

// Takes back, or finishes, the install of one record when it is dead.
void take_back_record(const fs::path& records, const fs::path& path, const ProcessIdentity& self) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0) return;
  // A regular file of the user's that no one else can write.
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) return;
  // Its install holds it locked while it runs.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return;
  std::string text;
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return;
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  const auto entries = record_entries(text);
  if (entries.empty()) {
    // Cut short before it named anything: nothing was made.
    if (text.find_first_not_of('\0') == std::string::npos) ::unlink(path.c_str());
    return;
  }
  const std::optional<ProcessIdentity> maker = record_maker(entries.front());
  if (!maker) return;
  const std::optional<bool> gone = maker_is_gone(*maker, self);
  if (!gone || !*gone) return;
  InstallPlan plan = plan_of(entries, maker->pid);
  // Nobody may write into its folders meanwhile; one that is busy waits for a later clearing.
  auto locks = lock_folders(records / kLocksFolder, plan.targets, false);
  if (!locks) return;
  // A record's paths are followed through no link.
  Folders folders(true);
  const bool all = plan.committing ? finish_commit(plan, folders) : undo(plan, folders);
  if (all) ::unlink(path.c_str());
}

// A copy of the regular file at `from` made at `to` (which must not exist), with its mode and
// modification time. Error: the system's error.
std::error_code copy_contents(const fs::path& from, const fs::path& to) {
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
    if (auto written =
            write_all(out.get(), std::string_view(buffer.data(), static_cast<size_t>(n)));
        !written) {
      failed = std::make_error_code(std::errc::io_error);
      break;
    }
  }
  const timespec times[2] = {st.st_atim, st.st_mtim};
  if (!failed && (::fchmod(out.get(), st.st_mode & 0777) != 0 || ::futimens(out.get(), times) != 0))
    failed = last_error();
  if (!failed && ::close(out.release()) != 0) failed = last_error();
  if (failed) ::unlink(to.c_str());
  return failed;
}

// File systems whose inode numbers do not last from one look to the next (FUSE, exFAT, FAT,
// NTFS through the kernel's driver, SMB and 9p shares).
bool is_weak_file_system(int fd) {
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0) return true;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case 0x65735546:  // FUSE
    case 0x2011BAB0:  // exFAT
    case 0x4d44:      // FAT
    case 0x7366746e:  // NTFS (ntfs3)
    case 0x517B:      // SMB
    case 0xFE534D42:  // SMB2
    case 0xFF534D42:  // CIFS
    case 0x01021997:  // 9p
      return true;
    default:
      return false;
  }
}

}  // namespace

InstallPlan::PathActs& InstallPlan::at(const fs::path& path) {
  auto [it, added] = index.try_emplace(path.native(), paths.size());
  if (added) paths.push_back(PathActs{path});
  return paths[it->second];
}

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

// ---- The records folder ----

Status prepare_records_folder(const fs::path& records) {
  auto refused = [&](std::string_view why) {
    return fail(
        fmt::format("Cannot keep install records in {}: {}", utf8_lossy(records.string()), why));
  };
  std::error_code ec;
  fs::create_directories(records.parent_path(), ec);
  if (::mkdir(records.c_str(), 0700) != 0 && errno != EEXIST) {
    return refused(errno_text(errno));
  }
  struct stat st {};
  if (::lstat(records.c_str(), &st) != 0) return refused(errno_text(errno));
  if (S_ISLNK(st.st_mode)) return refused("it is a symbolic link");
  if (!S_ISDIR(st.st_mode)) return refused("it is not a folder");
  if (st.st_uid != ::geteuid()) return refused("it belongs to another user");
  if ((st.st_mode & 0777) != 0700 && ::chmod(records.c_str(), 0700) != 0) {
    return refused(errno_text(errno));
  }
  return {};
}

// ---- ExtractJournal ----

ExtractJournal::ExtractJournal(fs::path records) : records_(std::move(records)) {}

ExtractJournal::~ExtractJournal() {
  if (!finished_) roll_back();
}

Status ExtractJournal::prepare_records() {
  if (records_ready_) return {};
  if (auto ready = prepare_records_folder(records_); !ready) return ready;
  records_ready_ = true;
  return {};
}

Status ExtractJournal::lock_targets(std::span<const fs::path> targets) {
  if (auto ready = prepare_records(); !ready) return ready;
  auto locks = lock_folders(records_ / kLocksFolder, targets, true);
  if (!locks) return fail(locks.error());
  locks_ = std::move(*locks);
  for (const fs::path& target : targets) plan_.targets.push_back(folder_key(target));
  return {};
}

Status ExtractJournal::open_record() {
  if (auto ready = prepare_records(); !ready) return ready;
  const ProcessIdentity self = this_process();
  for (int tries = 0;; ++tries) {
    const fs::path path =
        records_ / fmt::format("{}-{:016x}{}", self.pid, random_source()(), kRecordExtension);
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    const int err = errno;
    if (!fd) {
      if (err != EEXIST || tries == kNameTries) {
        return fail(fmt::format("{}: {}", utf8_lossy(path.string()), errno_text(err)));
      }
      continue;
    }
    // Held while the install runs: an unlocked record is one whose install has ended.
    ::flock(fd.get(), LOCK_EX | LOCK_NB);
    std::string header = entry_text({"H", kRecordVersion, self.machine, self.pid_ns, self.boot,
                                     std::to_string(self.pid), std::to_string(self.start)});
    for (const fs::path& target : plan_.targets) header += entry_text({"T", target.string()});
    if (auto written = write_all(fd.get(), header); !written) {
      ::unlink(path.c_str());
      return fail(written.error());
    }
    record_ = std::move(fd);
    record_path_ = path;
    record_size_ = static_cast<off_t>(header.size());
    record_room_ = record_size_;
    return {};
  }
}

Result<off_t> ExtractJournal::record(std::initializer_list<std::string_view> fields) {
  if (!record_) {
    if (auto opened = open_record(); !opened) return fail(opened.error());
  }
  const off_t before = record_size_;
  std::string text = std::exchange(unwritten_, std::string());
  text += entry_text(fields);
  const off_t end = record_size_ + static_cast<off_t>(text.size());
  // The record is made longer ahead, in steps (its tail reads as zeros, where no entry is): an
  // entry written then changes no size, which keeps each entry a cheap write.
  if (end > record_room_) {
    const off_t room = std::max(end + kRecordStep, 2 * record_room_);
    if (::ftruncate(record_.get(), room) != 0) return fail(errno_text(errno));
    record_room_ = room;
  }
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = ::pwrite(record_.get(), text.data() + done, text.size() - done,
                               record_size_ + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      forget(before);
      return fail(errno_text(err));
    }
    done += static_cast<size_t>(n);
  }
  record_size_ = end;
  return before;
}

void ExtractJournal::forget(off_t size) {
  // Zeros over what was written after `size`: the record ends there again.
  if (record_size_ > size) {
    const std::string zeros(static_cast<size_t>(record_size_ - size), '\0');
    if (::pwrite(record_.get(), zeros.data(), zeros.size(), size) ==
        static_cast<ssize_t>(zeros.size())) {
      record_size_ = size;
    }
  }
}

Status ExtractJournal::making_folder(const fs::path& path) {
  std::error_code ec;
  fs::path real = fs::canonical(path.parent_path(), ec) / path.filename();
  if (ec) real = path.lexically_normal();
  auto recorded = record({"D", real.string()});
  if (!recorded) return fail(recorded.error());
  plan_.folders.push_back(std::move(real));
  return {};
}

Result<StagedFile> ExtractJournal::stage(const fs::path& path, std::optional<mode_t> mode) {
  for (int tries = 0; tries < kNameTries; ++tries) {
    const fs::path hidden = hidden_path(path, kUnpackingMarker);
    auto recorded = record({"U", hidden.string(), path.string()});
    if (!recorded) return fail(recorded.error());
    UniqueFd fd(::open(hidden.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd) {
      const int err = errno;
      forget(*recorded);
      if (err == EEXIST) continue;
      return fail(errno_text(err));
    }
    if (mode && ::fchmod(fd.get(), *mode) != 0) {
      const int err = errno;
      ::unlink(hidden.c_str());
      forget(*recorded);
      return fail(errno_text(err));
    }
    plan_.staging.push_back(hidden);
    return StagedFile(hidden, std::move(fd));
  }
  return fail(errno_text(EEXIST));
}

Result<fs::path> ExtractJournal::keep_copy(const fs::path& path) {
  for (int tries = 0; tries < kNameTries; ++tries) {
    const fs::path copy = hidden_path(path, kReplacedMarker);
    auto recorded = record({"K", path.string(), copy.string()});
    if (!recorded) return fail(recorded.error());
    if (::link(path.c_str(), copy.c_str()) == 0) return copy;
    int err = errno;
    if (err == EPERM || err == EXDEV || err == EOPNOTSUPP || err == EMLINK || err == ENOSYS) {
      // No hard links here: a copy.
      const std::error_code copied = copy_contents(path, copy);
      if (!copied) return copy;
      err = copied.value();
    }
    forget(*recorded);
    if (err != EEXIST) return fail(errno_text(err));
  }
  return fail(errno_text(EEXIST));
}

bool ExtractJournal::weak_file_system(int fd, dev_t dev) {
  auto [it, added] = weak_.try_emplace(dev, false);
  if (added) it->second = is_weak_file_system(fd);
  return it->second;
}

Status ExtractJournal::put(const fs::path& path, StagedFile staged, std::optional<uint32_t> crc) {
  struct stat made {};
  if (::fstat(staged.fd(), &made) != 0) return fail(errno_text(errno));
  FileId id{made.st_dev,  made.st_ino, made.st_size,
            std::nullopt, crc,         weak_file_system(staged.fd(), made.st_dev)};
  InstallPlan::PathActs& acts = plan_.at(path);

  struct stat old {};
  const bool exists = ::lstat(path.c_str(), &old) == 0;
  if (exists) {
    if (auto replaceable = replaceable_file(old); !replaceable) return replaceable;
    // Someone else's file (the user's, or a save made since the install's last write) is kept.
    if (!holds_any(Place{AT_FDCWD, path.string()}, acts.left)) {
      auto copy = keep_copy(path);
      if (!copy) return fail(copy.error());
      if (acts.pending) acts.spare.push_back(*acts.pending);
      acts.pending = std::move(*copy);
    }
  }
  auto recorded = record({"R", path.string(), staged.hidden_.string(), std::to_string(id.dev),
                          std::to_string(id.ino), std::to_string(id.size),
                          crc ? std::to_string(*crc) : "", id.weak ? "1" : "0"});
  if (!recorded) return fail(recorded.error());
  int renamed = exists ? ::rename(staged.hidden_.c_str(), path.c_str())
                       : ::renameat2(AT_FDCWD, staged.hidden_.c_str(), AT_FDCWD, path.c_str(),
                                     RENAME_NOREPLACE);
  if (renamed != 0 && !exists && (errno == EINVAL || errno == ENOSYS)) {
    renamed = ::rename(staged.hidden_.c_str(), path.c_str());
  }
  if (renamed != 0) return fail(errno_text(errno));
  if (!plan_.staging.empty() && plan_.staging.back() == staged.hidden_) plan_.staging.pop_back();
  staged.hidden_.clear();

  struct stat placed {};
  if (::fstat(staged.fd(), &placed) == 0) id.ctime = placed.st_ctim;
  if (acts.pending) {
    if (acts.original) acts.spare.push_back(*acts.original);
    acts.original = std::exchange(acts.pending, std::nullopt);
  }
  acts.left.push_back(id);
  if (id.ctime) {
    unwritten_ += entry_text({"L", path.string(), std::to_string(id.dev), std::to_string(id.ino),
                              std::to_string(id.size), std::to_string(id.ctime->tv_sec),
                              std::to_string(id.ctime->tv_nsec)});
  }
  if (::close(staged.fd_.release()) != 0) return fail(errno_text(errno));
  return {};
}

void ExtractJournal::made_link(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;
  const FileId id{st.st_dev, st.st_ino};
  if (record({"M", path.string(), std::to_string(id.dev), std::to_string(id.ino)})) {
    plan_.links.emplace_back(path, id);
  }
}

void ExtractJournal::commit() {
  if (finished_) return;
  if (record_) {
    if (!record({"C"})) {
      // Without the mark, a kill while the copies go would have the install taken back where
      // copies are missing: the record goes first instead (a kill leaves hidden copies).
      ::unlink(record_path_.c_str());
    }
    if (auto hook = g_after_commit_mark.get()) (*hook)();
  }
  Folders folders(false);
  finish(finish_commit(plan_, folders));
}

void ExtractJournal::roll_back() {
  if (finished_) return;
  Folders folders(true);
  finish(undo(plan_, folders));
}

void ExtractJournal::finish(bool all_dealt_with) {
  finished_ = true;
  if (record_) {
    // A record kept lists what is still to be dealt with, once this process has ended.
    if (all_dealt_with) ::unlink(record_path_.c_str());
    record_.reset();
    record_path_.clear();
    record_size_ = 0;
    record_room_ = 0;
  }
  locks_ = FolderLocks();
  plan_ = InstallPlan();
}

void clear_dead_install_journals(const fs::path& records) {
  std::lock_guard lock(g_clearing_mutex);
  // A records folder that is not the user's own is not read.
  struct stat st {};
  if (::lstat(records.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    return;
  }
  const ProcessIdentity self = this_process();
  std::error_code ec;
  for (fs::directory_iterator it(records, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == kRecordExtension) take_back_record(records, it->path(), self);
  }
}

void set_after_commit_mark_for_testing(std::optional<std::function<void()>> hook) {
  g_after_commit_mark.set(std::move(hook));
}

}  // namespace corvel::platform
