// The environment commands: detection, the Node.js version test, single-tool installs and
// agent upgrades. Each may run on any worker thread.
#include "commands/env/operations.h"

#include "commands/env/batch_run.h"
#include "commands/env/install_commands.h"

namespace corvel::env {
namespace {

// Detection has a lane of its own: no install, however long it waits, can hold it up.
constexpr Lane kDetectionLane{"environment", 2};
// Installs wait on downloads and package managers; those of one kind also wait on each other
// (the install locks), so the lane has room for every kind at once.
constexpr Lane kInstallLane{"installs", 4};

}  // namespace

EnvironmentReport check_environment() {
  try {
    return detect_environment();
  } catch (...) {
    return fallback_report();
  }
}

std::span<const CommandDecl> commands() {
  static const CommandDecl table[] = {
      declare<&check_environment>("check_environment", kDetectionLane),
      declare<&node_version_supported>("check_node_version", kShortLane, {"versionStr"}),
      declare<&install_software>("install_software", kInstallLane, {"software"}),
      declare<&install_all_software>("install_all_software", kInstallLane, {"app", "force"}),
      declare<&upgrade_agent_software>("upgrade_agent_software", kInstallLane, {"software"}),
  };
  return table;
}

}  // namespace corvel::env
