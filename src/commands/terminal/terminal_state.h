// The one piece of state the application keeps between commands: the live embedded terminals
// and their output buffers.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace corvel {

// One piece of terminal output; `seq` counts 1, 2, 3 ... per terminal.
struct TerminalChunk {
  uint64_t seq = 0;
  std::string data;  // at most 4096 bytes of output, as UTF-8
};

// The output kept for one terminal.
struct TerminalBuffer {
  std::deque<TerminalChunk> chunks;
  uint64_t total_bytes = 0;
  uint64_t last_seq = 0;
  bool exited = false;
};

// One live terminal: its pseudo terminal, input writer and shell process (defined by the
// terminal module).
struct TerminalSession;

struct TerminalState {
  std::mutex terminals_mutex;
  std::unordered_map<uint64_t, std::shared_ptr<TerminalSession>> terminals;
  std::mutex buffers_mutex;
  std::unordered_map<uint64_t, TerminalBuffer> buffers;
  std::atomic<uint64_t> next_id{1};
};

// A fresh, empty state; built once at start-up.
std::unique_ptr<TerminalState> new_terminal_state();

}  // namespace corvel
