// The current user's entry of the user database.
#pragma once

#include <optional>
#include <string>

namespace corvel::platform {

struct PasswdEntry {
  std::string home;   // may be empty
  std::string shell;  // may be empty
};

// The entry of this process's real user, or none when it cannot be read.
std::optional<PasswdEntry> passwd_entry();

}  // namespace corvel::platform
