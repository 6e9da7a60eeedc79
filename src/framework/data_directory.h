// The application's per-user data folder: the web view's storage and the store plugin's files.
#pragma once

#include <filesystem>
#include <optional>

#include "manifest/manifest.h"

namespace corvel::framework {

// The data folder named after the manifest's identifier, or none without a home folder.
std::optional<std::filesystem::path> data_directory(const AppManifest& manifest);

}  // namespace corvel::framework
