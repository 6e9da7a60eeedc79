// The terminal commands.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "commands/command.h"
#include "commands/terminal/terminal_state.h"

namespace corvel::terminal {

using OptText = std::optional<std::string>;

// Returns the new terminal's id. A non-empty command is typed into the shell after a delay, and
// agent adds that agent's variables to the shell's environment.
Result<uint64_t> spawn_terminal(EventSink& app, TerminalState& state, const std::string& cwd,
                                const OptText& command, const OptText& agent, uint16_t cols,
                                uint16_t rows);
Status write_terminal(TerminalState& state, uint64_t id, const std::string& data);
Status resize_terminal(TerminalState& state, uint64_t id, uint16_t cols, uint16_t rows);
// Succeeds even for an id that is unknown, so a repeated call also succeeds.
Status kill_terminal(TerminalState& state, uint64_t id);
// Reads the buffer's exited flag; once kill_terminal has run, the id is unknown and this fails.
Result<bool> terminal_has_exited(TerminalState& state, uint64_t id);
// An absent after_seq reads from sequence 0.
Result<Json> read_terminal_buffer(TerminalState& state, uint64_t id,
                                  std::optional<uint64_t> after_seq);

// The commands of this module, as the dispatcher assembles them.
std::span<const CommandDecl> commands();

}  // namespace corvel::terminal
