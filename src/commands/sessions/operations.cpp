// The session-history commands: listing, pinned projects and deletion of agent sessions.
#include "commands/sessions/operations.h"

#include "commands/sessions/session_delete.h"
#include "commands/sessions/session_history.h"
#include "commands/sessions/session_pins.h"

namespace corvel::sessions {
namespace {

// Listing and deletion read transcripts of any size: off the command thread.
constexpr Lane kSessionFilesLane{"session files", 2};

}  // namespace

std::span<const CommandDecl> commands() {
  static const CommandDecl table[] = {
      declare<&list_session_history>("list_session_history", kSessionFilesLane, {"provider"}),
      declare<&list_pinned_session_projects>("list_pinned_session_projects", kShortLane,
                                             {"provider"}),
      declare<&set_session_project_pinned>("set_session_project_pinned", kShortLane,
                                           {"provider", "projectPath", "pinned"}),
      declare<&delete_session_history>("delete_session_history", kSessionFilesLane,
                                       {"provider", "sessionId", "jsonlPath"}),
  };
  return table;
}

}  // namespace corvel::sessions
