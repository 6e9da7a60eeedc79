#include "platform/user_paths.h"

#include "platform/known_folders.h"

namespace corvel {
namespace fs = std::filesystem;

namespace {
fs::path base_folder() {
  return platform::home_folder().value_or(fs::path("."));
}

// The roaming folder, or the fallback components under the base folder.
fs::path roaming_or(std::initializer_list<const char*> fallback) {
  if (auto roaming = platform::roaming_folder()) return *roaming;
  fs::path p = base_folder();
  for (const char* part : fallback) p /= part;
  return p;
}
}  // namespace

fs::path npmrc_path() {
  return base_folder() / ".npmrc";
}

fs::path app_data_dir() {
  return base_folder() / ".corvel-agent";
}

// pip reads pip.conf on Linux; the fallback keeps the folder layout of the other platform.
fs::path pip_config_path() {
  return roaming_or({"AppData", "Roaming"}) / "pip" / "pip.conf";
}

fs::path uv_config_path() {
  return roaming_or({".config"}) / "uv" / "uv.toml";
}

}  // namespace corvel
