// The environment commands: detection, the Node.js version test, single-tool installs, the
// batch install and agent upgrades.
#pragma once

#include <span>

#include "commands/command.h"
#include "commands/env/report.h"

namespace corvel::env {

// The detection of every tool; the fallback report when the detection itself fails. Never fails.
EnvironmentReport check_environment();

// The commands of this module, as the dispatcher assembles them.
std::span<const CommandDecl> commands();

}  // namespace corvel::env
