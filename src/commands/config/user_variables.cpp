/*
 * Sets and deletes user environment variables through the platform layer and names the variable in
 * each error. Setting first backs up the value this process sees and stops if that backup fails,
 * so no value is changed without one.
 */
#include "commands/config/user_variables.h"

#include <fmt/format.h>

#include <cstdlib>
#include <string>

#include "commands/config/backups.h"
#include "common/strings.h"
#include "platform/user_env.h"

namespace corvel::config {

Status set_user_env_var(std::string_view name, std::string_view value) {
  std::string old_value;
  if (const char* current = std::getenv(std::string(name).c_str()); current != nullptr) {
    // A value that is not valid UTF-8 is dropped, so the backup records the empty text for it.
    if (is_valid_utf8(current)) old_value = current;
  }
  if (auto saved = backup_env_value(name, old_value); !saved) return saved;

  if (auto set = platform::set_user_variable(name, value); !set) {
    return fail(fmt::format("设置环境变量 {} 失败: {}", name, set.error()));
  }
  return {};
}

Status delete_user_env_var(std::string_view name) {
  if (auto deleted = platform::delete_user_variable(name); !deleted) {
    return fail(fmt::format("删除环境变量 {} 失败: {}", name, deleted.error()));
  }
  return {};
}

}  // namespace corvel::config
