// The search of the agents' JSON lines for the few texts that tell a line worth parsing: a
// member's name or value, quoted, as the line may spell it.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string_view>

namespace corvel::sessions {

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

// True when the text holds the needle as written.
bool contains_needle(std::string_view text, std::string_view needle);
// True when the text holds a \u escape of a printable ASCII character ("\u0041"): a member name
// or value may then be spelled in a way that a plain search does not find.
bool has_ascii_escape(std::string_view text);

}  // namespace corvel::sessions
