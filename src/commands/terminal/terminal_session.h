// One live embedded terminal, as the `terminals` map of TerminalState holds it.
#pragma once

#include <memory>

#include "commands/terminal/terminal_input.h"
#include "commands/terminal/terminal_state.h"
#include "platform/process.h"
#include "platform/pty.h"

namespace corvel::terminal {

// Released as a whole, and never under a lock of TerminalState: the child is released first
// (reaped now or by a waiter), then the input lane (its queue dropped, its thread joined), then
// the master, whose release closes the terminal and ends its output stream.
struct TerminalSession {
  TerminalSession(platform::PtyMaster master_side, std::unique_ptr<TerminalInput> input_lane,
                  platform::ChildProcess shell)
      : master(std::move(master_side)), input(std::move(input_lane)), child(std::move(shell)) {}

  platform::PtyMaster master;
  std::unique_ptr<TerminalInput> input;
  // Killed only by the one caller that took the session out of the map.
  platform::ChildProcess child;
};

}  // namespace corvel::terminal
