#include "common/fs.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

#include "common/unique_fd.h"

namespace corvel {
namespace fs = std::filesystem;

std::string errno_text(int err) {
  return std::generic_category().message(err);
}

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text(errno));
    }
    if (n == 0) return fail("failed to write whole buffer");
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

namespace {

// The rest of an open regular file (`st`: what fstat said of it; a folder, pipe or device is
// refused without being read).
Result<std::string> read_regular(int fd, const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return fail(errno_text(EISDIR));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Opened without blocking: a pipe in a file's place would otherwise wait for a writer forever.
UniqueFd open_to_read(const fs::path& path) {
  return UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
}

}  // namespace

Result<std::string> read_file(const fs::path& path) {
  UniqueFd fd = open_to_read(path);
  if (!fd) return fail(errno_text(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(errno_text(errno));
  return read_regular(fd.get(), st);
}

namespace {

constexpr std::string_view kTempMarker = ".tmp-";
constexpr size_t kTempSuffixLength = 6;  // mkstemp's XXXXXX

// True for a name this module gives the temporary files of writes to `target_name`.
bool is_temp_name_of(std::string_view name, std::string_view target_name) {
  const size_t prefix = 1 + target_name.size() + kTempMarker.size();
  if (name.size() != prefix + kTempSuffixLength || name.front() != '.' ||
      name.substr(1, target_name.size()) != target_name ||
      name.substr(1 + target_name.size(), kTempMarker.size()) != kTempMarker) {
    return false;
  }
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  });
}

// Removes what earlier writes to `path` left behind when they were killed: regular files of our
// temporary naming that no writer holds (a writer locks its temporary file until it is renamed).
void remove_stale_temps(const fs::path& dir, const fs::path& path) {
  const std::string target_name = path.filename().string();
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path candidate = it->path();
    if (!is_temp_name_of(candidate.filename().string(), target_name)) continue;
    UniqueFd fd(::open(candidate.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;  // a writer is at work
    ::unlink(candidate.c_str());
  }
}

// A temporary file beside the target, written and flushed, locked until it is closed.
struct TempBeside {
  UniqueFd fd;
  fs::path path;
};

// Writes the bytes to a new temporary file beside `path` (named ".<name>.tmp-XXXXXX"), with the
// mode, flushed to disk. The caller renames it into place (before it closes the descriptor) or
// removes it.
Result<TempBeside> write_temp_beside(const fs::path& path, std::string_view bytes, mode_t mode) {
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  remove_stale_temps(dir, path);
  std::string tmpl =
      (dir / ("." + path.filename().string() + std::string(kTempMarker) + "XXXXXX")).string();
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  UniqueFd fd(::mkostemp(name.data(), O_CLOEXEC));
  if (!fd) return fail(errno_text(errno));
  fs::path tmp(name.data());
  auto failed = [&](std::string text) {
    ::unlink(tmp.c_str());
    return fail(std::move(text));
  };
  if (::flock(fd.get(), LOCK_EX) != 0) return failed(errno_text(errno));
  if (::fchmod(fd.get(), mode) != 0) return failed(errno_text(errno));
  if (auto written = write_all(fd.get(), bytes); !written) return failed(written.error());
  if (::fsync(fd.get()) != 0) return failed(errno_text(errno));
  return TempBeside{std::move(fd), std::move(tmp)};
}

// A new file's mode as the options ask for it: without group and others' bits for a secret.
mode_t new_mode(const WriteOptions& options) {
  return options.new_file_mode & (options.owner_only ? mode_t{07700} : mode_t{07777});
}

// The mode a write gives the file: an existing file's own (without group and others' bits for a
// secret), else a new file's. A folder in the file's place is an error.
Result<mode_t> mode_for(const fs::path& path, const WriteOptions& options) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return new_mode(options);
  if (S_ISDIR(st.st_mode)) return fail(errno_text(EISDIR));
  return st.st_mode & (options.owner_only ? mode_t{07700} : mode_t{07777});
}

FileStamp stamp_of(const struct stat& st) {
  auto ns = [](const timespec& t) { return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec; };
  return FileStamp{st.st_dev, st.st_ino, st.st_size, ns(st.st_mtim), ns(st.st_ctim)};
}

// Writes the bytes beside the file and renames them over it, unless `read` is given and the file
// is no longer what it saw (none inside: no file): then false and nothing written.
Result<bool> replace(const fs::path& path, std::string_view bytes, const WriteOptions& options,
                     const std::optional<std::optional<FileStamp>>& read) {
  auto mode = mode_for(path, options);
  if (!mode) return fail(mode.error());
  auto tmp = write_temp_beside(path, bytes, *mode);
  if (!tmp) return fail(tmp.error());
  if (read) {
    struct stat st {};
    const bool exists = ::stat(path.c_str(), &st) == 0;
    if (exists != read->has_value() || (exists && !(stamp_of(st) == **read))) {
      ::unlink(tmp->path.c_str());
      return false;
    }
  }
  if (::rename(tmp->path.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp->path.c_str());
    return fail(errno_text(err));
  }
  return true;
}

}  // namespace

Status write_file_atomic(const fs::path& path, std::string_view bytes, WriteOptions options) {
  auto replaced = replace(path, bytes, options, std::nullopt);
  if (!replaced) return fail(replaced.error());
  return {};
}

Result<StampedRead> read_file_stamped(const fs::path& path) {
  UniqueFd fd = open_to_read(path);
  if (!fd && errno == ENOENT) return StampedRead{};
  if (!fd) return fail(errno_text(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(errno_text(errno));
  auto bytes = read_regular(fd.get(), st);
  if (!bytes) return fail(bytes.error());
  // A write during the read shows in the stamp after it.
  struct stat after {};
  if (::fstat(fd.get(), &after) != 0) return fail(errno_text(errno));
  if (!(stamp_of(after) == stamp_of(st))) return StampedRead{std::move(*bytes), std::nullopt};
  return StampedRead{std::move(*bytes), stamp_of(st)};
}

Result<bool> replace_if_unchanged(const fs::path& path, std::string_view bytes,
                                  const std::optional<FileStamp>& read, WriteOptions options) {
  return replace(path, bytes, options, read);
}

fs::path write_target(const fs::path& path) {
  // The links followed one by one (a relative one from its own folder), up to the system's limit.
  fs::path at = path;
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    if (!fs::is_symlink(at, ec)) {
      if (hops == 0) return path;
      const fs::path resolved = fs::weakly_canonical(at, ec);
      return ec ? at : resolved;
    }
    const fs::path next = fs::read_symlink(at, ec);
    if (ec) return path;
    at = next.is_absolute() ? next : at.parent_path() / next;
  }
  return path;
}

Result<bool> write_new_file(const fs::path& path, std::string_view bytes, WriteOptions options) {
  auto tmp = write_temp_beside(path, bytes, new_mode(options));
  if (!tmp) return fail(tmp.error());
  const char* from = tmp->path.c_str();
  int rc = ::renameat2(AT_FDCWD, from, AT_FDCWD, path.c_str(), RENAME_NOREPLACE);
  if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
    // A file system without that rename: a hard link is just as exclusive.
    rc = ::link(from, path.c_str());
  }
  const int err = errno;
  ::unlink(from);  // after a link it is the second name; after a rename it is gone
  if (rc == 0) return true;
  if (err == EEXIST) return false;
  return fail(errno_text(err));
}

Result<TempFile> TempFile::create(const fs::path& dir, std::string_view prefix) {
  fs::path base = dir;
  if (base.empty()) {
    std::error_code ec;
    base = fs::temp_directory_path(ec);
    if (ec) return fail(ec.message());
  }
  std::string tmpl = (base / (std::string(prefix) + "XXXXXX")).string();
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  UniqueFd fd(::mkostemp(name.data(), O_CLOEXEC));
  if (!fd) return fail(errno_text(errno));
  return TempFile(fs::path(name.data()));
}

TempFile::TempFile(TempFile&& other) noexcept : path_(std::move(other.path_)) {
  other.path_.clear();
}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
  if (this != &other) {
    if (!path_.empty()) ::unlink(path_.c_str());
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

TempFile::~TempFile() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

Result<TempDir> TempDir::create(std::string_view prefix) {
  std::error_code ec;
  const fs::path base = fs::temp_directory_path(ec);
  if (ec) return fail(ec.message());
  std::string tmpl = (base / (std::string(prefix) + "XXXXXX")).string();
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  if (::mkdtemp(name.data()) == nullptr) return fail(errno_text(errno));
  return TempDir(fs::path(name.data()));
}

TempDir::TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) {
  other.path_.clear();
}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    if (!path_.empty()) {
      std::error_code ec;
      fs::remove_all(path_, ec);
    }
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

TempDir::~TempDir() {
  if (!path_.empty()) {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
}

fs::path join(const fs::path& base, std::string_view name) {
  if (base.empty()) return fs::path(name);
  return base / fs::path(name);
}

bool is_within(const fs::path& path, const fs::path& base) {
  // Compared as text: the base, then the end or a separator.
  const std::string_view text = path.native();
  std::string_view prefix = base.native();
  while (prefix.size() > 1 && prefix.back() == '/') prefix.remove_suffix(1);
  if (!text.starts_with(prefix)) return false;
  return text.size() == prefix.size() || prefix == "/" || text[prefix.size()] == '/';
}

}  // namespace corvel
