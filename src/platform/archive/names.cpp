// Entry names: decoding the stored bytes (one code page per archive, or per name), the clean
// relative name, link targets, and the extractor's error texts.
#include <fmt/format.h>
#include <iconv.h>

#include <algorithm>
#include <optional>

#include "common/c_handle.h"
#include "common/strings.h"
#include "platform/archive/extract.h"
#include "platform/archive/reader.h"

namespace corvel::platform {

namespace {

// Code page 437 from 0x80 to 0xFF (below 0x80 it is ASCII).
constexpr const char* kCp437High[128] = {
    "Ç", "ü", "é", "â", "ä", "à", "å", "ç", "ê", "ë", "è", "ï", "î", "ì", "Ä", "Å",
    "É", "æ", "Æ", "ô", "ö", "ò", "û", "ù", "ÿ", "Ö", "Ü", "¢", "£", "¥", "₧", "ƒ",
    "á", "í", "ó", "ú", "ñ", "Ñ", "ª", "º", "¿", "⌐", "¬", "½", "¼", "¡", "«", "»",
    "░", "▒", "▓", "│", "┤", "╡", "╢", "╖", "╕", "╣", "║", "╗", "╝", "╜", "╛", "┐",
    "└", "┴", "┬", "├", "─", "┼", "╞", "╟", "╚", "╔", "╩", "╦", "╠", "═", "╬", "╧",
    "╨", "╤", "╥", "╙", "╘", "╒", "╓", "╫", "╪", "┘", "┌", "█", "▄", "▌", "▐", "▀",
    "α", "ß", "Γ", "π", "Σ", "σ", "µ", "τ", "Φ", "Θ", "Ω", "δ", "∞", "φ", "ε", "∩",
    "≡", "±", "≥", "≤", "⌠", "⌡", "÷", "≈", "°", "∙", "·", "√", "ⁿ", "²", "■", "\u00a0",
};

std::string from_cp437(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      out += c;
    } else {
      out += kCp437High[b - 0x80];
    }
  }
  return out;
}

// How much a character speaks for the code page that reads it in a name: its common characters
// for it (half-width katakana less than a double-byte character, since each of their bytes is as
// likely half of a Chinese one), rare extension characters, symbols, box drawing, private use and
// kana in a Chinese code page against it; the rest (ASCII, punctuation, full-width letters and
// digits, the less frequent characters of Big5 and Shift-JIS) neither.
constexpr int kCommon = 4;
constexpr int kHalfWidthKana = 1;
constexpr int kNeither = 0;
constexpr int kAgainst = -1;

// The characters of a code page from `lead_first` to `lead_last` as their first byte and, for a
// double-byte character, from `trail_first` to `trail_last` as their second (0 and 0 for a
// one-byte character). The first range that holds a character gives its points; none, kNeither.
struct CharacterRange {
  unsigned char lead_first, lead_last, trail_first, trail_last;
  int points;
};

constexpr CharacterRange kGbkRanges[] = {
    {0x80, 0x80, 0, 0, kAgainst},        // the euro sign
    {0xB0, 0xF7, 0xA1, 0xFE, kCommon},   // GB2312's hanzi
    {0xA4, 0xA5, 0xA1, 0xFE, kAgainst},  // kana
    {0xA1, 0xA1, 0xA1, 0xBF, kNeither},  // punctuation and brackets
    {0xA3, 0xA3, 0xA1, 0xFE, kNeither},  // full-width ASCII
    {0xA1, 0xA9, 0x40, 0xFE, kAgainst},  // symbols, numbers, Greek, Cyrillic, pinyin, boxes
    {0x81, 0xA0, 0x40, 0xFE, kAgainst},  // GBK/3 extension hanzi
    {0xAA, 0xFE, 0x40, 0xA0, kAgainst},  // GBK/4 extension hanzi
};

constexpr CharacterRange kBig5Ranges[] = {
    {0x80, 0x80, 0, 0, kAgainst},        // U+0080, a control character
    {0xA4, 0xC5, 0x40, 0xFE, kCommon},   // the frequent set, A440 to C5FE
    {0xC6, 0xC6, 0x40, 0x7E, kCommon},   // and C640 to C67E
    {0xA1, 0xA1, 0x40, 0xAC, kNeither},  // punctuation and brackets
    {0xA2, 0xA2, 0xAF, 0xB8, kNeither},  // full-width digits
    {0xA2, 0xA2, 0xCF, 0xFE, kNeither},  // full-width letters, A2CF to A2FE
    {0xA3, 0xA3, 0x40, 0x43, kNeither},  // and A340 to A343
    {0xA1, 0xA3, 0x40, 0xFE, kAgainst},  // symbols, boxes, Greek, bopomofo
    {0xC6, 0xC8, 0x40, 0xFE, kAgainst},  // private use
    {0xF9, 0xF9, 0xD6, 0xFE, kAgainst},  // the ETen extensions and their boxes
};

constexpr CharacterRange kShiftJisRanges[] = {
    {0xA1, 0xA5, 0, 0, kNeither},        // half-width punctuation
    {0xA6, 0xDF, 0, 0, kHalfWidthKana},  // half-width katakana
    {0x88, 0x88, 0x9F, 0xFC, kCommon},   // level-1 kanji, 889F to 88FC
    {0x89, 0x97, 0x40, 0xFC, kCommon},   // 8940 to 97FC
    {0x98, 0x98, 0x40, 0x72, kCommon},   // and 9840 to 9872
    {0x82, 0x82, 0x9F, 0xF1, kCommon},   // hiragana
    {0x83, 0x83, 0x40, 0x96, kCommon},   // katakana
    {0x81, 0x81, 0x5B, 0x5B, kCommon},   // the prolonged sound mark of katakana words
    {0x81, 0x81, 0x40, 0x7A, kNeither},  // punctuation and brackets
    {0x82, 0x82, 0x4F, 0x9A, kNeither},  // full-width digits and letters
    {0x81, 0x84, 0x40, 0xFC, kAgainst},  // symbols, Greek, Cyrillic, boxes
    {0x87, 0x87, 0x40, 0xFC, kAgainst},  // NEC's special characters
    {0xED, 0xEE, 0x40, 0xFC, kAgainst},  // NEC's selection of IBM's extensions
    {0xFA, 0xFC, 0x40, 0xFC, kAgainst},  // IBM's extensions
    {0xF0, 0xF9, 0x40, 0xFC, kAgainst},  // private use
};

// A code page that names are read in besides CP437: the C library's name of it, its one-byte
// characters above ASCII (every other byte above ASCII begins a double-byte character) and how
// plausible its characters are in a name.
struct LegacyPage {
  CodePage page;
  const char* charset;
  unsigned char one_byte_first, one_byte_last;
  std::span<const CharacterRange> ranges;
};

// In the order that ties go.
constexpr LegacyPage kLegacyPages[] = {
    {CodePage::Gbk, "CP936", 0x80, 0x80, kGbkRanges},
    {CodePage::Big5, "CP950", 0x80, 0x80, kBig5Ranges},
    {CodePage::ShiftJis, "CP932", 0xA1, 0xDF, kShiftJisRanges},
};

const LegacyPage* legacy_page(CodePage page) {
  for (const LegacyPage& legacy : kLegacyPages) {
    if (legacy.page == page) return &legacy;
  }
  return nullptr;
}

// How plausible the bytes are as a name in the code page, which decodes them.
int plausibility(std::string_view bytes, const LegacyPage& page) {
  int points = 0;
  for (size_t i = 0; i < bytes.size();) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    const bool one_byte = lead >= page.one_byte_first && lead <= page.one_byte_last;
    const auto trail =
        one_byte || i + 1 >= bytes.size() ? 0 : static_cast<unsigned char>(bytes[i + 1]);
    i += one_byte ? 1 : 2;
    for (const CharacterRange& range : page.ranges) {
      if (lead >= range.lead_first && lead <= range.lead_last && trail >= range.trail_first &&
          trail <= range.trail_last && (range.trail_last == 0) == one_byte) {
        points += range.points;
        break;
      }
    }
  }
  return points;
}

// The bytes decoded from the code page strictly; none when any byte is not part of a character
// (or the converter would make a replacement character).
std::optional<std::string> from_code_page(std::string_view bytes, CodePage page) {
  const LegacyPage* legacy = legacy_page(page);
  if (legacy == nullptr) return from_cp437(bytes);
  const iconv_t opened = ::iconv_open("UTF-8", legacy->charset);
  if (opened == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  const CHandle<void, iconv_close> converter(opened);
  std::string in(bytes);
  // A byte becomes at most 3 bytes of UTF-8 (CP936's single-byte euro sign).
  std::string out(bytes.size() * 3, '\0');
  char* from = in.data();
  size_t from_left = in.size();
  char* to = out.data();
  size_t to_left = out.size();
  if (::iconv(converter.get(), &from, &from_left, &to, &to_left) == static_cast<size_t>(-1) ||
      from_left != 0) {
    return std::nullopt;
  }
  out.resize(out.size() - to_left);
  if (out.find("\xEF\xBF\xBD") != std::string::npos) return std::nullopt;  // U+FFFD
  return out;
}

bool is_separator(char c) {
  return c == '/' || c == '\\';
}

bool is_ascii_letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

}  // namespace

std::vector<std::string_view> archive_detail::split(std::string_view text, bool backslash_too) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '/' || (backslash_too && text[i] == '\\')) {
      parts.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

CodePage choose_code_page(std::span<const std::string_view> names) {
  CodePage chosen = CodePage::Cp437;
  std::optional<int> most;
  for (const LegacyPage& page : kLegacyPages) {
    int points = 0;
    const bool decodes = std::all_of(names.begin(), names.end(), [&](std::string_view name) {
      if (is_valid_utf8(name)) return true;
      if (!from_code_page(name, page.page)) return false;
      points += plausibility(name, page);
      return true;
    });
    if (decodes && (!most || points > *most)) {
      chosen = page.page;
      most = points;
    }
  }
  return chosen;
}

std::string decode_stored_name(std::string_view stored, CodePage page) {
  if (is_valid_utf8(stored)) return std::string(stored);
  if (auto decoded = from_code_page(stored, page)) return std::move(*decoded);
  return from_cp437(stored);
}

std::string decode_stored_name(std::string_view stored) {
  if (is_valid_utf8(stored)) return std::string(stored);
  return decode_stored_name(stored, choose_code_page(std::span(&stored, 1)));
}

std::string shown_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (const char c : name) {
    if (c == '\0') {
      out += "\\0";
    } else {
      out += c;
    }
  }
  return out;
}

Result<std::string> clean_entry_name(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return fail("name with a NUL byte");
  if (name.size() >= 2 && is_ascii_letter(name[0]) && name[1] == ':') {
    return fail("name with a drive or share prefix");
  }
  if (!name.empty() && is_separator(name.front())) return fail("absolute name");
  std::string clean;
  for (std::string_view part : archive_detail::split(name, true)) {
    if (part.empty() || part == ".") continue;
    if (part == "..") return fail("name with a \"..\" component");
    if (!clean.empty()) clean += '/';
    clean += part;
  }
  return clean;
}

Status check_link_target(std::string_view entry, std::string_view target) {
  if (target.empty()) return fail("empty link target");
  if (target.front() == '/') {
    return fail(fmt::format("absolute link target {}", utf8_lossy(target)));
  }
  // Depth below the target folder of the folder that holds the link. Those folders are real
  // folders (nothing is unpacked through a link), so climbing stays countable; a ".." after a
  // name could climb out of another link's target, so it is refused.
  long depth = -1;
  for (std::string_view part : archive_detail::split(entry, false)) {
    if (!part.empty()) ++depth;
  }
  bool descended = false;
  for (std::string_view part : archive_detail::split(target, false)) {
    if (part.empty() || part == ".") continue;
    if (part != "..") {
      descended = true;
    } else if (descended) {
      return fail(fmt::format("link target {} climbs after a name", utf8_lossy(target)));
    } else if (--depth < 0) {
      return fail(fmt::format("link target {} leaves the install folder", utf8_lossy(target)));
    }
  }
  return {};
}

std::string describe(const ExtractedEntry& entry) {
  switch (entry.kind) {
    case ExtractedEntry::Kind::File:
      return fmt::format("file {}", entry.name);
    case ExtractedEntry::Kind::Folder:
      return fmt::format("dir {}", entry.name);
    case ExtractedEntry::Kind::Link:
      return fmt::format("link {} -> {}", entry.name, entry.target);
    case ExtractedEntry::Kind::HardLink:
      return fmt::format("hardlink {} -> {}", entry.name, entry.target);
  }
  return entry.name;
}

std::string ExtractError::text() const {
  using enum Step;
  switch (step) {
    case CreateTarget:
      return fmt::format("Failed to create the folder to unpack {} into: {}", archive, detail);
    case OpenArchive:
    case ReadArchive:
      return fmt::format("Failed to open archive {}: {}", archive, detail);
    case ReadEntry:
      if (name.empty()) return fmt::format("Failed to read archive {}: {}", archive, detail);
      return fmt::format("Failed to read archive {}: {}: {}", archive, shown_name(name), detail);
    case UnsafeName:
    case EmptyName:
    case Refused:
      return fmt::format("Refused archive entry {}: {}", shown_name(name), detail);
    case TooManyEntries:
    case TooLarge:
      return fmt::format("Archive {} {}", archive, detail);
    default:
      return fmt::format("Failed to unpack {}: {}", shown_name(clean.empty() ? name : clean),
                         detail);
  }
}

}  // namespace corvel::platform
