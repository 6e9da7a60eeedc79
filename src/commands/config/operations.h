// The configuration commands: package mirrors and agent configuration.
#pragma once

#include <span>
#include <string>

#include "commands/command.h"

namespace corvel::ops {

Status set_mirror(const std::string& tool, const std::string& url);
Status set_all_mirrors(const std::string& url);
Result<Json> get_current_mirrors();  // never fails
Status apply_agent_config(const std::string& agent, const std::string& api_key,
                          const std::string& model);
Status clear_agent_config(const std::string& agent);
Result<Json> get_agent_configs();

}  // namespace corvel::ops

namespace corvel::config {

// The commands of this module, as the dispatcher assembles them.
std::span<const CommandDecl> commands();

}  // namespace corvel::config
