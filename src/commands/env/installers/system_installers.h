// The system installers of Git, Node.js and Python. Each takes the installer cache folder and
// returns its success text or its error text. Git and Python come from the distribution's
// packages; Node.js from its official archive, downloaded into the cache and verified first.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"

namespace corvel::env {

// The Node.js release that the installer and the batch download prefetch fetch.
inline constexpr std::string_view NODE_VERSION = "22.14.0";

Result<std::string> install_git(const std::filesystem::path& cache_dir);
Result<std::string> install_node_msi(const std::filesystem::path& cache_dir);
Result<std::string> install_python(const std::filesystem::path& cache_dir);

}  // namespace corvel::env
