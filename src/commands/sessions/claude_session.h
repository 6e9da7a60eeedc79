// Claude Code's session files: the identity from the first line with `sessionId` and `cwd`, the
// title from the first title line of that session.
#pragma once

#include <filesystem>
#include <optional>

#include "commands/sessions/session_facts.h"

namespace corvel::sessions {

Result<std::optional<SessionFileFacts>> read_claude_session(const std::filesystem::path& file,
                                                            const TitleIndexSoFar& index,
                                                            ReaderLimits limits = {});

}  // namespace corvel::sessions
