// The session-history commands: listing, pinned projects and deletion of agent sessions.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "commands/command.h"

namespace corvel::ops {

Result<Json> list_session_history(const std::string& provider);
Result<std::vector<std::string>> list_pinned_session_projects(const std::string& provider);
Result<std::vector<std::string>> set_session_project_pinned(const std::string& provider,
                                                            const std::string& project_path,
                                                            bool pinned);
Status delete_session_history(const std::string& provider, const std::string& session_id,
                              const std::string& jsonl_path);

}  // namespace corvel::ops

namespace corvel::sessions {

// The commands of this module, as the dispatcher assembles them.
std::span<const CommandDecl> commands();

}  // namespace corvel::sessions
