// The user's shell, as embedded terminals and console windows start it.
#pragma once

#include <string>

namespace corvel::platform {

// The user's login shell: $SHELL, else the passwd entry's shell, else /bin/bash, else /bin/sh.
// A candidate counts only when it is an absolute path to an executable regular file, so a
// $SHELL that does not exist or cannot be run falls back.
std::string login_shell();

}  // namespace corvel::platform
