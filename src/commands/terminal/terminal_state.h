// The one piece of state the application keeps between commands: the live embedded terminals
// and their output buffers.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace corvel::terminal {

// Bytes read from a terminal at most in one read.
inline constexpr size_t TERMINAL_READ_SIZE = 8192;
// Bytes read from a terminal ahead of their delivery at most (and one read more): past that,
// output that the page is not ready for stays in the terminal.
inline constexpr size_t TERMINAL_READ_AHEAD = size_t{1} << 20;
// Bytes of input written at most in one write, and bytes of text at most in one chunk of
// output (a chunk ends before a character that would not fit whole).
inline constexpr size_t TERMINAL_WRITE_PIECE = 4096;
inline constexpr size_t TERMINAL_CHUNK_SIZE = TERMINAL_WRITE_PIECE;
// Text kept per terminal at most; older chunks are dropped first.
inline constexpr uint64_t TERMINAL_BUFFER_LIMIT = 524288;
// Wait between starting a shell and typing its initial command.
inline constexpr int TERMINAL_COMMAND_DELAY_MS = 200;

// One piece of terminal output; `seq` counts 1, 2, 3 ... per terminal.
struct TerminalChunk {
  uint64_t seq = 0;
  std::string data;  // at most 4096 bytes of UTF-8 text, whole characters only; never empty
};

// The output kept for one terminal.
struct TerminalBuffer {
  std::deque<TerminalChunk> chunks;  // oldest first, `seq` rising by 1
  uint64_t total_bytes = 0;          // byte length of the kept chunks' data
  uint64_t last_seq = 0;             // `seq` of the newest chunk ever appended
  bool exited = false;               // the terminal's output has ended
};

// One live terminal: its pseudo terminal, input lane and shell process (defined in
// terminal_session.h).
struct TerminalSession;

// A value and the mutex that guards it.
template <class T>
struct Locked {
  std::mutex mutex;
  T value;
};

using TerminalSessions = Locked<std::unordered_map<uint64_t, std::shared_ptr<TerminalSession>>>;
using TerminalBuffers = Locked<std::unordered_map<uint64_t, TerminalBuffer>>;

// The two maps are shared handles: a terminal's reader thread keeps them alive after the
// command that started it has returned, and after this object is gone.
//
// Each lock guards its map only: it is never held across a read, a write, a wait, a sleep or a
// process start, and never together with the other. A command takes a copy of a session's
// handle under the lock and works on it after letting go; a session leaves the map under the
// lock and is ended and released after.
struct TerminalState {
  std::shared_ptr<TerminalSessions> terminals = std::make_shared<TerminalSessions>();
  std::shared_ptr<TerminalBuffers> buffers = std::make_shared<TerminalBuffers>();
  std::atomic<uint64_t> next_id{1};
};

// A fresh, empty state; built once at start-up.
std::unique_ptr<TerminalState> new_terminal_state();

}  // namespace corvel::terminal
