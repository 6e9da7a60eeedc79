// Tool probes: can a tool be started, what version does it print, where was it found.
// A probe never fails: a missing tool, a start failure and a non-zero exit all read as
// "not installed". Nothing is cached; every call runs the tool again. Safe on any thread.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvel::env {

struct SoftwareStatus {
  std::string name;
  bool installed = false;
  std::optional<std::string> version;
  std::optional<std::string> path;

  bool operator==(const SoftwareStatus&) const = default;
};

// The record of a tool that is not installed: no version, no path.
SoftwareStatus not_installed(std::string_view name);

// {"name", "installed", "version", "path"} in this order; absent values as null.
nlohmann::ordered_json to_json(const SoftwareStatus& status);

// A program name and the arguments it is probed with.
struct ProbeCandidate {
  std::string program;
  std::vector<std::string> args;
};

// The first line, standard output before standard error, that is not empty once trimmed.
std::optional<std::string> first_nonempty_output_line(std::string_view out, std::string_view err);
// That line without its leading lowercase 'v' characters (it may become empty).
std::optional<std::string> parse_version_output(std::string_view out, std::string_view err);

// Looks the program up on the process PATH and runs what it found with the arguments.
SoftwareStatus probe_command(std::string_view program, const std::vector<std::string>& args,
                             std::string_view name);
// The first candidate that is found and answers; none found or none answering: not installed
// and no path.
SoftwareStatus probe_first_available(std::string_view name,
                                     const std::vector<ProbeCandidate>& candidates);

SoftwareStatus probe_python();  // python, python3
SoftwareStatus probe_pip();     // pip, python3 -m pip, pip3
SoftwareStatus probe_uv();      // uv on PATH, else uv in the Python user scripts folder
SoftwareStatus probe_git();     // git together with its bash
SoftwareStatus probe_git_bash();

// Git Bash: the bash beside git (<git>/../../bin/bash), then the system's bash locations.
SoftwareStatus find_git_bash(const std::optional<std::string>& git_path);

// The first path whose attributes can be read (links followed).
std::optional<std::filesystem::path> first_existing_path(
    const std::vector<std::filesystem::path>& candidates);

// Where a per-user pip install puts its commands: $PYTHONUSERBASE/bin when set, else
// ~/.local/bin ("." for the home folder when there is none).
std::filesystem::path python_user_scripts_dir();

}  // namespace corvel::env
