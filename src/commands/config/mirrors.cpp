#include "commands/config/mirrors.h"

#include <fmt/format.h>

#include "commands/config/backups.h"
#include "common/strings.h"
#include "platform/user_paths.h"

namespace corvel::config {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNpmKey = "registry=";
constexpr std::string_view kIndexKey = "index-url";
constexpr size_t kMinIndexLine = 9;  // the length of "index-url"

// What each tool makes of a byte-order mark at the start of its file. npm and uv skip it. pip
// takes it as part of the first line, so a mark before "[global]" leaves the file without a
// section header, and pip refuses the whole file: nothing can rely on the mark, so an edit drops
// it, and the line after it is the first line.
constexpr ByteOrderMark kNpmMark = ByteOrderMark::Skipped;
constexpr ByteOrderMark kPipMark = ByteOrderMark::Dropped;
constexpr ByteOrderMark kUvMark = ByteOrderMark::Skipped;

// pip reads option names in any letter case ("Index-URL" is "index-url"): a line of another case
// must be replaced too, or the file would name the index twice and pip would refuse it.
bool is_pip_index_line(std::string_view trimmed) {
  if (trimmed.size() < kMinIndexLine) return false;
  const std::string head = ascii_lower(trimmed.substr(0, kMinIndexLine));
  return head == "index-url" || head == "index_url";
}

// pip takes a section's name from between the first '[' and the last ']' of the line, so
// "[global] # note" opens the global section; a second "[global]" after it would make pip
// refuse the file.
bool is_pip_global_header(std::string_view trimmed) {
  if (trimmed.empty() || trimmed.front() != '[') return false;
  const size_t close = trimmed.rfind(']');
  return close != std::string_view::npos && close > 1 && trimmed.substr(1, close - 1) == "global";
}

// A table header of a TOML file, also one with a comment after it.
bool is_toml_table_start(std::string_view line) {
  const std::string_view text = trim(line);
  if (text.empty() || text.front() != '[') return false;
  const size_t hash = text.find('#');
  return ends_with(trim(text.substr(0, hash)), "]");
}

// Backs the file up, then edits it as one short step on what it holds at that moment.
template <class Edit>
Status edit_file(const fs::path& path, ByteOrderMark mark, mode_t new_file_mode, Edit edit) {
  if (auto made = backup_file(path); !made) return made;
  return edit_lines(
      path, mark, [&](const Lines& lines) -> Result<Lines> { return edit(lines); }, new_file_mode);
}

}  // namespace

ReplacedLines replace_prefixed_lines(const Lines& lines, std::string_view key,
                                     const std::string& new_line) {
  ReplacedLines result;
  result.lines.reserve(lines.size());
  for (const auto& line : lines) {
    if (starts_with(trim(line), key)) {
      result.lines.push_back(new_line);
      result.replaced = true;
    } else {
      result.lines.push_back(line);
    }
  }
  return result;
}

Lines npm_mirror_lines(const Lines& lines, std::string_view url) {
  const std::string new_line = fmt::format("registry={}", url);
  auto result = replace_prefixed_lines(lines, kNpmKey, new_line);
  if (!result.replaced) result.lines.push_back(new_line);
  return std::move(result.lines);
}

Lines uv_mirror_lines(const Lines& lines, std::string_view url) {
  const std::string new_line = fmt::format("index-url = \"{}\"", url);
  auto result = replace_prefixed_lines(lines, kIndexKey, new_line);
  if (result.replaced) return std::move(result.lines);
  // A new top-level setting belongs to the root, before the first table: below a table, uv
  // would read it as a member of that table.
  Lines out = std::move(result.lines);
  size_t at = 0;
  while (at < out.size() && !is_toml_table_start(out[at])) ++at;
  if (at == out.size()) {
    out.push_back(new_line);
    return out;
  }
  while (at > 0 && trim(out[at - 1]).empty()) --at;
  Lines block{new_line};
  if (!trim(out[at]).empty()) block.emplace_back();  // keep the table apart from the root
  out.insert(out.begin() + static_cast<std::ptrdiff_t>(at), block.begin(), block.end());
  return out;
}

Lines pip_mirror_lines(const Lines& lines, std::string_view url) {
  const std::string new_line = fmt::format("index-url = {}", url);
  Lines out;
  bool in_global = false;
  bool written = false;
  for (const auto& line : lines) {
    const std::string_view text = trim(line);
    if (text.empty()) {
      out.push_back(line);
    } else if (is_pip_global_header(text)) {
      out.push_back(line);
      in_global = true;
    } else if (text.front() == '[') {
      if (in_global && !written) {
        out.push_back(new_line);
        written = true;
      }
      out.push_back(line);
      in_global = false;
    } else if (in_global && is_pip_index_line(text)) {
      // pip refuses a file that names the index twice, so only the first line stays.
      if (!written) out.push_back(new_line);
      written = true;
    } else {
      out.push_back(line);
    }
  }
  if (in_global && !written) {
    out.push_back(new_line);
  } else if (!written) {
    out.emplace_back("[global]");
    out.push_back(new_line);
  }
  return out;
}

Status set_npm_mirror(std::string_view url) {
  return edit_file(npmrc_path(), kNpmMark, kSecretFileMode,
                   [&](const Lines& lines) { return npm_mirror_lines(lines, url); });
}

Status set_pip_mirror(std::string_view url) {
  return edit_file(pip_config_path(), kPipMark, kPlainFileMode,
                   [&](const Lines& lines) { return pip_mirror_lines(lines, url); });
}

Status set_uv_mirror(std::string_view url) {
  // The value is written inside a TOML basic string: a quote or backslash would make the file
  // one uv cannot read.
  if (url.find_first_of("\"\\") != std::string_view::npos) {
    return fail("镜像地址不能包含双引号或反斜杠");
  }
  return edit_file(uv_config_path(), kUvMark, kPlainFileMode,
                   [&](const Lines& lines) { return uv_mirror_lines(lines, url); });
}

std::optional<std::string> read_mirror_value(const fs::path& path, std::string_view key,
                                             ByteOrderMark mark) {
  auto lines = read_text_lines(path, mark);
  if (!lines) return std::nullopt;
  for (const auto& line : *lines) {
    const std::string_view trimmed = trim(line);
    if (trimmed.size() < kMinIndexLine || !starts_with(trimmed, key)) continue;
    std::string_view value = trim(trimmed.substr(key.size()));
    if (key == kIndexKey && !value.empty() && value.front() == '=') {
      value = trim(value.substr(1));
    }
    return unquote_value(value);
  }
  return std::nullopt;
}

CurrentMirrors current_mirrors() {
  return CurrentMirrors{
      .npm = read_mirror_value(npmrc_path(), kNpmKey, kNpmMark),
      .pip = read_mirror_value(pip_config_path(), kIndexKey, kPipMark),
      .uv = read_mirror_value(uv_config_path(), kIndexKey, kUvMark),
  };
}

}  // namespace corvel::config
