// Scaffold: the configuration commands are not built yet; each answers that it is not
// available. The agent-configuration work replaces this file.
#include "lib/operations.h"

namespace corvel::ops {

Status set_mirror(const std::string&, const std::string&) { return fail(not_available("set_mirror")); }
Status set_all_mirrors(const std::string&) { return fail(not_available("set_all_mirrors")); }
Result<Json> get_current_mirrors() { return fail(not_available("get_current_mirrors")); }
Status apply_agent_config(const std::string&, const std::string&, const std::string&) {
  return fail(not_available("apply_agent_config"));
}
Status clear_agent_config(const std::string&) { return fail(not_available("clear_agent_config")); }
Result<Json> get_agent_configs() { return fail(not_available("get_agent_configs")); }

}  // namespace corvel::ops
