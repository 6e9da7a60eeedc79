// The skill package command.
#include "commands/skills/operations.h"

#include "commands/skills/skill_package.h"

namespace corvel::skills {
namespace {

// Skill downloads wait on servers: a lane of their own, so neither installs nor the page's
// other requests hold them up, and they hold up nothing else.
constexpr Lane kSkillLane{"skills", 4};

}  // namespace

std::span<const CommandDecl> commands() {
  static const CommandDecl table[] = {
      declare<&install_skill_package>("install_skill_package", kSkillLane,
                                      {"projectPath", "packageUrl", "sha256", "installDirs"}),
  };
  return table;
}

}  // namespace corvel::skills
