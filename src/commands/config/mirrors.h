// Package-manager mirror settings: the registry of npm (.npmrc), the index of pip (pip.conf)
// and of uv (uv.toml), edited as lines of text after a backup and read back.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "commands/config/line_files.h"
#include "common/result.h"

namespace corvel::config {

struct CurrentMirrors {
  std::optional<std::string> npm;
  std::optional<std::string> pip;
  std::optional<std::string> uv;
};

struct ReplacedLines {
  Lines lines;
  bool replaced = false;
};

// Every line whose trimmed text begins with `key` becomes `new_line`.
ReplacedLines replace_prefixed_lines(const Lines& lines, std::string_view key,
                                     const std::string& new_line);

// Line edits without file access.
Lines npm_mirror_lines(const Lines& lines, std::string_view url);
Lines pip_mirror_lines(const Lines& lines, std::string_view url);
Lines uv_mirror_lines(const Lines& lines, std::string_view url);

Status set_npm_mirror(std::string_view url);
Status set_pip_mirror(std::string_view url);
Status set_uv_mirror(std::string_view url);

// The value of the first line (anywhere in the file) that begins with `key`, without the
// separator and outer quotes; none when the file cannot be read or has no such line. `mark` says
// whether the tool skips a byte-order mark at the start of the file.
std::optional<std::string> read_mirror_value(const std::filesystem::path& path,
                                             std::string_view key, ByteOrderMark mark);
CurrentMirrors current_mirrors();

}  // namespace corvel::config
