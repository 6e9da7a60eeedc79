#include "commands/terminal/terminal_output.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "commands/terminal/terminal_session.h"
#include "common/strings.h"

namespace corvel::terminal {
namespace {

// Sends one event; a failure of the delivery is ignored (the chunk stays readable).
void emit_quietly(EventSink& app, const std::string& name, const nlohmann::ordered_json& payload) {
  try {
    app.emit(name, payload);
  } catch (...) {
  }
}

// The end of the run of ASCII bytes that starts at `i`, looked at eight bytes at a time.
size_t ascii_run_end(std::string_view bytes, size_t i) {
  constexpr uint64_t kHighBits = 0x8080808080808080ULL;
  while (i + 8 <= bytes.size()) {
    uint64_t word = 0;
    std::memcpy(&word, bytes.data() + i, sizeof word);
    if ((word & kHighBits) != 0) break;
    i += 8;
  }
  while (i < bytes.size() && static_cast<unsigned char>(bytes[i]) < 0x80) ++i;
  return i;
}

// A terminal's output on its way from the thread that reads it to the one that cuts and delivers
// it. The reading thread does nothing else, so the output leaves the terminal as fast as a bare
// read loop takes it while the cutting and delivering run beside it. A full pipe
// (TERMINAL_READ_AHEAD) holds the reading thread, and the output then stays in the terminal.
class OutputPipe {
 public:
  // Bytes handed on at most in one take: the delivery checks for room at the page between
  // takes, so what it adds past the room stays small.
  static constexpr size_t kTakeSize = size_t{64} << 10;

  // Adds the bytes of one read; waits until they fit in the read-ahead (a read bigger than all
  // of it waits for an empty pipe).
  void put(std::string_view bytes) {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return size_ == 0 || size_ + bytes.size() <= TERMINAL_READ_AHEAD; });
    reads_.emplace_back(bytes);
    size_ += bytes.size();
    ready_.notify_one();
  }
  // The output has ended.
  void close() {
    const std::lock_guard lock(mutex_);
    closed_ = true;
    ready_.notify_one();
  }
  // What waits, whole reads up to kTakeSize (at least one read); waits while nothing does.
  // None once the output has ended and all of it was taken.
  std::optional<std::string> take() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return !reads_.empty() || closed_; });
    if (reads_.empty()) return std::nullopt;
    std::string bytes = std::move(reads_.front());
    reads_.pop_front();
    while (!reads_.empty() && bytes.size() + reads_.front().size() <= kTakeSize) {
      bytes += reads_.front();
      reads_.pop_front();
    }
    size_ -= bytes.size();
    room_.notify_one();
    return bytes;
  }

 private:
  std::mutex mutex_;
  std::condition_variable room_;
  std::condition_variable ready_;
  std::deque<std::string> reads_;
  size_t size_ = 0;
  bool closed_ = false;
};

}  // namespace

nlohmann::ordered_json terminal_chunk_json(const TerminalChunk& chunk) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["seq"] = chunk.seq;
  out["data"] = chunk.data;
  return out;
}

nlohmann::ordered_json terminal_buffer_read_json(const TerminalBufferRead& read) {
  nlohmann::ordered_json chunks = nlohmann::ordered_json::array();
  for (const TerminalChunk& chunk : read.chunks) chunks.push_back(terminal_chunk_json(chunk));
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["chunks"] = std::move(chunks);
  out["exited"] = read.exited;
  return out;
}

void push_terminal_chunk(TerminalBuffer& buffer, std::string data) {
  buffer.total_bytes += data.size();
  if (buffer.last_seq < std::numeric_limits<uint64_t>::max()) ++buffer.last_seq;
  buffer.chunks.push_back(TerminalChunk{buffer.last_seq, std::move(data)});
  while (buffer.total_bytes > TERMINAL_BUFFER_LIMIT) {
    if (buffer.chunks.empty()) {
      buffer.total_bytes = 0;
      break;
    }
    const uint64_t size = buffer.chunks.front().data.size();
    buffer.total_bytes -= std::min(size, buffer.total_bytes);
    buffer.chunks.pop_front();
  }
}

std::vector<TerminalChunk> collect_chunks_after(const TerminalBuffer& buffer, uint64_t after) {
  // Sequence numbers never fall from front to back.
  const auto first =
      std::partition_point(buffer.chunks.begin(), buffer.chunks.end(),
                           [after](const TerminalChunk& chunk) { return chunk.seq <= after; });
  return std::vector<TerminalChunk>(first, buffer.chunks.end());
}

std::vector<std::string> TerminalTextCutter::cut(std::string_view bytes) {
  std::string joined;
  if (!held_.empty()) {
    joined = std::move(held_) + std::string(bytes);
    held_.clear();
    bytes = joined;
  }
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::vector<std::string> pieces;
  std::string piece;
  size_t run = 0;  // start of the whole characters not yet copied into `piece`
  size_t i = 0;
  // Ends the current piece before `i` (it is never empty there).
  const auto close_piece = [&] {
    piece.append(bytes.substr(run, i - run));
    pieces.push_back(std::move(piece));
    piece.clear();
    run = i;
  };
  while (i < bytes.size()) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      // A run of ASCII may be cut anywhere.
      const size_t end = ascii_run_end(bytes, i);
      while (i < end) {
        const size_t used = piece.size() + (i - run);
        if (used == TERMINAL_CHUNK_SIZE) {
          close_piece();
          continue;
        }
        i += std::min(TERMINAL_CHUNK_SIZE - used, end - i);
      }
      continue;
    }
    const Utf8Step step = utf8_step(bytes, i);
    if (step.kind == Utf8Step::Kind::Incomplete) {
      held_.assign(bytes.substr(i));
      break;
    }
    const size_t text = step.kind == Utf8Step::Kind::Char ? step.length : kReplacement.size();
    if (piece.size() + (i - run) + text > TERMINAL_CHUNK_SIZE) close_piece();
    if (step.kind == Utf8Step::Kind::Invalid) {
      piece.append(bytes.substr(run, i - run));
      piece.append(kReplacement);
      run = i + step.length;
    }
    i += step.length;
  }
  piece.append(bytes.substr(run, i - run));
  if (!piece.empty()) pieces.push_back(std::move(piece));
  return pieces;
}

std::optional<std::string> TerminalTextCutter::finish() {
  if (held_.empty()) return std::nullopt;
  held_.clear();
  return std::string("\xEF\xBF\xBD");
}

std::string terminal_output_event(uint64_t id) {
  return fmt::format("terminal-output-{}", id);
}
std::string terminal_exit_event(uint64_t id) {
  return fmt::format("terminal-exit-{}", id);
}

void run_terminal_reader(EventSink& app, platform::PtyReader reader,
                         std::shared_ptr<TerminalBuffers> buffers,
                         std::shared_ptr<TerminalSessions> terminals, uint64_t id) {
  const std::string output_event = terminal_output_event(id);
  const auto deliver = [&](std::string text) {
    std::optional<nlohmann::ordered_json> payload;
    {
      const std::lock_guard lock(buffers->mutex);
      // A killed terminal has no buffer: its output is read and dropped.
      if (auto it = buffers->value.find(id); it != buffers->value.end()) {
        push_terminal_chunk(it->second, std::move(text));
        payload = terminal_chunk_json(it->second.chunks.back());
      }
    }
    if (payload) emit_quietly(app, output_event, *payload);
  };

  TerminalTextCutter cutter;
  OutputPipe pipe;
  std::thread reading;
  try {
    reading = std::thread([&pipe, &reader] {
      std::vector<char> block(TERMINAL_READ_SIZE);
      while (const size_t got = reader.read(block)) pipe.put(std::string_view(block.data(), got));
      pipe.close();
    });
  } catch (const std::system_error&) {
    // Without a thread to read, the terminal ends here: its session is released below.
    pipe.close();
  }
  for (;;) {
    // While the page is behind, the output stays in the pipe and then in the terminal: the
    // program waits, and nothing is dropped.
    app.wait_for_room();
    const std::optional<std::string> bytes = pipe.take();
    if (!bytes) break;
    for (std::string& text : cutter.cut(*bytes)) deliver(std::move(text));
  }
  if (reading.joinable()) reading.join();
  if (auto rest = cutter.finish()) deliver(std::move(*rest));

  {
    const std::lock_guard lock(buffers->mutex);
    if (auto it = buffers->value.find(id); it != buffers->value.end()) it->second.exited = true;
  }
  std::shared_ptr<TerminalSession> ended;
  {
    const std::lock_guard lock(terminals->mutex);
    if (auto it = terminals->value.find(id); it != terminals->value.end()) {
      ended = std::move(it->second);
      terminals->value.erase(it);
    }
  }
  // Released after the lock: its input lane is joined and its shell reaped or handed on.
  ended.reset();
  emit_quietly(app, terminal_exit_event(id), nullptr);
}

}  // namespace corvel::terminal
