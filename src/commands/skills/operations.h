// The skill package command.
#pragma once

#include <span>

#include "commands/command.h"

namespace corvel::skills {

// The commands of this module, as the dispatcher assembles them.
std::span<const CommandDecl> commands();

}  // namespace corvel::skills
