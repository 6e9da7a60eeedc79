// The streaming reader under the session readers: UTF-8 checked across the cuts between reads,
// lines handed over whole or passed by when too long, members found as a parsed document would
// show them.
#include "commands/sessions/jsonl_reader.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/strings.h"
#include "session_test_support.h"

namespace corvel::sessions {
namespace {
namespace fs = std::filesystem;
using corvel::testing::SessionsTest;
using corvel::testing::write_text;

// Utf8Stream must reach the same verdict as is_valid_utf8 on the whole text, however the text is
// split over three feeds, so a character or a bad sequence cut across feeds is judged as if whole.
TEST(Utf8Stream, AgreesWithTheWholeTextCheckAtEveryCut) {
  // The first case is ASCII past 32 bytes, and the last hides one invalid byte between two 40-byte
  // ASCII runs. Together they cover both the fast run check and a fault inside a long run.
  const std::string cases[] = {
      "plain ascii text that is longer than thirty-two bytes, to pass the fast path",
      "\xC3\xA9",                  // 2 bytes
      "\xE4\xB8\xAD\xE6\x96\x87",  // 3 bytes
      "\xF0\x9F\x98\x80",          // 4 bytes
      "a\xC3\xA9"
      "b\xE4\xB8\xAD"
      "c\xF0\x9F\x98\x80"
      "d\xEF\xBB\xBF",
      "\xC3",              // cut short at the end
      "ok\xE4\xB8",        //
      "\xF0\x9F\x98",      //
      "\xC0\xAF",          // overlong
      "\xE0\x80\xAF",      // overlong
      "\xED\xA0\x80",      // surrogate
      "\xF4\x90\x80\x80",  // beyond U+10FFFF
      "\xF5\x80\x80\x80",  //
      "\x80",              // lone continuation
      "\xC3\x28",          // lead without continuation
      "\xE4\xB8\xAD\xAD",  // one continuation too many
      std::string(40, 'x') + "\xFF" + std::string(40, 'y'),
  };
  for (const auto& text : cases) {
    const bool whole = is_valid_utf8(text);
    // Every pair cut1 ≤ cut2 is tried, empty pieces included. A 4-byte text gives 15 pairs, from
    // (0,0) to (4,4).
    for (size_t cut1 = 0; cut1 <= text.size(); ++cut1) {
      for (size_t cut2 = cut1; cut2 <= text.size(); ++cut2) {
        Utf8Stream stream;
        stream.feed(std::string_view(text).substr(0, cut1));
        stream.feed(std::string_view(text).substr(cut1, cut2 - cut1));
        stream.feed(std::string_view(text).substr(cut2));
        // valid_at_end also rejects a text that ends inside a character, which is why the
        // cut-short cases expect false.
        ASSERT_EQ(stream.valid_at_end(), whole)
            << ::testing::PrintToString(text) << " cut at " << cut1 << ", " << cut2;
      }
    }
  }
}

// What a parsed document shows of a member: the string, or nothing.
std::optional<std::string> dom_string(const nlohmann::json& value, std::string_view key) {
  // A non-object document, a missing key and a non-string member all give nothing, the same answer
  // a null pointer from LineMembers turns into.
  if (!value.is_object()) return std::nullopt;
  const auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// LineMembers reports a member as a pointer, null when there is no string to show. This makes it
// comparable with dom_string.
std::optional<std::string> probe_string(const std::string* found) {
  return found ? std::optional<std::string>(*found) : std::nullopt;
}

TEST(LineMembers, FindWhatTheParsedDocumentHolds) {
  // The lines cover repeated keys, escapes in names and values, keys at the wrong depth or inside
  // arrays, non-object documents, and texts that are not one JSON value.
  const char* lines[] = {
      R"({"type":"a","payload":{"id":"i","cwd":"c"}})",
      R"({"type":"a","type":"b"})",                       // the last one counts
      R"({"payload":{"id":"i"},"payload":{"cwd":"c"}})",  //
      R"({"payload":{"id":"i","cwd":"c"},"payload":7})",  //
      R"({"payload":null,"type":"event_msg"})",
      R"({"payload":[{"id":"i"}],"type":1})",
      R"({"payload":{"deeper":{"id":"no","cwd":"no"}}})",
      R"({"other":{"type":"no","payload":{"id":"no"}}})",
      R"({"p\u0061yload":{"\u0069d":"i\u00e9","cwd":"\ud83d\ude00"},"typ\u0065":"x"})",
      R"([{"type":"no"}])",
      R"("type")",
      R"({"type":"a","payload":{"id":"i"},"x":[1,{"id":2}],"cwd":"top"})",
      R"({"type":"a",})",              // not JSON
      R"({"type":"a"} {"type":"b"})",  //
      R"({"type":1e400})",             // overflows a double
      R"({"type":"a","payload":{"type":"t","last_agent_message":" m "}})",
  };
  for (const char* text : lines) {
    SCOPED_TRACE(text);
    // Parsing without exceptions gives a discarded value on failure, and that sets what both
    // readers' parse must return.
    const auto dom = nlohmann::json::parse(text, nullptr, false);
    // Both readers look up type and cwd at the top level and four names inside payload, each found
    // later by its index in these lists.
    LineMembers held({"type", "cwd"}, "payload", {"id", "cwd", "type", "last_agent_message"});
    LineMembers streamed({"type", "cwd"}, "payload", {"id", "cwd", "type", "last_agent_message"});
    std::istringstream stream(text);
    // One reader parses a string_view and the other a stream. Each must agree with the document.
    ASSERT_EQ(held.parse(std::string_view(text)), !dom.is_discarded());
    ASSERT_EQ(streamed.parse(stream), !dom.is_discarded());
    const nlohmann::json payload =
        dom.is_object() && dom.contains("payload") ? dom["payload"] : nlohmann::json();
    for (LineMembers* members : {&held, &streamed}) {
      EXPECT_EQ(probe_string(members->top(0)), dom_string(dom, "type"));
      EXPECT_EQ(probe_string(members->top(1)), dom_string(dom, "cwd"));
      // nest_present is true for any payload value in an object document, even null, an array or a
      // number.
      EXPECT_EQ(members->nest_present(), dom.is_object() && dom.contains("payload"));
      size_t i = 0;
      for (const char* key : {"id", "cwd", "type", "last_agent_message"}) {
        EXPECT_EQ(probe_string(members->nested(i++)), dom_string(payload, key)) << key;
      }
    }
  }
}

// json_may_hold is false only when the text surely cannot hold the quoted name. An escape that
// could stand for a name letter keeps the line, while an escape for a control or non-ASCII
// character cannot spell it.
TEST(JsonMayHold, NamesWrittenPlainOrWithEscapes) {
  const struct {
    const char* text;
    bool may;
  } cases[] = {
      {R"({"cwd":"/w"})", true},
      {R"({"c\u0077d":"/w"})", true},   // an escaped letter could spell the name
      {R"({"\u0063wd":"/w"})", true},   //
      {R"({"x":"\u001b[0m"})", false},  // a control character cannot
      {R"({"x":"\u4e2d"})", false},     // nor can a character beyond ASCII
      {R"({"cw":"d"})", false},
      {R"({"x":"\\u0063"})", true},  // an escaped backslash: more lines than needed, never fewer
  };
  for (const auto& c : cases) EXPECT_EQ(json_may_hold(c.text, "\"cwd\""), c.may) << c.text;

  // Found at every place of a longer text, the first and last included; a near miss nowhere.
  for (const char* planted : {"\"cwd\"", "\\u0063", "\"cwe\"", "\\u001b"}) {
    const bool may =
        planted[1] != 'u' ? planted == std::string("\"cwd\"") : planted == std::string("\\u0063");
    for (size_t at = 0; at <= 70; ++at) {
      // The filler is 'c', the name's first letter, so a partial match next to the planted text
      // must not pass for a whole one.
      std::string text(70, 'c');
      text.insert(at, planted);
      EXPECT_EQ(json_may_hold(text, "\"cwd\""), may) << planted << " at " << at;
    }
  }
}

class JsonlReaderTest : public SessionsTest {};

// With a 16-byte limit, a 16-byte line is held. A 17-byte line is passed by with empty text and
// held false, but still with its offset and size.
TEST_F(JsonlReaderTest, LinesLongerThanTheBufferArePassedByWithTheirPlace) {
  const fs::path file = home_ / "lines.jsonl";
  const std::string longest_held(16, 'h');
  const std::string too_long(17, 'x');
  write_text(file, "a\r\n" + longest_held + "\n" + too_long + "\n\n  b  \n" + too_long);
  // Block sizes below, at and above the line limit split lines and newlines across reads in every
  // way.
  for (const size_t block : {1u, 3u, 16u, 4096u}) {
    SCOPED_TRACE(block);
    auto reader = JsonlReader::open(file, ReaderLimits{.block = block, .line = 16});
    ASSERT_TRUE(reader) << reader.error();
    struct Seen {
      uint64_t offset, size;
      std::string text;
      bool held;
      bool operator==(const Seen&) const = default;
    };
    std::vector<Seen> seen;
    while (const auto line = reader->next()) {
      seen.push_back({line->offset, line->size, std::string(line->text), line->held});
    }
    // size counts the bytes before the newline and text is trimmed. "a\r" has size 2 and text "a",
    // the next line starts at 3, and "  b  " at 39 has size 5 and text "b". The last line has no
    // newline and still counts.
    const std::vector<Seen> expected = {
        {0, 2, "a", true}, {3, 16, longest_held, true}, {20, 17, "", false},
        {38, 0, "", true}, {39, 5, "b", true},          {45, 17, "", false},
    };
    ASSERT_EQ(seen.size(), expected.size());
    for (size_t i = 0; i < seen.size(); ++i) {
      EXPECT_EQ(seen[i].offset, expected[i].offset) << i;
      EXPECT_EQ(seen[i].size, expected[i].size) << i;
      EXPECT_EQ(seen[i].text, expected[i].text) << i;
      EXPECT_EQ(seen[i].held, expected[i].held) << i;
    }
    // The file is all ASCII, so it stays valid even though two lines were never handed over.
    EXPECT_TRUE(reader->read_whole_valid());
  }
}

TEST_F(JsonlReaderTest, EncodingIsCheckedToTheEndAfterTheReadingStops) {
  const fs::path file = home_ / "enc.jsonl";
  const struct {
    std::string text;
    bool valid;
  } cases[] = {
      {"{}\n" + std::string(100, 'x') + "\xE4\xB8\xAD\n", true},
      {"{}\n" + std::string(100, 'x') + "\xE4\xB8\n", false},
      {"{}\n" + std::string(100, 'x') + "\xE4\xB8", false},  // cut in the last character
      {"{}\n" + std::string(100, 'x') + "\xFF\n", false},
  };
  for (const auto& c : cases) {
    write_text(file, c.text);
    // Block 5 and limit 8 make the second line far too long, so its bytes are passed by but must
    // still be checked.
    auto reader = JsonlReader::open(file, ReaderLimits{.block = 5, .line = 8});
    ASSERT_TRUE(reader) << reader.error();
    ASSERT_TRUE(reader->next());  // only the first line is looked at
    // finish reads the rest of the file, so read_whole_valid can judge every byte, including a
    // character cut at the very end.
    reader->finish();
    EXPECT_EQ(reader->read_whole_valid(), c.valid) << ::testing::PrintToString(c.text);
  }
}

// A line past the 32-byte limit is not held, yet parse and the may_hold checks must still work on
// it, reading its bytes again from the file.
TEST_F(JsonlReaderTest, LongLinesAreTrimmedSearchedAndParsedFromTheFile) {
  const fs::path file = home_ / "long.jsonl";
  const std::string padding(300, 'p');
  const std::string value = R"({"type":"x","cwd":")" + padding + R"("})";
  // Unicode white space and a CR are trimmed from either end, even when spaces fill many blocks. A
  // byte-order mark, a cut value or two values make a line fail to parse.
  const struct {
    const char* name;
    std::string line;
    bool parses;
  } cases[] = {
      {"plain", value, true},
      {"Unicode white space around it", "\u3000 \t" + value + "\u00A0\u3000\r", true},
      {"white space across many windows", std::string(9000, ' ') + value + std::string(9000, ' '),
       true},
      {"byte-order mark", "\xEF\xBB\xBF" + value, false},
      {"byte-order mark after white space", " \xEF\xBB\xBF" + value, false},
      {"half written", value.substr(0, value.size() - 2), false},
      {"two values", value + " {}", false},
      {"a short number", "  7  " + std::string(40, ' '), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(file, "{}\n" + c.line + "\n");
    auto reader = JsonlReader::open(file, ReaderLimits{.block = 7, .line = 32});
    ASSERT_TRUE(reader) << reader.error();
    ASSERT_TRUE(reader->next());
    const auto line = reader->next();
    ASSERT_TRUE(line);
    ASSERT_FALSE(line->held);
    LineMembers members({"type", "cwd"});
    EXPECT_EQ(reader->parse(*line, members), c.parses);
    // The short number parses but is no object, so it has no members to check.
    if (c.parses && members.object()) {
      ASSERT_NE(members.top(1), nullptr);
      EXPECT_EQ(*members.top(1), padding);
    }
    // Parsed or not, every line holds both names except the short number, which holds neither.
    EXPECT_EQ(reader->may_hold_all(*line, {"\"cwd\"", "\"type\""}),
              c.name != std::string("a short number"));
    EXPECT_FALSE(reader->may_hold_any(*line, {"\"absent\""}));
  }
}

}  // namespace
}  // namespace corvel::sessions
