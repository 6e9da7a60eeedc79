// What the starters of child processes (process_linux.cpp, pty_linux.cpp) share: the program
// to exec, its argument and environment lists in the form exec() takes them, and the wait.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"

namespace corvel::platform {

// The program to exec: a name with a '/' as it is, a bare name from the process PATH store;
// none when nothing is found (the start then fails with ENOENT).
std::optional<std::filesystem::path> resolve_program(const std::filesystem::path& program);

// The argument list: the program as the ProcessSpec names it, then its arguments.
std::vector<std::string> exec_args(const ProcessSpec& spec);

// A NULL-terminated list of pointers into `strings` (argv, envp); valid while `strings` lives
// and is not changed.
inline std::vector<char*> c_array(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Waits for the child and reaps it; its exit code, or 128 + the signal that ended it (-1 when
// the wait failed).
int wait_exit_code(pid_t pid);

}  // namespace corvel::platform
