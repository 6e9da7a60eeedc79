// Package installs through the language package managers, walking the configured registry
// mirrors in order until one run succeeds.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "platform/process.h"

namespace corvel::env {

// One mirror and the complete argument list of the run for it.
struct MirrorAttempt {
  std::string mirror;
  std::vector<std::string> args;
};

using ArgsBuilder =
    std::function<std::vector<std::string>(std::string_view package, std::string_view mirror)>;

// One attempt per mirror, in list order.
std::vector<MirrorAttempt> mirror_attempts(std::span<const std::string_view> mirrors,
                                           std::string_view package, const ArgsBuilder& build);

std::vector<std::string> npm_install_args(std::string_view package, std::string_view mirror);
// Per-user installs: the system's Python refuses installs into its own site folder.
std::vector<std::string> pip_install_args(std::string_view package, std::string_view mirror);
std::vector<std::string> python_pip_install_args(std::string_view package, std::string_view mirror);

// Each failure line prefixed with "- ", joined with line breaks.
std::string format_mirror_failures(const std::vector<std::string>& lines);

// A finished child's standard error, trimmed; when that is empty its standard output.
std::string command_failure_detail(const platform::ProcessOutput& output);

// A global npm install over the npm mirrors.
Result<std::string> install_npm_global(const std::string& package);

// uv for the current user: pip over the PyPI mirrors, then python -m pip; afterwards the
// Python user scripts folder goes on the PATH.
Result<std::string> install_uv_with_pip();

// The mirror lists that installs walk (the build's settings).
std::span<const std::string_view> npm_registry_mirrors();
std::span<const std::string_view> pypi_index_mirrors();

}  // namespace corvel::env
