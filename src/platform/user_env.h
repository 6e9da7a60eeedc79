// The user environment store: variables that the user's future sessions receive.
// On Linux: $XDG_CONFIG_HOME/environment.d/60-corvel-agent.conf (one NAME="value" line per
// variable, mode 0600, written atomically), read by the systemd user session at login.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace corvel::platform {

// Where the store lives (roaming folder / "environment.d" / "60-corvel-agent.conf").
std::filesystem::path user_env_store_path();

// A variable's value in the store; none when the store or the variable is absent.
// Fails only when the store exists but cannot be read.
Result<std::optional<std::string>> get_user_variable(std::string_view name);

// Sets one variable (adds it or replaces it). Values that the format cannot hold safely
// (control characters, '"', '\\', '`', '$') are refused with an error. The PATH variable is
// written by set_user_path, not here.
Status set_user_variable(std::string_view name, std::string_view value);

// Removes a variable; removing an absent one succeeds.
Status delete_user_variable(std::string_view name);

// The user PATH entries of the store (without the trailing ${PATH}), or none when unset.
Result<std::optional<std::string>> get_user_path();
// Writes PATH="<entries>:${PATH}".
Status set_user_path(std::string_view entries);

// The machine PATH: the PATH= line of /etc/environment (quotes removed), none when absent.
std::optional<std::string> machine_path();

}  // namespace corvel::platform
