// The input lane of one embedded terminal: its writes run in order on the lane's own thread,
// so a program that does not read its input holds up nobody but the lane.
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/result.h"
#include "platform/pty.h"

namespace corvel::terminal {

class TerminalInput {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts the lane's thread over the terminal's writer. Error: the system's text.
  static Result<std::unique_ptr<TerminalInput>> start(platform::PtyWriter writer);
  // Drops what is still queued and joins the lane's thread (which never blocks on the
  // terminal, so this returns at once).
  ~TerminalInput();
  TerminalInput(const TerminalInput&) = delete;
  TerminalInput& operator=(const TerminalInput&) = delete;

  // Queues `bytes` behind everything queued before and returns at once; they are written, in
  // pieces of at most TERMINAL_WRITE_PIECE bytes, no earlier than `not_before`. Error: the
  // system's text of a write that failed earlier (after that the lane writes nothing more).
  Status push(std::string bytes, Clock::time_point not_before = {});

  // Drops what is still queued; nothing more is written.
  void stop();

 private:
  struct Item {
    std::string bytes;
    Clock::time_point not_before;
  };
  TerminalInput(platform::PtyWriter writer, platform::Wakeup wakeup)
      : writer_(std::move(writer)), wakeup_(std::move(wakeup)) {}
  void run();

  platform::PtyWriter writer_;  // used by the lane's thread only
  platform::Wakeup wakeup_;
  std::mutex mutex_;
  std::deque<Item> queue_;
  size_t written_ = 0;  // bytes of the front item already written
  std::optional<std::string> failure_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace corvel::terminal
