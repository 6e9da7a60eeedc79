// The output side of the embedded terminals: numbered chunks, the per-terminal buffer and the
// reader thread that fills it and tells the page.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/terminal/terminal_state.h"
#include "common/event_sink.h"
#include "platform/pty.h"

namespace corvel::terminal {

// The reply of read_terminal_buffer.
struct TerminalBufferRead {
  std::vector<TerminalChunk> chunks;
  bool exited = false;
};

// {"seq": n, "data": text}
nlohmann::ordered_json terminal_chunk_json(const TerminalChunk& chunk);
// {"chunks": [...], "exited": flag}
nlohmann::ordered_json terminal_buffer_read_json(const TerminalBufferRead& read);

// Appends `data` as the next chunk (the sequence number stops at the largest value), then drops
// the oldest chunks while more than TERMINAL_BUFFER_LIMIT bytes are kept.
void push_terminal_chunk(TerminalBuffer& buffer, std::string data);

// Copies of the kept chunks whose sequence number is above `after`, oldest first.
std::vector<TerminalChunk> collect_chunks_after(const TerminalBuffer& buffer, uint64_t after);

// Turns a terminal's output into chunk texts of at most TERMINAL_CHUNK_SIZE bytes of UTF-8,
// cut only between characters. A character whose bytes are split between two reads is held
// back until the rest arrives and comes out whole; only bytes that cannot be UTF-8 become
// U+FFFD, one for each maximal ill-formed subpart.
class TerminalTextCutter {
 public:
  // The chunk texts that one read completes, in order; none when it holds only the start of a
  // character.
  std::vector<std::string> cut(std::string_view bytes);
  // At the end of the output: the start of a character still held back, as one U+FFFD.
  std::optional<std::string> finish();

 private:
  std::string held_;  // the start of a character, at most three bytes
};

// "terminal-output-{id}" and "terminal-exit-{id}".
std::string terminal_output_event(uint64_t id);
std::string terminal_exit_event(uint64_t id);

// The body of a terminal's reader thread: reads the output until it ends, appends each chunk
// to the terminal's buffer (while the buffer exists) and emits "terminal-output-{id}" after the
// buffers lock is released; at the end marks the buffer exited, removes the terminal's session
// and releases it after the lock, and emits "terminal-exit-{id}". It never holds both map
// locks. The output is read on a thread of its own at most TERMINAL_READ_AHEAD bytes ahead of
// the delivery, which waits while the page is behind (EventSink::wait_for_room), so a program
// that outruns the page blocks on its output. `app` must outlive the thread (the
// application's event sink lives as long as the process).
void run_terminal_reader(EventSink& app, platform::PtyReader reader,
                         std::shared_ptr<TerminalBuffers> buffers,
                         std::shared_ptr<TerminalSessions> terminals, uint64_t id);

}  // namespace corvel::terminal
