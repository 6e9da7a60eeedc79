// Child processes: the one description of a child to start, runs for a result, children
// started and left to run, and a started child that is ours to end.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"

namespace corvel::platform {

// What to start: the description that process runs and terminals (pty.h) share.
struct ProcessSpec {
  // A name with a '/' is run as it is; a bare name is looked up on the process PATH (see
  // path_env.h). Never run through a shell.
  std::filesystem::path program;
  std::vector<std::string> args;
  // The working folder; none: this process's own. What a missing folder does is the starter's
  // rule (run_process and spawn_detached fail; a terminal's child falls back, see pty.h).
  std::optional<std::filesystem::path> cwd;
  // Set on top of the inherited environment (whose PATH is the process PATH store's value); a
  // name given again replaces the earlier value.
  std::vector<std::pair<std::string, std::string>> env;

  // Sets a variable of `env`, replacing an earlier value of that name in its place.
  void set_env(std::string name, std::string value);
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
// text (for a missing program or working folder: the system's "No such file or directory").
Result<ProcessOutput> run_process(const ProcessSpec& spec);

// Starts the program with /dev/null as standard input and the given outputs inherited, and
// does not wait for it; it is reaped in the background and outlives nothing of ours.
Status spawn_detached(const ProcessSpec& spec);

// A started child process that leads a session of its own (a terminal's shell, see pty.h). It
// is always reaped: by kill(), or when released (at once when it has ended, else by a
// background waiter), so it never stays a zombie.
class ChildProcess {
 public:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  ChildProcess(ChildProcess&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  // Ends the child's process group: SIGHUP (and SIGCONT), a short grace for the shell to pass
  // the hang-up on to its jobs, then SIGKILL; reaps the child. Once reaped, does nothing.
  // Signals that find nobody are not errors, so this cannot fail.
  void kill();

 private:
  void release();
  pid_t pid_ = -1;  // -1 once reaped or handed to a waiter
};

}  // namespace corvel::platform
