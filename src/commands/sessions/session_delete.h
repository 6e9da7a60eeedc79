// Deletion of one agent session file, after checks that the file lies inside that agent's
// session folder and is the session the user chose.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"

namespace corvel::sessions {

// The absolute path with every link resolved; the file must exist. Error: the system's text.
Result<std::filesystem::path> canonical_path(std::string_view path);

// True when `path` begins with `root`, compared component by component.
bool path_is_within(const std::filesystem::path& path, const std::filesystem::path& root);

Status delete_session_history(std::string_view provider, std::string_view session_id,
                              std::string_view jsonl_path);

}  // namespace corvel::sessions
