// The session-history commands: listing, pinned projects and deletion of agent sessions.
#pragma once

#include <span>

#include "commands/command.h"

namespace corvel::sessions {

// The commands of this module, as the dispatcher assembles them.
std::span<const CommandDecl> commands();

}  // namespace corvel::sessions
