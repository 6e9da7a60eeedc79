// The launch commands: a console window in a folder, and the local desktop front ends.
#pragma once

#include <span>

#include "commands/command.h"

namespace corvel::launch {

// The commands of this module, as the dispatcher assembles them.
std::span<const CommandDecl> commands();

}  // namespace corvel::launch
