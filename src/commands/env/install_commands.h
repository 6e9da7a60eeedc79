// The single-tool install and upgrade commands: which installer a tool key resolves to.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "commands/env/install_locks.h"
#include "common/result.h"

namespace corvel::env {

enum class InstallTarget { Uv, Git, Node, Python, Pnpm, Codex, Claude, Opencode };

// The kind of installation a target performs (it decides the lock it takes).
InstallKind install_kind(InstallTarget target);

// The npm package that installs a tool ("codex" -> "@openai/codex"); none for a tool that is no
// npm package.
std::optional<std::string_view> npm_package_of(std::string_view software);

// Installs the npm package when npm answers; otherwise the npm-required error.
Result<std::string> require_npm_then_install(const std::string& package);

Result<std::string> install_software(const std::string& software);
Result<std::string> upgrade_agent_software(const std::string& software);

}  // namespace corvel::env
