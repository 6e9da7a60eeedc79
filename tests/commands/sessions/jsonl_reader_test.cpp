// The streaming reader under the session readers: UTF-8 checked across the cuts between reads,
// lines handed over whole or passed by when too long, members found as a parsed document would
// show them.
#include "commands/sessions/jsonl/jsonl_reader.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "commands/sessions/jsonl/line_members.h"
#include "commands/sessions/jsonl/needle_search.h"
#include "commands/sessions/jsonl/utf8_stream.h"
#include "common/strings.h"
#include "session_test_support.h"

namespace corvel::sessions {
namespace {
namespace fs = std::filesystem;
using corvel::testing::SessionsTest;
using corvel::testing::write_text;

TEST(Utf8Stream, AgreesWithTheWholeTextCheckAtEveryCut) {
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
    for (size_t cut1 = 0; cut1 <= text.size(); ++cut1) {
      for (size_t cut2 = cut1; cut2 <= text.size(); ++cut2) {
        Utf8Stream stream;
        stream.feed(std::string_view(text).substr(0, cut1));
        stream.feed(std::string_view(text).substr(cut1, cut2 - cut1));
        stream.feed(std::string_view(text).substr(cut2));
        ASSERT_EQ(stream.valid_at_end(), whole)
            << ::testing::PrintToString(text) << " cut at " << cut1 << ", " << cut2;
      }
    }
  }
}

// What a parsed document shows of a member: the string, or nothing.
std::optional<std::string> dom_string(const nlohmann::json& value, std::string_view key) {
  if (!value.is_object()) return std::nullopt;
  const auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::string> probe_string(const std::string* found) {
  return found ? std::optional<std::string>(*found) : std::nullopt;
}

TEST(LineMembers, FindWhatTheParsedDocumentHolds) {
  const std::string lines[] = {
      R"({"type":"a","payload":{"id":"i","cwd":"c"}})",
      R"({"type":"a","type":"b"})",                       // the last one counts
      R"({"payload":{"id":"i"},"payload":{"cwd":"c"}})",  //
      R"({"payload":{"id":"i","cwd":"c"},"payload":7})",  //
      R"({"payload":null,"type":"event_msg"})", R"({"payload":[{"id":"i"}],"type":1})",
      R"({"payload":{"deeper":{"id":"no","cwd":"no"}}})",
      R"({"other":{"type":"no","payload":{"id":"no"}}})",
      R"({"p\u0061yload":{"\u0069d":"i\u00e9","cwd":"\ud83d\ude00"},"typ\u0065":"x"})",
      R"([{"type":"no"}])", R"("type")",
      R"({"type":"a","payload":{"id":"i"},"x":[1,{"id":2}],"cwd":"top"})",
      R"({"type":"a",})",              // not JSON
      R"({"type":"a"} {"type":"b"})",  //
      R"({"type":1e400})",             // overflows a double
      R"({"type":"a","payload":{"type":"t","last_agent_message":" m "}})",
      // What the faster parser of short lines refuses, the other one decides.
      R"({"type":"a","n":123456789012345678901234567890})",  // beyond 64 bits
      R"({"type":"a","n":-9223372036854775809})",            //
      R"({"type":"a","x":)" + std::string(3000, '[') + std::string(3000, ']') + "}",  // deep
      R"({"type":"a","n":1e-400})", R"({"type":"\ud83d\ude00","cwd":"\uDBFF\uDFFF"})",
      R"({"type":"\ud800"})",  // a lone surrogate is not JSON
      R"({"type":"\udc00"})", R"({"type":"\ud800\u0041"})",
      R"({"type":"a\u0000b","cwd":"\/\"\\\b\f\n\r\t"})",
      "{\"type\":\"a\x01\"}",                 // control character in a string
      std::string("{\"type\":\"a\0\"}", 11),  //
      std::string("{\"type\":\"a\"}\0", 13),  // after the value
      "{\"type\":\"a\"}\x0B",                 // not JSON white space
      " \t{\"type\":\"a\"}\r\n",              // JSON white space
      R"({"type":tru})", R"({"type":nulls})", R"({"type":01})",
      R"({"type":"a","type":7,"payload":{"id":"i"},"payload":{"cwd":"c","cwd":null}})",
      R"({"type":")" + std::string(20000, 'x') + R"("})",  // longer than the faster parser takes
      R"({"type":")" + std::string(20000, 'x') + R"(")",   //
  };
  for (const std::string& text : lines) {
    SCOPED_TRACE(::testing::PrintToString(text.substr(0, 100)));
    const auto dom = nlohmann::json::parse(text, nullptr, false);
    LineMembers held({"type", "cwd"}, "payload", {"id", "cwd", "type", "last_agent_message"});
    LineMembers streamed({"type", "cwd"}, "payload", {"id", "cwd", "type", "last_agent_message"});
    std::istringstream stream(text);
    ASSERT_EQ(held.parse(std::string_view(text)), !dom.is_discarded());
    ASSERT_EQ(streamed.parse(stream), !dom.is_discarded());
    const nlohmann::json payload =
        dom.is_object() && dom.contains("payload") ? dom["payload"] : nlohmann::json();
    for (LineMembers* members : {&held, &streamed}) {
      EXPECT_EQ(probe_string(members->top(0)), dom_string(dom, "type"));
      EXPECT_EQ(probe_string(members->top(1)), dom_string(dom, "cwd"));
      EXPECT_EQ(members->nest_present(), dom.is_object() && dom.contains("payload"));
      size_t i = 0;
      for (const char* key : {"id", "cwd", "type", "last_agent_message"}) {
        EXPECT_EQ(probe_string(members->nested(i++)), dom_string(payload, key)) << key;
      }
    }
  }
}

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
      std::string text(70, 'c');
      text.insert(at, planted);
      EXPECT_EQ(json_may_hold(text, "\"cwd\""), may) << planted << " at " << at;
    }
  }
}

// Where a plain search finds the first needle or ASCII escape at or after `from`.
size_t first_by_plain_search(std::string_view text, size_t from,
                             std::initializer_list<std::string_view> needles) {
  size_t best = std::string_view::npos;
  for (const auto needle : needles) best = std::min(best, text.find(needle, from));
  for (size_t at = text.find("\\u00", from); at < best; at = text.find("\\u00", at + 1)) {
    if (json_may_hold(text.substr(at, 6), "\"never\"")) return at;
  }
  return best;
}

std::vector<NeedleSearch::Simd> every_simd() {
  std::vector<NeedleSearch::Simd> out{NeedleSearch::Simd::kPortable};
  if (NeedleSearch::best_simd() >= NeedleSearch::Simd::kAvx2) {
    out.push_back(NeedleSearch::Simd::kAvx2);
  }
  return out;
}

TEST(NeedleSearch, FindsWhatAPlainSearchFindsAtEveryPlace) {
  // Each planted text at every place of a text long enough for several vectors, the first and
  // the last places included, and in texts too short for one vector.
  const struct {
    const char* planted;
    bool found;
  } plants[] = {
      {"-title\"", true},  {"-prompt\"", true}, {"\"cwd\"", true},         {"-titl\"", false},
      {"-title", false},   {"\\u0041", true},   {"\\u002d", true},         {"\\u007E", true},
      {"\\u001b", false},  {"\\u0080", false},  {"\\u004g", false},        {"\\u00", false},
      {"\\u00 41", false}, {"\\U0041", false},  {"-title\"\\u0041", true},
  };
  const std::initializer_list<std::string_view> needles = {"-title\"", "-prompt\"", "\"cwd\""};
  for (const auto simd : every_simd()) {
    const NeedleSearch search(needles, simd);
    for (const size_t length : {0u, 5u, 31u, 40u, 130u}) {
      for (const auto& plant : plants) {
        const std::string_view planted = plant.planted;
        for (size_t at = 0; at <= length; ++at) {
          // Filler that passes the bytes tested at once but is neither a needle nor an escape.
          std::string text;
          while (text.size() < length) text += "-titl\\u0x3";
          text.resize(length);
          text.insert(at, planted);
          const size_t expected = first_by_plain_search(text, 0, needles);
          ASSERT_EQ(expected != std::string_view::npos, plant.found) << text;
          ASSERT_EQ(search.first(text, 0), expected)
              << "simd " << static_cast<int>(simd) << ": " << text << " (at " << at << ")";
          // From every place: a needle is found only where it begins at or after that place.
          for (size_t from = 0; from <= text.size() + 1; from += 7) {
            ASSERT_EQ(search.first(text, from), first_by_plain_search(text, from, needles))
                << "simd " << static_cast<int>(simd) << ": " << text << " from " << from;
          }
        }
      }
    }
  }
}

TEST(NeedleSearch, NeedlesOfEveryLengthAndANeedleCutByTheEnd) {
  const std::vector<std::string> needles = {"x", "\"y", "-zq", "\"event_msg\"",
                                            std::string(40, 'k') + "\""};
  for (const auto simd : every_simd()) {
    for (const auto& needle : needles) {
      const NeedleSearch search({needle}, simd);
      EXPECT_GE(search.longest(), needle.size());
      for (size_t at = 0; at < 100; ++at) {
        std::string text(100, 'a');
        text.replace(at, std::string::npos, needle);  // ends at the end of the text
        EXPECT_EQ(search.first(text, 0), text.find(needle)) << needle << " at " << at;
        // Cut by the end of the text: not found.
        const std::string cut = text.substr(0, text.size() - 1);
        EXPECT_EQ(search.first(cut, 0), cut.find(needle)) << needle << " cut at " << at;
      }
    }
  }
  EXPECT_THROW(NeedleSearch({"a", "b", "c", "d", "e"}), std::invalid_argument);
  EXPECT_THROW(NeedleSearch({""}), std::invalid_argument);
}

class JsonlReaderTest : public SessionsTest {};

TEST_F(JsonlReaderTest, LinesLongerThanTheBufferArePassedByWithTheirPlace) {
  const fs::path file = home_ / "lines.jsonl";
  const std::string longest_held(16, 'h');
  const std::string too_long(17, 'x');
  write_text(file, "a\r\n" + longest_held + "\n" + too_long + "\n\n  b  \n" + too_long);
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
    EXPECT_TRUE(reader->read_whole_valid());
  }
}

TEST_F(JsonlReaderTest, LinesHoldingNeedlesAreTheLinesASearchOfEachLineFinds) {
  const fs::path file = home_ / "needles.jsonl";
  const std::string long_plain(40, 'p');
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"needles at the start, middle and end of lines",
       "\"cwd\":1\nnone\nx \"cwd\" y\nnone again\nends in -title\"\n"},
      {"no needle at all", "a\nb\n\nc"},
      {"last line without a break holds one", "a\n{\"x\":\"-prompt\"}"},
      {"last line without a break holds none", "\"cwd\"\nlast"},
      {"CRLF and blank lines", "\r\n\r\n  \"cwd\"  \r\n\r\nx\r\n"},
      {"a needle cut by a line break is none", "-tit\nle\"\n\"cw\nd\"\n"},
      {"escapes", "\\u0041\nplain\n\\u001b only\n\\u00\n\\u007a"},
      {"lines too long to hold, with and without needles",
       long_plain + "\n" + long_plain + "\"cwd\"\n\"cwd\"" + long_plain + "\nshort\n" + long_plain},
      {"characters of several bytes around needles", "中\"cwd\"中\n😀\n\u3000-title\"\u3000\n"},
      {"many lines, one needle near the end",
       [] {
         std::string text;
         for (int i = 0; i < 200; ++i) text += "line " + std::to_string(i) + "\n";
         return text + "-prompt\"\n";
       }()},
  };
  const std::initializer_list<std::string_view> sets[] = {
      {"\"cwd\""}, {"-title\"", "-prompt\""}, {"-title\"", "-prompt\"", "\"cwd\""}};
  struct Seen {
    uint64_t offset, size;
    std::string text;
    bool held;
    bool operator==(const Seen&) const = default;
  };
  for (const auto& c : cases) {
    write_text(file, c.text);
    for (const ReaderLimits limits :
         {ReaderLimits{.block = 1, .line = 1}, ReaderLimits{.block = 3, .line = 8},
          ReaderLimits{.block = 7, .line = 16}, ReaderLimits{.block = 16, .line = 64},
          ReaderLimits{}}) {
      for (size_t set = 0; set < std::size(sets); ++set) {
        SCOPED_TRACE(::testing::Message() << c.name << ", blocks of " << limits.block
                                          << ", lines of " << limits.line << ", needles " << set);
        auto each = JsonlReader::open(file, limits);
        auto skipping = JsonlReader::open(file, limits);
        ASSERT_TRUE(each && skipping);
        std::vector<Seen> expected, got;
        while (const auto line = each->next()) {
          if (each->may_hold_any(*line, sets[set])) {
            expected.push_back({line->offset, line->size, std::string(line->text), line->held});
          }
        }
        while (const auto line = skipping->next_holding(sets[set])) {
          // Lines too long to hold may come without a needle; held ones never do.
          const bool holds = skipping->may_hold_any(*line, sets[set]);
          EXPECT_TRUE(holds || !line->held) << line->text;
          if (holds) got.push_back({line->offset, line->size, std::string(line->text), line->held});
        }
        EXPECT_EQ(got, expected);
        skipping->finish();
        EXPECT_TRUE(skipping->read_whole_valid());
      }
    }
  }
}

TEST_F(JsonlReaderTest, SearchesWithOtherNeedlesAndPlainLinesTakeTurns) {
  // The readers change their needles as they learn more: the lines in between are neither lost
  // nor given twice.
  const fs::path file = home_ / "turns.jsonl";
  write_text(file, "a \"cwd\"\nb\nc -title\"\nd \"cwd\"\ne\nf -title\"\ng\n");
  for (const ReaderLimits limits : {ReaderLimits{.block = 1, .line = 16}, ReaderLimits{}}) {
    auto reader = JsonlReader::open(file, limits);
    ASSERT_TRUE(reader);
    std::vector<std::string> seen;
    seen.emplace_back(reader->next_holding({"-title\""})->text);  // passes a and b
    seen.emplace_back(reader->next()->text);
    seen.emplace_back(reader->next_holding({"-title\"", "\"cwd\""})->text);  // passes e
    seen.emplace_back(reader->next_holding({"\"cwd\""}) ? "more" : "end");
    EXPECT_EQ(seen, (std::vector<std::string>{"c -title\"", "d \"cwd\"", "f -title\"", "end"}))
        << limits.block;
  }
}

TEST_F(JsonlReaderTest, PartsOfAFileGiveItsLinesOnceAndCheckTheirOwnEncoding) {
  const fs::path file = home_ / "parts.jsonl";
  std::string lines;
  for (int i = 0; i < 30; ++i) lines += "{\"n\":" + std::to_string(i) + ",\"t\":\"中文\"}\n";
  const struct {
    const char* name;
    std::string text;
    bool valid;
  } cases[] = {
      {"lines", lines, true},
      {"no break at the end", lines + "{\"last\":1}", true},
      {"one line longer than a part", lines + std::string(300, 'x') + "\n" + lines, true},
      {"blank lines only", std::string(50, '\n'), true},
      {"empty", "", true},
      {"a byte that is not UTF-8 in the middle", lines + "\xFF\n" + lines, false},
      {"a character cut at the end", lines + "\xE4\xB8", false},
  };
  for (const auto& c : cases) {
    write_text(file, c.text);
    for (const size_t part : {1u, 7u, 100u, 1000u, 1u << 20}) {
      for (const size_t parts : {1u, 2u, 3u, 8u}) {
        SCOPED_TRACE(::testing::Message()
                     << c.name << ", parts of " << part << ", up to " << parts);
        const ReaderLimits limits{.block = 5, .line = 64, .part = part};
        auto whole = JsonlReader::open(file, limits);
        ASSERT_TRUE(whole);
        auto split = whole->split(parts);
        ASSERT_TRUE(split) << split.error();
        ASSERT_GE(split->size(), 1u);
        ASSERT_LE(split->size(), parts);
        std::vector<std::pair<uint64_t, std::string>> expected, got;
        while (const auto line = whole->next()) expected.emplace_back(line->offset, line->text);
        whole->finish();
        ASSERT_EQ(whole->read_whole_valid(), c.valid);
        bool all_valid = true;
        for (auto& reader : *split) {
          while (const auto line = reader.next()) got.emplace_back(line->offset, line->text);
          reader.finish();
          all_valid = all_valid && reader.read_whole_valid();
        }
        EXPECT_EQ(got, expected);
        EXPECT_EQ(all_valid, c.valid);
        if (c.text.size() >= 3 * part && parts >= 3) {
          EXPECT_GE(split->size(), 3u);
        }
      }
    }
  }

  // The last part reads to the end of the file as it is when it gets there.
  write_text(file, lines);
  auto reader = JsonlReader::open(file, ReaderLimits{.part = 100});
  ASSERT_TRUE(reader);
  auto parts = reader->split(4);
  ASSERT_TRUE(parts);
  ASSERT_GT(parts->size(), 1u);
  std::ofstream(file, std::ios::app) << "{\"added\":1}\n";
  std::string last;
  while (const auto line = parts->back().next()) last = std::string(line->text);
  EXPECT_EQ(last, "{\"added\":1}");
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
    auto reader = JsonlReader::open(file, ReaderLimits{.block = 5, .line = 8});
    ASSERT_TRUE(reader) << reader.error();
    ASSERT_TRUE(reader->next());  // only the first line is looked at
    reader->finish();
    EXPECT_EQ(reader->read_whole_valid(), c.valid) << ::testing::PrintToString(c.text);
  }
}

TEST_F(JsonlReaderTest, LongLinesAreTrimmedSearchedAndParsedFromTheFile) {
  const fs::path file = home_ / "long.jsonl";
  const std::string padding(300, 'p');
  const std::string value = R"({"type":"x","cwd":")" + padding + R"("})";
  // Characters of several bytes cut by the ends of the windows in which the line is trimmed.
  std::string wide_space;
  for (int i = 0; i < 3000; ++i) wide_space += i % 2 ? "\u3000" : "\u00A0";
  const struct {
    const char* name;
    std::string line;
    bool parses;
  } cases[] = {
      {"plain", value, true},
      {"Unicode white space around it", "\u3000 \t" + value + "\u00A0\u3000\r", true},
      {"white space across many windows", std::string(9000, ' ') + value + std::string(9000, ' '),
       true},
      {"wide white space across many windows", wide_space + value + wide_space, true},
      {"a bad byte amid wide white space", wide_space + "\xFF" + value + wide_space, false},
      {"a bad byte at the end of wide white space", wide_space + value + "\xE4" + wide_space,
       false},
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
    if (c.parses && members.object()) {
      ASSERT_NE(members.top(1), nullptr);
      EXPECT_EQ(*members.top(1), padding);
    }
    EXPECT_EQ(reader->may_hold_all(*line, {"\"cwd\"", "\"type\""}),
              c.name != std::string("a short number"));
    EXPECT_FALSE(reader->may_hold_any(*line, {"\"absent\""}));
  }
}

}  // namespace
}  // namespace corvel::sessions
