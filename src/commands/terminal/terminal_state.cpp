/*
 * Builds the empty terminal state the application keeps between commands.
 */
#include "commands/terminal/terminal_state.h"

namespace corvel::terminal {

std::unique_ptr<TerminalState> new_terminal_state() {
  return std::make_unique<TerminalState>();
}

}  // namespace corvel::terminal
