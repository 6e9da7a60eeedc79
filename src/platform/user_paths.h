// Where the per-user files of the system live. None of these fails, creates a folder or
// touches a file; each looks the folders up again at every call.
#pragma once

#include <filesystem>

namespace corvel {

std::filesystem::path npmrc_path();       // home/.npmrc
std::filesystem::path app_data_dir();     // home/.corvel-agent
std::filesystem::path pip_config_path();  // roaming/pip/pip.conf
std::filesystem::path uv_config_path();   // roaming/uv/uv.toml

}  // namespace corvel
