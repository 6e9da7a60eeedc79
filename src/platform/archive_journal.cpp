// The extraction journal: what an install made and replaced, taken back or kept as a whole, and
// the hidden files of installs that died cleared away.
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <random>

#include "platform/archive_extract.h"

namespace corvel::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kReplacedMarker = ".replaced";
constexpr std::string_view kUnpackingMarker = ".unpacking";
constexpr size_t kSuffixLength = 6;

bool is_alphanumeric(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// ".<name><marker>-<pid>-" for a hidden file beside `path`.
std::string hidden_prefix(const fs::path& path, std::string_view marker) {
  return fmt::format(".{}{}-{}-", path.filename().string(), marker, ::getpid());
}

// A roll-back copy's name beside `path` that nothing has yet (probably).
fs::path copy_name(const fs::path& path) {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937 random{std::random_device{}()};
  std::string suffix(kSuffixLength, ' ');
  for (char& c : suffix) c = kChars[random() % (sizeof kChars - 1)];
  return path.parent_path() / (hidden_prefix(path, kReplacedMarker) + suffix);
}

// The process that made a hidden file of ours, read from its name; none for any other name.
std::optional<pid_t> maker_of(std::string_view name) {
  if (name.size() < kSuffixLength + 4 || name.front() != '.') return std::nullopt;
  const size_t dash = name.size() - kSuffixLength - 1;
  if (name[dash] != '-' || !std::all_of(name.begin() + dash + 1, name.end(), is_alphanumeric)) {
    return std::nullopt;
  }
  const size_t before = name.rfind('-', dash - 1);
  if (before == std::string_view::npos) return std::nullopt;
  const std::string_view head = name.substr(0, before);
  const bool ours = (head.ends_with(kReplacedMarker) && head.size() > kReplacedMarker.size() + 1) ||
                    (head.ends_with(kUnpackingMarker) && head.size() > kUnpackingMarker.size() + 1);
  if (!ours) return std::nullopt;
  pid_t pid = 0;
  const char* first = name.data() + before + 1;
  const char* last = name.data() + dash;
  auto [end, ec] = std::from_chars(first, last, pid);
  if (ec != std::errc() || end != last || first == last || pid <= 0) return std::nullopt;
  return pid;
}

bool is_running(pid_t pid) {
  return pid == ::getpid() || ::kill(pid, 0) == 0 || errno == EPERM;
}

// A second name for the file at `path`, for as long as the install may need its old content: a
// hard link, or a copy on a file system without them.
Result<fs::path> keep_copy(const fs::path& path) {
  for (int tries = 0; tries < 100; ++tries) {
    const fs::path copy = copy_name(path);
    if (::link(path.c_str(), copy.c_str()) == 0) return copy;
    const int err = errno;
    if (err == EEXIST) continue;
    if (err != EPERM && err != EXDEV && err != EOPNOTSUPP && err != EMLINK && err != ENOSYS) {
      return fail(errno_text(err));
    }
    std::error_code ec;
    if (fs::copy_file(path, copy, fs::copy_options::none, ec)) return copy;
    if (ec != std::errc::file_exists) {
      ::unlink(copy.c_str());
      return fail(ec.message());
    }
  }
  return fail(errno_text(EEXIST));
}

}  // namespace

ExtractJournal::~ExtractJournal() {
  if (!finished_) roll_back();
}

void ExtractJournal::made_folder(const fs::path& path) {
  made_.emplace_back(path, true);
  made_set_.insert(path);
}

void ExtractJournal::made_file(const fs::path& path) {
  made_.emplace_back(path, false);
  made_set_.insert(path);
}

bool ExtractJournal::made(const fs::path& path) const {
  return made_set_.contains(path);
}

Result<std::pair<TempFile, UniqueFd>> ExtractJournal::start_replacement(const fs::path& path,
                                                                        mode_t mode) {
  auto file = TempFile::create(path.parent_path(), hidden_prefix(path, kUnpackingMarker));
  if (!file) return fail(file.error());
  UniqueFd fd(::open(file->path().c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd || ::fchmod(fd.get(), mode) != 0) return fail(errno_text(errno));
  return std::pair{std::move(*file), std::move(fd)};
}

Status ExtractJournal::replace(const fs::path& path, TempFile replacement) {
  auto copy = keep_copy(path);
  if (!copy) return fail(copy.error());
  if (::rename(replacement.path().c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(copy->c_str());
    return fail(errno_text(err));
  }
  replacement.release();
  aside_.emplace_back(path, std::move(*copy));
  return {};
}

void ExtractJournal::clear_leftovers(const fs::path& dir) {
  if (!cleared_.insert(dir).second) return;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path found = it->path();
    const std::optional<pid_t> maker = maker_of(found.filename().string());
    if (!maker || is_running(*maker)) continue;
    struct stat st {};
    if (::lstat(found.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(found.c_str());
  }
}

void ExtractJournal::commit() {
  for (const auto& [original, copy] : aside_) ::unlink(copy.c_str());
  finished_ = true;
}

void ExtractJournal::roll_back() {
  for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
    if (!it->second) ::unlink(it->first.c_str());
  }
  for (auto it = aside_.rbegin(); it != aside_.rend(); ++it) {
    ::rename(it->second.c_str(), it->first.c_str());
  }
  for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
    if (it->second) ::rmdir(it->first.c_str());
  }
  made_.clear();
  made_set_.clear();
  aside_.clear();
  finished_ = true;
}

}  // namespace corvel::platform
