#include "commands/sessions/jsonl/needle_search.h"

#include <algorithm>
#include <cstring>
#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include <stdexcept>

namespace corvel::sessions {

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

// A \u escape of a printable ASCII character ("\u0041") begins at `at`.
constexpr size_t kEscapeSize = 6;
bool ascii_escape_at(std::string_view text, size_t at) {
  return at + kEscapeSize <= text.size() && text.compare(at, 4, "\\u00") == 0 &&
         text[at + 4] >= '2' && text[at + 4] <= '7' && is_hex(text[at + 5]);
}

}  // namespace

bool contains_needle(std::string_view text, std::string_view needle) {
  return find_in(text, needle, 0) != std::string_view::npos;
}

bool has_ascii_escape(std::string_view text) {
  for (size_t at = find_in(text, "\\u00", 0); at != std::string_view::npos;
       at = find_in(text, "\\u00", at + 1)) {
    if (ascii_escape_at(text, at)) return true;
  }
  return false;
}

bool json_may_hold(std::string_view text, std::string_view needle) {
  return contains_needle(text, needle) || has_ascii_escape(text);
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

}  // namespace corvel::sessions
