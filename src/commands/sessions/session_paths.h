// The session files below an agent's session root, and the paths of the session commands.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvel::sessions {

// Every file below the root whose extension is exactly "jsonl", depth first in listing order.
// Linked folders are not entered; a missing or unreadable root gives an empty list.
std::vector<std::filesystem::path> collect_session_files(const std::filesystem::path& root);
void walk_session_dir(const std::filesystem::path& dir, std::vector<std::filesystem::path>& out);

// True when the text after the last "." of the name is exactly "jsonl"; a name whose only "."
// is its first character has no extension.
bool has_jsonl_extension(std::string_view file_name);

// The last ordinary component of a '/'-separated path ("/a/b/" gives "b"); nothing for "/",
// "", "." or a path ending in "..".
std::optional<std::string_view> final_path_name(std::string_view path);

// A path as text, invalid UTF-8 replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

}  // namespace corvel::sessions
