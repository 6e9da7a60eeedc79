#include "commands/config/codex_config.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include "common/fs.h"
#include "common/strings.h"
#include "platform/known_folders.h"

namespace corvel::config {
namespace fs = std::filesystem;

namespace {

fs::path codex_dir() {
  return platform::home_folder().value_or(fs::path(".")) / ".codex";
}

std::string_view strip_chars(std::string_view text, char c) {
  while (!text.empty() && text.front() == c) text.remove_prefix(1);
  while (!text.empty() && text.back() == c) text.remove_suffix(1);
  return text;
}

// A value as the key-line readers give it: trimmed, then outer '"' and then outer '\'' removed.
std::string unquote(std::string_view text) {
  return std::string(strip_chars(strip_chars(trim(text), '"'), '\''));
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

// The lines of a UTF-8 text file ("\r" before "\n" dropped); none when it cannot be read.
std::optional<Lines> read_text_lines(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  auto text = read_file(path);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  Lines lines = split_lines(*text);
  for (auto& line : lines) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
  }
  return lines;
}

// Whether a header line opens the table looked for (the root is never reopened).
bool opens_table(const TomlHeader& header, TableName table) {
  return table.has_value() && !header.array && header.name == *table;
}

bool is_key_line_for(std::string_view line, std::string_view key) {
  auto kv = parse_toml_key_line(line);
  return kv && kv->first == key;
}

std::string header_line(std::string_view name) {
  return fmt::format("[{}]", name);
}

// Reads the lines, applies the edit and writes them back, after a backup.
template <class Edit>
Status edit_lines(const fs::path& path, BackupScope& backups, mode_t new_file_mode, Edit edit) {
  if (auto made = backups.backup(path); !made) return made;
  auto lines = read_lines(path);
  if (!lines) return fail(lines.error());
  return write_lines(path, edit(*lines), new_file_mode);
}

}  // namespace

fs::path codex_config_path() {
  return codex_dir() / "config.toml";
}
fs::path codex_env_path() {
  return codex_dir() / ".env";
}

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

std::optional<std::string> toml_section_name(std::string_view line) {
  auto header = parse_toml_header(line);
  if (!header || header->array) return std::nullopt;
  return header->name;
}

std::optional<std::pair<std::string, std::string>> parse_toml_key_line(std::string_view line) {
  const std::string_view text = trim(line);
  if (text.empty() || text.front() == '#' || text.front() == '[') return std::nullopt;
  const size_t eq = text.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  std::string key = trim_copy(text.substr(0, eq));
  if (key.empty()) return std::nullopt;
  return std::pair{std::move(key), unquote(text.substr(eq + 1))};
}

std::optional<std::string> parse_env_line(std::string_view line) {
  const std::string_view text = trim(line);
  if (text.empty() || text.front() == '#') return std::nullopt;
  const size_t eq = text.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  std::string key = trim_copy(text.substr(0, eq));
  if (key.empty()) return std::nullopt;
  return key;
}

Lines format_toml_lines(const std::vector<std::pair<std::string_view, std::string_view>>& pairs) {
  Lines lines;
  for (const auto& [key, value] : pairs) lines.push_back(fmt::format("{} = \"{}\"", key, value));
  return lines;
}

std::optional<std::string> read_toml_value(const fs::path& config, TableName table,
                                           std::string_view key) {
  auto lines = read_text_lines(config);
  if (!lines) return std::nullopt;
  bool in_table = !table.has_value();
  for (const auto& line : *lines) {
    if (auto header = parse_toml_header(line)) {
      in_table = opens_table(*header, table);
      continue;
    }
    if (!in_table) continue;
    if (auto kv = parse_toml_key_line(line); kv && kv->first == key && !kv->second.empty()) {
      return kv->second;
    }
  }
  return std::nullopt;
}

std::optional<std::string> read_codex_api_key(const fs::path& env_path) {
  auto lines = read_text_lines(env_path);
  if (!lines) return std::nullopt;
  for (const auto& line : *lines) {
    if (parse_env_line(line) == kCodexApiKeyVar) {
      const std::string_view text = trim(line);
      return unquote(text.substr(text.find('=') + 1));
    }
  }
  return std::nullopt;
}

Lines remove_toml_key_lines(const Lines& lines, TableName table, std::string_view key) {
  Lines out;
  bool in_table = !table.has_value();
  for (const auto& line : lines) {
    if (auto header = parse_toml_header(line)) {
      in_table = opens_table(*header, table);
    } else if (in_table && is_key_line_for(line, key)) {
      continue;
    }
    out.push_back(line);
  }
  return out;
}

Lines upsert_toml_lines(const Lines& lines, TableName table, std::string_view key,
                        const std::string& new_line) {
  Lines out;
  bool in_table = !table.has_value();
  bool done = false;
  for (const auto& line : lines) {
    if (auto header = parse_toml_header(line)) {
      // A missing key goes to the end of its section, directly before the next header.
      if (in_table && !done) {
        out.push_back(new_line);
        done = true;
      }
      in_table = opens_table(*header, table);
      out.push_back(line);
      continue;
    }
    if (in_table && is_key_line_for(line, key)) {
      // The first occurrence takes the new line; a repeated key (which TOML refuses) is dropped.
      if (!done) out.push_back(new_line);
      done = true;
      continue;
    }
    out.push_back(line);
  }
  if (!done) {
    if (!in_table && table.has_value()) {
      out.emplace_back();
      out.push_back(header_line(*table));
    }
    out.push_back(new_line);
  }
  return out;
}

Lines codex_root_key_lines(const Lines& lines) {
  Lines out;
  bool in_root = true;
  for (const auto& line : lines) {
    if (in_root && parse_toml_header(line)) in_root = false;
    if (in_root) {
      if (auto kv = parse_toml_key_line(line);
          kv &&
          (kv->first == "model" || kv->first == "model_provider" || kv->first == "sandbox_mode")) {
        continue;
      }
    }
    out.push_back(line);
  }
  size_t at = 0;
  while (at < out.size()) {
    const std::string_view text = trim(out[at]);
    if (!text.empty() && text.front() != '#') break;
    ++at;
  }
  while (at > 0 && trim(out[at - 1]).empty()) {
    out.erase(out.begin() + static_cast<std::ptrdiff_t>(at - 1));
    --at;
  }
  Lines block = format_toml_lines(
      {{"model_provider", "corvel"}, {"model", kCodexModel}, {"sandbox_mode", "workspace-write"}});
  if (at < out.size()) block.emplace_back();
  out.insert(out.begin() + static_cast<std::ptrdiff_t>(at), block.begin(), block.end());
  return out;
}

Lines sandbox_network_access_lines(const Lines& lines) {
  const std::string new_line = fmt::format("{} = {}", "network_access", "true");
  for (const auto& line : lines) {
    if (toml_section_name(line) == kCodexSandboxTable) {
      return upsert_toml_lines(lines, kCodexSandboxTable, "network_access", new_line);
    }
  }
  // No sandbox table yet: it goes after the provider table.
  size_t at = lines.size();
  bool after_provider = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    auto header = parse_toml_header(lines[i]);
    if (!header) continue;
    if (after_provider) {
      at = i;
      break;
    }
    after_provider = !header->array && header->name == kCodexProviderTable;
  }
  Lines block{"", header_line(kCodexSandboxTable), new_line};
  if (at < lines.size()) block.emplace_back();
  Lines out = lines;
  out.insert(out.begin() + static_cast<std::ptrdiff_t>(at), block.begin(), block.end());
  return out;
}

Lines codex_env_key_lines(const Lines& lines, std::string_view api_key) {
  const std::string new_line = fmt::format("{} = {}", kCodexApiKeyVar, api_key);
  Lines out;
  bool replaced = false;
  for (const auto& line : lines) {
    if (parse_env_line(line) == kCodexApiKeyVar) {
      if (!replaced) out.push_back(new_line);
      replaced = true;
      continue;
    }
    out.push_back(line);
  }
  if (!replaced) out.push_back(new_line);
  return out;
}

Status remove_toml_key(const fs::path& config, TableName table, std::string_view key) {
  struct stat st {};
  if (::stat(config.c_str(), &st) != 0) return {};
  auto lines = read_lines(config);
  if (!lines) return fail(lines.error());
  return write_lines(config, remove_toml_key_lines(*lines, table, key));
}

Status upsert_toml_value(const fs::path& config, TableName table, std::string_view key,
                         const std::string& new_line, BackupScope& backups) {
  return edit_lines(config, backups, kPlainFileMode, [&](const Lines& lines) {
    return upsert_toml_lines(lines, table, key, new_line);
  });
}

Status set_codex_root_keys(const fs::path& config, BackupScope& backups) {
  return edit_lines(config, backups, kPlainFileMode, codex_root_key_lines);
}

Status set_sandbox_network_access(const fs::path& config, BackupScope& backups) {
  return edit_lines(config, backups, kPlainFileMode, sandbox_network_access_lines);
}

Status set_codex_env_key(const fs::path& env_path, std::string_view api_key, BackupScope& backups) {
  return edit_lines(env_path, backups, kSecretFileMode,
                    [&](const Lines& lines) { return codex_env_key_lines(lines, api_key); });
}

}  // namespace corvel::config
