#include "commands/sessions/jsonl_reader.h"

#include <fcntl.h>
#include <simdjson.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include <istream>
#include <limits>
#include <nlohmann/json.hpp>
#include <streambuf>

#include "common/fs.h"
#include "common/strings.h"

namespace corvel::sessions {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr uint64_t kNoEnd = std::numeric_limits<uint64_t>::max();
// The buffer of the last reader that ended on this thread, kept for the next one.
thread_local std::unique_ptr<char[]> spare_buffer;
thread_local size_t spare_capacity = 0;
// Pieces in which a line too long to hold is searched, trimmed and parsed.
constexpr size_t kPiece = 64 * 1024;

// Length of the well-formed sequence at p[0] (1 to 4), 0 when it is ill-formed, or the negated
// number of bytes it needs when the text ends inside a sequence that is well-formed so far.
int sequence_at(const unsigned char* p, size_t n) {
  const unsigned char b0 = p[0];
  if (b0 < 0x80) return 1;
  int len = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (int k = 1; k < len; ++k) {
    if (static_cast<size_t>(k) >= n) return -len;
    const unsigned char b = p[k];
    if (k == 1 ? (b < lo || b > hi) : (b & 0xC0) != 0x80) return 0;
  }
  return len;
}

// The position where validation of text [0, n) stopped: n when all is valid; a position
// p < n with sequence_at(p) < 0 when the text ends inside a sequence; kInvalid otherwise.
constexpr size_t kInvalid = static_cast<size_t>(-1);
size_t validate(const unsigned char* p, size_t n) {
  // The last sequence may be cut by the end of the piece: find where it begins.
  size_t cut = n;
  for (size_t back = 1; back <= 3 && back <= n; ++back) {
    const unsigned char b = p[n - back];
    if ((b & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    if (b >= 0xC0) cut = n - back;     // a lead byte: its sequence may be unfinished
    break;
  }
  if (cut < n && sequence_at(p + cut, n - cut) > 0) cut = n;  // it was complete after all
  if (!simdjson::validate_utf8(reinterpret_cast<const char*>(p), cut)) return kInvalid;
  if (cut == n) return n;
  return sequence_at(p + cut, n - cut) < 0 ? cut : kInvalid;
}

// Offset of the first byte after the leading white space of the text, or text.size() when the
// text is all white space.
size_t leading_space(std::string_view text) {
  const std::string_view kept = trim(text);
  return kept.empty() ? text.size() : static_cast<size_t>(kept.data() - text.data());
}

// A stream over [begin, end) of a file, read in pieces.
class FileRangeBuf : public std::streambuf {
 public:
  FileRangeBuf(int fd, uint64_t begin, uint64_t end)
      : fd_(fd), pos_(begin), end_(end), piece_(new char[kPiece]) {}
  bool failed() const { return failed_; }

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    if (pos_ >= end_) return traits_type::eof();
    const size_t want = static_cast<size_t>(std::min<uint64_t>(kPiece, end_ - pos_));
    ssize_t got;
    do {
      got = ::pread(fd_, piece_.get(), want, static_cast<off_t>(pos_));
    } while (got < 0 && errno == EINTR);
    if (got <= 0) {
      failed_ = true;
      return traits_type::eof();
    }
    pos_ += static_cast<uint64_t>(got);
    setg(piece_.get(), piece_.get(), piece_.get() + got);
    return traits_type::to_int_type(*gptr());
  }

 private:
  int fd_;
  uint64_t pos_;
  uint64_t end_;
  std::unique_ptr<char[]> piece_;
  bool failed_ = false;
};

}  // namespace

// --- Utf8Stream ---

void Utf8Stream::feed(std::string_view piece) {
  if (!valid_ || piece.empty()) return;
  auto p = reinterpret_cast<const unsigned char*>(piece.data());
  size_t n = piece.size();
  if (pending_size_ > 0) {
    // Complete the sequence cut at the end of the last piece.
    unsigned char seq[4];
    std::memcpy(seq, pending_, pending_size_);
    const size_t take = std::min(n, 4 - pending_size_);
    std::memcpy(seq + pending_size_, p, take);
    const int len = sequence_at(seq, pending_size_ + take);
    if (len == 0) {
      valid_ = false;
      return;
    }
    if (len < 0) {  // still not complete: the piece was shorter than what is missing
      std::memcpy(pending_ + pending_size_, p, take);
      pending_size_ += take;
      return;
    }
    const size_t used = static_cast<size_t>(len) - pending_size_;
    pending_size_ = 0;
    p += used;
    n -= used;
  }
  const size_t stop = validate(p, n);
  if (stop == kInvalid) {
    valid_ = false;
  } else if (stop < n) {
    pending_size_ = n - stop;
    std::memcpy(pending_, p + stop, pending_size_);
  }
}

// --- LineMembers ---

LineMembers::LineMembers(std::initializer_list<std::string_view> top, std::string_view nest,
                         std::initializer_list<std::string_view> nested)
    : nest_name_(nest) {
  for (const auto name : top) top_.push_back(Slot{name, false, {}});
  for (const auto name : nested) nested_.push_back(Slot{name, false, {}});
}

void LineMembers::reset() {
  for (auto& slot : top_) slot.is_string = false;
  for (auto& slot : nested_) slot.is_string = false;
  object_ = nest_present_ = nest_object_ = in_nest_ = pending_nest_ = false;
  depth_ = 0;
  pending_ = nullptr;
}

bool LineMembers::parse(std::string_view json) {
  reset();
  if (nlohmann::json::sax_parse(json.begin(), json.end(), this)) return true;
  reset();
  return false;
}

bool LineMembers::parse(std::istream& json) {
  reset();
  if (nlohmann::json::sax_parse(json, this)) return true;
  reset();
  return false;
}

const std::string* LineMembers::top(size_t i) const {
  return object_ && top_[i].is_string ? &top_[i].value : nullptr;
}

const std::string* LineMembers::nested(size_t i) const {
  return object_ && nest_object_ && nested_[i].is_string ? &nested_[i].value : nullptr;
}

LineMembers::Slot* LineMembers::find(std::vector<Slot>& slots, std::string_view name) {
  for (auto& slot : slots) {
    if (slot.name == name) return &slot;
  }
  return nullptr;
}

void LineMembers::value(std::string* text) {
  if (pending_nest_) {
    // The nested object's name given a value that is not an object: it exists, holding nothing.
    nest_present_ = true;
    nest_object_ = false;
    for (auto& slot : nested_) slot.is_string = false;
    pending_nest_ = false;
  }
  if (pending_ == nullptr) return;
  pending_->is_string = text != nullptr;
  if (text) pending_->value = std::move(*text);
  pending_ = nullptr;
}

bool LineMembers::null() {
  value(nullptr);
  return true;
}
bool LineMembers::boolean(bool) {
  value(nullptr);
  return true;
}
bool LineMembers::number_integer(int64_t) {
  value(nullptr);
  return true;
}
bool LineMembers::number_unsigned(uint64_t) {
  value(nullptr);
  return true;
}
bool LineMembers::number_float(double, const std::string&) {
  value(nullptr);
  return true;
}
bool LineMembers::string(std::string& text) {
  value(&text);
  return true;
}
bool LineMembers::binary(nlohmann::json::binary_t&) {
  value(nullptr);
  return true;
}

bool LineMembers::start_object(size_t) {
  if (depth_ == 0) {
    object_ = true;
  } else if (pending_nest_) {
    nest_present_ = nest_object_ = true;
    for (auto& slot : nested_) slot.is_string = false;
    pending_nest_ = false;
    in_nest_ = true;
  } else {
    value(nullptr);
  }
  ++depth_;
  return true;
}

bool LineMembers::end_object() {
  --depth_;
  if (depth_ == 1) in_nest_ = false;
  return true;
}

bool LineMembers::start_array(size_t) {
  if (depth_ > 0) value(nullptr);
  ++depth_;
  return true;
}

bool LineMembers::end_array() {
  --depth_;
  return true;
}

bool LineMembers::key(std::string& name) {
  pending_ = nullptr;
  pending_nest_ = false;
  if (depth_ == 1) {
    pending_ = find(top_, name);
    pending_nest_ = !nest_name_.empty() && name == nest_name_;
  } else if (depth_ == 2 && in_nest_) {
    pending_ = find(nested_, name);
  }
  return true;
}

// --- Needles ---

namespace {

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Where the needle first stands in text at or after `from`, or npos. For needles of 4 bytes or
// more, 16 or 32 places are tested at once on two of the needle's inner bytes, and the places
// where both match are compared whole.
#if defined(__x86_64__)
__attribute__((target("avx2"))) size_t find_wide(std::string_view text, std::string_view needle,
                                                 size_t from) {
  const size_t n = needle.size();
  const __m256i at_a = _mm256_set1_epi8(needle[1]);
  const __m256i at_b = _mm256_set1_epi8(needle[n - 2]);
  for (; from + n + 31 <= text.size(); from += 32) {
    const char* p = text.data() + from;
    const __m256i block_a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 1));
    const __m256i block_b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + n - 2));
    auto mask = static_cast<unsigned>(_mm256_movemask_epi8(
        _mm256_and_si256(_mm256_cmpeq_epi8(block_a, at_a), _mm256_cmpeq_epi8(block_b, at_b))));
    while (mask != 0) {
      const auto bit = static_cast<size_t>(__builtin_ctz(mask));
      if (std::memcmp(p + bit, needle.data(), n) == 0) return from + bit;
      mask &= mask - 1;
    }
  }
  return from;  // where the rest is to be searched
}

const bool has_avx2 = [] {
  __builtin_cpu_init();  // may run before the library's own start-up code
  return __builtin_cpu_supports("avx2") != 0;
}();
#endif

size_t find_in(std::string_view text, std::string_view needle, size_t from) {
  const size_t n = needle.size();
#if defined(__x86_64__)
  if (n >= 4 && has_avx2) {
    const size_t at = find_wide(text, needle, from);
    if (at + n <= text.size() && std::memcmp(text.data() + at, needle.data(), n) == 0) return at;
    from = at;
  }
#endif
#if defined(__SSE2__)
  if (n >= 4) {
    const __m128i at_a = _mm_set1_epi8(needle[1]);
    const __m128i at_b = _mm_set1_epi8(needle[n - 2]);
    for (; from + n + 15 <= text.size(); from += 16) {
      const char* p = text.data() + from;
      const __m128i block_a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1));
      const __m128i block_b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n - 2));
      auto mask = static_cast<unsigned>(_mm_movemask_epi8(
          _mm_and_si128(_mm_cmpeq_epi8(block_a, at_a), _mm_cmpeq_epi8(block_b, at_b))));
      while (mask != 0) {
        const auto bit = static_cast<size_t>(__builtin_ctz(mask));
        if (std::memcmp(p + bit, needle.data(), n) == 0) return from + bit;
        mask &= mask - 1;
      }
    }
  }
#endif
  if (from >= text.size()) return std::string_view::npos;
  const void* hit = ::memmem(text.data() + from, text.size() - from, needle.data(), n);
  return hit ? static_cast<size_t>(static_cast<const char*>(hit) - text.data())
             : std::string_view::npos;
}

// True when the text holds a \u escape of a printable ASCII character ("\u0041"): a member
// name or value may then be spelled in a way that a plain search does not find.
bool has_ascii_escape(std::string_view text) {
  for (size_t at = find_in(text, "\\u00", 0); at != std::string_view::npos;
       at = find_in(text, "\\u00", at + 1)) {
    if (at + 5 < text.size() && text[at + 4] >= '2' && text[at + 4] <= '7' &&
        is_hex(text[at + 5])) {
      return true;
    }
  }
  return false;
}

bool contains(std::string_view text, std::string_view needle) {
  return find_in(text, needle, 0) != std::string_view::npos;
}

}  // namespace

bool json_may_hold(std::string_view text, std::string_view needle) {
  return contains(text, needle) || has_ascii_escape(text);
}

// --- JsonlReader ---

Result<JsonlReader> JsonlReader::open(const std::filesystem::path& file, ReaderLimits limits) {
  // Opened without blocking: a pipe in a file's place would otherwise wait for a writer forever.
  auto fd = std::make_shared<UniqueFd>(
      ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!*fd) return fail(errno_text(errno));
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return fail(errno_text(errno));
  if (S_ISDIR(st.st_mode)) return fail(errno_text(EISDIR));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  return JsonlReader(std::move(fd), 0, kNoEnd, limits, true);
}

JsonlReader::JsonlReader(std::shared_ptr<UniqueFd> fd, uint64_t begin, uint64_t end,
                         ReaderLimits limits, bool check_encoding)
    : fd_(std::move(fd)),
      end_limit_(end),
      limits_(limits),
      check_encoding_(check_encoding),
      capacity_(limits.line + limits.block),
      buffer_offset_(begin),
      file_pos_(begin) {
  // A thread reading many files in a row reuses one buffer: a fresh one each time would cost
  // page faults on every file.
  if (spare_buffer && spare_capacity == capacity_) {
    buffer_ = std::move(spare_buffer);
  } else {
    buffer_.reset(new char[capacity_]);
  }
}

JsonlReader::JsonlReader(JsonlReader&&) noexcept = default;
JsonlReader& JsonlReader::operator=(JsonlReader&&) noexcept = default;

JsonlReader::~JsonlReader() {
  if (buffer_) {
    spare_buffer = std::move(buffer_);
    spare_capacity = capacity_;
  }
}

JsonlReader JsonlReader::lines_between(uint64_t begin, uint64_t end) const {
  return JsonlReader(fd_, begin, end, limits_, false);
}

bool JsonlReader::read_at(uint64_t offset, char* out, size_t size) {
  while (size > 0) {
    const ssize_t got = ::pread(fd_->get(), out, size, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out += got;
    size -= static_cast<size_t>(got);
    offset += static_cast<uint64_t>(got);
  }
  return true;
}

bool JsonlReader::fill() {
  if (eof_ || read_error_) return false;
  // Room for one block at the end of the buffer: move the unread part to the front.
  if (capacity_ - filled_ < limits_.block) {
    std::memmove(buffer_.get(), buffer_.get() + start_, filled_ - start_);
    buffer_offset_ += start_;
    filled_ -= start_;
    start_ = 0;
  }
  size_t want = std::min(limits_.block, capacity_ - filled_);
  if (end_limit_ != kNoEnd)
    want = static_cast<size_t>(std::min<uint64_t>(want, end_limit_ - file_pos_));
  if (want == 0) {
    eof_ = true;
    return false;
  }
  ssize_t got;
  do {
    got = ::pread(fd_->get(), buffer_.get() + filled_, want, static_cast<off_t>(file_pos_));
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    read_error_ = true;
    return false;
  }
  if (got == 0) {
    eof_ = true;
    return false;
  }
  if (check_encoding_)
    utf8_.feed(std::string_view(buffer_.get() + filled_, static_cast<size_t>(got)));
  filled_ += static_cast<size_t>(got);
  file_pos_ += static_cast<uint64_t>(got);
  return true;
}

std::optional<JsonlLine> JsonlReader::next() {
  bool too_long = false;
  uint64_t long_offset = 0;
  for (;;) {
    const char* data = buffer_.get();
    const void* nl = std::memchr(data + start_ + scanned_, '\n', filled_ - start_ - scanned_);
    if (nl != nullptr || ((eof_ || read_error_) && (filled_ > start_ || too_long))) {
      const size_t end = nl ? static_cast<size_t>(static_cast<const char*>(nl) - data) : filled_;
      JsonlLine line;
      if (!too_long && end - start_ > limits_.line) {
        too_long = true;
        long_offset = buffer_offset_ + start_;
      }
      if (too_long) {
        line.offset = long_offset;
        line.size = buffer_offset_ + end - long_offset;
        line.held = false;
      } else {
        line.offset = buffer_offset_ + start_;
        line.size = end - start_;
        line.text = trim(std::string_view(data + start_, end - start_));
      }
      start_ = nl ? end + 1 : end;
      scanned_ = 0;
      return line;
    }
    if (eof_ || read_error_) return std::nullopt;
    scanned_ = filled_ - start_;
    if (scanned_ > limits_.line) {
      // Too long to hold: remember where it began and keep only the search for its end.
      if (!too_long) long_offset = buffer_offset_ + start_;
      too_long = true;
      start_ = filled_;
      scanned_ = 0;
    }
    fill();
  }
}

void JsonlReader::finish() {
  start_ = filled_ = scanned_ = 0;
  while (fill()) start_ = filled_ = 0;
}

bool JsonlReader::read_whole_valid() const {
  return eof_ && !read_error_ && (!check_encoding_ || utf8_.valid_at_end());
}

std::pair<uint64_t, uint64_t> JsonlReader::trimmed_range(const JsonlLine& line) {
  // The range is cut into windows at character boundaries, so that trim sees whole characters.
  constexpr size_t kWindow = 4096;
  std::string window;
  uint64_t begin = line.offset;
  uint64_t end = line.offset + line.size;
  while (begin < end) {
    const size_t size = static_cast<size_t>(std::min<uint64_t>(kWindow, end - begin));
    window.resize(size);
    if (!read_at(begin, window.data(), size)) return {begin, begin};
    size_t usable = size;
    if (begin + size < end) {
      // Leave out a character cut at the window's end.
      size_t lead = size;
      while (lead > 0 && size - lead < 4 &&
             (static_cast<unsigned char>(window[lead - 1]) & 0xC0) == 0x80) {
        --lead;
      }
      if (lead > 0 && size - lead < 4 && static_cast<unsigned char>(window[lead - 1]) >= 0xC0) {
        usable = lead - 1;
      }
    }
    const size_t skip = leading_space(std::string_view(window.data(), usable));
    begin += skip;
    if (skip < usable || usable == 0) break;
  }
  while (end > begin) {
    const size_t size = static_cast<size_t>(std::min<uint64_t>(kWindow, end - begin));
    window.resize(size);
    if (!read_at(end - size, window.data(), size)) return {begin, begin};
    size_t from = 0;
    if (end - size > begin) {
      // Leave out a character cut at the window's start.
      while (from < size && from < 3 && (static_cast<unsigned char>(window[from]) & 0xC0) == 0x80) {
        ++from;
      }
    }
    const std::string_view usable(window.data() + from, size - from);
    const std::string_view kept = trim(usable);
    if (!kept.empty()) {
      end = end - size + static_cast<size_t>(kept.data() + kept.size() - window.data());
      break;
    }
    end -= usable.size();
    if (usable.empty()) break;
  }
  return {begin, end};
}

std::optional<std::vector<bool>> JsonlReader::needles_in(
    const JsonlLine& line, std::initializer_list<std::string_view> needles) {
  std::vector<bool> found;
  if (line.held) {
    if (has_ascii_escape(line.text)) return std::nullopt;
    for (const auto n : needles) found.push_back(contains(line.text, n));
    return found;
  }
  // Search the line piece by piece; each piece starts with the end of the one before, so a
  // needle across the cut is found.
  found.assign(needles.size(), false);
  size_t longest = 6;  // an escape "\u00XX"
  for (const auto n : needles) longest = std::max(longest, n.size());
  std::string piece;
  uint64_t pos = line.offset;
  const uint64_t end = line.offset + line.size;
  size_t carried = 0;
  while (pos < end) {
    const size_t size = static_cast<size_t>(std::min<uint64_t>(kPiece, end - pos));
    piece.resize(carried + size);
    if (!read_at(pos, piece.data() + carried, size)) break;
    pos += size;
    if (has_ascii_escape(piece)) return std::nullopt;
    size_t i = 0;
    for (const auto n : needles) {
      if (!found[i] && contains(piece, n)) found[i] = true;
      ++i;
    }
    carried = std::min(piece.size(), longest - 1);
    piece.erase(0, piece.size() - carried);
  }
  return found;
}

bool JsonlReader::may_hold_all(const JsonlLine& line,
                               std::initializer_list<std::string_view> needles) {
  const auto found = needles_in(line, needles);
  return !found || std::all_of(found->begin(), found->end(), [](bool f) { return f; });
}

bool JsonlReader::may_hold_any(const JsonlLine& line,
                               std::initializer_list<std::string_view> needles) {
  const auto found = needles_in(line, needles);
  return !found || std::any_of(found->begin(), found->end(), [](bool f) { return f; });
}

bool JsonlReader::parse(const JsonlLine& line, LineMembers& members) {
  if (line.held) {
    if (line.text.empty() || starts_with(line.text, kByteOrderMark)) return false;
    return members.parse(line.text);
  }
  const auto [begin, end] = trimmed_range(line);
  if (end - begin < kByteOrderMark.size()) {
    // Too short to be anything but a blank line or a bit of a number: parse it as held.
    std::string text(static_cast<size_t>(end - begin), '\0');
    if (text.empty() || !read_at(begin, text.data(), text.size())) return false;
    return !starts_with(text, kByteOrderMark) && members.parse(text);
  }
  char head[3];
  if (!read_at(begin, head, sizeof head) || std::string_view(head, sizeof head) == kByteOrderMark) {
    return false;
  }
  FileRangeBuf buf(fd_->get(), begin, end);
  std::istream stream(&buf);
  const bool parsed = members.parse(stream);
  return parsed && !buf.failed();
}

}  // namespace corvel::sessions
