// The system installers of Git, Node.js and Python. Each takes the installer cache folder and
// returns its success text or its error text.
#pragma once

#include <filesystem>
#include <string>

#include "common/result.h"

namespace corvel::env {

Result<std::string> install_git(const std::filesystem::path& cache_dir);
Result<std::string> install_node_msi(const std::filesystem::path& cache_dir);
Result<std::string> install_python(const std::filesystem::path& cache_dir);

}  // namespace corvel::env
