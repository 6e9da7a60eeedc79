// Scaffold: the system installers come with their own piece of work; until then each answers
// that it is not available.
#include "commands/env/system_installers.h"

#include "lib/operations.h"

namespace corvel::env {

Result<std::string> install_git(const std::filesystem::path&) {
  return fail(ops::not_available("install_git"));
}

Result<std::string> install_node_msi(const std::filesystem::path&) {
  return fail(ops::not_available("install_node_msi"));
}

Result<std::string> install_python(const std::filesystem::path&) {
  return fail(ops::not_available("install_python"));
}

}  // namespace corvel::env
