// The single-tool install and upgrade commands: which installer a tool key resolves to.
#pragma once

#include <string>

#include "commands/env/install_locks.h"
#include "common/result.h"

namespace corvel::env {

enum class InstallTarget { Uv, Git, Node, Python, Pnpm, Codex, Claude, Opencode };

// The kind of installation a target performs (it decides the lock it takes).
InstallKind install_kind(InstallTarget target);

// Installs the npm package when npm answers; otherwise the npm-required error.
Result<std::string> require_npm_then_install(const std::string& package);

Result<std::string> install_software(const std::string& software);
Result<std::string> upgrade_agent_software(const std::string& software);

}  // namespace corvel::env
