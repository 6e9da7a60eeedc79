// The environment commands: detection, the Node.js version test, single-tool installs and
// agent upgrades. Each may run on any worker thread.
#include "commands/env/operations.h"

#include "commands/env/batch_run.h"
#include "commands/env/install_commands.h"
#include "commands/env/report.h"

namespace corvel::ops {

Result<Json> check_environment() {
  env::EnvironmentReport report;
  try {
    report = env::detect_environment();
  } catch (...) {
    report = env::fallback_report();
  }
  return env::to_json(report);
}

Result<bool> check_node_version(const std::string& version_str) {
  return env::node_version_supported(version_str);
}

Result<std::string> install_software(const std::string& software) {
  return env::install_software(software);
}

Result<std::vector<std::string>> install_all_software(EventSink& app, std::optional<bool> force) {
  return env::install_all_software(app, force.value_or(false));
}

Result<std::string> upgrade_agent_software(const std::string& software) {
  return env::upgrade_agent_software(software);
}

}  // namespace corvel::ops

namespace corvel::env {
namespace {

// Detection has a lane of its own: no install, however long it waits, can hold it up.
constexpr Lane kDetectionLane{"environment", 2};
// Installs wait on downloads and package managers; those of one kind also wait on each other
// (the install locks), so the lane has room for every kind at once.
constexpr Lane kInstallLane{"installs", 4};

}  // namespace

std::span<const CommandDecl> commands() {
  static const CommandDecl table[] = {
      declare<&ops::check_environment>("check_environment", kDetectionLane),
      declare<&ops::check_node_version>("check_node_version", kShortLane, {"versionStr"}),
      declare<&ops::install_software>("install_software", kInstallLane, {"software"}),
      declare<&ops::install_all_software>("install_all_software", kInstallLane,
                                          {"app", "force"}),
      declare<&ops::upgrade_agent_software>("upgrade_agent_software", kInstallLane,
                                            {"software"}),
  };
  return table;
}

}  // namespace corvel::env
