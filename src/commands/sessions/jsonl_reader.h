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
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/unique_fd.h"

namespace corvel::sessions {

struct ReaderLimits {
  size_t block = 256 * 1024;  // bytes asked of each read
  size_t line = 1 << 20;      // the longest line held in memory
  size_t part = 8 << 20;      // the fewest bytes worth a thread of their own
};

// Checks UTF-8 handed over in pieces: a sequence cut between two pieces is completed by the
// next one. Accepts exactly what is_valid_utf8 accepts for the whole text.
class Utf8Stream {
 public:
  void feed(std::string_view piece);
  // True when everything fed so far is valid and no sequence is left unfinished.
  bool valid_at_end() const { return valid_ && pending_size_ == 0; }

 private:
  bool valid_ = true;
  unsigned char pending_[4] = {};
  size_t pending_size_ = 0;
};

// One line of the file, without its "\n".
struct JsonlLine {
  uint64_t offset = 0;    // of its first byte in the file
  uint64_t size = 0;      // bytes, without the "\n"
  std::string_view text;  // the line trimmed of white space; empty when it was too long to hold
  bool held = true;       // false for a line longer than the buffer
};

// What one parsed line holds of the members looked for: string members of the top-level
// object, and string members of one object that is itself a top-level member (`payload`).
// A member given twice counts with its last value, as when the line is read into a document.
class LineMembers {
 public:
  LineMembers(std::initializer_list<std::string_view> top, std::string_view nest = {},
              std::initializer_list<std::string_view> nested = {});

  // Parses one JSON text; false (and nothing found) when it is not exactly one JSON value.
  bool parse(std::string_view json);
  bool parse(std::istream& json);

  bool object() const { return object_; }
  // The member of the top-level object by its place in `top`, when it is a string.
  const std::string* top(size_t i) const;
  bool nest_present() const { return nest_present_; }
  // The member of the nested object by its place in `nested`, when that object and the string
  // member exist.
  const std::string* nested(size_t i) const;

  // The parser's event interface (nlohmann SAX).
  bool null();
  bool boolean(bool);
  bool number_integer(int64_t);
  bool number_unsigned(uint64_t);
  bool number_float(double, const std::string&);
  bool string(std::string& value);
  bool binary(nlohmann::json::binary_t&);
  bool start_object(size_t);
  bool key(std::string& name);
  bool end_object();
  bool start_array(size_t);
  bool end_array();
  bool parse_error(size_t, const std::string&, const nlohmann::json::exception&) { return false; }

 private:
  struct Slot {
    std::string_view name;
    bool is_string = false;
    std::string value;
  };
  void reset();
  bool parse_fast(std::string_view json);
  void value(std::string* text);  // a member's value: a string, or anything else (null)
  static Slot* find(std::vector<Slot>& slots, std::string_view name);

  std::vector<Slot> top_;
  std::string_view nest_name_;
  std::vector<Slot> nested_;
  bool object_ = false;
  bool nest_present_ = false;
  bool nest_object_ = false;
  size_t depth_ = 0;
  bool in_nest_ = false;       // inside the nested object, one level down
  Slot* pending_ = nullptr;    // the slot whose value comes next
  bool pending_nest_ = false;  // the value that comes next is the nested object's member
};

// True when the JSON text may hold `needle` (a quoted JSON string of printable ASCII, such as
// "\"cwd\""): written as it is, or spelled with \u escapes, which this test cannot rule out.
bool json_may_hold(std::string_view text, std::string_view needle);

// Searches a text for a few needles at once, in one pass: the first place where one of them
// begins, or a \u escape of a printable ASCII character ("\u0041") that could spell any of them.
class NeedleSearch {
 public:
  // Instruction sets the search can use, from the least to the most capable.
  enum class Simd { kPortable, kAvx2 };
  static Simd best_simd();  // the most capable one this processor has
  static constexpr size_t kMaxNeedles = 4;

  // At most kMaxNeedles needles, each of 1 to 255 bytes; `simd` no more than best_simd().
  explicit NeedleSearch(std::initializer_list<std::string_view> needles, Simd simd = best_simd());

  // The first place at or after `from` where a needle or an escape stands wholly within the
  // text; npos when there is none.
  size_t first(std::string_view text, size_t from) const;
  // Bytes of the longest thing searched for: a place more than this far from the end of the
  // text has been searched completely.
  size_t longest() const { return longest_; }

 private:
  bool at(std::string_view text, size_t pos) const;  // a needle or an escape begins at pos
  size_t first_portable(std::string_view text, size_t from) const;
#if defined(__x86_64__)
  size_t first_avx2(std::string_view text, size_t from) const;
#endif

  std::string_view needles_[kMaxNeedles];
  // Two bytes of each needle tested for every place at once, and their distances from it.
  unsigned char probe_a_[kMaxNeedles] = {}, probe_b_[kMaxNeedles] = {};
  size_t offset_a_[kMaxNeedles] = {}, offset_b_[kMaxNeedles] = {};
  size_t count_ = 0;
  size_t reach_ = 0;  // the furthest byte a probe looks at, from the place tested
  size_t longest_ = 0;
  Simd simd_;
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
  // The trimmed part of a line that was too long to hold.
  std::pair<uint64_t, uint64_t> trimmed_range(const JsonlLine& line);
  bool read_at(uint64_t offset, char* out, size_t size);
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
