// The session-history commands: listing, pinned projects and deletion of agent sessions.
#include "commands/sessions/operations.h"

#include "commands/sessions/session_delete.h"
#include "commands/sessions/session_history.h"
#include "commands/sessions/session_pins.h"

namespace corvel::ops {

Result<Json> list_session_history(const std::string& provider) {
  auto sessions = sessions::list_session_history(provider);
  if (!sessions) return fail(std::move(sessions.error()));
  Json out = Json::array();
  for (const auto& summary : *sessions) out.push_back(sessions::to_json(summary));
  return out;
}

Result<std::vector<std::string>> list_pinned_session_projects(const std::string& provider) {
  return sessions::list_pinned_session_projects(provider);
}

Result<std::vector<std::string>> set_session_project_pinned(const std::string& provider,
                                                            const std::string& project_path,
                                                            bool pinned) {
  return sessions::set_session_project_pinned(provider, project_path, pinned);
}

Status delete_session_history(const std::string& provider, const std::string& session_id,
                              const std::string& jsonl_path) {
  return sessions::delete_session_history(provider, session_id, jsonl_path);
}

}  // namespace corvel::ops

namespace corvel::sessions {
namespace {

// Listing and deletion read transcripts of any size: off the command thread.
constexpr Lane kSessionFilesLane{"session files", 2};

}  // namespace

std::span<const CommandDecl> commands() {
  static const CommandDecl table[] = {
      declare<&ops::list_session_history>("list_session_history", kSessionFilesLane,
                                          {"provider"}),
      declare<&ops::list_pinned_session_projects>("list_pinned_session_projects", kShortLane,
                                                  {"provider"}),
      declare<&ops::set_session_project_pinned>("set_session_project_pinned", kShortLane,
                                                {"provider", "projectPath", "pinned"}),
      declare<&ops::delete_session_history>("delete_session_history", kSessionFilesLane,
                                            {"provider", "sessionId", "jsonlPath"}),
  };
  return table;
}

}  // namespace corvel::sessions
