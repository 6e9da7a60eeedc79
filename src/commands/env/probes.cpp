/*
 * Detects installed tools by finding a program on the process PATH, running it with a version
 * switch and reading the first non-empty output line as its version. probe_command tries one
 * program, while probe_first_available tries candidates in order until one runs cleanly. probe_uv
 * and find_git_bash add fixed file locations that are only checked for existence. Every probe
 * returns a SoftwareStatus, which to_json turns into an object with null for an absent version or
 * path.
 */
#include "commands/env/probes.h"

#include <sys/stat.h>

#include <cstdlib>

#include "commands/env/system_locations.h"
#include "common/strings.h"
#include "platform/known_folders.h"
#include "platform/path_env.h"
#include "platform/process.h"

namespace corvel::env {
namespace fs = std::filesystem;

namespace {

struct ProbeRun {
  bool success = false;
  std::string out;
  std::string err;
};

// Runs the program (a full path) once: empty standard input, both outputs captured, waited
// for without a time limit. Success is a start and exit code 0.
ProbeRun run_probe(const fs::path& program, const std::vector<std::string>& args) {
  platform::ProcessSpec spec;
  spec.program = program;
  spec.args = args;
  auto output = platform::run_process(spec);
  // A program that could not be started counts as a failed run with empty outputs.
  if (!output) return {};
  return ProbeRun{output->success(), utf8_lossy(output->out), utf8_lossy(output->err)};
}

std::string path_text(const fs::path& path) {
  return utf8_lossy(path.native());
}

}  // namespace

SoftwareStatus not_installed(std::string_view name) {
  return SoftwareStatus{std::string(name), false, std::nullopt, std::nullopt};
}

nlohmann::ordered_json to_json(const SoftwareStatus& status) {
  nlohmann::ordered_json json;
  json["name"] = status.name;
  json["installed"] = status.installed;
  // ordered_json keeps the keys in the order name, installed, version, path.
  json["version"] = status.version ? nlohmann::ordered_json(*status.version) : nullptr;
  json["path"] = status.path ? nlohmann::ordered_json(*status.path) : nullptr;
  return json;
}

std::optional<std::string> first_nonempty_output_line(std::string_view out, std::string_view err) {
  // Standard output is searched first; standard error is read only when every output line is
  // blank, so a tool that prints its version there is still read.
  for (std::string_view stream : {out, err}) {
    // split_lines keeps a '\r' before the '\n'; trimming removes it with the other space.
    for (const std::string& line : split_lines(stream)) {
      std::string_view trimmed = trim(line);
      if (!trimmed.empty()) return std::string(trimmed);
    }
  }
  return std::nullopt;
}

std::optional<std::string> parse_version_output(std::string_view out, std::string_view err) {
  auto line = first_nonempty_output_line(out, err);
  if (!line) return std::nullopt;
  // Only leading 'v' characters are stripped. "v22.14.0" gives 22.14.0, "Python 3.12.1" stays as
  // is, and a line made only of 'v's gives an empty version.
  const size_t first = line->find_first_not_of('v');
  return first == std::string::npos ? std::string() : line->substr(first);
}

SoftwareStatus probe_command(std::string_view program, const std::vector<std::string>& args,
                             std::string_view name) {
  const auto found = platform::find_program(program);
  if (!found) return not_installed(name);
  const ProbeRun run = run_probe(*found, args);
  // A program found on PATH whose run fails is reported as not installed, yet it keeps its path
  // and gets no version.
  SoftwareStatus status{std::string(name), run.success, std::nullopt, path_text(*found)};
  if (run.success) status.version = parse_version_output(run.out, run.err);
  return status;
}

SoftwareStatus probe_first_available(std::string_view name,
                                     const std::vector<ProbeCandidate>& candidates) {
  for (const ProbeCandidate& candidate : candidates) {
    const auto found = platform::find_program(candidate.program);
    if (!found) continue;
    const ProbeRun run = run_probe(*found, candidate.args);
    // A candidate that is found but fails is skipped, so probe_pip falls through pip, python3 -m
    // pip and pip3 in that order.
    if (!run.success) continue;
    return SoftwareStatus{std::string(name), true, parse_version_output(run.out, run.err),
                          path_text(*found)};
  }
  return not_installed(name);
}

SoftwareStatus probe_python() {
  return probe_first_available("python", {
                                             {"python", {"--version"}},
                                             {"python3", {"--version"}},
                                         });
}

SoftwareStatus probe_pip() {
  return probe_first_available("pip", {
                                          {"pip", {"--version"}},
                                          {"python3", {"-m", "pip", "--version"}},
                                          {"pip3", {"--version"}},
                                      });
}

fs::path python_user_scripts_dir() {
  // PYTHONUSERBASE wins when it is set and non-empty. Otherwise the folder is home/.local/bin, or
  // a path relative to the current folder when no home folder is known.
  if (const char* base = std::getenv("PYTHONUSERBASE"); base != nullptr && *base != '\0') {
    return fs::path(base) / "bin";
  }
  return platform::home_folder().value_or(fs::path(".")) / ".local" / "bin";
}

SoftwareStatus probe_uv() {
  SoftwareStatus on_path = probe_command("uv", {"--version"}, "uv");
  if (on_path.installed) return on_path;
  const fs::path fallback = python_user_scripts_dir() / "uv";
  struct stat st {};
  // The fallback is tried whenever the PATH probe did not succeed, including when a uv found on
  // PATH failed. When the file is absent, the PATH result is returned unchanged.
  if (::stat(fallback.c_str(), &st) != 0) return on_path;
  const ProbeRun run = run_probe(fallback, {"--version"});
  SoftwareStatus status{"uv", run.success, std::nullopt, path_text(fallback)};
  if (run.success) status.version = parse_version_output(run.out, run.err);
  return status;
}

std::optional<fs::path> first_existing_path(const std::vector<fs::path>& candidates) {
  for (const fs::path& candidate : candidates) {
    struct stat st {};
    // Any file type counts, and stat follows symbolic links, so a dangling link is not found.
    if (::stat(candidate.c_str(), &st) == 0) return candidate;
  }
  return std::nullopt;
}

SoftwareStatus find_git_bash(const std::optional<std::string>& git_path) {
  std::vector<fs::path> candidates;
  if (git_path) {
    const fs::path parent = fs::path(*git_path).parent_path();
    const fs::path grandparent = parent.parent_path();
    // A git at the root ("/git") has no folder above its own.
    if (!parent.empty() && !grandparent.empty() && grandparent != parent) {
      // For git at /usr/bin/git this tries /usr/bin/bash before the fixed candidates.
      candidates.push_back(grandparent / "bin" / "bash");
    }
  }
  for (fs::path& fixed : system_locations().bash_candidates) candidates.push_back(std::move(fixed));
  if (auto found = first_existing_path(candidates)) {
    return SoftwareStatus{"git_bash", true, std::nullopt, path_text(*found)};
  }
  return not_installed("git_bash");
}

SoftwareStatus probe_git_bash() {
  const auto git = platform::find_program("git");
  return find_git_bash(git ? std::optional<std::string>(path_text(*git)) : std::nullopt);
}

SoftwareStatus probe_git() {
  const SoftwareStatus git = probe_command("git", {"--version"}, "git");
  const SoftwareStatus bash = find_git_bash(git.path);
  // Git's version line is kept whole. For example, git printing "git version 2.43.0" with bash
  // present gives "Git git version 2.43.0; Bash available". Bash is never probed for a version, so
  // its part is always "available" or "missing".
  const auto part = [](const SoftwareStatus& s) -> std::string {
    if (s.version) return *s.version;
    return s.installed ? "available" : "missing";
  };
  return SoftwareStatus{
      "git",
      git.installed && bash.installed,
      "Git " + part(git) + "; Bash " + part(bash),
      git.path ? git.path : bash.path,
  };
}

}  // namespace corvel::env
