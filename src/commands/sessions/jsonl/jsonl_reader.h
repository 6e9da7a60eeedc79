// Streaming reader for the agents' JSON Lines files. A file is read in blocks; each line is
// handed over from a bounded buffer, and a line longer than the buffer is passed by without
// being held (its bytes can be searched and parsed from the file in pieces). Every byte read is
// checked to be UTF-8, so a file can be rejected for one bad byte anywhere in it, as a reader
// of the whole text would.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/sessions/jsonl/line_members.h"
#include "commands/sessions/jsonl/utf8_stream.h"
#include "common/result.h"
#include "common/unique_fd.h"

namespace corvel::sessions {

struct ReaderLimits {
  size_t block = 256 * 1024;  // bytes asked of each read
  size_t line = 1 << 20;      // the longest line held in memory
  size_t part = 8 << 20;      // the fewest bytes worth a thread of their own
};

// One line of the file, without its "\n".
struct JsonlLine {
  uint64_t offset = 0;    // of its first byte in the file
  uint64_t size = 0;      // bytes, without the "\n"
  std::string_view text;  // the line trimmed of white space; empty when it was too long to hold
  bool held = true;       // false for a line longer than the buffer
};

class JsonlReader {
 public:
  // Opens a regular file (a pipe or a folder is refused without waiting). Error: the system's
  // text.
  static Result<JsonlReader> open(const std::filesystem::path& file, ReaderLimits limits = {});

  JsonlReader(JsonlReader&&) noexcept;
  JsonlReader& operator=(JsonlReader&&) noexcept;
  ~JsonlReader();

  // A reader of the lines that start in [begin, end) of the same file; it does not check the
  // encoding again (the reader it comes from does).
  JsonlReader lines_between(uint64_t begin, uint64_t end) const;

  // Readers of consecutive runs of whole lines of a reader that has read nothing yet: up to
  // `parts` of them, each (the last excepted) at least limits.part bytes long, the last reaching
  // to the end of the file. Read one after the other, they give the lines this reader would give;
  // each checks the encoding of its own bytes, so the file is valid UTF-8 when every one of them
  // finds its part valid. Error: the file could not be read.
  Result<std::vector<JsonlReader>> split(size_t parts) const;

  // The next line, or nothing at the end of the file (or at a read error).
  std::optional<JsonlLine> next();
  // The next line that may hold one of the needles (see json_may_hold), or a line too long to
  // hold; the lines between are passed over without being split, the blocks searched whole.
  // `enough`, when given, is asked before each further block is read: true ends the search
  // with nothing, as the end of the file would.
  std::optional<JsonlLine> next_holding(std::initializer_list<std::string_view> needles,
                                        const std::function<bool()>& enough = {});
  // Reads the rest of the file only to check its encoding.
  void finish();
  // True after the whole file was read without an error and was valid UTF-8 throughout.
  bool read_whole_valid() const;
  // True while no read failed.
  bool read_ok() const { return !read_error_; }

  // True when the line may hold each of the needles, or one of them (see json_may_hold).
  bool may_hold_all(const JsonlLine& line, std::initializer_list<std::string_view> needles);
  bool may_hold_any(const JsonlLine& line, std::initializer_list<std::string_view> needles);
  // Parses the trimmed line into `members`. A line starting with a byte-order mark is refused,
  // like any line that is not exactly one JSON value.
  bool parse(const JsonlLine& line, LineMembers& members);

 private:
  JsonlReader(std::shared_ptr<UniqueFd> fd, uint64_t begin, uint64_t end, ReaderLimits limits,
              bool check_encoding);
  void acquire_buffer();
  bool fill();  // reads one more block; false at the end or on an error
  bool read_at(uint64_t offset, char* out, size_t size);

  // What a line holds (jsonl_line.cpp). Pieces in which a line too long to hold is searched,
  // trimmed and parsed.
  static constexpr size_t kPiece = 64 * 1024;

  // The trimmed part of a line that was too long to hold.
  std::pair<uint64_t, uint64_t> trimmed_range(const JsonlLine& line);
  // Which needles the line holds as written; nothing when it holds an escape that could spell
  // any of them.
  std::optional<std::vector<bool>> needles_in(const JsonlLine& line,
                                              std::initializer_list<std::string_view> needles);

  std::shared_ptr<UniqueFd> fd_;
  uint64_t end_limit_;  // where the lines to read stop (the file size when opened)
  ReaderLimits limits_;
  bool check_encoding_;
  Utf8Stream utf8_;
  std::unique_ptr<char[]> buffer_;
  size_t capacity_ = 0;
  uint64_t buffer_offset_ = 0;  // file offset of buffer_[0]
  size_t start_ = 0;            // first byte of the next line
  size_t scanned_ = 0;          // bytes from start_ already searched for "\n"
  size_t filled_ = 0;           // bytes in the buffer
  uint64_t file_pos_ = 0;       // next file offset to read
  bool eof_ = false;
  bool read_error_ = false;
};

}  // namespace corvel::sessions
