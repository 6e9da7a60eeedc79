#include "commands/config/toml_keys.h"

#include <fmt/format.h>

#include <algorithm>

namespace corvel::config {
namespace {

bool is_bare_key_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

size_t skip_blanks(std::string_view text, size_t pos) {
  while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
  return pos;
}

// Chooses one to four bytes by the code point's range. For example, U+00E9 is below 0x800, so it
// gives 0xC3 (0xC0 | 0xE9 >> 6) and 0xA9 (0x80 | 0x29). The only caller passes values up to
// 0x10FFFF outside the surrogate range.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// A quoted key segment starting at text[pos] (the quote): its text and the offset past it.
std::optional<std::pair<std::string, size_t>> quoted_segment(std::string_view text, size_t pos) {
  // The opening quote picks the mode: a single-quoted (literal) segment keeps every character as
  // it is, while a double-quoted (basic) one decodes backslash escapes.
  const char quote = text[pos];
  std::string out;
  for (size_t i = pos + 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c == quote) return std::pair{std::move(out), i + 1};
    // A key segment cannot run past the end of its line, so a newline before the closing quote
    // means no key.
    if (c == '\n') return std::nullopt;
    if (quote == '\'' || c != '\\') {
      out += c;
      continue;
    }
    // A backslash as the last character leaves no escape letter to read.
    if (++i == text.size()) return std::nullopt;
    switch (text[i]) {
      case 'b':
        out += '\b';
        break;
      case 't':
        out += '\t';
        break;
      case 'n':
        out += '\n';
        break;
      case 'f':
        out += '\f';
        break;
      case 'r':
        out += '\r';
        break;
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case 'u':
      case 'U': {
        const size_t digits = text[i] == 'u' ? 4 : 8;
        // All digits must lie inside the text. With 'u' at index 6 of a 10-character text, the
        // digits would need indices 7 to 10, and 6 + 4 >= 10 rejects it.
        if (i + digits >= text.size()) return std::nullopt;
        char32_t cp = 0;
        for (size_t k = 1; k <= digits; ++k) {
          const char h = text[i + k];
          const int v = h >= '0' && h <= '9'   ? h - '0'
                        : h >= 'a' && h <= 'f' ? h - 'a' + 10
                        : h >= 'A' && h <= 'F' ? h - 'A' + 10
                                               : -1;
          if (v < 0) return std::nullopt;
          cp = cp * 16 + static_cast<char32_t>(v);
        }
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
        append_utf8(out, cp);
        // Moves to the last hex digit; the loop's ++i then steps past it.
        i += digits;
        break;
      }
      default:
        return std::nullopt;
    }
  }
  // The text ended before the closing quote.
  return std::nullopt;
}

}  // namespace

// Each pass reads one segment, records key.end, and loops only if a dot follows after blanks. For
// `a . "b c" = 1`, the path is {"a", "b c"} and end is 9, just past the closing quote.
std::optional<TomlKey> parse_toml_key(std::string_view text, size_t pos) {
  TomlKey key;
  size_t i = skip_blanks(text, pos);
  for (;;) {
    if (i < text.size() && (text[i] == '"' || text[i] == '\'')) {
      auto segment = quoted_segment(text, i);
      if (!segment) return std::nullopt;
      key.path.push_back(std::move(segment->first));
      i = segment->second;
    } else {
      const size_t start = i;
      while (i < text.size() && is_bare_key_char(text[i])) ++i;
      // No bare characters here, as after a trailing dot in "a." or at '=', means no key.
      if (i == start) return std::nullopt;
      key.path.emplace_back(text.substr(start, i - start));
    }
    key.end = i;
    const size_t dot = skip_blanks(text, i);
    if (dot >= text.size() || text[dot] != '.') return key;
    i = skip_blanks(text, dot + 1);
  }
}

TomlPath toml_path(std::string_view name) {
  auto key = parse_toml_key(name);
  // The name is split only when the key fills it, with trailing blanks allowed. "a.b" gives {"a",
  // "b"}, but in "a b" the key stops at "a" and 'b' is left over, so the result is the single
  // segment "a b".
  if (key && skip_blanks(name, key->end) == name.size()) return std::move(key->path);
  return {std::string(name)};
}

std::string format_toml_path(const TomlPath& path) {
  std::string out;
  for (const auto& segment : path) {
    if (!out.empty()) out += '.';
    // An empty segment fails this test and is written as "".
    if (!segment.empty() && std::all_of(segment.begin(), segment.end(), is_bare_key_char)) {
      out += segment;
      continue;
    }
    out += '"';
    for (const char c : segment) {
      if (c == '"' || c == '\\') {
        out += '\\';
        out += c;
      } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
        out += fmt::format("\\u{:04X}", static_cast<unsigned>(static_cast<unsigned char>(c)));
      } else {
        out += c;
      }
    }
    out += '"';
  }
  return out;
}

}  // namespace corvel::config
