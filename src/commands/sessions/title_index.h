// The title index of an agent: the titles that the agent keeps for its sessions in one JSON
// Lines file beside them.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>

#include "commands/sessions/jsonl/jsonl_reader.h"

namespace corvel::sessions {

// Session identifier -> title, both non-empty and trimmed.
using TitleIndex = std::unordered_map<std::string, std::string>;

// The title index of one index file; an unreadable file gives an empty index. A large file is
// read in parts on up to `threads` threads.
TitleIndex read_session_index(const std::filesystem::path& file, std::string_view key_member,
                              std::string_view title_member, ReaderLimits limits = {},
                              size_t threads = 1);

}  // namespace corvel::sessions
