// Codex's session files: the identity from the first line whose payload holds `id` and `cwd`,
// the title from the first completed task.
#pragma once

#include <filesystem>
#include <optional>

#include "commands/sessions/session_facts.h"

namespace corvel::sessions {

Result<std::optional<SessionFileFacts>> read_codex_session(const std::filesystem::path& file,
                                                           const TitleIndexSoFar& index,
                                                           ReaderLimits limits = {});

}  // namespace corvel::sessions
