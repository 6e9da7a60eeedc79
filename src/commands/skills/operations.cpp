// The skill package command.
#include "lib/operations.h"

#include "commands/skills/skill_package.h"

namespace corvel::ops {

Result<Json> install_skill_package(const std::string& project_path, const std::string& package_url,
                                   const OptText& sha256,
                                   const std::optional<std::vector<std::string>>& install_dirs) {
  auto result = skills::install_skill_package(project_path, package_url, sha256, install_dirs);
  if (!result) return fail(result.error());
  return skills::to_json(*result);
}

}  // namespace corvel::ops
