// The environment commands: detection, the Node.js version test, single-tool installs and
// agent upgrades. Each may run on any worker thread.
#include "lib/operations.h"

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
