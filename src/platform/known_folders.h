// The user's folders as the rest of the system sees them. Looked up at every call.
#pragma once

#include <filesystem>
#include <optional>

namespace corvel::platform {

// The profile (home) folder: $HOME when set and not empty, else the passwd entry's folder.
std::optional<std::filesystem::path> home_folder();

// The roaming application-data folder: $XDG_CONFIG_HOME when absolute, else home/.config.
std::optional<std::filesystem::path> roaming_folder();

// The per-user data folder: $XDG_DATA_HOME when absolute, else home/.local/share.
std::optional<std::filesystem::path> data_home_folder();

}  // namespace corvel::platform
