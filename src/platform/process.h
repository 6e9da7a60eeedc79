// Child processes run for a result, and children started and left to run.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"

namespace corvel::platform {

struct ProcessSpec {
  // An absolute path is run as it is; a bare name is looked up on the process PATH
  // (see path_env.h). Never run through a shell.
  std::filesystem::path program;
  std::vector<std::string> args;
  std::optional<std::filesystem::path> cwd;
  // Set on top of the inherited environment (whose PATH is the process PATH store's value).
  std::vector<std::pair<std::string, std::string>> env;
};

struct ProcessOutput {
  // The exit status; for a child ended by a signal, 128 + the signal number.
  int exit_code = 0;
  std::string out;  // standard output, raw bytes
  std::string err;  // standard error, raw bytes
  bool success() const { return exit_code == 0; }
};

// Runs the program with /dev/null as standard input, captures both outputs without deadlock
// (however much either writes), waits for it without a time limit and returns its exit code.
// Every descriptor of this process is closed in the child. The error is the start failure's
// text (for a missing program: the system's "No such file or directory").
Result<ProcessOutput> run_process(const ProcessSpec& spec);

// Starts the program with /dev/null as standard input and the given outputs inherited, and
// does not wait for it; it is reaped in the background and outlives nothing of ours.
Status spawn_detached(const ProcessSpec& spec);

}  // namespace corvel::platform
