// The user environment store: variables that the user's future sessions receive.
// On Linux: $XDG_CONFIG_HOME/environment.d/60-corvel-agent.conf (one NAME="value" line per
// variable, mode 0600, written atomically), read by the systemd user session at login. Lines are
// read as the session manager reads them (white space around '=' allowed). A store that is a
// link is written through it, keeping its target's mode. Every read-modify-write holds a lock
// file beside the store, so that two running instances never lose each other's changes.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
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
// (control characters, '"', '\\', '`', '$') and names that are not variable names are refused
// with an error. The PATH variable is kept as a list that extends the session's PATH: setting
// or reading "PATH" here goes through set_user_path / get_user_path.
Status set_user_variable(std::string_view name, std::string_view value);

// Removes a variable; removing an absent one succeeds.
Status delete_user_variable(std::string_view name);

// The user PATH entries of the store (without the trailing ${PATH}), or none when unset.
Result<std::optional<std::string>> get_user_path();
// Writes PATH="<entries>:${PATH}".
Status set_user_path(std::string_view entries);

// Which step of a read-merge-write failed, and the system's description of why.
struct UserPathError {
  enum class Step { read, write } step;
  std::string detail;
};
// Runs a read-merge-write of the user PATH under the store's lock, so that two writers
// never drop each other's entries: `edit` gets the current entries (none when unset) and
// returns the new entries, or none to leave the store untouched. The value is true when the
// store was written.
std::expected<bool, UserPathError> update_user_path(
    const std::function<std::optional<std::string>(const std::optional<std::string>&)>& edit);

// The machine PATH: the PATH= line of a file in /etc/environment's format (quotes removed), none
// when absent.
std::optional<std::string> machine_path_from(const std::filesystem::path& environment_file);

}  // namespace corvel::platform
