// Reading single session files and index files: identity, titles, project names, file times.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "commands/sessions/claude_session.h"
#include "commands/sessions/codex_session.h"
#include "commands/sessions/session_history.h"
#include "commands/sessions/session_paths.h"
#include "session_test_support.h"

namespace corvel::sessions {
namespace {
namespace fs = std::filesystem;
using corvel::testing::SessionsTest;
using corvel::testing::write_text;

// Facts a single listed session must show; a case whose expectation is empty instead requires that
// the file is not listed at all.
struct Expected {
  std::string session_id;
  std::string project_path;
  std::string title;
};

// One table row: name labels failures, text becomes the whole session file, and index supplies the
// titles both written to the index file and handed to the reader directly.
struct ParseCase {
  const char* name;
  std::string text;
  TitleIndex index;
  std::optional<Expected> expected;
};

// Concatenates unit n times, so repeat("t", 3) gives "ttt" and n of 0 gives an empty string; used
// for titles past the 96-character cut and for lines megabytes long.
std::string repeat(std::string_view unit, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += unit;
  return out;
}

class SessionParsingTest : public SessionsTest {
 protected:
  // Each case's file is listed as the one session of the provider, beside a title index file
  // that holds the case's titles; and the provider's reader reads it in pieces of every size.
  void check(std::string_view provider_name, const std::vector<ParseCase>& cases) {
    // ASSERT_NE returns from this void helper on failure, so a missing provider stops before it is
    // dereferenced below.
    const SessionProvider* provider = find_session_provider(provider_name);
    ASSERT_NE(provider, nullptr);
    const fs::path agent = home_ / provider->agent_folder;
    // Every case overwrites this same path, so the provider's root holds exactly one session file
    // at a time.
    const fs::path file = agent / provider->session_root / "case.jsonl";
    for (const auto& c : cases) {
      write_text(file, c.text);
      std::string index_text;
      // Each index entry becomes one JSON line under the provider's own key and title member
      // names, which lets one helper serve both providers.
      for (const auto& [id, title] : c.index) {
        nlohmann::json line;
        line[std::string(provider->index_key)] = id;
        line[std::string(provider->index_title)] = title;
        index_text += line.dump() + "\n";
      }
      write_text(agent / provider->index_file, index_text);
      SessionListing listing;  // keeps nothing from the case before
      const auto listed = listing.list(provider_name);
      ASSERT_TRUE(listed) << c.name << ": " << listed.error();
      if (!c.expected) {
        // The streamed message is only evaluated when the expectation fails, that is when the list
        // is not empty, so front() is never called on an empty list.
        EXPECT_TRUE(listed->empty()) << c.name << ": parsed as " << listed->front().session_id;
      } else {
        // ASSERT rather than EXPECT, so front() below is only reached when exactly one session was
        // listed.
        ASSERT_EQ(listed->size(), 1u) << c.name;
        const SessionSummary& got = listed->front();
        EXPECT_EQ(got.provider, provider_name) << c.name;
        EXPECT_EQ(got.session_id, c.expected->session_id) << c.name;
        EXPECT_EQ(got.project_path, c.expected->project_path) << c.name;
        EXPECT_EQ(got.title, c.expected->title) << c.name;
        EXPECT_EQ(got.jsonl_path, file.string()) << c.name;
      }
      // Reads in pieces of a few bytes, with every line or most lines too long to hold, come
      // to the same facts as a read that holds every line.
      const TitleIndexSoFar index = [&c] { return &c.index; };
      // The read with default limits is the baseline that every small-piece read must match
      // exactly.
      const auto held = provider->read(file, index, ReaderLimits{});
      ASSERT_TRUE(held) << c.name << ": " << held.error();
      // The outer result reports a read error; the inner optional says whether the file yielded a
      // usable session, which must agree with what the listing showed.
      EXPECT_EQ(held->has_value(), c.expected.has_value()) << c.name;
      // Only texts up to 64 KiB are re-read in small pieces, so the multi-megabyte identity and
      // title cases are checked with default limits only.
      if (c.text.size() > 64 * 1024) continue;
      for (const ReaderLimits limits :
           {ReaderLimits{.block = 1, .line = 1}, ReaderLimits{.block = 3, .line = 8},
            ReaderLimits{.block = 7, .line = 64}, ReaderLimits{.block = 4096, .line = 100}}) {
        const auto pieces = provider->read(file, index, limits);
        ASSERT_TRUE(pieces) << c.name << ": " << pieces.error();
        // Whole facts are compared, so identity, project path, title and whether the title came
        // from the file must all agree.
        EXPECT_EQ(*pieces, *held) << c.name << " (blocks of " << limits.block << ", lines of "
                                  << limits.line << ")";
      }
    }
  }
};

// Identity line reused as the meta line of most Codex cases: session c1 with project /w/a.
constexpr const char* kCodexMeta = R"({"type":"session_meta","payload":{"id":"c1","cwd":"/w/a"}})";

// The message is spliced in as raw JSON, so callers pass quoted text or another value:
// codex_done("null") yields a null last_agent_message, codex_done(R"("x")") a string.
std::string codex_done(std::string_view message_json) {
  return R"({"type":"event_msg","payload":{"type":"task_complete","last_agent_message":)" +
         std::string(message_json) + "}}";
}

// Codex expectations: identity comes from the first line whose payload has string id and cwd,
// trimmed of ideographic space too; the title from the first event_msg task_complete with a
// non-blank string message; an index title overrides it; any invalid UTF-8 drops the file.
TEST_F(SessionParsingTest, CodexIdentityAndTitle) {
  const std::string meta = std::string(kCodexMeta) + "\n";
  // 120 characters exceed the 96-character limit, so a file title becomes 96 t's plus "..." while
  // the same text from the index stays whole.
  const std::string long_title = repeat("t", 120);
  const std::vector<ParseCase> cases = {
      {"identity from the first line holding both members, trimmed",
       R"({"payload":{"id":"first"}})"
       "\n"
       R"({"payload":{"id":" s1 ","cwd":"\u3000/w/b "}})",
       {},
       Expected{"s1", "/w/b", "Untitled Codex Session"}},
      {"the line's type is not examined",
       R"({"type":"anything","payload":{"id":"x","cwd":"/y"}})",
       {},
       Expected{"x", "/y", "Untitled Codex Session"}},
      {"blank identifier", R"({"payload":{"id":"  ","cwd":"/y"}})", {}, std::nullopt},
      {"members outside payload", R"({"id":"x","cwd":"/y"})", {}, std::nullopt},
      {"identifier not a string", R"({"payload":{"id":7,"cwd":"/y"}})", {}, std::nullopt},
      {"empty file", "", {}, std::nullopt},
      {"title from the first completed task",
       meta + codex_done(R"("  Fixed the build  ")") + "\n" + codex_done(R"("second")"),
       {},
       Expected{"c1", "/w/a", "Fixed the build"}},
      {"event without payload ends the scan",
       meta + R"({"type":"event_msg"})" + "\n" + codex_done(R"("late")"),
       {},
       Expected{"c1", "/w/a", "Untitled Codex Session"}},
      {"event with a null payload does not end the scan",
       meta + R"({"type":"event_msg","payload":null})" + "\n" + codex_done(R"("found")"),
       {},
       Expected{"c1", "/w/a", "found"}},
      {"blank and non-string messages are passed over",
       meta + codex_done(R"(" \t ")") + "\n" + codex_done("null") + "\n" + codex_done(R"("next")"),
       {},
       Expected{"c1", "/w/a", "next"}},
      {"only event_msg lines count",
       meta +
           R"({"type":"response_item","payload":{"type":"task_complete","last_agent_message":"no"}})",
       {},
       Expected{"c1", "/w/a", "Untitled Codex Session"}},
      {"long message is cut",
       meta + codex_done("\"" + long_title + "\""),
       {},
       Expected{"c1", "/w/a", repeat("t", 96) + "..."}},
      {"index title wins and is never cut",
       meta + codex_done(R"("from file")"),
       {{"c1", long_title}},
       Expected{"c1", "/w/a", long_title}},
      {"CRLF, blank, padded and broken lines",
       "\r\n  \r\nnot json\r\n{\"payload\":\r\n\u3000" + std::string(kCodexMeta) + "\u3000\r\n",
       {},
       Expected{"c1", "/w/a", "Untitled Codex Session"}},
      {"two values on one line do not parse",
       std::string(kCodexMeta) + " {}\n" + R"({"payload":{"id":"c2","cwd":"/z"}})",
       {},
       Expected{"c2", "/z", "Untitled Codex Session"}},
      {"byte-order mark on the only identifying line", "\xEF\xBB\xBF" + meta, {}, std::nullopt},
      {"byte-order mark, identified by a later line",
       "\xEF\xBB\xBF" + meta + R"({"payload":{"id":"c2","cwd":"/z"}})",
       {},
       Expected{"c2", "/z", "Untitled Codex Session"}},
      {"not UTF-8 anywhere in the file", meta + codex_done("\"caf\xE9\""), {}, std::nullopt},
      {"half-written multi-byte character at the end",
       meta + "{\"x\":\"\xE4\xB8",
       {},
       std::nullopt},
      {"a byte that is not UTF-8 far below the settled title",
       meta + codex_done(R"("done")") + "\n" + repeat("x", 5000) + "\xFF\n",
       {},
       std::nullopt},
      {"members and types spelled with escapes",
       R"({"payload":{"i\u0064":"c9","c\u0077d":"/e"}})"
       "\n"
       R"({"type":"event\u005fmsg","payload":{"type":"task\u005fcomplete",)"
       R"("last_agent_message":"escaped"}})",
       {},
       Expected{"c9", "/e", "escaped"}},
      {"title above the identifying line",
       codex_done(R"("early")") + "\n" + meta,
       {},
       Expected{"c1", "/w/a", "early"}},
      {"event without payload above the identifying line",
       R"({"type":"event_msg"})"
       "\n" +
           meta + codex_done(R"("late")"),
       {},
       Expected{"c1", "/w/a", "Untitled Codex Session"}},
      {"identity on a line longer than any held line",
       R"({"type":"session_meta","payload":{"instructions":")" + repeat("i", 3 << 20) +
           R"(","id":"big","cwd":"/w/big"}})" + "\n" + codex_done(R"("after")"),
       {},
       Expected{"big", "/w/big", "after"}},
  };
  check("codex", cases);
}

// Builds one Claude line with raw JSON for the value, e.g. claude_line("s1", "ai-title",
// "aiTitle", R"("x")") gives {"sessionId":"s1","type":"ai-title","aiTitle":"x"}.
std::string claude_line(std::string_view session, std::string_view type, std::string_view member,
                        std::string_view value_json) {
  return R"({"sessionId":")" + std::string(session) + R"(","type":")" + std::string(type) +
         R"(",")" + std::string(member) + R"(":)" + std::string(value_json) + "}";
}

// Claude expectations: identity needs top-level sessionId and cwd on one line; titles come from
// custom-title, last-prompt or ai-title lines carrying their matching member, whose untrimmed
// sessionId equals the trimmed identity, first usable one winning; title lines above the identity
// are judged once it is found.
TEST_F(SessionParsingTest, ClaudeIdentityAndTitle) {
  // The padded " s1 " is trimmed to s1, so title lines must say "s1" exactly to match.
  const std::string meta = R"({"type":"user","sessionId":" s1 ","cwd":"/w/c"})"
                           "\n";
  const std::vector<ParseCase> cases = {
      {"identity, trimmed", meta, {}, Expected{"s1", "/w/c", "Untitled Claude Session"}},
      {"identity needs both members",
       R"({"sessionId":"s1"})"
       "\n"
       R"({"cwd":"/w/c"})",
       {},
       std::nullopt},
      {"identity must be top-level",
       R"({"message":{"sessionId":"s1","cwd":"/w/c"}})",
       {},
       std::nullopt},
      {"custom title",
       meta + claude_line("s1", "custom-title", "customTitle", R"("  My title ")"),
       {},
       Expected{"s1", "/w/c", "My title"}},
      {"last prompt",
       meta + claude_line("s1", "last-prompt", "lastPrompt", R"("fix tests")"),
       {},
       Expected{"s1", "/w/c", "fix tests"}},
      {"ai title",
       meta + claude_line("s1", "ai-title", "aiTitle", R"("Refactor")"),
       {},
       Expected{"s1", "/w/c", "Refactor"}},
      {"first line giving a title wins, whatever its kind",
       meta + claude_line("s1", "ai-title", "aiTitle", R"("ai")") + "\n" +
           claude_line("s1", "custom-title", "customTitle", R"("custom")"),
       {},
       Expected{"s1", "/w/c", "ai"}},
      {"title lines of another session are ignored",
       meta + claude_line("other", "custom-title", "customTitle", R"("theirs")") + "\n" +
           claude_line("s1", "last-prompt", "lastPrompt", R"("mine")"),
       {},
       Expected{"s1", "/w/c", "mine"}},
      {"the line's identifier is compared untrimmed",
       meta + claude_line(" s1", "custom-title", "customTitle", R"("padded")"),
       {},
       Expected{"s1", "/w/c", "Untitled Claude Session"}},
      {"wrong member, blank and non-string titles are passed over",
       meta + claude_line("s1", "custom-title", "aiTitle", R"("wrong")") + "\n" +
           claude_line("s1", "custom-title", "customTitle", R"("   ")") + "\n" +
           claude_line("s1", "last-prompt", "lastPrompt", "42") + "\n" +
           claude_line("s1", "summary", "summary", R"("other kind")") + "\n" +
           claude_line("s1", "ai-title", "aiTitle", R"("last")"),
       {},
       Expected{"s1", "/w/c", "last"}},
      {"index title wins",
       meta + claude_line("s1", "ai-title", "aiTitle", R"("file")"),
       {{"s1", "indexed"}},
       Expected{"s1", "/w/c", "indexed"}},
      {"title lines above the identifying line count once it is known",
       claude_line("other", "ai-title", "aiTitle", R"("theirs")") + "\n" +
           claude_line("s1", "custom-title", "customTitle", R"("  ")") + "\n" +
           claude_line("s1", "last-prompt", "lastPrompt", R"("above")") + "\n" + meta +
           claude_line("s1", "ai-title", "aiTitle", R"("below")"),
       {},
       Expected{"s1", "/w/c", "above"}},
      {"only another session's title above",
       claude_line("other", "ai-title", "aiTitle", R"("theirs")") + "\n" + meta +
           claude_line("s1", "ai-title", "aiTitle", R"("below")"),
       {},
       Expected{"s1", "/w/c", "below"}},
      {"the identifying line is a title line itself",
       R"({"type":"custom-title","sessionId":"s1","cwd":"/w/c","customTitle":"self"})"
       "\n" +
           claude_line("s1", "ai-title", "aiTitle", R"("below")"),
       {},
       Expected{"s1", "/w/c", "self"}},
      {"title type spelled with an escape",
       meta + R"({"sessionId":"s1","type":"ai\u002dtitle","aiTitle":"escaped"})",
       {},
       Expected{"s1", "/w/c", "escaped"}},
      {"title on a line longer than any held line",
       meta + claude_line("s1", "last-prompt", "lastPrompt",
                          "\"" + repeat("\u3000", 2) + repeat("p", 2 << 20) + "\""),
       {},
       Expected{"s1", "/w/c", repeat("p", 96) + "..."}},
      {"a byte that is not UTF-8 far below the index's title",
       meta + repeat("x", 5000) + "\xC3",
       {{"s1", "indexed"}},
       std::nullopt},
  };
  check("claude", cases);
}

// The listing reads the session files while it still reads the title index: a file read
// before the index is known is searched for its own title, and the index is asked again as the
// reading goes on. The facts say whether the title was read, and the encoding is checked to the
// end however the search ended.
TEST_F(SessionParsingTest, TitleIndexKnownOnlyPartWayThrough) {
  // Forty filler lines put distance between identity and title, so with 16-byte blocks the reader
  // asks the index many times before reaching the title.
  std::string filler;
  for (int i = 0; i < 40; ++i) filler += R"({"type":"assistant","n":)" + std::to_string(i) + "}\n";
  const struct {
    const char* provider;
    SessionFileReader read;
    std::string identity;
    std::string late_title;  // the title line near the end
  } providers[] = {
      {"codex", read_codex_session, kCodexMeta, codex_done(R"("late")")},
      {"claude", read_claude_session, R"({"type":"user","sessionId":"c1","cwd":"/w/a"})",
       claude_line("c1", "last-prompt", "lastPrompt", R"("late")")},
  };
  // Marks a case whose index is never offered while the file is read.
  constexpr int kNever = -1;
  const struct {
    const char* name;
    int known_after;      // asks before the index is known; kNever: not while the file is read
    const char* indexed;  // the identifier the index has a title for
    const char* tail;     // after the title line
    // usable: whether the reader returns facts at all; title_read: whether the title was taken
    // from the file rather than left to the index.
    bool usable;
    bool title_read;
  } cases[] = {
      {"known from the start with the title", 0, "c1", "", true, false},
      {"known from the start without it", 0, "other", "", true, true},
      {"never known", kNever, "c1", "", true, true},
      {"known part way, with the title", 3, "c1", "", true, false},
      {"known part way, without it", 3, "other", "", true, true},
      {"known part way, a bad byte at the end", 3, "c1", "\xC3", false, false},
      {"never known, a bad byte at the end", kNever, "c1", "\xC3", false, false},
  };
  // A path outside the provider roots, since the readers are called directly here and no listing
  // is made.
  const fs::path file = home_ / "case.jsonl";
  for (const auto& p : providers) {
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::Message() << p.provider << ": " << c.name);
      write_text(file, p.identity + "\n" + filler + p.late_title + "\n" + c.tail);
      // When the indexed identifier is c1 the file's own title is not needed; "other" leaves the
      // file's title still required.
      const TitleIndex index{{c.indexed, "indexed"}};
      int asked = 0;
      // asked counts questions; with known_after 3 the first three calls (asked 0, 1, 2) return
      // null and the fourth returns the index, while known_after 0 returns it at once. For kNever
      // the && short-circuits and asked never grows.
      const TitleIndexSoFar so_far = [&]() -> const TitleIndex* {
        const bool known = c.known_after != kNever && asked++ >= c.known_after;
        return known ? &index : nullptr;
      };
      const auto facts = p.read(file, so_far, ReaderLimits{.block = 16});
      ASSERT_TRUE(facts) << facts.error();
      // A bad byte at the end makes the file unusable even when the index already held its title,
      // because the encoding is checked to the end.
      ASSERT_EQ(facts->has_value(), c.usable);
      if (!c.usable) continue;
      EXPECT_EQ((*facts)->session_id, "c1");
      EXPECT_EQ((*facts)->title_read, c.title_read);
      // The title is only compared when the reader had to read it from the file.
      if (c.title_read) {
        EXPECT_EQ((*facts)->title, "late");
      }
    }
  }
}

// Normalisation expectations: missing, empty or white-space-only text gives nothing; otherwise the
// text is trimmed, then anything over 96 characters is cut to 96 plus "...". Characters are code
// points, so 96 three-byte "题" (288 bytes) stay whole.
TEST(SessionTitle, Normalisation) {
  const std::string cjk96 = repeat("题", 96);
  const struct {
    const char* name;
    std::optional<std::string> text;
    std::optional<std::string> expected;
  } cases[] = {
      {"nothing", std::nullopt, std::nullopt},
      {"empty", "", std::nullopt},
      {"only white space, ideographic included", " \t\u3000\u00A0\n", std::nullopt},
      {"trimmed", "\u3000 hello world \r\n", "hello world"},
      {"96 characters unchanged", repeat("a", 96), repeat("a", 96)},
      {"97 characters cut", repeat("a", 97), repeat("a", 96) + "..."},
      {"counted in characters, not bytes", cjk96, cjk96},
      {"97 three-byte characters", cjk96 + "题", cjk96 + "..."},
      {"four-byte characters", repeat("\U0001F600", 100), repeat("\U0001F600", 96) + "..."},
      {"cut after trimming", "   " + repeat("b", 96) + "   ", repeat("b", 96)},
  };
  for (const auto& c : cases) {
    // The optional string is viewed in place so the missing case reaches the function as nullopt
    // rather than as an empty view.
    const auto got =
        normalize_session_title(c.text ? std::optional<std::string_view>(*c.text) : std::nullopt);
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

// Project name expectations: the last folder after dropping trailing slashes and a trailing "."
// component; paths with no such plain name, such as "/", "..", a blank component or backslash
// separators, give the whole path back.
TEST_F(SessionParsingTest, ProjectNameIsTheLastFolderName) {
  const struct {
    const char* cwd;
    const char* name;
  } cases[] = {
      {"/home/u/proj", "proj"},
      {"/home/u/proj/", "proj"},
      {"/home/u/proj//", "proj"},
      {"/home/u/proj/.", "proj"},
      {"/", "/"},
      {"//", "//"},
      {".", "."},
      {"/home/u/..", "/home/u/.."},
      {"relative/dir", "dir"},
      {"/a/ /", "/a/ /"},
      {"/a/ b ", " b "},
      {"/srv/项目", "项目"},
      {"C:\\Users\\me\\proj", "C:\\Users\\me\\proj"},
  };
  const SessionProvider& codex = *find_session_provider("codex");
  for (const auto& c : cases) {
    // Facts are built by hand with an empty index, a file that does not exist and zero times, so
    // only the cwd can shape the project name.
    const auto summary = summarize_session(codex, SessionFileFacts{"id", c.cwd, "t", true}, {},
                                           home_ / "none.jsonl", FileTimes{});
    EXPECT_EQ(summary.project_name, c.name) << c.cwd;
    // The project path is the cwd unchanged, whatever name is derived from it.
    EXPECT_EQ(summary.project_path, c.cwd);
  }
}

// Modification times become milliseconds since 1970 by truncation: 1700000000 s and 123999999 ns
// give 1700000000123, not ...124. Any negative seconds value gives no time.
TEST_F(SessionParsingTest, FileTimesInMilliseconds) {
  const fs::path file = claude_root() / "-p" / "t.jsonl";
  write_claude(file, "id", "/p");
  const struct {
    time_t sec;
    long nsec;
    std::optional<int64_t> millis;
  } cases[] = {
      {1700000000, 123999999, 1700000000123},  // truncated, not rounded
      {0, 999999, 0},
      {1, 0, 1000},
      {-5, 0, std::nullopt},  // before 1970
      {-1, 500000000, std::nullopt},
  };
  for (const auto& c : cases) {
    // A fresh listing after each change, so no earlier result can be reused.
    set_mtime(file, c.sec, c.nsec);
    SessionListing listing;
    const auto listed = listing.list("claude");
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed->front().updated_at, c.millis) << c.sec << "." << c.nsec;
  }
  // A session file whose attributes cannot be read (a link to a file that is gone) cannot be
  // read either: it is left out rather than listed without times.
  fs::create_symlink(home_ / "gone.jsonl", claude_root() / "-p" / "gone.jsonl");
  SessionListing listing;
  const auto listed = listing.list("claude");
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  // Only the real session remains; the broken link adds nothing.
  EXPECT_EQ(listed->front().session_id, "id");
}

// Index expectations: keys and titles are trimmed, a later line replaces an earlier title for the
// same key, and lines with a blank key or title, a non-string or missing title, a non-object,
// broken JSON or other member names are skipped.
TEST_F(SessionParsingTest, TitleIndex) {
  const fs::path file = codex_dir() / "session_index.jsonl";
  write_lines(file, {
                        R"({"id":"a","thread_name":"first"})",
                        R"({"id":" a ","thread_name":" second "})",  // later line wins
                        R"({"id":"b","thread_name":"kept"})",
                        R"({"id":"b","thread_name":"   "})",  // blank title ignored
                        R"({"id":"  ","thread_name":"no key"})",
                        R"({"id":"c","thread_name":5})",
                        R"({"id":"d"})",
                        R"(["id","thread_name"])",
                        R"({"id":"e","thread_name":"bad)",
                        R"({"id":"f","display":"other member"})",
                    });
  const TitleIndex index = read_session_index(file, "id", "thread_name");
  // " a " trims to a, so "second" replaces "first"; b keeps "kept" because the blank later title
  // is ignored. Every other line yields nothing.
  EXPECT_EQ(index, (TitleIndex{{"a", "second"}, {"b", "kept"}}));
  // Read in pieces of a few bytes, with lines too long to hold, the index is the same.
  for (const ReaderLimits limits :
       {ReaderLimits{.block = 1, .line = 1}, ReaderLimits{.block = 5, .line = 24}}) {
    EXPECT_EQ(read_session_index(file, "id", "thread_name", limits), index) << limits.line;
  }
  // Read in parts on several threads, from a line to a part to all in one, the index is the
  // same: a later part's title replaces an earlier one's.
  for (const size_t threads : {2u, 3u, 8u}) {
    for (const size_t part : {1u, 40u, 120u, 1u << 20}) {
      EXPECT_EQ(read_session_index(file, "id", "thread_name", ReaderLimits{.part = part}, threads),
                index)
          << threads << " threads, parts of " << part;
    }
  }

  // A missing index file gives an empty index rather than an error.
  EXPECT_TRUE(read_session_index(codex_dir() / "missing.jsonl", "id", "thread_name").empty());
  const std::string good = R"({"id":"a","thread_name":"x"})"
                           "\n";
  // A complete line whose title holds a byte that is never valid UTF-8.
  const std::string bad = "{\"id\":\"b\",\"thread_name\":\"\xFF\"}\n";
  for (const std::string& text :
       {good + bad, bad + good + good + good, good + good + good + bad, good + good + "\xE4\xB8"}) {
    write_text(file, text);
    for (const size_t threads : {1u, 3u}) {
      EXPECT_TRUE(
          read_session_index(file, "id", "thread_name", ReaderLimits{.part = 1}, threads).empty())
          << "not UTF-8: " << ::testing::PrintToString(text) << " on " << threads << " threads";
    }
  }
}

// Expectations: a name is listed only if it ends in exactly ".jsonl", lower case, with at least
// one character before it, so "..jsonl" counts but ".jsonl" and "a.jsonl " do not.
TEST(SessionPaths, JsonlExtension) {
  const struct {
    const char* name;
    bool listed;
  } cases[] = {
      {"a.jsonl", true},  {"a.b.jsonl", true}, {"..jsonl", true}, {"a.JSONL", false},
      {"a.Jsonl", false}, {"a.json", false},   {".jsonl", false}, {"a.jsonl.bak", false},
      {"jsonl", false},   {"a.jsonl ", false}, {"a.", false},     {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(has_jsonl_extension(c.name), c.listed) << c.name;
}

}  // namespace
}  // namespace corvel::sessions
