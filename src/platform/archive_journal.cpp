// The extraction journal: what an install made and replaced, taken back or kept as a whole, the
// record of the hidden files it makes, and the clearing of the records of installs that died.
#include "platform/archive_journal.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <limits.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <mutex>
#include <random>
#include <string_view>
#include <system_error>

#include "common/fs.h"
#include "common/strings.h"

namespace corvel::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kReplacedMarker = ".replaced";
constexpr std::string_view kUnpackingMarker = ".unpacking";
constexpr std::string_view kRecordExtension = ".journal";
constexpr size_t kSuffixLength = 6;
constexpr int kNameTries = 100;

// Keeps installs of this process from coming between a check of what a path holds and the act
// that relies on it (replace, roll back, commit).
constinit std::mutex g_paths_mutex;
// One clearing of dead installs' records at a time (start-up and installs may both clear).
constinit std::mutex g_clearing_mutex;

std::mt19937_64& random_source() {
  thread_local std::mt19937_64 random{std::random_device{}()};
  return random;
}

FileId id_of(const struct stat& st) {
  return FileId{st.st_dev, st.st_ino};
}

// Whether the path (not followed when a link) names the file.
bool holds(const fs::path& path, const FileId& id) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && id_of(st) == id;
}

uint64_t fnv1a_64(std::string_view bytes) {
  uint64_t hash = 0xcbf29ce484222325u;
  for (const char c : bytes) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3u;
  }
  return hash;
}

// ".<name><marker>-<pid>-<suffix>" for a hidden file beside the file `name`. When that is longer
// than a name may be, <name> is cut at a UTF-8 character boundary and followed by "~" and the
// FNV-1a hash of the whole name, so that long names with one beginning stay apart.
std::string hidden_name(std::string_view name, std::string_view marker, std::string_view suffix) {
  const std::string tail = fmt::format("{}-{}-{}", marker, ::getpid(), suffix);
  if (1 + name.size() + tail.size() <= NAME_MAX) return fmt::format(".{}{}", name, tail);
  const std::string hash = fmt::format("~{:016x}", fnv1a_64(name));
  size_t cut = NAME_MAX - 1 - tail.size() - hash.size();
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return fmt::format(".{}{}{}", name.substr(0, cut), hash, tail);
}

// A new hidden file's path beside `path`, with a random suffix; making it fails with EEXIST in
// the unlikely case that something has that name already.
fs::path hidden_path(const fs::path& path, std::string_view marker) {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string suffix(kSuffixLength, ' ');
  for (char& c : suffix) c = kChars[random_source()() % (sizeof kChars - 1)];
  return path.parent_path() / hidden_name(path.filename().string(), marker, suffix);
}

// ---- Processes: who made a record, and whether it still runs ----

// A process as a record names it: a pid alone could be another process's by now.
struct ProcessIdentity {
  std::string boot;  // the boot id of the machine when it ran
  pid_t pid = 0;
  uint64_t start = 0;  // its start time, in clock ticks after boot
};

// The boot id of the running system; none when it cannot be read.
std::optional<std::string> boot_id() {
  auto text = read_file("/proc/sys/kernel/random/boot_id");
  if (!text) return std::nullopt;
  std::string id(trim(*text));
  if (id.empty()) return std::nullopt;
  return id;
}

template <class T>
std::optional<T> parse_number(std::string_view text) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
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

Result<ProcessIdentity> this_process() {
  auto boot = boot_id();
  if (!boot) return fail("cannot read the boot id of the system");
  const pid_t pid = ::getpid();
  auto [liveness, start] = start_time(pid);
  if (liveness != Liveness::Runs) return fail("cannot read the start time of this process");
  return ProcessIdentity{std::move(*boot), pid, start};
}

// "<boot>-<pid>-<start>-<random>.journal"
std::string record_name(const ProcessIdentity& maker, uint64_t random) {
  return fmt::format("{}-{}-{}-{:016x}{}", maker.boot, maker.pid, maker.start, random,
                     kRecordExtension);
}

// The process that made the record of this name; none for a name that is no record's.
std::optional<ProcessIdentity> maker_of_record(std::string_view name) {
  if (!name.ends_with(kRecordExtension)) return std::nullopt;
  name.remove_suffix(kRecordExtension.size());
  std::string_view parts[3];  // random, start, pid: from the end
  for (std::string_view& part : parts) {
    const size_t dash = name.rfind('-');
    if (dash == std::string_view::npos) return std::nullopt;
    part = name.substr(dash + 1);
    name = name.substr(0, dash);
  }
  auto start = parse_number<uint64_t>(parts[1]);
  auto pid = parse_number<pid_t>(parts[2]);
  if (name.empty() || parts[0].empty() || !start || !pid || *pid <= 0) return std::nullopt;
  return ProcessIdentity{std::string(name), *pid, *start};
}

bool is_gone(const ProcessIdentity& maker, const std::string& boot) {
  if (maker.boot != boot) return true;
  auto [liveness, start] = start_time(maker.pid);
  return liveness == Liveness::Gone || (liveness == Liveness::Runs && start != maker.start);
}

// The paths a record lists: each ends with a NUL byte; a last one without it was cut short.
std::vector<std::string> recorded_paths(std::string_view text) {
  std::vector<std::string> paths;
  for (size_t end = text.find('\0'); end != std::string_view::npos; end = text.find('\0')) {
    if (end > 0) paths.emplace_back(text.substr(0, end));
    text.remove_prefix(end + 1);
  }
  return paths;
}

// Removes the regular files a dead install's record lists, then the record.
void clear_record(const fs::path& record) {
  struct stat st {};
  if (::lstat(record.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  auto text = read_file(record);
  if (!text) return;
  bool all_gone = true;
  for (const std::string& listed : recorded_paths(*text)) {
    const fs::path path(listed);
    if (!path.is_absolute() || ::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) all_gone = false;
  }
  if (all_gone) ::unlink(record.c_str());
}

}  // namespace

// ---- Replacement ----

Replacement::Replacement(Replacement&& other) noexcept
    : hidden_(std::move(other.hidden_)), fd_(std::move(other.fd_)), id_(other.id_) {
  other.hidden_.clear();
}

Replacement::~Replacement() {
  fd_.reset();
  if (!hidden_.empty()) ::unlink(hidden_.c_str());
}

Status Replacement::close() {
  if (::close(fd_.release()) != 0) return fail(errno_text(errno));
  return {};
}

// ---- ExtractJournal ----

ExtractJournal::ExtractJournal(fs::path records) : records_(std::move(records)) {}

ExtractJournal::~ExtractJournal() {
  if (!finished_) roll_back();
}

void ExtractJournal::made_folder(const fs::path& path) {
  made_.push_back(Made{path, true});
  made_set_.insert(path);
}

void ExtractJournal::made_file(const fs::path& path, const struct stat& made) {
  made_.push_back(Made{path, false, id_of(made)});
  made_set_.insert(path);
}

void ExtractJournal::made_file(const fs::path& path) {
  struct stat st {};
  std::optional<FileId> id;
  if (::lstat(path.c_str(), &st) == 0) id = id_of(st);
  made_.push_back(Made{path, false, id});
  made_set_.insert(path);
}

bool ExtractJournal::made(const fs::path& path) const {
  return made_set_.contains(path);
}

Result<off_t> ExtractJournal::record(const fs::path& hidden) {
  if (!record_) {
    auto maker = this_process();
    if (!maker) return fail(maker.error());
    std::error_code ec;
    fs::create_directories(records_, ec);
    if (ec) return fail(fmt::format("{}: {}", utf8_lossy(records_.string()), ec.message()));
    for (int tries = 0; !record_; ++tries) {
      const fs::path path = records_ / record_name(*maker, random_source()());
      UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0600));
      const int err = errno;
      if (fd) {
        record_ = std::move(fd);
        record_path_ = path;
      } else if (err != EEXIST || tries == kNameTries) {
        return fail(fmt::format("{}: {}", utf8_lossy(path.string()), errno_text(err)));
      }
    }
  }
  const off_t before = record_size_;
  std::string entry = hidden.string();
  entry.push_back('\0');
  if (auto written = write_all(record_.get(), entry); !written) {
    forget_last(before);
    return fail(written.error());
  }
  record_size_ += static_cast<off_t>(entry.size());
  return before;
}

void ExtractJournal::forget_last(off_t size) {
  if (::ftruncate(record_.get(), size) == 0) record_size_ = size;
}

Result<Replacement> ExtractJournal::start_replacement(const fs::path& path, mode_t mode) {
  for (int tries = 0; tries < kNameTries; ++tries) {
    const fs::path hidden = hidden_path(path, kUnpackingMarker);
    auto recorded = record(hidden);
    if (!recorded) return fail(recorded.error());
    UniqueFd fd(::open(hidden.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
      const int err = errno;
      forget_last(*recorded);
      if (err == EEXIST) continue;
      return fail(errno_text(err));
    }
    struct stat st {};
    if (::fchmod(fd.get(), mode) != 0 || ::fstat(fd.get(), &st) != 0) {
      const int err = errno;
      ::unlink(hidden.c_str());
      return fail(errno_text(err));
    }
    return Replacement(hidden, std::move(fd), id_of(st));
  }
  return fail(errno_text(EEXIST));
}

Result<fs::path> ExtractJournal::keep_copy(const fs::path& path) {
  for (int tries = 0; tries < kNameTries; ++tries) {
    const fs::path copy = hidden_path(path, kReplacedMarker);
    auto recorded = record(copy);
    if (!recorded) return fail(recorded.error());
    if (::link(path.c_str(), copy.c_str()) == 0) return copy;
    const int err = errno;
    if (err == EEXIST) {
      forget_last(*recorded);
      continue;
    }
    if (err != EPERM && err != EXDEV && err != EOPNOTSUPP && err != EMLINK && err != ENOSYS) {
      forget_last(*recorded);
      return fail(errno_text(err));
    }
    // No hard links here: a copy, made only where no file is.
    std::error_code ec;
    if (fs::copy_file(path, copy, fs::copy_options::none, ec)) return copy;
    if (ec == std::errc::file_exists) {
      forget_last(*recorded);
      continue;
    }
    ::unlink(copy.c_str());
    return fail(ec.message());
  }
  return fail(errno_text(EEXIST));
}

Status ExtractJournal::replace(const fs::path& path, Replacement replacement) {
  std::lock_guard lock(g_paths_mutex);
  auto copy = keep_copy(path);
  if (!copy) return fail(copy.error());
  if (::rename(replacement.hidden_.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(copy->c_str());
    return fail(errno_text(err));
  }
  replacement.hidden_.clear();
  aside_.push_back(Aside{path, std::move(*copy), replacement.id_});
  return {};
}

void ExtractJournal::commit() {
  bool all_dealt_with = true;
  for (const Aside& aside : aside_) {
    std::lock_guard lock(g_paths_mutex);
    if (::unlink(aside.copy.c_str()) != 0 && errno != ENOENT) all_dealt_with = false;
  }
  made_.clear();
  made_set_.clear();
  aside_.clear();
  finish(all_dealt_with);
}

void ExtractJournal::roll_back() {
  bool all_dealt_with = true;
  for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
    if (it->folder || !it->id) continue;
    std::lock_guard lock(g_paths_mutex);
    if (holds(it->path, *it->id)) ::unlink(it->path.c_str());
  }
  for (auto it = aside_.rbegin(); it != aside_.rend(); ++it) {
    std::lock_guard lock(g_paths_mutex);
    // The path keeps another install's file when that install replaced ours since.
    const bool ours = holds(it->original, it->replacement);
    const int done =
        ours ? ::rename(it->copy.c_str(), it->original.c_str()) : ::unlink(it->copy.c_str());
    if (done != 0 && errno != ENOENT) all_dealt_with = false;
  }
  for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
    if (it->folder) ::rmdir(it->path.c_str());
  }
  made_.clear();
  made_set_.clear();
  aside_.clear();
  finish(all_dealt_with);
}

void ExtractJournal::finish(bool all_dealt_with) {
  finished_ = true;
  if (!record_) return;
  record_.reset();
  // A record kept lists files still to be removed, once this process has ended.
  if (all_dealt_with) ::unlink(record_path_.c_str());
  record_path_.clear();
  record_size_ = 0;
}

void clear_dead_install_journals(const fs::path& records) {
  std::lock_guard lock(g_clearing_mutex);
  const std::optional<std::string> boot = boot_id();
  if (!boot) return;
  std::error_code ec;
  for (fs::directory_iterator it(records, ec), end; !ec && it != end; it.increment(ec)) {
    const std::optional<ProcessIdentity> maker = maker_of_record(it->path().filename().string());
    if (maker && is_gone(*maker, *boot)) clear_record(it->path());
  }
}

}  // namespace corvel::platform
