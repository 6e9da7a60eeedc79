/*
 * Builds the edited line lists that apply or clear the corvel provider in Codex's config.toml and
 * .env, and reads values back from them. Each TOML edit goes through toml_layout, which splits the
 * lines into sections with their key lines; key_lines_at finds keys by their full dotted path, and
 * without_key_lines drops or replaces those lines in one ordered pass. codex_config_applied chains
 * checked edits: the root keys, then the four provider keys one at a time, then sandbox network
 * access. Each result is parsed again, so the first edit that yields invalid TOML stops the chain
 * and names its key. The .env edits work line by line through parse_env_line alone.
 */
#include "commands/config/codex_config.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>

#include "common/settings.h"
#include "common/strings.h"
#include "platform/known_folders.h"

namespace corvel::config {
namespace fs = std::filesystem;

namespace {

fs::path codex_dir() {
  // With no home folder the path falls back to ".codex" under the current directory.
  return platform::home_folder().value_or(fs::path(".")) / ".codex";
}

TomlPath table_path(TableName table) {
  // An empty path stands for the root, so a root key's target is just the one-element path of the
  // key.
  return table ? toml_path(*table) : TomlPath{};
}

bool starts_with_path(const TomlPath& path, const TomlPath& prefix) {
  return path.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

// The key lines whose path is `target`, in file order. Keys under "[[name]]" belong to an
// element of an array of tables, never to a table of that name.
std::vector<TomlKeyLine> key_lines_at(const std::vector<TomlSection>& sections,
                                      const TomlPath& target) {
  std::vector<TomlKeyLine> found;
  for (const auto& section : sections) {
    // Array-of-tables sections are skipped, so "[[model_providers.corvel]]" keys never match a
    // plain table path.
    if (section.array) continue;
    for (const auto& key : section.keys) {
      if (key.path == target) found.push_back(key);
    }
  }
  return found;
}

// The lines without the lines of the given keys (their values included); the first of them is
// replaced by `replacement` when there is one.
Lines without_key_lines(const Lines& lines, const std::vector<TomlKeyLine>& keys,
                        const std::optional<std::string>& replacement = std::nullopt) {
  Lines out;
  size_t next = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (next < keys.size() && i == keys[next].first) {
      if (next == 0 && replacement) out.push_back(*replacement);
      // Jumping to the key's last line makes the loop's ++i resume just past its multi-line value.
      i = keys[next].last;
      ++next;
      continue;
    }
    out.push_back(lines[i]);
  }
  return out;
}

std::string leading_blanks(std::string_view line) {
  // On an all-blank line find_first_not_of gives npos, and the min keeps the whole line.
  return std::string(line.substr(0, std::min(line.find_first_not_of(" \t"), line.size())));
}

std::string header_line(std::string_view name) {
  return fmt::format("[{}]", name);
}

// One edit of config.toml: the lines must be TOML, and so must the result.
Result<Lines> checked_edit(const Lines& lines, std::string_view what,
                           const std::function<Lines(const Lines&, const ContinuedLines&)>& edit) {
  // The input is parsed before the edit so a file that is not TOML is refused rather than edited
  // blind.
  auto continued = toml_continued_lines(lines);
  if (!continued) return fail("解析 TOML 失败: " + continued.error());
  Lines out = edit(lines, *continued);
  if (auto check = toml_continued_lines(out); !check) {
    return fail(fmt::format("无法修改 config.toml 中的 {}: {}", what, check.error()));
  }
  return out;
}

std::string provider_key_path(std::string_view key) {
  return fmt::format("{}.{}", kCodexProviderTable, key);
}

}  // namespace

fs::path codex_config_path() {
  return codex_dir() / "config.toml";
}
fs::path codex_env_path() {
  return codex_dir() / ".env";
}

std::optional<std::string> toml_section_name(std::string_view line) {
  auto header = parse_toml_header(line);
  // A "[[name]]" header yields none, so only plain table headers have a name here.
  if (!header || header->array) return std::nullopt;
  return header->name;
}

std::optional<std::string> parse_env_line(std::string_view line) {
  const std::string_view text = trim(line);
  if (text.empty() || text.front() == '#') return std::nullopt;
  const size_t eq = text.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  // The key is everything before the first '=', trimmed; a line with no '=' or an empty key has
  // none.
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
  auto lines = read_text_lines(config, kCodexConfigMark);
  if (!lines) return std::nullopt;
  // A file that is not TOML is read line by line, with no line inside a multi-line value.
  const ContinuedLines continued = toml_continued_lines(*lines).value_or(ContinuedLines{});
  // The target is the table's path plus the key, so a dotted root key and a key under a header
  // match alike.
  TomlPath target = table_path(table);
  target.emplace_back(key);
  for (const auto& found : key_lines_at(toml_layout(*lines, continued), target)) {
    std::string value =
        unquote_value(std::string_view(lines->at(found.first)).substr(found.eq + 1));
    // An empty value is passed over in favour of a later spelling of the same key.
    if (!value.empty()) return value;
  }
  return std::nullopt;
}

std::optional<std::string> read_codex_api_key(const fs::path& env_path) {
  auto lines = read_text_lines(env_path, kCodexEnvMark);
  if (!lines) return std::nullopt;
  for (const auto& line : *lines) {
    if (parse_env_line(line) == kCodexApiKeyVar) {
      const std::string_view text = trim(line);
      // The '=' is known to be present because parse_env_line returned a key for this line; only
      // the first matching line counts.
      return unquote_value(text.substr(text.find('=') + 1));
    }
  }
  return std::nullopt;
}

Lines remove_toml_key_lines(const Lines& lines, const std::vector<TomlPath>& keys,
                            const ContinuedLines& continued) {
  const auto sections = toml_layout(lines, continued);
  std::vector<TomlKeyLine> found;
  for (const auto& target : keys) {
    auto at = key_lines_at(sections, target);
    found.insert(found.end(), at.begin(), at.end());
  }
  // Keys from different targets come back grouped by target, but without_key_lines needs them in
  // file order.
  std::sort(found.begin(), found.end(),
            [](const TomlKeyLine& a, const TomlKeyLine& b) { return a.first < b.first; });
  return without_key_lines(lines, found);
}

Lines upsert_toml_lines(const Lines& lines, TableName table, std::string_view key,
                        const std::string& new_line, const ContinuedLines& continued) {
  const TomlPath table_at = table_path(table);
  TomlPath target = table_at;
  target.emplace_back(key);
  const auto sections = toml_layout(lines, continued);
  // The bare value is taken from the caller's line so a dotted key can be rewritten with its own
  // spelling. Example: `base_url = "x"` gives `"x"`.
  const std::string value = trim_copy(std::string_view(new_line).substr(new_line.find('=') + 1));

  if (const auto present = key_lines_at(sections, target); !present.empty()) {
    const TomlKeyLine& first = present.front();
    // A dotted key keeps its spelling: only its value changes.
    std::string replacement = new_line;
    // A dotted key such as `model_providers.corvel.name` keeps everything before its '=' (leading
    // blanks included) and gets only the new value.
    if (first.key.size() > 1) {
      const std::string_view line = lines[first.first];
      std::string_view before_eq = line.substr(0, first.eq);
      while (!before_eq.empty() && (before_eq.back() == ' ' || before_eq.back() == '\t')) {
        before_eq.remove_suffix(1);
      }
      replacement = fmt::format("{} = {}", before_eq, value);
    }
    return without_key_lines(lines, present, replacement);
  }

  const auto insert_at = [&](size_t at, std::string line) {
    Lines out = lines;
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(at), std::move(line));
    return out;
  };
  // The table's header (the root for no table): at the end of its section, directly before the
  // next header, after any blank or comment lines that end the section.
  for (const auto& section : sections) {
    // Inserting at section.end puts the key after the section's last key but before its trailing
    // blank or comment lines.
    if (!section.array && section.table == table_at) {
      return insert_at(section.end, new_line);
    }
  }
  // The table made by dotted keys in the section of a parent table: after the last of them,
  // written the same way.
  const TomlKeyLine* last_dotted = nullptr;
  size_t parent_depth = 0;
  for (const auto& section : sections) {
    // Only sections of a shorter table can define this table with dotted keys; the last match in
    // file order wins.
    if (section.array || section.table.size() >= table_at.size()) continue;
    for (const auto& found : section.keys) {
      if (found.path.size() > table_at.size() && starts_with_path(found.path, table_at)) {
        last_dotted = &found;
        parent_depth = section.table.size();
      }
    }
  }
  if (last_dotted != nullptr) {
    // The written key drops the parent section's own path. Example: table model_providers.corvel
    // defined in the root (depth 0) gives `model_providers.corvel.<key>`.
    TomlPath relative(table_at.begin() + static_cast<std::ptrdiff_t>(parent_depth), table_at.end());
    relative.emplace_back(key);
    // The new line goes after the last line of that key's value, indented like its first line.
    return insert_at(last_dotted->last + 1,
                     fmt::format("{}{} = {}", leading_blanks(lines[last_dotted->first]),
                                 format_toml_path(relative), value));
  }
  // Neither a header nor dotted keys define the table, so a blank line, a new header and the key
  // are appended.
  Lines out = lines;
  out.emplace_back();
  out.push_back(header_line(*table));
  out.push_back(new_line);
  return out;
}

Lines codex_root_key_lines(const Lines& lines, const ContinuedLines& continued) {
  // Removing every spelling first leaves one copy of each key, written together at the top of the
  // root.
  Lines out =
      remove_toml_key_lines(lines, {{"model"}, {"model_provider"}, {"sandbox_mode"}}, continued);
  size_t at = 0;
  // The walk stops at the first line that is neither blank nor a comment, so the block lands below
  // the file's leading comments.
  while (at < out.size()) {
    const std::string_view text = trim(out[at]);
    if (!text.empty() && text.front() != '#') break;
    ++at;
  }
  // Blank lines right above the insertion point are dropped so the block sits directly under the
  // comments.
  while (at > 0 && trim(out[at - 1]).empty()) {
    out.erase(out.begin() + static_cast<std::ptrdiff_t>(at - 1));
    --at;
  }
  Lines block = format_toml_lines(
      {{"model_provider", "corvel"}, {"model", kCodexModel}, {"sandbox_mode", "workspace-write"}});
  // A blank line separates the block from whatever follows it; none is added at the end of the
  // file.
  if (at < out.size()) block.emplace_back();
  out.insert(out.begin() + static_cast<std::ptrdiff_t>(at), block.begin(), block.end());
  return out;
}

Lines sandbox_network_access_lines(const Lines& lines, const ContinuedLines& continued) {
  const std::string new_line = fmt::format("{} = {}", "network_access", "true");
  const TomlPath sandbox = table_path(kCodexSandboxTable);
  const auto sections = toml_layout(lines, continued);
  // The table is there when it has a header or dotted keys in the root.
  const bool present = std::any_of(sections.begin(), sections.end(), [&](const auto& section) {
    if (section.array) return false;
    if (!section.root) return section.table == sandbox;
    return std::any_of(section.keys.begin(), section.keys.end(), [&](const auto& found) {
      return found.path.size() > sandbox.size() && starts_with_path(found.path, sandbox);
    });
  });
  if (present) {
    return upsert_toml_lines(lines, kCodexSandboxTable, "network_access", new_line, continued);
  }
  // No sandbox table yet: it goes after the provider table's section.
  const TomlPath provider = table_path(kCodexProviderTable);
  size_t at = lines.size();
  // Starting at 1 skips the first section, so only a provider table under a header is found.
  for (size_t i = 1; i < sections.size(); ++i) {
    if (!sections[i].array && sections[i].table == provider) {
      // When the provider section is last or absent, `at` stays at the end of the file.
      if (i + 1 < sections.size()) at = sections[i + 1].header;
      break;
    }
  }
  // The leading blank line sets the new header apart from the section above it.
  Lines block{"", header_line(kCodexSandboxTable), new_line};
  if (at < lines.size()) block.emplace_back();
  Lines out = lines;
  out.insert(out.begin() + static_cast<std::ptrdiff_t>(at), block.begin(), block.end());
  return out;
}

Result<Lines> codex_config_applied(const Lines& lines) {
  // A failure here is carried through the loop below unchanged, since each step first returns a
  // failed result.
  auto edited = checked_edit(lines, "model_provider, model, sandbox_mode", codex_root_key_lines);
  const std::string base_url = std::string(settings::service_origin) + "/v1";
  const std::pair<std::string_view, std::string_view> provider_keys[] = {
      {"name", "corvel"},
      {"base_url", base_url},
      {"wire_api", "responses"},
      {"env_key", kCodexApiKeyVar},
  };
  // The keys are upserted in this order, so a newly made provider table lists them as name,
  // base_url, wire_api, env_key.
  for (const auto& [key, value] : provider_keys) {
    if (!edited) return edited;
    const std::string line = fmt::format("{} = \"{}\"", key, value);
    edited =
        checked_edit(*edited, provider_key_path(key),
                     [&](const Lines& current, const ContinuedLines& continued) {
                       return upsert_toml_lines(current, kCodexProviderTable, key, line, continued);
                     });
  }
  if (!edited) return edited;
  return checked_edit(*edited, fmt::format("{}.network_access", kCodexSandboxTable),
                      sandbox_network_access_lines);
}

Result<Lines> codex_config_cleared(const Lines& lines) {
  return checked_edit(lines, "model_provider, model, model_providers.corvel",
                      [](const Lines& current, const ContinuedLines& continued) {
                        // Only key lines go: the provider table's header, sandbox_mode and
                        // network_access stay in the file.
                        std::vector<TomlPath> targets = {{"model_provider"}, {"model"}};
                        for (const auto key : {"name", "base_url", "wire_api", "env_key"}) {
                          TomlPath target = table_path(kCodexProviderTable);
                          target.emplace_back(key);
                          targets.push_back(std::move(target));
                        }
                        return remove_toml_key_lines(current, targets, continued);
                      });
}

Lines codex_env_key_lines(const Lines& lines, std::string_view api_key) {
  const std::string new_line = fmt::format("{} = {}", kCodexApiKeyVar, api_key);
  Lines out;
  bool replaced = false;
  for (const auto& line : lines) {
    if (parse_env_line(line) == kCodexApiKeyVar) {
      // The first matching line becomes the new, unquoted assignment and later repeats are
      // dropped. Example: two key lines and one other line give the new line and the other line.
      if (!replaced) out.push_back(new_line);
      replaced = true;
      continue;
    }
    out.push_back(line);
  }
  // With no existing line the assignment is appended at the end.
  if (!replaced) out.push_back(new_line);
  return out;
}

Lines codex_env_key_removed(const Lines& lines) {
  Lines out;
  for (const auto& line : lines) {
    // A commented line has no key, so it is never dropped.
    if (parse_env_line(line) != kCodexApiKeyVar) out.push_back(line);
  }
  return out;
}

}  // namespace corvel::config
