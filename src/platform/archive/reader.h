// Inside the archive extractor: the library that reads archives, wrapped. Opening a file or bytes
// in memory as zip or tar, entries with their names decoded, an entry's data copied block by
// block with its holes, and a zip's entries read from its central directory and local headers
// and checked before the library reads any of them.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <locale.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/c_handle.h"
#include "common/result.h"
#include "platform/archive/extract.h"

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

// What is wrong with an archive or one of its entries: the step it fails, the entry's decoded
// name when it concerns one, and the library's text or the reason.
struct ReadFault {
  ExtractError::Step step = ExtractError::Step::ReadEntry;
  std::string name{};
  std::string detail{};
};

// Bytes that the library reads in place of the archive's at `offset`.
struct Overlay {
  uint64_t offset = 0;
  std::string bytes;
};

// One entry of a zip as its central directory record and its local header give it, the two
// checked against each other.
struct ZipEntry {
  std::string name;            // decoded in the archive's code page, as a listing shows it
  uint64_t local_header = 0;   // where its local header is
  uint64_t header_end = 0;     // where the local header ends and the data begins
  uint64_t compressed = 0;     // the data's size in the archive
  uint64_t size = 0;           // its size unpacked
  uint32_t crc = 0;            // the CRC-32 of the unpacked data
  bool read_data = true;       // false: Python's empty LZMA entry, installed empty unread
  bool bad_utf8_flag = false;  // the local name is flagged as UTF-8 but is not UTF-8
  // A file's attributes over its record's, when those are a folder's (see read_zip_entries).
  std::optional<Overlay> file_attributes{};
};

// Reads `length` bytes at `offset` of an archive of `size` bytes; false when it cannot.
using ReadAt = std::function<bool(uint64_t offset, size_t length, std::string& out)>;

// The entries of the zip of `size` bytes that `read_at` reads, in the order of their local
// headers, as the library's seekable reader takes them. Every central directory record is
// checked against the local header it points at before any entry is read: the names must be the
// same and hold no NUL byte, and the method, the encryption flag (0x0001), the sizes and the CRC
// must agree (with flag 0x0008 a zero in the local header stands for a value in the data
// descriptor). The fault names the first entry, in the central directory's order, that fails; a
// directory that cannot be read is ReadArchive.
// An entry whose name does not end in "/" and that holds data is a file, whatever its attributes
// say: where its record's external attributes are a folder's (the MS-DOS directory bit 0x10, or
// S_IFDIR in the Unix mode of the high 16 bits), which the library would take for a folder whose
// data it never reads, the entry carries a file's attributes to lay over them.
std::expected<std::vector<ZipEntry>, ReadFault> read_zip_entries(uint64_t size,
                                                                 const ReadAt& read_at);

class ArchiveReader {
 public:
  ArchiveReader(ArchiveReader&&) noexcept;
  ArchiveReader& operator=(ArchiveReader&&) noexcept;
  ~ArchiveReader();

  // A zip's central directory and local headers are read and checked here (read_zip_entries).
  // Error: the library's text (ReadArchive), or a zip's fault.
  static std::expected<ArchiveReader, ReadFault> open_fd(int fd, ArchiveFormat format);
  static std::expected<ArchiveReader, ReadFault> open_memory(std::string_view bytes,
                                                             ArchiveFormat format);

  // The next entry; none at the end. A zip's entries are matched to the checked list by where the
  // library read their local headers, and any warning of the library fails, but the one about a
  // name flagged as UTF-8 that is not (its name comes from the list). ARCHIVE_RETRY (a damaged
  // tar header) fails: after an entry, the fault names it ("<text> after this entry").
  std::expected<archive_entry*, ReadFault> next();
  // The decoded name of the entry that next() gave.
  const std::string& name() const { return name_; }

  // Reads the first block of the entry's data, so that an entry that cannot be read (an
  // encrypted one, an unknown compression method, data that does not match its size) fails
  // before anything is made for it. Error: the library's text.
  Status start_data();

  // Copies the entry's data (after start_data) to the sink: the size it declares (a zip's from
  // its checked headers), holes as zeros, at most `limit` bytes. Data that does not match the
  // declared size, or a zip entry's CRC, is an error. The value: the size written.
  std::expected<uint64_t, DataError> copy_data(archive_entry* entry, DataSink& sink,
                                               uint64_t limit);
  // The CRC-32 of the current entry's data, when the archive gives one (a zip's, checked by
  // copy_data).
  std::optional<uint32_t> data_crc() const {
    if (!zip_current_) return std::nullopt;
    return zip_entries_[*zip_current_].crc;
  }

 private:
  using Handle = CHandle<archive, archive_read_free>;
  class Source;  // the bytes a zip is read from, with the overlays of its entries
  ArchiveReader(Handle handle, ArchiveFormat format);
  static std::expected<ArchiveReader, ReadFault> open(ArchiveFormat format,
                                                      const std::function<int(archive*)>& open,
                                                      uint64_t size, const ReadAt& read_at);
  static Result<Handle> make(ArchiveFormat format);
  std::string error() const;
  std::expected<archive_entry*, ReadFault> next_zip(archive_entry* header, int status);

  std::unique_ptr<Source> source_;  // outlives the handle, which reads from it
  Handle handle_;
  ArchiveFormat format_;
  std::string name_;
  bool had_entry_ = false;
  // A zip's checked entries, the next one the library should give, and the current one.
  std::vector<ZipEntry> zip_entries_;
  size_t zip_next_ = 0;
  std::optional<size_t> zip_current_;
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

// The details of the errors for the caps: "holds more than N entries", "unpacks to more than N".
std::string holds_more_than(uint64_t entries);
std::string unpacks_to_more_than(uint64_t bytes);

}  // namespace corvel::platform::archive_detail
