// A TOML file edited as lines (comments and layout stay): its table headers and key lines with
// their dotted key paths, the lines inside multi-line values, and a check with a TOML parser
// (toml++) of the text before and after an edit.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/config/line_files.h"
#include "commands/config/toml_keys.h"
#include "common/result.h"

namespace corvel::config {

// One flag per line: true for a line inside a value that began on an earlier line (a multi-line
// string or array). Such a line is never a header or a key line. Empty: no line is.
using ContinuedLines = std::vector<bool>;

// How deep tables, arrays and inline tables may nest in a file that is parsed; a deeper file is
// refused before it reaches the parser (which recurses once per level).
inline constexpr size_t kMaxTomlDepth = 512;
inline constexpr std::string_view kTomlTooDeep = "nested deeper than 512 levels";
static_assert(kMaxTomlDepth == 512, "kTomlTooDeep names the limit");

struct TomlHeader {
  bool array = false;  // "[[name]]": an element of an array of tables
  std::string name;    // the text between the brackets, trimmed
};
// A header line: "[name]" or "[[name]]", white space around it and a comment after it allowed.
std::optional<TomlHeader> parse_toml_header(std::string_view line);
// A "key = value" line: the key (trimmed) and the value (trimmed, outer double then single
// quotes removed; escapes and comments are not decoded).
std::optional<std::pair<std::string, std::string>> parse_toml_key_line(std::string_view line);

// Parses the lines as one TOML text and marks the lines that continue a multi-line value. The
// error is the parser's description with its line and column, or kTomlTooDeep.
Result<ContinuedLines> toml_continued_lines(const Lines& lines);

// A line holding a key and the start of its value.
struct TomlKeyLine {
  size_t first = 0;  // the line of the key
  size_t last = 0;   // the last line of its value
  size_t eq = 0;     // offset of the '=' in the first line
  TomlPath key;      // as written: a dotted key has several segments
  TomlPath path;     // the section's table, then the key
};

// The root (the lines before the first header) or the lines of one table header.
struct TomlSection {
  TomlPath table;  // empty for the root
  bool root = false;
  bool array = false;  // "[[name]]"
  size_t header = 0;   // the header's line (0 for the root, which has none)
  size_t end = 0;      // the next header's line, or the number of lines
  std::vector<TomlKeyLine> keys;
};

// The root section first, then one section per header, in file order.
std::vector<TomlSection> toml_layout(const Lines& lines, const ContinuedLines& continued = {});

}  // namespace corvel::config
