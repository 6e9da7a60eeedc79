/*
 * Finds the home, config and data folders from the environment at each call, falling back to the
 * user database for home. The config and data folders are built on home_folder when their variable
 * is unusable.
 */
#include <cstdlib>

#include "platform/known_folders.h"
#include "platform/passwd.h"

namespace corvel::platform {

std::optional<std::filesystem::path> home_folder() {
  // Any non-empty HOME is taken as it is, even a relative one.
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return std::filesystem::path(home);
  }
  if (auto entry = passwd_entry(); entry && !entry->home.empty()) {
    return std::filesystem::path(entry->home);
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> roaming_folder() {
  // An XDG value counts only when it starts with '/'; empty or relative values fall back to the
  // home folder.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') {
    return std::filesystem::path(xdg);
  }
  if (auto home = home_folder()) return *home / ".config";
  return std::nullopt;
}

std::optional<std::filesystem::path> data_home_folder() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
    return std::filesystem::path(xdg);
  }
  if (auto home = home_folder()) return *home / ".local" / "share";
  return std::nullopt;
}

}  // namespace corvel::platform
