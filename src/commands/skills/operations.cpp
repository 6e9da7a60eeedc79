// The skill package command.
#include "commands/skills/operations.h"

#include "commands/skills/skill_package.h"

namespace corvel::ops {

Result<Json> install_skill_package(const std::string& project_path, const std::string& package_url,
                                   const std::optional<std::string>& sha256,
                                   const std::optional<std::vector<std::string>>& install_dirs) {
  auto result = skills::install_skill_package(project_path, package_url, sha256, install_dirs);
  if (!result) return fail(result.error());
  return skills::to_json(*result);
}

}  // namespace corvel::ops

namespace corvel::skills {
namespace {

// Skill downloads wait on servers: a lane of their own, so neither installs nor the page's
// other requests hold them up, and they hold up nothing else.
constexpr Lane kSkillLane{"skills", 4};

}  // namespace

std::span<const CommandDecl> commands() {
  static const CommandDecl table[] = {
      declare<&ops::install_skill_package>("install_skill_package", kSkillLane,
                                           {"projectPath", "packageUrl", "sha256", "installDirs"}),
  };
  return table;
}

}  // namespace corvel::skills
