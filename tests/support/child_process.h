// A child process that a test kills (kill -9) at a moment it watches for.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>

namespace corvel::testing {

// Kills the child as soon as `ready` says so (polled, for at most a minute; never when `ready` is
// empty) and reaps it; true when it ended by SIGKILL, false when it ended by itself first.
inline bool kill_when(pid_t child, const std::function<bool()>& ready) {
  int status = 0;
  if (ready) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      if (ready()) {
        ::kill(child, SIGKILL);
        break;
      }
      if (::waitpid(child, &status, WNOHANG) == child) return false;
    }
  }
  if (::waitpid(child, &status, 0) != child) return false;
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

}  // namespace corvel::testing
