// File helpers: whole-file reads, atomic writes, temporary files and folders (RAII).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace corvel {

// The system's text for an errno value ("No such file or directory").
std::string errno_text(int err);

// Writes every byte to a descriptor; an interrupted write is repeated, a write that takes
// nothing fails. Error: the system's text.
Status write_all(int fd, std::string_view bytes);

// Reads a whole regular file (a folder, pipe or device is refused without being read). The
// error text is the system's description (strerror), nothing more, so callers can put their own
// phrase before it.
Result<std::string> read_file(const std::filesystem::path& path);

struct WriteOptions {
  // Mode for a file that does not exist yet (an existing file keeps its own mode).
  mode_t new_file_mode = 0644;
  // The file leaves the write with no permission for group or others (its other bits kept): it
  // holds a secret.
  bool owner_only = false;
};

// A file as one look sees it: which file it is and when it last changed. Two looks that give the
// same stamp saw the same file with no write between them.
struct FileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

// A whole regular file as read, with the stamp of what was read; none of either when there is no
// file, and no stamp when the file changed while it was read (a replace then finds it changed).
// Errors as read_file's.
struct StampedRead {
  std::optional<std::string> bytes;
  std::optional<FileStamp> stamp;
};
Result<StampedRead> read_file_stamped(const std::filesystem::path& path);

// As write_file_atomic, but the file is replaced only while it is what `read` saw (none: there was
// no file): its stamp is looked at again right before the rename. False, and nothing written, when
// it changed meanwhile.
Result<bool> replace_if_unchanged(const std::filesystem::path& path, std::string_view bytes,
                                  const std::optional<FileStamp>& read, WriteOptions options = {});

// Writes the bytes to a temporary file in the same folder (".<name>.tmp-XXXXXX", locked while it
// is written), flushes it and renames it over the target, so readers see either the old or the
// new content, never a mix. Temporary files of that name that no writer holds (left by a writer
// that was killed) are removed first. An existing file's permission bits are kept. The parent
// folder must exist. Error text: strerror-style detail.
Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                         WriteOptions options = {});

// The file a write to `path` should replace: the final target when `path` is a symbolic link (so
// that a linked file stays linked, as in a dotfiles setup), also when that target does not exist
// yet; else `path` itself.
std::filesystem::path write_target(const std::filesystem::path& path);

// Writes a new file the same way (complete or not at all), but never replaces anything: the
// value is false, and nothing is written, when the name is taken. Error text: strerror-style.
Result<bool> write_new_file(const std::filesystem::path& path, std::string_view bytes,
                            WriteOptions options = {});

// A file name in a folder that is removed (if it exists) when the owner goes away.
class TempFile {
 public:
  // Creates an empty file with a unique name in `dir` (the system temp folder when empty).
  static Result<TempFile> create(const std::filesystem::path& dir = {},
                                 std::string_view prefix = "corvel-");
  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&& other) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  const std::filesystem::path& path() const { return path_; }
  // Keeps the file: the destructor will no longer remove it.
  void release() { path_.clear(); }

 private:
  explicit TempFile(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

// A folder with a unique name, removed with its contents when the owner goes away.
class TempDir {
 public:
  static Result<TempDir> create(std::string_view prefix = "corvel-");
  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::filesystem::path& path() const { return path_; }

 private:
  explicit TempDir(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

// True when `path` is `base` or lies below it, part by part ("/a/bc" is not within "/a/b"); both
// absolute and without "." or ".." parts (as resolved paths are).
bool is_within(const std::filesystem::path& path, const std::filesystem::path& base);

// Joins path components the way the system's path functions do.
std::filesystem::path join(const std::filesystem::path& base, std::string_view name);

}  // namespace corvel
