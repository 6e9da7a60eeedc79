// User environment variables set and deleted for the agents. A variable's value in this
// process's environment is saved before the variable is set.
#pragma once

#include <string_view>

#include "common/result.h"

namespace corvel::config {

// Saves the variable's value in this process's environment (backup_env_value: an absent
// variable, or one that is not valid UTF-8, is saved as the empty text), then sets the variable
// in the user environment store. This process's own environment is not changed.
Status set_user_env_var(std::string_view name, std::string_view value);

// Removes the variable from the user environment store (an absent variable is success).
Status delete_user_env_var(std::string_view name);

}  // namespace corvel::config
