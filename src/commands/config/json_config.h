// The agents' JSON configuration files (Claude Code's settings.json, OpenCode's opencode.json),
// edited as whole documents whose object members are kept in ascending key order.
#pragma once

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/config/config_file.h"
#include "common/result.h"

namespace corvel::config {

using JsonDoc = nlohmann::json;  // keeps object keys sorted
using KeyPath = std::vector<std::string_view>;

// home/.claude/settings.json ("." for the home folder when it cannot be determined).
std::filesystem::path claude_settings_path();
// roaming/opencode/opencode.json; home/.config/opencode/opencode.json without a roaming folder.
std::filesystem::path opencode_config_path();

// A missing file or one holding only white space reads as an empty object. A file nested deeper
// than kMaxJsonDepth is refused. Numbers that a double or a 64-bit integer cannot give back as
// written are kept as their text (common/json.h), so write_json_config writes them unchanged.
Result<JsonDoc> read_json_config(const std::filesystem::path& path);

// The document a file's text gives (none: there is no file), as read_json_config reads it.
Result<JsonDoc> parse_json_config(const std::optional<std::string>& text);

// Edits the file's document as one short step (edit_config_file): read, `edit` applied, written
// as write_json_config writes it; redone on what the file holds when another program changed it
// meanwhile. `owner_only`: the edit writes a secret (the file then has no permission for group or
// others).
Status edit_json_config(const std::filesystem::path& path,
                        const std::function<void(JsonDoc&)>& edit, bool owner_only,
                        mode_t new_file_mode = kSecretFileMode);

// Writes the document pretty-printed (two-space indent, keys sorted, UTF-8 kept raw, numbers
// read from the file as they were written, no final line break), creating the parent folder
// first. Atomic; an existing file keeps its mode.
Status write_json_config(const std::filesystem::path& path, const JsonDoc& doc,
                         mode_t new_file_mode = kSecretFileMode);

// Sets the member at the key path (non-empty), turning every non-object on the way (the root
// included) into an empty object.
void set_json_path(JsonDoc& doc, const KeyPath& keys, JsonDoc value);
// Removes the member at the key path when it is there; objects left empty stay.
void remove_json_path(JsonDoc& doc, const KeyPath& keys);
// The string at the key path in the file; none for anything else or any failure.
std::optional<std::string> get_json_string(const std::filesystem::path& path, const KeyPath& keys);

}  // namespace corvel::config
