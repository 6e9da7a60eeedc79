/*
 * Merges PATH text. append_path_entry adds one absolute entry when it is missing, and the other
 * functions apply it to the process PATH, the user PATH store or both.
 */
#include "commands/env/path_upkeep.h"

#include <fmt/format.h>

#include <optional>

#include "commands/env/probes.h"
#include "commands/env/system_locations.h"
#include "platform/path_env.h"
#include "platform/user_env.h"

namespace corvel::env {

// Items are split on ':' and compared exactly. With the list /usr/bin:/bin, the entry /bin leaves
// it unchanged while /opt/x gives /usr/bin:/bin:/opt/x. An empty list becomes the entry alone.
std::string append_path_entry(std::string_view list, std::string_view entry) {
  if (entry.empty() || entry.front() != '/') return std::string(list);
  size_t start = 0;
  for (;;) {
    const size_t colon = list.find(':', start);
    const std::string_view item =
        list.substr(start, colon == std::string_view::npos ? colon : colon - start);
    if (item == entry) return std::string(list);
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  if (list.empty()) return std::string(entry);
  return fmt::format("{}:{}", list, entry);
}

Result<bool> edit_user_path(const std::function<std::string(const std::string&)>& edit) {
  auto updated = platform::update_user_path(
      [&](const std::optional<std::string>& current) -> std::optional<std::string> {
        const std::string old = current.value_or("");
        std::string edited = edit(old);
        // Returning nothing tells update_user_path to leave the store unwritten when the edit
        // changed nothing.
        if (edited == old) return std::nullopt;
        return edited;
      });
  if (updated) return *updated;
  const auto& error = updated.error();
  if (error.step == platform::UserPathError::Step::read) {
    return fail(fmt::format("Failed to read user PATH: {}", error.detail));
  }
  return fail(fmt::format("Failed to update user PATH: {}", error.detail));
}

void refresh_path_from_registry() {
  const std::optional<std::string> machine =
      platform::machine_path_from(system_locations().machine_environment_file);
  std::optional<std::string> user;
  if (auto stored = platform::get_user_path()) user = *stored;
  // Machine entries are appended before user ones, each only when it is absent and absolute. A
  // missing machine file or an unreadable user PATH simply contributes nothing.
  platform::update_process_path([&](const std::string& current) {
    std::string merged = current;
    for (const auto& source : {machine, user}) {
      if (!source) continue;
      for (const std::string& entry : platform::split_path_list(*source)) {
        merged = append_path_entry(merged, entry);
      }
    }
    return merged;
  });
}

Result<std::string> add_python_scripts_to_user_path(const std::string& message) {
  const std::string folder = python_user_scripts_dir().string();
  // The process PATH changes first and stays changed even when the user PATH edit then fails.
  platform::update_process_path(
      [&](const std::string& current) { return append_path_entry(current, folder); });
  auto updated =
      edit_user_path([&](const std::string& old) { return append_path_entry(old, folder); });
  if (!updated) return fail(updated.error());
  return fmt::format("{}\nAdded Python user Scripts to PATH: {}", message, folder);
}

}  // namespace corvel::env
