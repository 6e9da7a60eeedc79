// The reader thread body, fed through pipes so every read is known in advance.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "commands/terminal/terminal_output.h"
#include "commands/terminal/terminal_test_support.h"
#include "common/unique_fd.h"
#include "platform/pty.h"

namespace corvel::terminal {
namespace {
using corvel::testing::kFffd;
using corvel::testing::lasting_sink;
using corvel::testing::RecordingSink;
using corvel::testing::repeat;
using Json = nlohmann::ordered_json;

// A reader over pipes: the test writes the terminal's output before the reader starts, so each
// read returns everything written (up to the read size).
struct PipeTerminal {
  UniqueFd output_write;
  UniqueFd gone_write;  // closing it stands for the release of the master side
  std::optional<platform::PtyReader> reader;

  PipeTerminal() {
    int out[2];
    int gone[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(gone, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe2 failed");
    }
    output_write.reset(out[1]);
    gone_write.reset(gone[1]);
    reader.emplace(UniqueFd(out[0]), UniqueFd(gone[0]));
  }
  void write(const std::string& bytes) {
    ASSERT_EQ(::write(output_write.get(), bytes.data(), bytes.size()),
              static_cast<ssize_t>(bytes.size()));
  }
};

class ReaderTest : public ::testing::Test {
 protected:
  void run(PipeTerminal& terminal, EventSink& sink) {
    run_terminal_reader(sink, std::move(*terminal.reader), state_->buffers, state_->terminals, kId);
  }
  std::vector<std::string> chunk_texts() const {
    std::vector<std::string> out;
    for (const auto& chunk : state_->buffers->value.at(kId).chunks) out.push_back(chunk.data);
    return out;
  }
  static constexpr uint64_t kId = 7;
  std::unique_ptr<TerminalState> state_ = new_terminal_state();
  RecordingSink& sink_ = lasting_sink();
};

TEST_F(ReaderTest, OneReadBecomesNumberedChunksThenTheExitEvent) {
  state_->buffers->value.emplace(kId, TerminalBuffer{});
  PipeTerminal terminal;
  const std::string a4095(4095, 'a');
  terminal.write(a4095 + "\xE2\x82\xAC" + std::string(902, 'b'));  // 5000 bytes, one read
  terminal.output_write.reset();
  run(terminal, sink_);

  EXPECT_EQ(chunk_texts(),
            (std::vector<std::string>{a4095, "\xE2\x82\xAC" + std::string(902, 'b')}));
  const TerminalBuffer& buffer = state_->buffers->value.at(kId);
  EXPECT_TRUE(buffer.exited);
  EXPECT_EQ(buffer.total_bytes, 5000u);

  const auto events = sink_.events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].name, "terminal-output-7");
  EXPECT_EQ(events[0].payload.dump(), Json({{"seq", 1}, {"data", a4095}}).dump());
  EXPECT_EQ(events[1].name, "terminal-output-7");
  EXPECT_EQ(events[1].payload["seq"], 2);
  EXPECT_EQ(events[2].name, "terminal-exit-7");
  EXPECT_TRUE(events[2].payload.is_null());
}

TEST_F(ReaderTest, ReadsAtMost8192BytesAtATime) {
  state_->buffers->value.emplace(kId, TerminalBuffer{});
  PipeTerminal terminal;
  terminal.write(std::string(10000, 'x'));
  terminal.output_write.reset();
  run(terminal, sink_);
  std::vector<size_t> sizes;
  for (const auto& text : chunk_texts()) sizes.push_back(text.size());
  // 8192 + 1808 bytes: a piece never joins bytes of two reads.
  EXPECT_EQ(sizes, (std::vector<size_t>{4096, 4096, 1808}));
  EXPECT_EQ(state_->buffers->value.at(kId).last_seq, 3u);
}

TEST_F(ReaderTest, KilledTerminalGetsNoChunksButStillTheExitEvent) {
  PipeTerminal terminal;  // no buffer: the terminal was killed
  terminal.write("late output");
  terminal.output_write.reset();
  run(terminal, sink_);
  EXPECT_TRUE(state_->buffers->value.empty());
  const auto events = sink_.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "terminal-exit-7");
}

TEST_F(ReaderTest, ReleasedMasterEndsAReaderBlockedOnOutput) {
  state_->buffers->value.emplace(kId, TerminalBuffer{});
  PipeTerminal terminal;
  terminal.write("prompt$ ");
  // The output stays open, as when a background job still holds the terminal.
  std::thread reader([&] { run(terminal, sink_); });
  ASSERT_TRUE(testing::eventually([&] { return sink_.has("terminal-output-7"); }));
  terminal.gone_write.reset();
  EXPECT_TRUE(testing::eventually([&] { return sink_.has("terminal-exit-7"); }));
  terminal.output_write.reset();  // lets a reader that missed the release finish
  reader.join();
  EXPECT_TRUE(state_->buffers->value.at(kId).exited);
  EXPECT_EQ(chunk_texts(), std::vector<std::string>{"prompt$ "});
}

// Runs the reader over the given reads, each handed over once the reader has taken the one
// before, and gives the chunk texts it made.
// Lets the reader hand on what it has read one step at a time: before each take it waits for
// the test, so reads that the test writes one after another reach the cutter apart.
class SteppingSink final : public EventSink {
 public:
  void emit(const std::string&, const Json&) override {}
  void wait_for_room() override {
    std::unique_lock lock(mutex_);
    ++arrivals_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_ || passes_ > 0; });
    if (!open_) --passes_;
  }
  // Lets one take through and waits until the reader has handled it and waits again.
  void step() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return arrivals_ > 0; });
    const int before = arrivals_;
    ++passes_;
    changed_.notify_all();
    EXPECT_TRUE(
        changed_.wait_for(lock, std::chrono::seconds(10), [&] { return arrivals_ > before; }));
  }
  // No more waiting.
  void open() {
    const std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int arrivals_ = 0;
  int passes_ = 0;
  bool open_ = false;
};

std::vector<std::string> chunks_of_reads(const std::vector<std::string>& reads) {
  auto state = new_terminal_state();
  state->buffers->value.emplace(1, TerminalBuffer{});
  PipeTerminal terminal;
  SteppingSink sink;
  std::thread reader([&] {
    run_terminal_reader(sink, std::move(*terminal.reader), state->buffers, state->terminals, 1);
  });
  for (const std::string& read : reads) {
    terminal.write(read);
    EXPECT_TRUE(testing::eventually([&] {
      int left = 0;
      return ::ioctl(terminal.output_write.get(), FIONREAD, &left) == 0 && left == 0;
    }));
    sink.step();
  }
  sink.open();
  terminal.output_write.reset();
  reader.join();
  std::vector<std::string> out;
  for (const auto& chunk : state->buffers->value.at(1).chunks) out.push_back(chunk.data);
  return out;
}

TEST(TerminalText, CharactersAreNeverCutAcrossReadsOrPieces) {
  struct Char {
    const char* what;
    std::string bytes;
  };
  const Char chars[] = {
      {"two-byte", "\xC3\xA9"}, {"three-byte", "\xE4\xB8\xAD"}, {"four-byte", "\xF0\x9F\x98\x80"}};
  for (const Char& c : chars) {
    for (size_t k = 1; k < c.bytes.size(); ++k) {
      SCOPED_TRACE(fmt::format("{} character split after byte {}", c.what, k));
      const std::string head = c.bytes.substr(0, k);
      const std::string tail = c.bytes.substr(k);
      // Across two reads: the start of the character waits for the rest.
      EXPECT_EQ(chunks_of_reads({"a" + head, tail + "b"}),
                (std::vector<std::string>{"a", c.bytes + "b"}));
      // Across two pieces of one read: the first piece ends before the character.
      const std::string before(TERMINAL_CHUNK_SIZE - k, 'x');
      EXPECT_EQ(chunks_of_reads({before + c.bytes + "y"}),
                (std::vector<std::string>{before, c.bytes + "y"}));
      // At the end of a full piece and of a read at once.
      const std::string full(TERMINAL_CHUNK_SIZE, 'z');
      EXPECT_EQ(chunks_of_reads({full + head, tail}), (std::vector<std::string>{full, c.bytes}));
    }
  }
}

TEST(TerminalText, OnlyInvalidBytesBecomeReplacementCharacters) {
  struct Case {
    const char* what;
    std::vector<std::string> reads;
    std::vector<std::string> chunks;
  };
  const Case cases[] = {
      {"start of a character, then ASCII in the next read", {"a\xE4\xB8", "z"}, {"a", kFffd + "z"}},
      {"a lead byte whose next byte cannot follow it, across reads",
       {"\xE0", "\x80"},
       {kFffd + kFffd}},
      {"lone continuation bytes", {"\x80\xBF"}, {kFffd + kFffd}},
      {"surrogate", {"\xED\xA0\x80"}, {kFffd + kFffd + kFffd}},
      {"above U+10FFFF", {"\xF4\x90\x80\x80"}, {repeat(kFffd, 4)}},
      {"overlong", {"\xC0\xAF"}, {kFffd + kFffd}},
      {"start of a character at the end of the output", {"a\xF0\x9F\x98"}, {"a", kFffd}},
      {"only the start of a character, then the end", {"\xE4"}, {kFffd}},
      // Every byte becomes three: the pieces stay within 4096 bytes of text.
      {"replacements fill pieces",
       {std::string(2000, '\xFF')},
       {repeat(kFffd, 1365), repeat(kFffd, 635)}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(chunks_of_reads(c.reads), c.chunks) << c.what;
  }
}

TEST_F(ReaderTest, WhileThePageIsBehindTheOutputStaysInTheTerminal) {
  // A sink whose queue towards the page is full until the test opens it.
  class BehindSink final : public EventSink {
   public:
    void emit(const std::string& name, const Json& payload) override {
      recorded.emit(name, payload);
    }
    void wait_for_room() override {
      std::unique_lock lock(mutex_);
      room_.wait(lock, [this] { return has_room_; });
    }
    void make_room() {
      {
        const std::lock_guard lock(mutex_);
        has_room_ = true;
      }
      room_.notify_all();
    }
    RecordingSink recorded;

   private:
    std::mutex mutex_;
    std::condition_variable room_;
    bool has_room_ = false;
  };
  BehindSink sink;
  state_->buffers->value.emplace(kId, TerminalBuffer{});
  PipeTerminal terminal;
  const int fd = terminal.output_write.get();
  const size_t in_terminal = static_cast<size_t>(::fcntl(fd, F_GETPIPE_SZ));
  // What may leave the terminal while the page is behind: the read-ahead and one read more.
  const size_t may_leave = TERMINAL_READ_AHEAD + TERMINAL_READ_SIZE;
  const size_t total = 2 * (may_leave + in_terminal);
  std::string output;
  for (size_t i = 0; output.size() < total; ++i) output += "line " + std::to_string(i) + "\r\n";
  output.resize(total);
  // The program writes until the terminal holds it up.
  std::atomic<size_t> written{0};
  std::thread program([&] {
    while (written < total) {
      const ssize_t n =
          ::write(fd, output.data() + written, std::min<size_t>(4096, total - written));
      if (n <= 0) break;
      written += static_cast<size_t>(n);
    }
  });
  std::thread reader([&] { run(terminal, sink); });
  size_t seen = 0;
  // Until the program has been held up for a while.
  while (true) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (written == seen) break;
    seen = written;
  }
  EXPECT_LE(written.load(), may_leave + in_terminal) << "more was read than may wait for the page";
  EXPECT_TRUE(sink.recorded.events().empty());

  sink.make_room();
  program.join();
  terminal.output_write.reset();
  reader.join();
  std::string delivered;
  for (const Json& payload : sink.recorded.payloads("terminal-output-7")) {
    delivered += payload["data"].get<std::string>();
  }
  EXPECT_EQ(delivered, output);
}

TEST_F(ReaderTest, FailingDeliveryKeepsTheChunks) {
  class ThrowingSink final : public EventSink {
   public:
    void emit(const std::string&, const Json&) override { throw std::runtime_error("no view"); }
  };
  static ThrowingSink throwing;
  state_->buffers->value.emplace(kId, TerminalBuffer{});
  PipeTerminal terminal;
  terminal.write("kept");
  terminal.output_write.reset();
  run(terminal, throwing);
  EXPECT_EQ(chunk_texts(), std::vector<std::string>{"kept"});
  EXPECT_TRUE(state_->buffers->value.at(kId).exited);
}

}  // namespace
}  // namespace corvel::terminal
