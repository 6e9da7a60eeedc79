// An install's record on disk, as its install writes it. It is born locked: made without a name
// (O_TMPFILE; elsewhere under a name that clearings do not read), locked (flock, held while the
// install runs), given its header, and only then linked or renamed to the name clearings read,
// "<pid>-<16 hexadecimal digits>.journal". Entries are written in place into a file made longer
// ahead, so that an entry changes no size; its tail reads as zeros. Records are not synced.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "common/result.h"
#include "common/unique_fd.h"

namespace corvel::platform::install {

inline constexpr std::string_view kRecordExtension = ".journal";
// A record being made under a name of its own where the file system has no O_TMPFILE.
inline constexpr std::string_view kUnfinishedExtension = ".journal-new";

class RecordFile {
 public:
  RecordFile() = default;

  // Makes a record in `records` holding `header` (its first entries), locked. Error: the record's
  // path and the system's text.
  static Result<RecordFile> create(const std::filesystem::path& records, std::string_view header);

  explicit operator bool() const { return static_cast<bool>(fd_); }

  // Writes `text` after the entries; returns the record's size before it, for forget().
  Result<off_t> append(std::string_view text);
  // Zeros over what was written after `size`: the record ends there again.
  void forget(off_t size);
  // Removes the record (its install has nothing left to undo), and closes it.
  void remove();
  // Closes it, keeping it for a clearing once this process has ended.
  void close();

 private:
  RecordFile(std::filesystem::path path, UniqueFd fd, off_t size, off_t room)
      : path_(std::move(path)), fd_(std::move(fd)), size_(size), room_(room) {}

  std::filesystem::path path_;
  UniqueFd fd_;
  off_t size_ = 0;  // what its entries take
  off_t room_ = 0;  // its length on disk
};

// The records folder: made with mode 0700 when missing; refused when it is a link, not a folder
// or not the user's ("Cannot keep install records in <folder>: it is a symbolic link"), or when
// it cannot be made (the system's text: a read-only file system, say).
Status prepare_records_folder(const std::filesystem::path& records);

}  // namespace corvel::platform::install
