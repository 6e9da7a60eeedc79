/*
 * Picks the user's shell from $SHELL, then the passwd entry, then /bin/bash, taking the first that
 * passes is_executable_file; /bin/sh is the last fallback, returned without that check.
 */
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "platform/passwd.h"
#include "platform/shell.h"

namespace corvel::platform {
namespace {

bool is_executable_file(const std::string& path) {
  if (path.empty() || path.front() != '/') return false;
  // The error_code form keeps a missing or unreachable path from throwing, so it just counts as
  // not a regular file.
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::string login_shell() {
  if (const char* shell = std::getenv("SHELL"); shell != nullptr && is_executable_file(shell)) {
    return shell;
  }
  if (auto entry = passwd_entry(); entry && is_executable_file(entry->shell)) return entry->shell;
  if (is_executable_file("/bin/bash")) return "/bin/bash";
  return "/bin/sh";
}

}  // namespace corvel::platform
