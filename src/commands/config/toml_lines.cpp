#include "commands/config/toml_lines.h"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <algorithm>

#include "common/strings.h"

namespace corvel::config {
namespace {

constexpr size_t npos = std::string_view::npos;

// The '=' after the key of a key line, with the key's path; none for other lines. A line whose
// key is not a TOML key (only in a file that is not TOML) counts with the text before its first
// '=' as one segment.
std::optional<std::pair<size_t, TomlPath>> key_line(std::string_view line) {
  const std::string_view text = trim(line);
  if (text.empty() || text.front() == '#' || text.front() == '[') return std::nullopt;
  if (auto key = parse_toml_key(line)) {
    const size_t eq = line.find_first_not_of(" \t", key->end);
    if (eq != npos && line[eq] == '=') return std::pair{eq, std::move(key->path)};
  }
  const size_t eq = line.find('=');
  if (eq == npos) return std::nullopt;
  std::string raw = trim_copy(line.substr(0, eq));
  if (raw.empty()) return std::nullopt;
  return std::pair{eq, TomlPath{std::move(raw)}};
}

// The text before a '#' that stands outside a quoted string.
std::string_view without_comment(std::string_view text) {
  char quote = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quote != 0) {
      if (quote == '"' && c == '\\') {
        ++i;
      } else if (c == quote) {
        quote = 0;
      }
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '#') {
      return text.substr(0, i);
    }
  }
  return text;
}

// The offset of the last character of the string that starts at text[pos] (a quote), or of the
// last character of the text when the string does not end.
size_t string_end(std::string_view text, size_t pos) {
  const char quote = text[pos];
  const bool multi_line = text.substr(pos, 3) == std::string_view(quote == '"' ? "\"\"\"" : "'''");
  const size_t open = multi_line ? 3 : 1;
  for (size_t i = pos + open; i < text.size(); ++i) {
    const char c = text[i];
    if (quote == '"' && c == '\\') {
      ++i;
    } else if (!multi_line && c == '\n') {
      return i - 1;
    } else if (c == quote) {
      if (!multi_line) return i;
      if (text.substr(i, 3) == text.substr(pos, 3)) {
        size_t last = i + 2;
        // Up to two quotes before the closing three belong to the string.
        for (int extra = 0; extra < 2 && last + 1 < text.size() && text[last + 1] == quote;
             ++extra) {
          ++last;
        }
        return last;
      }
    }
  }
  return text.size() - 1;
}

// An upper bound of how deep the tables and values of a TOML text nest, found without parsing
// it: a header adds at most two levels per segment (an array of tables and its element), a
// dotted key one per segment, an inline table or array one. Strings and comments are skipped.
size_t toml_depth_bound(std::string_view text) {
  size_t deepest = 0;
  size_t section = 0;        // depth of the keys under the current header
  std::vector<size_t> open;  // depth of each open inline table or array
  size_t dots = 0;           // dots of the key being read
  size_t pending = 0;        // depth of the value after the last '=' (0: none)
  bool statement_start = true;
  bool in_header = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"' || c == '\'') {
      i = string_end(text, i);
      statement_start = false;
      continue;
    }
    if (c == '#') {
      while (i + 1 < text.size() && text[i + 1] != '\n') ++i;
      continue;
    }
    if (c == '\n') {
      dots = 0;
      if (open.empty()) {
        statement_start = true;
        in_header = false;
        pending = 0;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\r') continue;
    const size_t base = open.empty() ? section : open.back();
    if (statement_start && open.empty() && c == '[') {
      in_header = true;
      statement_start = false;
      dots = 0;
      if (i + 1 < text.size() && text[i + 1] == '[') ++i;
      continue;
    }
    statement_start = false;
    switch (c) {
      case '.':
        ++dots;
        break;
      case '=':
        pending = base + dots + 1;
        deepest = std::max(deepest, pending);
        dots = 0;
        break;
      case '[':
      case '{':
        open.push_back(pending != 0 ? pending : base + 1);
        deepest = std::max(deepest, open.back());
        pending = 0;
        dots = 0;
        break;
      case ']':
        if (in_header) {
          section = 2 * (dots + 1);
          deepest = std::max(deepest, section);
          in_header = false;
        } else if (!open.empty()) {
          open.pop_back();
        }
        dots = 0;
        break;
      case '}':
        if (!open.empty()) open.pop_back();
        dots = 0;
        break;
      case ',':
        pending = 0;
        dots = 0;
        break;
      default:
        break;
    }
  }
  return deepest;
}

bool is_array_of_tables(const toml::array& array) {
  return !array.empty() && std::all_of(array.begin(), array.end(), [](const toml::node& element) {
    const toml::table* table = element.as_table();
    return table != nullptr && !table->is_inline();
  });
}

}  // namespace

std::optional<TomlHeader> parse_toml_header(std::string_view line) {
  const std::string_view text = trim(without_comment(trim(line)));
  if (text.size() >= 4 && starts_with(text, "[[") && ends_with(text, "]]")) {
    return TomlHeader{.array = true, .name = trim_copy(text.substr(2, text.size() - 4))};
  }
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']' && !starts_with(text, "[[")) {
    return TomlHeader{.array = false, .name = trim_copy(text.substr(1, text.size() - 2))};
  }
  return std::nullopt;
}

std::optional<std::pair<std::string, std::string>> parse_toml_key_line(std::string_view line) {
  auto found = key_line(line);
  if (!found) return std::nullopt;
  return std::pair{trim_copy(line.substr(0, found->first)),
                   unquote_value(line.substr(found->first + 1))};
}

Result<ContinuedLines> toml_continued_lines(const Lines& lines) {
  std::string text;
  for (const auto& line : lines) {
    text += line;
    text += '\n';
  }
  if (toml_depth_bound(text) > kMaxTomlDepth) return fail(std::string(kTomlTooDeep));
  toml::table doc;
  try {
    doc = toml::parse(text);
  } catch (const toml::parse_error& e) {
    return fail(fmt::format("{} at line {}, column {}", e.description(), e.source().begin.line,
                            e.source().begin.column));
  }
  ContinuedLines continued(lines.size(), false);
  std::vector<const toml::table*> tables{&doc};
  while (!tables.empty()) {
    const toml::table* table = tables.back();
    tables.pop_back();
    for (const auto& [key, node] : *table) {
      if (const toml::table* sub = node.as_table(); sub != nullptr && !sub->is_inline()) {
        tables.push_back(sub);
        continue;
      }
      if (const toml::array* array = node.as_array();
          array != nullptr && is_array_of_tables(*array)) {
        for (const auto& element : *array) tables.push_back(element.as_table());
        continue;
      }
      const auto& source = node.source();
      for (size_t line = source.begin.line + 1; line <= source.end.line && line <= lines.size();
           ++line) {
        continued[line - 1] = true;
      }
    }
  }
  return continued;
}

std::vector<TomlSection> toml_layout(const Lines& lines, const ContinuedLines& continued) {
  const auto is_continued = [&](size_t i) { return i < continued.size() && continued[i]; };
  std::vector<TomlSection> sections(1);
  sections[0].root = true;
  sections[0].end = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (is_continued(i)) continue;
    if (auto header = parse_toml_header(lines[i])) {
      sections.back().end = i;
      TomlSection section;
      section.array = header->array;
      section.header = i;
      section.end = lines.size();
      section.table = toml_path(header->name);
      sections.push_back(std::move(section));
      continue;
    }
    auto found = key_line(lines[i]);
    if (!found) continue;
    TomlKeyLine key;
    key.first = key.last = i;
    key.eq = found->first;
    key.key = std::move(found->second);
    while (is_continued(key.last + 1)) ++key.last;
    key.path = sections.back().table;
    key.path.insert(key.path.end(), key.key.begin(), key.key.end());
    sections.back().keys.push_back(std::move(key));
  }
  return sections;
}

}  // namespace corvel::config
