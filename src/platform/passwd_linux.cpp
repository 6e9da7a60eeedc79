/*
 * Reads the real user's entry with getpwuid_r into a buffer sized by sysconf, and copies the home
 * folder and shell out of it.
 */
#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "platform/passwd.h"

namespace corvel::platform {

std::optional<PasswdEntry> passwd_entry() {
  const long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // A buffer of 16384 bytes is used when sysconf reports no positive size.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  // Null fields become empty strings.
  return PasswdEntry{found->pw_dir != nullptr ? found->pw_dir : "",
                     found->pw_shell != nullptr ? found->pw_shell : ""};
}

}  // namespace corvel::platform
