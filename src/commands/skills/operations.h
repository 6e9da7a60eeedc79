// The skill package command.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "commands/command.h"

namespace corvel::ops {

Result<Json> install_skill_package(const std::string& project_path, const std::string& package_url,
                                   const std::optional<std::string>& sha256,
                                   const std::optional<std::vector<std::string>>& install_dirs);

}  // namespace corvel::ops

namespace corvel::skills {

// The commands of this module, as the dispatcher assembles them.
std::span<const CommandDecl> commands();

}  // namespace corvel::skills
