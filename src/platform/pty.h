// The pseudo-terminal layer under the embedded terminals: a terminal pair, the shell started on
// its slave side (described by a ProcessSpec, owned as a ChildProcess: see process.h), and the
// master side's reader, writer and size. This header says what; pty_linux.cpp says how (POSIX
// pseudo terminals).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "common/result.h"
#include "common/unique_fd.h"
#include "platform/process.h"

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

// Starts the command in a new session whose controlling terminal is `slave`, with the slave as
// standard input, output and error and every other descriptor closed. A terminal opens where it
// can: in `command.cwd` when that is an existing folder, else in the HOME of the child's
// environment when that is one, else in this process's own working folder. The error is
// "exec `{command line}` in cwd `{folder}` failed: {system text}".
Result<ChildProcess> spawn_command(const ProcessSpec& command, const UniqueFd& slave);

}  // namespace corvel::platform
