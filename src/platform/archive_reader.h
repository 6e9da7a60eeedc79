// Inside the archive extractor: the library that reads archives, wrapped. Opening a file or bytes
// in memory as zip or tar, entries with their names decoded, an entry's data copied block by
// block with its holes, and a zip's stored names read from its central directory.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <locale.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/c_handle.h"
#include "common/result.h"
#include "platform/archive_extract.h"

namespace corvel::platform::archive_detail {

// Splits on "/" (and "\" too when asked); empty parts are kept.
std::vector<std::string_view> split(std::string_view text, bool backslash_too);

// While it lives, the calling thread reads names as UTF-8 (C.UTF-8 for character types), the one
// encoding in which the library hands on a name flagged as UTF-8 whole: in the C locale it drops
// such a name. Names without the flag reach the library's narrow form unconverted either way.
class Utf8Names {
 public:
  Utf8Names();
  ~Utf8Names();
  Utf8Names(const Utf8Names&) = delete;
  Utf8Names& operator=(const Utf8Names&) = delete;

 private:
  locale_t previous_ = nullptr;
};

// Where an entry's data goes.
class DataSink {
 public:
  virtual ~DataSink() = default;
  // Writes bytes at `offset`, never before the end of what was written; the gap is a hole, which
  // reads as zeros. Error: the system's text.
  virtual Status write_at(uint64_t offset, std::string_view bytes) = 0;
  // Ends the data at `size` (at least what was written; the rest is a hole).
  virtual Status end_at(uint64_t size) = 0;
};

struct DataError {
  enum class Kind { Read, Write, TooLarge } kind;
  std::string detail;
};

class ArchiveReader {
 public:
  // Error: the library's text.
  static Result<ArchiveReader> open_fd(int fd, ArchiveFormat format);
  static Result<ArchiveReader> open_memory(std::string_view bytes, ArchiveFormat format);

  // The next entry; none at the end. Error: the library's text.
  Result<archive_entry*> next();

  // Reads the first block of the entry's data, so that an entry that cannot be read (an
  // encrypted one, an unknown compression method) fails before anything is made for it. An entry
  // whose size is 0 is not read at all. Error: the library's text.
  Status start_data(archive_entry* entry);

  // Copies the entry's data (after start_data) to the sink: the size it declares, holes as
  // zeros, at most `limit` bytes. Data that does not match the declared size is an error. The
  // value: the size written.
  std::expected<uint64_t, DataError> copy_data(archive_entry* entry, DataSink& sink,
                                               uint64_t limit);

 private:
  using Handle = CHandle<archive, archive_read_free>;
  explicit ArchiveReader(Handle handle) : handle_(std::move(handle)) {}
  static Result<Handle> make(ArchiveFormat format);
  std::string error() const;

  Handle handle_;
  // The started first block: its status, bytes and offset (the library's buffer).
  int first_status_ = ARCHIVE_EOF;
  const void* first_data_ = nullptr;
  size_t first_size_ = 0;
  la_int64_t first_offset_ = 0;
};

// The stored name of an entry as text (decode_stored_name of its bytes).
std::string entry_name(archive_entry* entry);
// The stored name of a hard link's target, or of a symbolic link's target; none without one.
std::optional<std::string> hardlink_name(archive_entry* entry);
std::optional<std::string> symlink_target(archive_entry* entry);

// Reads `length` bytes at `offset` of an archive of `size` bytes; false when it cannot.
using ReadAt = std::function<bool(uint64_t offset, size_t length, std::string& out)>;
// The first name in a zip's central directory that holds a NUL byte, decoded, the NUL bytes
// shown as "\0"; none when no name does or the directory cannot be found where the end record
// says (the library then reports the fault).
std::optional<std::string> zip_name_with_nul(uint64_t size, const ReadAt& read_at);

// The details of the errors for the caps: "holds more than N entries", "unpacks to more than N".
std::string holds_more_than(uint64_t entries);
std::string unpacks_to_more_than(uint64_t bytes);

}  // namespace corvel::platform::archive_detail
