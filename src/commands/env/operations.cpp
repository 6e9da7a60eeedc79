// Scaffold: the environment commands are not built yet; each answers that it is not available.
// The environment-detection work replaces this file.
#include "lib/operations.h"

namespace corvel::ops {

Result<Json> check_environment() { return fail(not_available("check_environment")); }
Result<bool> check_node_version(const std::string&) {
  return fail(not_available("check_node_version"));
}
Result<std::string> install_software(const std::string&) {
  return fail(not_available("install_software"));
}
Result<std::vector<std::string>> install_all_software(EventSink&, std::optional<bool>) {
  return fail(not_available("install_all_software"));
}
Result<std::string> upgrade_agent_software(const std::string&) {
  return fail(not_available("upgrade_agent_software"));
}

}  // namespace corvel::ops
