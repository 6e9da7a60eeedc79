/*
 * Queues bytes for a terminal's PTY and writes them in order on a thread of their own, a bounded
 * piece at a time. push and stop change the shared queue under a mutex and then raise a wakeup.
 * The thread sleeps on that wakeup until an item exists, its not-before time has passed, and the
 * PTY can be written. After a write failure, every later push fails with the stored error; after
 * stop, the thread returns and pushes are dropped without error.
 */
#include "commands/terminal/terminal_input.h"

#include <system_error>

#include "commands/terminal/terminal_state.h"

namespace corvel::terminal {

Result<std::unique_ptr<TerminalInput>> TerminalInput::start(platform::PtyWriter writer) {
  auto wakeup = platform::Wakeup::create();
  if (!wakeup) return fail(wakeup.error());
  std::unique_ptr<TerminalInput> input(new TerminalInput(std::move(writer), std::move(*wakeup)));
  try {
    // The thread keeps a raw pointer to the object; the destructor stops and joins it before the
    // object goes away.
    input->thread_ = std::thread([lane = input.get()] { lane->run(); });
  } catch (const std::system_error& error) {
    return fail(error.what());
  }
  return input;
}

TerminalInput::~TerminalInput() {
  stop();
  if (thread_.joinable()) thread_.join();
}

Status TerminalInput::push(std::string bytes, Clock::time_point not_before) {
  {
    const std::lock_guard lock(mutex_);
    // Empty input succeeds without queueing anything or waking the thread.
    if (bytes.empty()) return {};
    if (failure_) return fail(*failure_);
    if (stopping_) return {};
    queue_.push_back(Item{std::move(bytes), not_before});
  }
  wakeup_.raise();
  return {};
}

void TerminalInput::stop() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
    queue_.clear();
    written_ = 0;
  }
  wakeup_.raise();
}

void TerminalInput::run() {
  std::string piece;
  for (;;) {
    // Cleared before the state is looked at: a push or stop after this point wakes the waits
    // below.
    wakeup_.clear();
    std::optional<Clock::time_point> due;
    {
      const std::lock_guard lock(mutex_);
      if (stopping_) return;
      if (!queue_.empty() && !failure_) {
        const Item& front = queue_.front();
        due = front.not_before;
        // A copy: stop() may drop the queue while the piece is being written.
        piece.assign(front.bytes, written_, TERMINAL_WRITE_PIECE);
      }
    }
    if (!due) {
      wakeup_.wait();
      continue;
    }
    if (const auto now = Clock::now(); now < *due) {
      // Rounded up so the wait does not end just before the due time and loop back without
      // progress.
      wakeup_.wait(std::chrono::ceil<std::chrono::milliseconds>(*due - now));
      continue;
    }
    // A false result restarts the loop, so anything raised on the wakeup while waiting for the PTY
    // is looked at again from the top.
    if (!writer_.wait_writable(wakeup_)) continue;
    auto written = writer_.write_some(piece);
    const std::lock_guard lock(mutex_);
    if (stopping_) return;
    if (!written) {
      failure_ = written.error();
      queue_.clear();
      written_ = 0;
      continue;
    }
    written_ += *written;
    // A partial write leaves the item at the front, and the next pass copies its next piece
    // starting at written_.
    if (written_ == queue_.front().bytes.size()) {
      queue_.pop_front();
      written_ = 0;
    }
  }
}

}  // namespace corvel::terminal
