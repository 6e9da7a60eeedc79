#include "framework/data_directory.h"

#include "platform/known_folders.h"

namespace corvel::framework {

std::optional<std::filesystem::path> data_directory(const AppManifest& manifest) {
  auto data_home = platform::data_home_folder();
  if (!data_home) return std::nullopt;
  return *data_home / manifest.identifier;
}

}  // namespace corvel::framework
