// Codex's config.toml and .env, edited as lists of lines with a simple recognition of table
// headers and key lines; every line no rule touches stays as it is, in its place.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/config/line_files.h"
#include "common/result.h"

namespace corvel::config {

inline constexpr std::string_view kCodexProviderTable = "model_providers.corvel";
inline constexpr std::string_view kCodexSandboxTable = "sandbox_workspace_write";
inline constexpr std::string_view kCodexApiKeyVar = "OPENAI_CORVEL_API_KEY";
inline constexpr std::string_view kCodexModel = "gpt-5.5";

// A table name, or none for the root (the lines before the first header).
using TableName = std::optional<std::string_view>;

std::filesystem::path codex_config_path();  // home/.codex/config.toml
std::filesystem::path codex_env_path();     // home/.codex/.env

struct TomlHeader {
  bool array = false;  // "[[name]]": an element of an array of tables
  std::string name;
};

// A header line: "[name]" or "[[name]]", white space around it and a comment after it allowed.
std::optional<TomlHeader> parse_toml_header(std::string_view line);
// The name of a "[name]" header line; none for other lines, "[[name]]" included.
std::optional<std::string> toml_section_name(std::string_view line);
// A "key = value" line: the key (trimmed) and the value (trimmed, outer double then single
// quotes removed; escapes and comments are not decoded).
std::optional<std::pair<std::string, std::string>> parse_toml_key_line(std::string_view line);
// The key of a "KEY=value" line of a .env file.
std::optional<std::string> parse_env_line(std::string_view line);
// One `key = "value"` line per pair, in order.
Lines format_toml_lines(const std::vector<std::pair<std::string_view, std::string_view>>& pairs);

// The first non-empty value of the key in the table; none on any failure.
std::optional<std::string> read_toml_value(const std::filesystem::path& config, TableName table,
                                           std::string_view key);
// The value of OPENAI_CORVEL_API_KEY in the .env file (may be empty); none on any failure.
std::optional<std::string> read_codex_api_key(const std::filesystem::path& env_path);

// Line edits without file access.
Lines remove_toml_key_lines(const Lines& lines, TableName table, std::string_view key);
Lines upsert_toml_lines(const Lines& lines, TableName table, std::string_view key,
                        const std::string& new_line);
Lines codex_root_key_lines(const Lines& lines);
Lines sandbox_network_access_lines(const Lines& lines);
Lines codex_env_key_lines(const Lines& lines, std::string_view api_key);

// File edits. Each backs the file up through `backups` (once per command) before it changes it,
// except remove_toml_key, whose caller makes the backup.
Status remove_toml_key(const std::filesystem::path& config, TableName table, std::string_view key);
Status upsert_toml_value(const std::filesystem::path& config, TableName table, std::string_view key,
                         const std::string& new_line, BackupScope& backups);
Status set_codex_root_keys(const std::filesystem::path& config, BackupScope& backups);
Status set_sandbox_network_access(const std::filesystem::path& config, BackupScope& backups);
Status set_codex_env_key(const std::filesystem::path& env_path, std::string_view api_key,
                         BackupScope& backups);

}  // namespace corvel::config
