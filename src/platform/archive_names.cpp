// Entry names: decoding the stored bytes (one code page per archive, or per name), the clean
// relative name, link targets, and the extractor's error texts.
#include <fmt/format.h>
#include <iconv.h>

#include <algorithm>
#include <optional>

#include "common/c_handle.h"
#include "common/strings.h"
#include "platform/archive_extract.h"
#include "platform/archive_reader.h"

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

// The C library's names of the code pages that have them (CP437 is decoded by the table above).
const char* charset(CodePage page) {
  switch (page) {
    case CodePage::Gbk:
      return "CP936";
    case CodePage::Big5:
      return "CP950";
    case CodePage::Cp437:
      break;
  }
  return nullptr;
}

// The bytes decoded from the code page strictly; none when any byte is not part of a character
// (or the converter would make a replacement character).
std::optional<std::string> from_code_page(std::string_view bytes, CodePage page) {
  if (page == CodePage::Cp437) return from_cp437(bytes);
  const iconv_t opened = ::iconv_open("UTF-8", charset(page));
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

// The code pages tried before CP437, in order.
constexpr CodePage kTriedPages[] = {CodePage::Gbk, CodePage::Big5};

CodePage choose_code_page(std::span<const std::string_view> names) {
  for (const CodePage page : kTriedPages) {
    if (std::all_of(names.begin(), names.end(), [page](std::string_view name) {
          return is_valid_utf8(name) || from_code_page(name, page).has_value();
        })) {
      return page;
    }
  }
  return CodePage::Cp437;
}

std::string decode_stored_name(std::string_view stored, CodePage page) {
  if (is_valid_utf8(stored)) return std::string(stored);
  if (auto decoded = from_code_page(stored, page)) return std::move(*decoded);
  return from_cp437(stored);
}

std::string decode_stored_name(std::string_view stored) {
  if (is_valid_utf8(stored)) return std::string(stored);
  for (const CodePage page : kTriedPages) {
    if (auto decoded = from_code_page(stored, page)) return std::move(*decoded);
  }
  return from_cp437(stored);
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
