/*
 * Decodes UTF-8 strictly and builds trimming, lossy repair and validation on it. decode_utf8
 * accepts only shortest-form encodings of scalar values, invalid_run measures the ill-formed
 * stretch that one U+FFFD replaces, and utf8_step chooses between them. The remaining helpers work
 * on plain bytes.
 */
#include "common/strings.h"

#include <cstdint>

namespace corvel {
namespace {

// Decodes one code point at text[i]; returns its length, or 0 when invalid.
size_t decode_utf8(std::string_view text, size_t i, char32_t& out) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    out = b0;
    return 1;
  }
  size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut short by the end of the text is invalid here; utf8_step tells it apart through
  // invalid_run.
  if (i + len > text.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    const unsigned char b = byte(i + k);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Refuses overlong forms, values past U+10FFFF and surrogates: C0 80 decodes to 0, below the
  // two-byte minimum 0x80, so it is invalid.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  out = cp;
  return len;
}

struct Subpart {
  size_t length;
  bool cut_off;  // every byte fits and only the end of the text stopped it
};

// The maximal subpart of an ill-formed sequence at text[i] (one replacement each, as the
// Unicode Standard recommends): the lead byte plus the following bytes that still begin a
// well-formed sequence. A byte that cannot begin one is a subpart by itself.
Subpart invalid_run(std::string_view text, size_t i) {
  const unsigned char b0 = static_cast<unsigned char>(text[i]);
  size_t expect = 1;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  // The narrowed second-byte ranges for E0, ED, F0 and F4 shut out the overlong, surrogate and
  // out-of-range forms that decode_utf8 refuses. E0 80 stops at the second byte (below A0), so E0
  // and 80 are separate subparts, two replacements.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    expect = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    expect = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    expect = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  }
  size_t n = 1;
  while (n < expect) {
    // Reaching the end while every byte so far fits means a character cut off, not a bad one: E2
    // 82 at the end gives {2, true}.
    if (i + n == text.size()) return {n, true};
    const unsigned char b = static_cast<unsigned char>(text[i + n]);
    if (n == 1 ? (b < lo || b > hi) : (b & 0xC0) != 0x80) break;
    ++n;
  }
  return {n, false};
}

// The code points of Unicode's White_Space property.
bool is_unicode_space(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

}  // namespace

std::string_view trim(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    char32_t cp = 0;
    const size_t len = decode_utf8(text, begin, cp);
    // An invalid byte ends trimming at the front, so nothing past it is removed.
    if (len == 0 || !is_unicode_space(cp)) break;
    begin += len;
  }
  size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last code point.
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    char32_t cp = 0;
    const size_t len = decode_utf8(text, start, cp);
    // Stops when no character ends exactly at `end`, as with stray continuation bytes, so only
    // whole space characters are cut.
    if (len == 0 || start + len != end || !is_unicode_space(cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string trim_copy(std::string_view text) {
  return std::string(trim(text));
}

Utf8Step utf8_step(std::string_view text, size_t i) {
  if (static_cast<unsigned char>(text[i]) < 0x80) {
    return {Utf8Step::Kind::Char, 1, static_cast<char32_t>(text[i])};
  }
  char32_t cp = 0;
  if (const size_t len = decode_utf8(text, i, cp); len > 0) {
    return {Utf8Step::Kind::Char, len, cp};
  }
  const Subpart part = invalid_run(text, i);
  return {part.cut_off ? Utf8Step::Kind::Incomplete : Utf8Step::Kind::Invalid, part.length};
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    const Utf8Step step = utf8_step(bytes, i);
    if (step.kind == Utf8Step::Kind::Char) {
      out.append(bytes.substr(i, step.length));
    } else {
      // One replacement per Invalid or Incomplete step: "a", a lone FF byte and "b" become "a",
      // U+FFFD, "b".
      out.append("\xEF\xBF\xBD");
    }
    i += step.length;
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    char32_t cp = 0;
    const size_t len = decode_utf8(bytes, i, cp);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  // An empty text gives no lines; "a\n\nb" gives "a", "" and "b"; "\n" gives one empty line.
  while (start < text.size()) {
    const size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.emplace_back(text.substr(start));
      break;
    }
    lines.emplace_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

bool starts_with(std::string_view text, std::string_view prefix) {
  // substr clamps, so a text shorter than the prefix compares unequal.
  return text.substr(0, prefix.size()) == prefix;
}

bool ends_with(std::string_view text, std::string_view suffix) {
  // The size check comes first because substr throws when its start is past the size.
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Bytes from 0x80 up are left alone, so UTF-8 text stays valid.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool has_control_chars(std::string_view text) {
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    // Tab, newline and carriage return count too; UTF-8 multibyte bytes, all 0x80 or above, never
    // match.
    if (u < 0x20 || u == 0x7F) return true;
  }
  return false;
}

uint64_t fnv1a_64(std::string_view bytes) {
  // The FNV-1a 64-bit offset basis and prime: XOR, then multiply with wraparound modulo 2^64; an
  // empty input returns the basis.
  uint64_t hash = 0xcbf29ce484222325u;
  for (const char c : bytes) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3u;
  }
  return hash;
}

}  // namespace corvel
