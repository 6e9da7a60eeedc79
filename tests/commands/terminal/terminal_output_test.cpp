// The output buffer, the piece cutting, the buffer's JSON form and the commands on a terminal
// whose output has ended.
#include "commands/terminal/terminal_output.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "commands/terminal/operations.h"
#include "commands/terminal/terminal_test_support.h"

namespace corvel::terminal {
namespace {
using corvel::testing::kFffd;
using corvel::testing::repeat;

// The sequence numbers of the chunks, in order, for comparison with a plain list.
std::vector<uint64_t> seqs(const std::vector<TerminalChunk>& chunks) {
  std::vector<uint64_t> out;
  for (const auto& chunk : chunks) out.push_back(chunk.seq);
  return out;
}

// Pushes each piece as one chunk, so the chunks are numbered from 1 in the order given.
TerminalBuffer buffer_of(const std::vector<std::string>& pieces) {
  TerminalBuffer buffer;
  for (const auto& piece : pieces) push_terminal_chunk(buffer, piece);
  return buffer;
}

// Pieces of 2, 3 and 3 bytes give a total of 8; the euro sign counts as three bytes, not one
// character.
TEST(TerminalBuffer, ChunksAreNumberedFromOneAndCounted) {
  const TerminalBuffer buffer = buffer_of({"ab", "cde", "\xE2\x82\xAC"});
  EXPECT_EQ(seqs({buffer.chunks.begin(), buffer.chunks.end()}), (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_EQ(buffer.total_bytes, 8u);
  EXPECT_EQ(buffer.last_seq, 3u);
  EXPECT_FALSE(buffer.exited);
}

// The assert below fixes TERMINAL_BUFFER_LIMIT at 128 × 4096 = 524288 bytes, and a buffer holding
// exactly that much keeps every chunk.
TEST(TerminalBuffer, KeepsExactlyTheLimitAndTrimsTheOldestBeyondIt) {
  // 128 chunks of 4096 bytes are exactly the limit: nothing goes.
  TerminalBuffer buffer;
  for (int i = 0; i < 128; ++i) push_terminal_chunk(buffer, std::string(4096, 'a' + i % 26));
  ASSERT_EQ(buffer.total_bytes, TERMINAL_BUFFER_LIMIT);
  EXPECT_EQ(buffer.chunks.size(), 128u);
  EXPECT_EQ(buffer.chunks.front().seq, 1u);

  // Ten bytes more: the oldest chunk goes, the new one stays.
  push_terminal_chunk(buffer, std::string(10, 'z'));
  // 524288 + 10 passes the limit, so chunk 1 of 4096 bytes is dropped: 524288 − 4096 + 10 =
  // 520202, and there are still 128 chunks.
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
  // 65536 chunks of 8 bytes fill the limit. The 4096-byte chunk then forces out 4096 / 8 = 512 of
  // them, so the oldest kept is 513 and the total stays at the limit.
  for (int i = 0; i < 524288; i += 8) push_terminal_chunk(small, "12345678");
  push_terminal_chunk(small, std::string(4096, 'q'));
  EXPECT_EQ(small.total_bytes, TERMINAL_BUFFER_LIMIT);
  EXPECT_EQ(small.chunks.front().seq, 4096u / 8 + 1);
}

// Starting at max − 1, the first push takes max and the second stays at max instead of wrapping to
// 0, so two chunks share the last number.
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

// 129 full chunks push out the first one, leaving chunks 2 to 129.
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
  // An after at or beyond the last number gives nothing. An after older than the oldest kept chunk
  // (0 or 1 on gapped) gives every kept chunk from 2, and after 100 gives 101 to 129.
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
    // Together with the first and last checks, the count shows that the range has no gaps or
    // repeats.
    EXPECT_EQ(got.size(), c.want_first_last[1] - c.want_first_last[0] + 1);
  }
}

// The chunk texts of one read that is followed by the end of the output.
std::vector<std::string> terminal_pieces(std::string_view bytes) {
  // finish returns what cut held back at the end of the input, if anything, as the last piece.
  TerminalTextCutter cutter;
  std::vector<std::string> pieces = cutter.cut(bytes);
  if (auto rest = cutter.finish()) pieces.push_back(*rest);
  return pieces;
}

// Pieces are at most 4096 bytes and never split a UTF-8 character, so a character that would cross
// the limit starts the next piece. Each invalid sequence becomes U+FFFD, which takes three bytes:
// after a single 0xFF the first piece holds 3 + 4093 = 4096 bytes.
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
  // Keys come as chunks then exited, and each chunk as seq then data. The quote is escaped and the
  // euro sign stays raw UTF-8 in the dump.
  const TerminalBufferRead read{{{7, "a\"b"}, {8, "\xE2\x82\xAC"}}, true};
  EXPECT_EQ(terminal_buffer_read_json(read).dump(),
            "{\"chunks\":[{\"seq\":7,\"data\":\"a\\\"b\"},{\"seq\":8,\"data\":\"\xE2\x82\xAC\"}],"
            "\"exited\":true}");
  // A default read gives an empty chunk list and exited false.
  EXPECT_EQ(terminal_buffer_read_json({}).dump(), "{\"chunks\":[],\"exited\":false}");
}

// A terminal whose output has ended: a buffer, no session.
class EndedTerminalTest : public ::testing::Test {
 protected:
  // Puts a buffer with id 4, three chunks and exited set straight into the state, with no session;
  // to the commands this is an ended terminal.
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
  // No after and after 0 both return everything. After 2 returns only seq 3, and after 3 or beyond
  // returns an empty list that still carries exited true.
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

// Write and resize need a live session, so an id with only a buffer gets the same error as an
// unknown id. Read and has-exited work from the buffer alone.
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
  // terminal_has_exited reports the buffer's flag as it stands.
  state_->buffers->value.at(4).exited = false;
  EXPECT_EQ(terminal_has_exited(*state_, 4), Result<bool>(false));

  // Kill twice, and kill an id that never existed: all succeed.
  EXPECT_TRUE(kill_terminal(*state_, 4));
  // A second kill, and a kill of an id never seen, also succeed.
  EXPECT_TRUE(kill_terminal(*state_, 4));
  EXPECT_TRUE(kill_terminal(*state_, 12345));
  // After the kill the buffer is gone, so the commands that read it report the id as not existing.
  EXPECT_EQ(terminal_has_exited(*state_, 4).error(), "Terminal 4 does not exist");
  EXPECT_EQ(read_terminal_buffer(*state_, 4, std::nullopt).error(), "Terminal 4 does not exist");
}

}  // namespace
}  // namespace corvel::terminal
