// Git and Python from the distribution's packages: apt-get, run with the administrator's
// consent through pkexec. apt checks the packages' signatures itself.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "platform/process.h"

namespace corvel::env {

inline constexpr std::string_view GIT_PACKAGES[] = {"git"};
inline constexpr std::string_view PYTHON_PACKAGES[] = {"python3", "python3-pip", "python3-venv"};

// The arguments given to pkexec: the apt-get program, "install", "-y" and the packages.
std::vector<std::string> apt_install_args(const std::filesystem::path& apt_get,
                                          std::span<const std::string_view> packages);

// Runs pkexec apt-get install -y <packages> and waits for it. The error is the start
// failure's text.
Result<platform::ProcessOutput> run_apt_install(std::span<const std::string_view> packages);

// The packages separated by blanks.
std::string package_list(std::span<const std::string_view> packages);

}  // namespace corvel::env
