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
#include <stdexcept>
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

namespace {

// Lines up to this long are parsed first with a faster parser that builds a document; its
// memory grows with the longest line it was given.
constexpr size_t kFastParseLimit = 16 * 1024;

// The faster parser of this thread, and the copy of the line it reads (it needs some bytes to
// spare after the text).
struct FastParser {
  simdjson::dom::parser parser;
  std::unique_ptr<char[]> text;
  size_t capacity = 0;
};
thread_local FastParser fast_parser;

}  // namespace

bool LineMembers::parse(std::string_view json) {
  reset();
  // The faster parser refuses some texts that are JSON (numbers beyond 64 bits, nesting deeper
  // than it supports): whatever it refuses, the other one decides.
  if (json.size() <= kFastParseLimit && parse_fast(json)) return true;
  reset();
  if (nlohmann::json::sax_parse(json.begin(), json.end(), this)) return true;
  reset();
  return false;
}

bool LineMembers::parse_fast(std::string_view json) {
  FastParser& fast = fast_parser;
  if (fast.capacity < json.size() + simdjson::SIMDJSON_PADDING) {
    fast.capacity = json.size() + simdjson::SIMDJSON_PADDING;
    fast.text.reset(new char[fast.capacity]);
  }
  std::memcpy(fast.text.get(), json.data(), json.size());
  std::memset(fast.text.get() + json.size(), 0, simdjson::SIMDJSON_PADDING);
  simdjson::dom::element root;
  if (fast.parser.parse(fast.text.get(), json.size(), false).get(root) != simdjson::SUCCESS) {
    return false;
  }
  simdjson::dom::object object;
  if (root.get_object().get(object) != simdjson::SUCCESS) return true;  // found nothing
  object_ = true;
  // A member given twice counts with its last value: the members are taken in order.
  const auto take = [](std::vector<Slot>& slots, std::string_view name,
                       simdjson::dom::element value) {
    Slot* slot = find(slots, name);
    if (slot == nullptr) return;
    std::string_view text;
    slot->is_string = value.get_string().get(text) == simdjson::SUCCESS;
    if (slot->is_string) slot->value.assign(text);
  };
  for (const auto member : object) {
    take(top_, member.key, member.value);
    if (nest_name_.empty() || member.key != nest_name_) continue;
    nest_present_ = true;
    for (auto& slot : nested_) slot.is_string = false;
    simdjson::dom::object nest;
    nest_object_ = member.value.get_object().get(nest) == simdjson::SUCCESS;
    if (!nest_object_) continue;
    for (const auto inner : nest) take(nested_, inner.key, inner.value);
  }
  return true;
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

// A \u escape of a printable ASCII character ("\u0041") begins at `at`: a member name or value
// may then be spelled in a way that a plain search does not find.
constexpr size_t kEscapeSize = 6;
bool ascii_escape_at(std::string_view text, size_t at) {
  return at + kEscapeSize <= text.size() && text.compare(at, 4, "\\u00") == 0 &&
         text[at + 4] >= '2' && text[at + 4] <= '7' && is_hex(text[at + 5]);
}

bool has_ascii_escape(std::string_view text) {
  for (size_t at = find_in(text, "\\u00", 0); at != std::string_view::npos;
       at = find_in(text, "\\u00", at + 1)) {
    if (ascii_escape_at(text, at)) return true;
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

// --- NeedleSearch ---

namespace {

// How rare a byte is in the agents' files: JSON punctuation, English and code in strings, file
// paths, identifiers. Bytes not listed are rarer than all that are.
int rarity(char c) {
  static constexpr std::string_view kMostCommonFirst =
      " etaoinsrlhdcu\"mp\\f.:,/gywb0123456789v{}k-_()[];=xjqz";
  const size_t at = kMostCommonFirst.find(c);
  return at == std::string_view::npos ? static_cast<int>(kMostCommonFirst.size())
                                      : static_cast<int>(at);
}

}  // namespace

NeedleSearch::Simd NeedleSearch::best_simd() {
#if defined(__x86_64__)
  static const Simd best = [] {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) return Simd::kAvx2;
    return Simd::kPortable;
  }();
  return best;
#else
  return Simd::kPortable;
#endif
}

NeedleSearch::NeedleSearch(std::initializer_list<std::string_view> needles, Simd simd)
    : longest_(kEscapeSize), simd_(std::min(simd, best_simd())) {
  // The escape is probed at its bytes 0, 1 and 4.
  reach_ = 4;
  for (const auto needle : needles) {
    if (count_ == kMaxNeedles || needle.empty() || needle.size() > 255) {
      throw std::invalid_argument("NeedleSearch: up to four needles of 1 to 255 bytes");
    }
    // The needle's two rarest bytes: the fewer places pass the test, the fewer are compared.
    size_t a = 0;
    for (size_t i = 1; i < needle.size(); ++i) {
      if (rarity(needle[i]) > rarity(needle[a])) a = i;
    }
    size_t b = a == 0 ? needle.size() - 1 : 0;
    for (size_t i = 0; i < needle.size(); ++i) {
      if (i != a && rarity(needle[i]) > rarity(needle[b])) b = i;
    }
    if (a > b) std::swap(a, b);
    needles_[count_] = needle;
    probe_a_[count_] = static_cast<unsigned char>(needle[a]);
    probe_b_[count_] = static_cast<unsigned char>(needle[b]);
    offset_a_[count_] = a;
    offset_b_[count_] = b;
    reach_ = std::max(reach_, b);
    longest_ = std::max(longest_, needle.size());
    ++count_;
  }
}

bool NeedleSearch::at(std::string_view text, size_t pos) const {
  for (size_t k = 0; k < count_; ++k) {
    if (text.compare(pos, needles_[k].size(), needles_[k]) == 0) return true;
  }
  return ascii_escape_at(text, pos);
}

size_t NeedleSearch::first(std::string_view text, size_t from) const {
  switch (simd_) {
#if defined(__x86_64__)
    case Simd::kAvx2:
      from = first_avx2(text, from);
      break;
#endif
    default:
      return first_portable(text, from);
  }
  // The vector search stops where a whole vector no longer fits; the last places one by one.
  for (; from < text.size(); ++from) {
    if (at(text, from)) return from;
  }
  return std::string_view::npos;
}

size_t NeedleSearch::first_portable(std::string_view text, size_t from) const {
  size_t best = std::string_view::npos;
  for (size_t k = 0; k < count_; ++k) best = std::min(best, find_in(text, needles_[k], from));
  for (size_t e = find_in(text, "\\u00", from); e < best; e = find_in(text, "\\u00", e + 1)) {
    if (ascii_escape_at(text, e)) return e;
  }
  return best;
}

#if defined(__x86_64__)
// The vector search: every place of a vector is tested at once on two
// bytes of each needle and on three bytes of an escape ("\\", "u", and a digit from 2 to 7 four
// bytes on); the places that pass are compared whole. It returns the first hit, or the place
// from where the search is to go on one place at a time. The number of needles is a template
// argument, so that the loop over them is unrolled. (Vectors of 64 bytes were slower here: most
// of their loads straddle two cache lines.)
namespace {

struct Probes {
  const unsigned char* a;
  const unsigned char* b;
  const size_t* offset_a;
  const size_t* offset_b;
  size_t reach;
};

__attribute__((target("avx2"), always_inline)) inline __m256i load_256(const char* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// The vectors of the probes live in registers only while no place passed: the comparison of a
// place that did is a call, across which the registers are not kept.
template <size_t N, class Hit>
__attribute__((target("avx2"))) size_t search_avx2(std::string_view text, size_t from,
                                                   const Probes& probes, const Hit& hit) {
  size_t offset_a[N + 1] = {}, offset_b[N + 1] = {};  // (one more: no empty arrays)
  std::copy_n(probes.offset_a, N, offset_a);
  std::copy_n(probes.offset_b, N, offset_b);
  const size_t end = text.size() >= probes.reach + 32 ? text.size() - probes.reach - 32 : 0;
  while (from + probes.reach + 32 <= text.size()) {
    __m256i a[N + 1], b[N + 1];
    for (size_t k = 0; k < N; ++k) {
      a[k] = _mm256_set1_epi8(static_cast<char>(probes.a[k]));
      b[k] = _mm256_set1_epi8(static_cast<char>(probes.b[k]));
    }
    const __m256i backslash = _mm256_set1_epi8('\\'), letter_u = _mm256_set1_epi8('u');
    const __m256i digit_2 = _mm256_set1_epi8('2'), five = _mm256_set1_epi8(5);
    unsigned mask = 0;
    for (; from <= end; from += 32) {
      const char* p = text.data() + from;
      const __m256i digit = _mm256_sub_epi8(load_256(p + 4), digit_2);
      __m256i found =
          _mm256_and_si256(_mm256_and_si256(_mm256_cmpeq_epi8(load_256(p), backslash),
                                            _mm256_cmpeq_epi8(load_256(p + 1), letter_u)),
                           _mm256_cmpeq_epi8(_mm256_min_epu8(digit, five), digit));
      for (size_t k = 0; k < N; ++k) {
        found = _mm256_or_si256(
            found, _mm256_and_si256(_mm256_cmpeq_epi8(load_256(p + offset_a[k]), a[k]),
                                    _mm256_cmpeq_epi8(load_256(p + offset_b[k]), b[k])));
      }
      mask = static_cast<unsigned>(_mm256_movemask_epi8(found));
      if (mask != 0) break;
    }
    for (; mask != 0; mask &= mask - 1) {
      const auto place = from + static_cast<size_t>(__builtin_ctz(mask));
      if (hit(place)) return place;
    }
    if (from <= end) from += 32;
  }
  return from;
}

}  // namespace

size_t NeedleSearch::first_avx2(std::string_view text, size_t from) const {
  const Probes probes{probe_a_, probe_b_, offset_a_, offset_b_, reach_};
  const auto hit = [&](size_t place) { return at(text, place); };
  switch (count_) {
    case 0:
      return search_avx2<0>(text, from, probes, hit);
    case 1:
      return search_avx2<1>(text, from, probes, hit);
    case 2:
      return search_avx2<2>(text, from, probes, hit);
    case 3:
      return search_avx2<3>(text, from, probes, hit);
    default:
      return search_avx2<4>(text, from, probes, hit);
  }
}

#endif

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
      file_pos_(begin) {}

void JsonlReader::acquire_buffer() {
  if (buffer_) return;
  // Taken when the reading starts, on the thread that reads. A thread reading many files in a
  // row reuses one buffer: a fresh one each time would cost page faults on every file.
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

Result<std::vector<JsonlReader>> JsonlReader::split(size_t parts) const {
  struct stat st {};
  if (::fstat(fd_->get(), &st) != 0) return fail(errno_text(errno));
  const auto size = static_cast<uint64_t>(st.st_size);
  const uint64_t step = std::max<uint64_t>(size / std::max<size_t>(parts, 1), limits_.part);
  std::vector<JsonlReader> readers;
  uint64_t begin = buffer_offset_;
  std::string window;
  while (readers.size() + 1 < parts && size - std::min(size, begin) > step + limits_.part / 2) {
    // The part ends after the first line break at or after the step: lines are never cut.
    uint64_t end = begin + step;
    for (bool found = false; !found && end < size;) {
      window.resize(static_cast<size_t>(std::min<uint64_t>(kPiece, size - end)));
      ssize_t got;
      do {
        got = ::pread(fd_->get(), window.data(), window.size(), static_cast<off_t>(end));
      } while (got < 0 && errno == EINTR);
      if (got < 0) return fail(errno_text(errno));
      if (got == 0) break;
      const void* nl = std::memchr(window.data(), '\n', static_cast<size_t>(got));
      found = nl != nullptr;
      end += found ? static_cast<uint64_t>(static_cast<const char*>(nl) - window.data()) + 1
                   : static_cast<uint64_t>(got);
    }
    if (end >= size) break;
    readers.push_back(JsonlReader(fd_, begin, end, limits_, check_encoding_));
    begin = end;
  }
  readers.push_back(JsonlReader(fd_, begin, end_limit_, limits_, check_encoding_));
  return readers;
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
  acquire_buffer();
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
  acquire_buffer();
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

std::optional<JsonlLine> JsonlReader::next_holding(std::initializer_list<std::string_view> needles,
                                                   const std::function<bool()>& enough) {
  acquire_buffer();
  const NeedleSearch search(needles);
  size_t searched = 0;  // bytes from start_ where no needle begins
  for (;;) {
    char* const data = buffer_.get();
    const size_t hit = search.first(std::string_view(data, filled_), start_ + searched);
    if (hit != std::string_view::npos) {
      // The line holding it begins after the last line break before it.
      if (const void* nl = ::memrchr(data + start_, '\n', hit - start_)) {
        start_ = static_cast<size_t>(static_cast<const char*>(nl) - data) + 1;
      }
      scanned_ = hit - start_;
      return next();
    }
    if (eof_ || read_error_) {
      start_ = filled_;
      scanned_ = 0;
      return std::nullopt;
    }
    // Nothing in the buffer but maybe a needle cut by its end: the whole lines are passed over,
    // the unfinished last one is kept.
    const size_t unsure = std::min(filled_ - start_, search.longest() - 1);
    searched = std::max(searched, filled_ - start_ - unsure);
    if (const void* nl = ::memrchr(data + start_ + scanned_, '\n', filled_ - start_ - scanned_)) {
      const size_t line_start = static_cast<size_t>(static_cast<const char*>(nl) - data) + 1;
      searched -= std::min(searched, line_start - start_);
      start_ = line_start;
    }
    scanned_ = filled_ - start_;
    // A line too long to hold is handed over as next() hands it, to be searched from the file.
    if (scanned_ > limits_.line) return next();
    if (enough && enough()) return std::nullopt;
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
