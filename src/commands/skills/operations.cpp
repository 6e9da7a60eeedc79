// Scaffold: skill-package installs are not built yet; the command answers that it is not
// available. The skill-package work replaces this file.
#include "lib/operations.h"

namespace corvel::ops {

Result<Json> install_skill_package(const std::string&, const std::string&, const OptText&,
                                   const std::optional<std::vector<std::string>>&) {
  return fail(not_available("install_skill_package"));
}

}  // namespace corvel::ops
