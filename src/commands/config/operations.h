// The configuration commands: package mirrors and agent configuration.
#pragma once

#include <nlohmann/json.hpp>
#include <span>
#include <string_view>

#include "commands/command.h"
#include "commands/config/mirrors.h"

namespace corvel::config {

// Points one tool ("npm", "pip" or "uv") at the mirror.
Status set_mirror(std::string_view tool, std::string_view url);
// Points every tool at the mirror; the tools that fail are named together in one error.
Status set_all_mirrors(std::string_view url);

// {"npm", "pip", "uv"} in this order: the mirror in force, or null.
nlohmann::ordered_json to_json(const CurrentMirrors& mirrors);

// {"claude", "codex"}, each {"api_key", "base_url", "model"}: the value in force, or null.
nlohmann::ordered_json get_agent_configs();

// The commands of this module, as the dispatcher assembles them.
std::span<const CommandDecl> commands();

}  // namespace corvel::config
