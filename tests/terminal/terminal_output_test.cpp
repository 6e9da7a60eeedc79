// The output buffer, the piece cutting and the reader thread body, fed through pipes so every
// read is known in advance.
#include "commands/terminal/terminal_output.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "commands/terminal/operations.h"
#include "platform/pty.h"
#include "terminal/terminal_test_support.h"

namespace corvel::terminal {
namespace {
using corvel::testing::lasting_sink;
using corvel::testing::RecordingSink;
using Json = nlohmann::ordered_json;

const std::string kFffd = "\xEF\xBF\xBD";

std::string repeat(const std::string& text, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += text;
  return out;
}

std::vector<uint64_t> seqs(const std::vector<TerminalChunk>& chunks) {
  std::vector<uint64_t> out;
  for (const auto& chunk : chunks) out.push_back(chunk.seq);
  return out;
}

TerminalBuffer buffer_of(const std::vector<std::string>& pieces) {
  TerminalBuffer buffer;
  for (const auto& piece : pieces) push_terminal_chunk(buffer, piece);
  return buffer;
}

TEST(TerminalBuffer, ChunksAreNumberedFromOneAndCounted) {
  const TerminalBuffer buffer = buffer_of({"ab", "cde", "\xE2\x82\xAC"});
  EXPECT_EQ(seqs({buffer.chunks.begin(), buffer.chunks.end()}), (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_EQ(buffer.total_bytes, 8u);
  EXPECT_EQ(buffer.last_seq, 3u);
  EXPECT_FALSE(buffer.exited);
}

TEST(TerminalBuffer, KeepsExactlyTheLimitAndTrimsTheOldestBeyondIt) {
  // 128 chunks of 4096 bytes are exactly the limit: nothing goes.
  TerminalBuffer buffer;
  for (int i = 0; i < 128; ++i) push_terminal_chunk(buffer, std::string(4096, 'a' + i % 26));
  ASSERT_EQ(buffer.total_bytes, TERMINAL_BUFFER_LIMIT);
  EXPECT_EQ(buffer.chunks.size(), 128u);
  EXPECT_EQ(buffer.chunks.front().seq, 1u);

  // Ten bytes more: the oldest chunk goes, the new one stays.
  push_terminal_chunk(buffer, std::string(10, 'z'));
  EXPECT_EQ(buffer.total_bytes, TERMINAL_BUFFER_LIMIT - 4096 + 10);
  EXPECT_EQ(buffer.chunks.size(), 128u);
  EXPECT_EQ(buffer.last_seq, 129u);
  const auto all = collect_chunks_after(buffer, 0);
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.front().seq, 2u);  // a reader from the start sees the gap
  EXPECT_EQ(all.back().seq, 129u);
  EXPECT_EQ(all.back().data, std::string(10, 'z'));

  // Small chunks over a full buffer drop as many old ones as needed.
  TerminalBuffer small;
  for (int i = 0; i < 524288; i += 8) push_terminal_chunk(small, "12345678");
  push_terminal_chunk(small, std::string(4096, 'q'));
  EXPECT_EQ(small.total_bytes, TERMINAL_BUFFER_LIMIT);
  EXPECT_EQ(small.chunks.front().seq, 4096u / 8 + 1);
}

TEST(TerminalBuffer, SequenceStopsAtTheLargestValue) {
  TerminalBuffer buffer;
  buffer.last_seq = std::numeric_limits<uint64_t>::max() - 1;
  push_terminal_chunk(buffer, "a");
  push_terminal_chunk(buffer, "b");
  EXPECT_EQ(buffer.last_seq, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(seqs({buffer.chunks.begin(), buffer.chunks.end()}),
            (std::vector<uint64_t>{std::numeric_limits<uint64_t>::max(),
                                   std::numeric_limits<uint64_t>::max()}));
}

TEST(TerminalBuffer, CollectsChunksAfterASequenceNumber) {
  TerminalBuffer gapped;
  for (int i = 0; i < 129; ++i) push_terminal_chunk(gapped, std::string(4096, 'x'));
  ASSERT_EQ(gapped.chunks.front().seq, 2u);

  struct Case {
    const TerminalBuffer& buffer;
    uint64_t after;
    std::vector<uint64_t> want_first_last;  // empty: nothing
  };
  const TerminalBuffer three = buffer_of({"a", "b", "c"});
  const TerminalBuffer empty;
  const Case cases[] = {
      {three, 0, {1, 3}},    {three, 1, {2, 3}},    {three, 2, {3, 3}},
      {three, 3, {}},        {three, 1000, {}},     {empty, 0, {}},
      {gapped, 0, {2, 129}}, {gapped, 1, {2, 129}}, {gapped, 100, {101, 129}},
  };
  for (const Case& c : cases) {
    const auto got = collect_chunks_after(c.buffer, c.after);
    if (c.want_first_last.empty()) {
      EXPECT_TRUE(got.empty()) << "after " << c.after;
      continue;
    }
    ASSERT_FALSE(got.empty()) << "after " << c.after;
    EXPECT_EQ(got.front().seq, c.want_first_last[0]) << "after " << c.after;
    EXPECT_EQ(got.back().seq, c.want_first_last[1]) << "after " << c.after;
    EXPECT_EQ(got.size(), c.want_first_last[1] - c.want_first_last[0] + 1);
  }
}

// The chunk texts of one read that is followed by the end of the output.
std::vector<std::string> terminal_pieces(std::string_view bytes) {
  TerminalTextCutter cutter;
  std::vector<std::string> pieces = cutter.cut(bytes);
  if (auto rest = cutter.finish()) pieces.push_back(*rest);
  return pieces;
}

TEST(TerminalPieces, CutsReadsAt4096BytesBetweenCharacters) {
  struct Case {
    const char* what;
    std::string bytes;
    std::vector<std::string> pieces;
  };
  const std::string a4095(4095, 'a');
  const Case cases[] = {
      {"one short piece", "hello", {"hello"}},
      {"5000 bytes", std::string(5000, 'x'), {std::string(4096, 'x'), std::string(904, 'x')}},
      {"exactly 4096", std::string(4096, 'y'), {std::string(4096, 'y')}},
      {"three-byte character at 4095",
       a4095 + "\xE2\x82\xAC" + "b",
       {a4095, std::string("\xE2\x82\xAC") + "b"}},
      {"four-byte character at 4093",
       std::string(4093, 'a') + "\xF0\x9F\x98\x80",
       {std::string(4093, 'a'), "\xF0\x9F\x98\x80"}},
      {"valid UTF-8 unchanged",
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80 \xE4\xB8\xAD",
       {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80 \xE4\xB8\xAD"}},
      // Maximal subparts: one replacement per lead byte with the bytes that can follow it.
      {"truncated four-byte at the end", "a\xF0\x9F\x98", {"a", kFffd}},
      {"overlong three-byte", "\xE0\x80\xAF", {kFffd + kFffd + kFffd}},
      {"surrogate", "\xED\xA0\x80", {kFffd + kFffd + kFffd}},
      {"above U+10FFFF", "\xF4\x90\x80\x80", {repeat(kFffd, 4)}},
      {"C0 lead", "\xC0\xAF", {kFffd + kFffd}},
      {"F5 lead", "\xF5\x80", {kFffd + kFffd}},
      {"lone continuation bytes", "\x80\xBF", {kFffd + kFffd}},
      {"lead then ASCII", "\xE2\x82z", {kFffd + "z"}},
      {"ASCII after a replacement fills the rest of the piece",
       "\xFF" + std::string(5000, 'x'),
       {kFffd + std::string(4093, 'x'), std::string(907, 'x')}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(terminal_pieces(c.bytes), c.pieces) << c.what;
  }
}

TEST(TerminalBufferRead, JsonFormKeepsItsKeyOrder) {
  const TerminalBufferRead read{{{7, "a\"b"}, {8, "\xE2\x82\xAC"}}, true};
  EXPECT_EQ(terminal_buffer_read_json(read).dump(),
            "{\"chunks\":[{\"seq\":7,\"data\":\"a\\\"b\"},{\"seq\":8,\"data\":\"\xE2\x82\xAC\"}],"
            "\"exited\":true}");
  EXPECT_EQ(terminal_buffer_read_json({}).dump(), "{\"chunks\":[],\"exited\":false}");
}

// A terminal whose output has ended: a buffer, no session.
class EndedTerminalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TerminalBuffer buffer = buffer_of({"one", "two", "three"});
    buffer.exited = true;
    state_->buffers->value.emplace(4, std::move(buffer));
  }
  std::unique_ptr<TerminalState> state_ = new_terminal_state();
};

TEST_F(EndedTerminalTest, ReadTerminalBufferAfterASequence) {
  struct Case {
    std::optional<uint64_t> after;
    const char* json;
  };
  const Case cases[] = {
      {std::nullopt,
       R"({"chunks":[{"seq":1,"data":"one"},{"seq":2,"data":"two"},{"seq":3,"data":"three"}],"exited":true})"},
      {0,
       R"({"chunks":[{"seq":1,"data":"one"},{"seq":2,"data":"two"},{"seq":3,"data":"three"}],"exited":true})"},
      {2, R"({"chunks":[{"seq":3,"data":"three"}],"exited":true})"},
      {3, R"({"chunks":[],"exited":true})"},
      {99, R"({"chunks":[],"exited":true})"},
  };
  for (const Case& c : cases) {
    auto read = read_terminal_buffer(*state_, 4, c.after);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->dump(), c.json);
  }
  // Reading changes nothing.
  EXPECT_EQ(state_->buffers->value.at(4).chunks.size(), 3u);
}

TEST_F(EndedTerminalTest, UnknownIdsDoNotExist) {
  EXPECT_EQ(read_terminal_buffer(*state_, 5, std::nullopt).error(), "Terminal 5 does not exist");
  EXPECT_EQ(terminal_has_exited(*state_, 5).error(), "Terminal 5 does not exist");
  EXPECT_EQ(write_terminal(*state_, 5, "x").error(), "Terminal 5 does not exist");
  EXPECT_EQ(resize_terminal(*state_, 5, 80, 24).error(), "Terminal 5 does not exist");
  // The ended terminal has a buffer but no session.
  EXPECT_EQ(write_terminal(*state_, 4, "x").error(), "Terminal 4 does not exist");
  EXPECT_EQ(resize_terminal(*state_, 4, 80, 24).error(), "Terminal 4 does not exist");
}

TEST_F(EndedTerminalTest, HasExitedUntilKilledThenGone) {
  EXPECT_EQ(terminal_has_exited(*state_, 4), Result<bool>(true));
  state_->buffers->value.at(4).exited = false;
  EXPECT_EQ(terminal_has_exited(*state_, 4), Result<bool>(false));

  // Kill twice, and kill an id that never existed: all succeed.
  EXPECT_TRUE(kill_terminal(*state_, 4));
  EXPECT_TRUE(kill_terminal(*state_, 4));
  EXPECT_TRUE(kill_terminal(*state_, 12345));
  EXPECT_EQ(terminal_has_exited(*state_, 4).error(), "Terminal 4 does not exist");
  EXPECT_EQ(read_terminal_buffer(*state_, 4, std::nullopt).error(), "Terminal 4 does not exist");
}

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
