// Codex's config.toml and .env, edited as lists of lines; every line no rule touches stays as it
// is, in its place. config.toml is read as TOML first (toml_lines.h): keys are matched by their
// dotted paths (a key set as a dotted key is set where it stands), lines inside multi-line values
// pass through, and an edit whose result is not TOML is refused.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/config/line_files.h"
#include "commands/config/toml_lines.h"
#include "common/result.h"

namespace corvel::config {

inline constexpr std::string_view kCodexProviderTable = "model_providers.corvel";
inline constexpr std::string_view kCodexSandboxTable = "sandbox_workspace_write";
inline constexpr std::string_view kCodexApiKeyVar = "OPENAI_CORVEL_API_KEY";
inline constexpr std::string_view kCodexModel = "gpt-5.5";

// How Codex reads a byte-order mark at the start of its files: its TOML reader skips the mark,
// while to its .env reader the mark is part of the first line (which then holds no variable).
inline constexpr ByteOrderMark kCodexConfigMark = ByteOrderMark::Skipped;
inline constexpr ByteOrderMark kCodexEnvMark = ByteOrderMark::InFirstLine;

// A table name, or none for the root (the lines before the first header).
using TableName = std::optional<std::string_view>;

std::filesystem::path codex_config_path();  // home/.codex/config.toml
std::filesystem::path codex_env_path();     // home/.codex/.env

// The name of a "[name]" header line; none for other lines, "[[name]]" included.
std::optional<std::string> toml_section_name(std::string_view line);
// The key of a "KEY=value" line of a .env file.
std::optional<std::string> parse_env_line(std::string_view line);
// One `key = "value"` line per pair, in order.
Lines format_toml_lines(const std::vector<std::pair<std::string_view, std::string_view>>& pairs);

// The first non-empty value of the key in the table; none on any failure.
std::optional<std::string> read_toml_value(const std::filesystem::path& config, TableName table,
                                           std::string_view key);
// The value of OPENAI_CORVEL_API_KEY in the .env file (may be empty); none on any failure.
std::optional<std::string> read_codex_api_key(const std::filesystem::path& env_path);

// Line edits without file access, on config.toml's lines as read_lines gives them with
// kCodexConfigMark (a byte-order mark that begins the file set apart). `continued` marks the
// lines inside multi-line values (see toml_continued_lines); a table is named by its dotted path
// ("model_providers.corvel").
// A key already there is set where it stands: its line (and the lines of a multi-line value)
// become one line, the caller's line for a plain key, the key as written and the new value for a
// dotted one; repeats of the key are dropped. A missing key goes to the end of its table's
// section, or after the dotted keys that define the table, or under a new header at the end.
Lines upsert_toml_lines(const Lines& lines, TableName table, std::string_view key,
                        const std::string& new_line, const ContinuedLines& continued = {});
// The lines without the keys at the paths (a table's path, then the key), each with the lines of
// its value, wherever and however often they are written.
Lines remove_toml_key_lines(const Lines& lines, const std::vector<TomlPath>& keys,
                            const ContinuedLines& continued = {});
Lines codex_root_key_lines(const Lines& lines, const ContinuedLines& continued = {});
Lines sandbox_network_access_lines(const Lines& lines, const ContinuedLines& continued = {});
Lines codex_env_key_lines(const Lines& lines, std::string_view api_key);
// The .env lines without the key's lines (a commented one stays).
Lines codex_env_key_removed(const Lines& lines);

// What an apply and a clear make of config.toml's lines, checked: the lines must be TOML ("解析
// TOML 失败: …" otherwise) and so must the result of each edit ("无法修改 config.toml 中的
// <key>: …" otherwise).
Result<Lines> codex_config_applied(const Lines& lines);
Result<Lines> codex_config_cleared(const Lines& lines);

}  // namespace corvel::config
