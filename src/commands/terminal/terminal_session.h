// One live embedded terminal, as the `terminals` map of TerminalState holds it.
#pragma once

#include "commands/terminal/pty.h"
#include "commands/terminal/terminal_state.h"

namespace corvel {

// Released as a whole: the child is released first (reaped now or by a waiter), then the
// writer, then the master, whose release closes the terminal and ends its output stream.
// The writer and child locks are taken only while the `terminals` lock is held, never both.
struct TerminalSession {
  TerminalSession(terminal::PtyMaster master_side, terminal::PtyWriter input,
                  terminal::ChildProcess shell)
      : master(std::move(master_side)), writer{{}, std::move(input)}, child{{}, std::move(shell)} {}

  terminal::PtyMaster master;
  Locked<terminal::PtyWriter> writer;
  Locked<terminal::ChildProcess> child;
};

}  // namespace corvel
