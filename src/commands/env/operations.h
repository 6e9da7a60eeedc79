// The environment commands: detection, the Node.js version test, single-tool installs, the
// batch install and agent upgrades.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "commands/command.h"

namespace corvel::ops {

Result<Json> check_environment();                                 // never fails
Result<bool> check_node_version(const std::string& version_str);  // never fails
Result<std::string> install_software(const std::string& software);
Result<std::vector<std::string>> install_all_software(EventSink& app, std::optional<bool> force);
Result<std::string> upgrade_agent_software(const std::string& software);

}  // namespace corvel::ops

namespace corvel::env {

// The commands of this module, as the dispatcher assembles them.
std::span<const CommandDecl> commands();

}  // namespace corvel::env
