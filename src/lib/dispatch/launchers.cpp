// Scaffold: the console and desktop-service launchers are not built yet; each answers that it
// is not available. The launcher work replaces this file.
#include "lib/operations.h"

namespace corvel::ops {

Status open_terminal_in_path(const std::string&, const std::string&, const OptText&) {
  return fail(not_available("open_terminal_in_path"));
}
Status launch_desktop_service(const std::string&, const std::string&) {
  return fail(not_available("launch_desktop_service"));
}

}  // namespace corvel::ops
