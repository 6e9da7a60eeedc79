// The pseudo-terminal layer under the embedded terminals: a terminal pair, the shell started on
// its slave side, and the master side's reader, writer and size. This header says what;
// pty_linux.cpp says how (POSIX pseudo terminals).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "common/unique_fd.h"

namespace corvel::platform {

// The terminal's output as a blocking byte stream.
class PtyReader {
 public:
  // `output` delivers the bytes; `master_gone` becomes readable (end of file) once the master
  // side was released, which ends the stream even while another process still holds the slave.
  PtyReader(UniqueFd output, UniqueFd master_gone)
      : output_(std::move(output)), master_gone_(std::move(master_gone)) {}

  // Waits for output and reads up to buf.size() bytes of it. 0 means the stream has ended:
  // end of file, a read error, or the master side was released.
  size_t read(std::span<char> buf);

 private:
  UniqueFd output_;
  UniqueFd master_gone_;
};

// Wakes a thread out of a wait on a terminal. Raised stays raised until cleared, so a raise
// between a check and the wait is never lost.
class Wakeup {
 public:
  static Result<Wakeup> create();
  void raise();
  void clear();
  // Waits until raised, or for at most `timeout` when one is given.
  void wait(std::optional<std::chrono::milliseconds> timeout = std::nullopt) const;
  int fd() const { return fd_.get(); }

 private:
  explicit Wakeup(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

// The terminal's input. Writes never block: a write takes what the terminal accepts now, and
// the caller waits for room with wait_writable().
class PtyWriter {
 public:
  explicit PtyWriter(UniqueFd fd) : fd_(std::move(fd)) {}
  // Waits until the terminal takes input (true) or `wakeup` is raised (false).
  bool wait_writable(const Wakeup& wakeup) const;
  // Writes as much of `bytes` as the terminal takes now; the count written, 0 when it takes
  // nothing at the moment. Error: the system's text.
  Result<size_t> write_some(std::string_view bytes);

 private:
  UniqueFd fd_;
};

// The master side. Releasing it closes the terminal: readers see the end of the stream, and
// once the reader has let go as well the slave side is hung up.
class PtyMaster {
 public:
  PtyMaster(UniqueFd fd, UniqueFd gone_write, UniqueFd gone_read)
      : fd_(std::move(fd)), gone_write_(std::move(gone_write)), gone_read_(std::move(gone_read)) {}

  // Sets the window size (pixel sizes 0); the foreground job gets SIGWINCH.
  Status resize(uint16_t rows, uint16_t cols);
  // A reader of the output (each call gives a new one).
  Result<PtyReader> clone_reader();
  // The input writer; possible once. From then on the master side does not block (readers and
  // the writer share it): reads and writes wait for readiness instead.
  Result<PtyWriter> take_writer();

 private:
  UniqueFd fd_;
  UniqueFd gone_write_;  // closed with the master
  UniqueFd gone_read_;   // copied into readers
  bool writer_taken_ = false;
};

struct PtyPair {
  PtyMaster master;
  UniqueFd slave;
};

// Opens a pseudo-terminal pair of rows x cols (pixel sizes 0).
Result<PtyPair> open_pty(uint16_t rows, uint16_t cols);

// What to start on the slave side.
struct CommandSpec {
  std::string program;  // a path, or a bare name looked up on the process PATH
  std::vector<std::string> args;
  // Set over this process's environment (with the process PATH); setting a name again
  // replaces the earlier value.
  std::vector<std::pair<std::string, std::string>> env;
  // Used when it is an existing folder; else the environment's HOME when that is one; else
  // this process's own working folder.
  std::filesystem::path cwd;

  void set_env(std::string name, std::string value);
};

// A started child process. It is always reaped: by kill(), or when released (at once when it
// has ended, else by a background waiter), so it never stays a zombie.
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

// Starts the command in a new session whose controlling terminal is `slave`, with the slave as
// standard input, output and error and every other descriptor closed. The error is
// "exec `{command line}` in cwd `{folder}` failed: {system text}".
Result<ChildProcess> spawn_command(const CommandSpec& command, const UniqueFd& slave);

}  // namespace corvel::platform
