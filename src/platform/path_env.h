// The process PATH: one guarded value that every probe looks tools up on and every child
// inherits. Never changed with setenv once threads run.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvel::platform {

// The current value (initially the PATH this process was started with).
std::string process_path();
// Replaces the value.
void set_process_path(std::string value);
// Runs a read-merge-write under the store's lock: `edit` gets the current value and returns
// the new one. Use this for every change that depends on the old value.
void update_process_path(const std::function<std::string(const std::string&)>& edit);

// Splits a PATH value on ':' and keeps only absolute entries (empty and relative entries mean
// the current folder on Linux and are skipped).
std::vector<std::string> split_path_list(std::string_view value);

// Looks a program name up on the process PATH: the first entry holding an executable regular
// file of that name. A name with a '/' is checked as it is.
std::optional<std::filesystem::path> find_program(std::string_view name);
// The same on a given PATH value.
std::optional<std::filesystem::path> find_program_on(std::string_view name, std::string_view path);

// The environment for a child: this process's environment with PATH replaced by the store's
// value and the given pairs set on top (added, or replacing an inherited value).
std::vector<std::string> child_environment(
    const std::vector<std::pair<std::string, std::string>>& overrides);

}  // namespace corvel::platform
