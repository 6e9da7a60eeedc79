// Listing a provider's sessions: providers, the walk of the session folder, order and the
// records as the front end receives them.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "commands/sessions/operations.h"
#include "commands/sessions/session_history.h"
#include "commands/sessions/session_paths.h"
#include "session_test_support.h"

namespace corvel::sessions {
namespace {
namespace fs = std::filesystem;
using corvel::testing::SessionsTest;
using corvel::testing::write_text;

std::vector<std::string> ids_of(const std::vector<SessionSummary>& sessions) {
  std::vector<std::string> ids;
  for (const auto& s : sessions) ids.push_back(s.session_id);
  return ids;
}

int64_t now_millis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class SessionListingTest : public SessionsTest {};

TEST(SessionProvider, Normalisation) {
  const struct {
    const char* given;
    const char* lowered;  // null when refused
    const char* message;
  } cases[] = {
      {"codex", "codex", nullptr},
      {"CODEX", "codex", nullptr},
      {"ClAuDe", "claude", nullptr},
      {" codex", nullptr, "不支持的会话类型:  codex"},
      {"claude\n", nullptr, "不支持的会话类型: claude\n"},
      {"", nullptr, "不支持的会话类型: "},
      {"OpenCode", nullptr, "不支持的会话类型: opencode"},
      {"ÇLAUDE", nullptr, "不支持的会话类型: Çlaude"},  // only ASCII letters are lowered
  };
  for (const auto& c : cases) {
    const auto got = parse_session_provider(c.given);
    if (c.lowered) {
      ASSERT_TRUE(got) << c.given << ": " << got.error();
      EXPECT_EQ(*got, c.lowered);
    } else {
      ASSERT_FALSE(got) << c.given;
      EXPECT_EQ(got.error(), c.message);
    }
  }
}

TEST_F(SessionListingTest, ProviderArgument) {
  write_codex(codex_root() / "a.jsonl", "c1", "/w/a");
  auto mixed = list_session_history("CoDeX");
  ASSERT_TRUE(mixed) << mixed.error();
  ASSERT_EQ(mixed->size(), 1u);
  EXPECT_EQ((*mixed)[0].provider, "codex");

  auto blank = list_session_history(" codex");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error(), "不支持的会话类型:  codex");
}

TEST_F(SessionListingTest, MissingOrUnusableFoldersGiveEmptyLists) {
  for (const char* provider : {"codex", "claude"}) {
    auto listed = list_session_history(provider);
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_TRUE(listed->empty()) << provider;
  }
  write_text(codex_root(), "a file where the folder should be");
  auto listed = list_session_history("codex");
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_TRUE(listed->empty());
}

TEST_F(SessionListingTest, RecordsAsTheFrontEndReceivesThem) {
  const int64_t before = now_millis();
  const fs::path older = codex_root() / "2025" / "01" / "02" / "rollout-a.jsonl";
  const fs::path newer = codex_root() / "2025" / "01" / "03" / "rollout-b.jsonl";
  write_lines(older, {R"({"type":"session_meta","payload":{"id":"a","cwd":"/work/项目/"}})",
                      R"({"type":"event_msg","payload":{"type":"task_complete",)"
                      R"("last_agent_message":"Done \"it\""}})"});
  write_codex(newer, "b", "/work/beta");
  write_lines(codex_dir() / "session_index.jsonl", {R"({"id":"b","thread_name":"Index title"})"});
  const int64_t after = now_millis();
  set_mtime(older, 1700000000, 123456789);
  set_mtime(newer, 1700000100);

  auto reply = to_reply(list_session_history("codex"));
  ASSERT_TRUE(reply) << reply.error();
  ASSERT_EQ(reply->size(), 2u);
  // Creation times depend on the file system; each is null or the moment the test wrote it.
  for (auto& record : *reply) {
    ASSERT_TRUE(record.contains("created_at"));
    auto& created = record["created_at"];
    if (!created.is_null()) {
      ASSERT_TRUE(created.is_number_integer()) << created;
      EXPECT_GE(created.get<int64_t>(), before - 60000);
      EXPECT_LE(created.get<int64_t>(), after + 60000);
    }
    created = "<checked>";
  }
  const std::string expected =
      R"([{"provider":"codex","session_id":"b","project_path":"/work/beta",)"
      R"("project_name":"beta","title":"Index title","jsonl_path":")" +
      newer.string() +
      R"(","created_at":"<checked>","updated_at":1700000100000},)"
      R"({"provider":"codex","session_id":"a","project_path":"/work/项目/",)"
      R"("project_name":"项目","title":"Done \"it\"","jsonl_path":")" +
      older.string() + R"(","created_at":"<checked>","updated_at":1700000000123}])";
  EXPECT_EQ(reply->dump(-1, ' ', false), expected);

  auto refused = to_reply(list_session_history("gemini"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "不支持的会话类型: gemini");
}

TEST_F(SessionListingTest, ClaudeSessionsWithTheirIndex) {
  write_claude(claude_root() / "-work-one" / "s1.jsonl", "s1", "/work/one");
  write_lines(claude_root() / "-work-two" / "s2.jsonl",
              {R"({"type":"user","sessionId":"s2","cwd":"/work/two"})",
               R"({"type":"ai-title","sessionId":"s2","aiTitle":"From the file"})"});
  write_text(claude_root() / "-work-two" / "notes.txt", "not a session");
  write_lines(claude_dir() / "history.jsonl",
              {R"({"display":"typed prompt","sessionId":"s1","project":"/work/one"})"});
  set_mtime(claude_root() / "-work-one" / "s1.jsonl", 1000);
  set_mtime(claude_root() / "-work-two" / "s2.jsonl", 2000);

  auto listed = list_session_history("claude");
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].title, "From the file");
  EXPECT_EQ((*listed)[0].project_name, "two");
  EXPECT_EQ((*listed)[1].title, "typed prompt");
  EXPECT_EQ((*listed)[1].provider, "claude");
}

TEST_F(SessionListingTest, WalkTakesJsonlFilesAndSkipsLinkedFolders) {
  const fs::path root = codex_root();
  const fs::path outside = home_ / "outside";
  write_codex(outside / "hidden" / "inside.jsonl", "hidden", "/o");
  write_codex(outside / "target.jsonl", "target", "/o");
  for (const char* name : {"a.jsonl", "b.JSONL", "c.json", ".jsonl", "..jsonl", "d.jsonl.bak",
                           "folder.jsonl/e.jsonl", "deep/er/f.jsonl"}) {
    write_codex(root / name, name, "/w");
  }
  fs::create_directory_symlink(outside / "hidden", root / "linked-folder");
  fs::create_symlink(outside / "target.jsonl", root / "linked-file.jsonl");
  fs::create_symlink(outside / "gone.jsonl", root / "dangling.jsonl");

  std::vector<std::string> names;
  for (const auto& file : collect_session_files(root)) {
    names.push_back(file.lexically_relative(root).string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names,
            (std::vector<std::string>{"..jsonl", "a.jsonl", "dangling.jsonl", "deep/er/f.jsonl",
                                      "folder.jsonl/e.jsonl", "linked-file.jsonl"}));

  // The listing reads through the linked file; the dangling link yields nothing.
  auto listed = list_session_history("codex");
  ASSERT_TRUE(listed) << listed.error();
  auto ids = ids_of(*listed);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"..jsonl", "a.jsonl", "deep/er/f.jsonl",
                                           "folder.jsonl/e.jsonl", "target"}));
}

// The walk as the folder listing gives it, each entry's kind read from its attributes.
void walk_by_attributes(const fs::path& dir, std::vector<fs::path>& out) {
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(*it);
  }
  for (const auto& entry : entries) {
    if (entry.symlink_status().type() == fs::file_type::directory) {
      walk_by_attributes(entry.path(), out);
    } else if (has_jsonl_extension(entry.path().filename().native())) {
      out.push_back(entry.path());
    }
  }
}

TEST_F(SessionListingTest, WalkGivesTheFilesInTheOrderOfTheFolderListings) {
  const fs::path root = claude_root();
  for (int folder = 0; folder < 6; ++folder) {
    for (int file = 0; file < 25; ++file) {
      const std::string name =
          "s" + std::to_string(file * 7919 % 101) + (file % 5 == 4 ? ".json" : ".jsonl");
      write_claude(root / ("p" + std::to_string(folder)) / name, name, "/w");
    }
    fs::create_directories(root / ("p" + std::to_string(folder)) / "sub" / "deeper");
    write_claude(root / ("p" + std::to_string(folder)) / "sub" / "deeper" / "x.jsonl", "x", "/w");
  }
  fs::create_directory_symlink(root / "p0", root / "p-link");
  fs::create_symlink(root / "p1" / "s0.jsonl", root / "p2" / "linked.jsonl");
  std::vector<fs::path> expected;
  walk_by_attributes(root, expected);
  EXPECT_EQ(collect_session_files(root), expected);
  EXPECT_EQ(expected.size(), 6u * 21u + 1u);
}

TEST_F(SessionListingTest, WalkIsDepthFirst) {
  const fs::path root = codex_root();
  for (const char* name :
       {"x.jsonl", "sub/y.jsonl", "sub/z.jsonl", "sub/inner/q.jsonl", "w.jsonl"}) {
    write_codex(root / name, name, "/w");
  }
  const auto files = collect_session_files(root);
  ASSERT_EQ(files.size(), 5u);
  // The three files below "sub" take its one place in the list.
  std::vector<size_t> in_sub;
  for (size_t i = 0; i < files.size(); ++i) {
    if (files[i].parent_path().filename() == "sub" ||
        files[i].parent_path().filename() == "inner") {
      in_sub.push_back(i);
    }
  }
  ASSERT_EQ(in_sub.size(), 3u);
  EXPECT_EQ(in_sub.back() - in_sub.front(), 2u);
}

TEST_F(SessionListingTest, NewestFirstTiesInWalkOrderUntimedLast) {
  const fs::path root = codex_root();
  const struct {
    const char* name;
    time_t mtime;
  } files[] = {
      {"t1.jsonl", 500},     {"pre-epoch.jsonl", -10}, {"t2.jsonl", 500},
      {"sub/t3.jsonl", 500}, {"newest.jsonl", 900},    {"sub/old.jsonl", 100},
  };
  for (const auto& f : files) {
    write_codex(root / f.name, f.name, "/w");
    set_mtime(root / f.name, f.mtime);
  }
  std::vector<std::string> tied;
  for (const auto& file : collect_session_files(root)) {
    const std::string name = file.lexically_relative(root).string();
    if (name == "t1.jsonl" || name == "t2.jsonl" || name == "sub/t3.jsonl") tied.push_back(name);
  }
  ASSERT_EQ(tied.size(), 3u);

  auto listed = list_session_history("codex");
  ASSERT_TRUE(listed) << listed.error();
  const std::vector<std::string> expected = {"newest.jsonl", tied[0],         tied[1],
                                             tied[2],        "sub/old.jsonl", "pre-epoch.jsonl"};
  EXPECT_EQ(ids_of(*listed), expected);
  EXPECT_EQ(listed->back().updated_at, std::nullopt);
}

TEST_F(SessionListingTest, UnusableFilesAreLeftOut) {
  const fs::path root = codex_root();
  write_codex(root / "good.jsonl", "good", "/w");
  write_text(root / "latin1.jsonl",
             std::string(R"({"payload":{"id":"bad","cwd":"/w"}})") + "\n\"caf\xE9\"\n");
  write_text(root / "bom.jsonl",
             "\xEF\xBB\xBF"
             R"({"payload":{"id":"bom","cwd":"/w"}})");
  write_text(root / "no-identity.jsonl", R"({"type":"event_msg","payload":{}})");
  fs::create_directories(root / "dir.jsonl");
  // A pipe must neither be read nor block the listing.
  ASSERT_EQ(::mkfifo((root / "pipe.jsonl").c_str(), 0600), 0);

  auto listed = list_session_history("codex");
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(ids_of(*listed), std::vector<std::string>{"good"});
}

// What a listing keeps between calls is keyed by path, size and last write time: a file whose
// content changed behind the same size and time still shows what was read before, and any
// change of size or time makes the next listing read the file again.
TEST_F(SessionListingTest, SecondListingReadsOnlyChangedFiles) {
  const fs::path a = claude_root() / "-w-a" / "a.jsonl";
  const fs::path b = claude_root() / "-w-b" / "b.jsonl";
  const auto rewrite = [&](const fs::path& file, std::string_view id, time_t mtime) {
    write_claude(file, id, "/w");
    set_mtime(file, mtime);
  };
  rewrite(a, "a1", 1000);
  rewrite(b, "b1", 2000);
  auto first = list_session_history("claude");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(ids_of(*first), (std::vector<std::string>{"b1", "a1"}));

  const struct {
    const char* step;
    const char* a_id;
    time_t a_time;
    const char* b_id;
    time_t b_time;
    std::vector<std::string> listed;
  } steps[] = {
      {"same size and time: nothing is read again", "a2", 1000, "b2", 2000, {"b1", "a1"}},
      {"only the file with a new time is read again", "a3", 1000, "b3", 2001, {"b3", "a1"}},
      {"a new size is a change", "a44", 1000, "b4", 2001, {"b3", "a44"}},
      {"a time set back is a change too", "a55", 999, "b5", 2001, {"b3", "a55"}},
  };
  for (const auto& s : steps) {
    rewrite(a, s.a_id, s.a_time);
    rewrite(b, s.b_id, s.b_time);
    auto listed = list_session_history("claude");
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(ids_of(*listed), s.listed) << s.step;
  }
}

// A session file kept from an earlier listing still follows the title index of each call, and
// a file whose title came from the index is read for its own title once the index drops it.
TEST_F(SessionListingTest, KeptSessionsFollowTheTitleIndex) {
  const fs::path file = claude_root() / "-w" / "s.jsonl";
  write_lines(file, {R"({"type":"user","sessionId":"s","cwd":"/w"})",
                     R"({"type":"ai-title","sessionId":"s","aiTitle":"From the file"})"});
  set_mtime(file, 1000);
  const fs::path index = claude_dir() / "history.jsonl";
  const struct {
    const char* index_text;  // null: no index file
    const char* title;
  } steps[] = {
      {R"({"sessionId":"s","display":"Typed"})", "Typed"},
      {nullptr, "From the file"},
      {R"({"sessionId":"s","display":"Again"})", "Again"},
      {R"({"sessionId":"other","display":"Elsewhere"})", "From the file"},
  };
  for (const auto& s : steps) {
    if (s.index_text) {
      write_lines(index, {s.index_text});
    } else {
      fs::remove(index);
    }
    auto listed = list_session_history("claude");
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].title, s.title) << (s.index_text ? s.index_text : "no index");
  }
}

// The title index itself is kept like a session file: the same size and time mean the same
// titles.
TEST_F(SessionListingTest, TitleIndexIsReadAgainOnlyWhenItChanged) {
  write_codex(codex_root() / "a.jsonl", "a", "/w");
  const fs::path index = codex_dir() / "session_index.jsonl";
  const struct {
    const char* name;
    time_t mtime;
    const char* title;
  } steps[] = {
      {"first", 1000, "first"},
      {"again", 1000, "first"},  // same size and time
      {"later", 1001, "later"},
  };
  for (const auto& s : steps) {
    write_lines(index, {R"({"id":"a","thread_name":")" + std::string(s.name) + R"("})"});
    set_mtime(index, s.mtime);
    auto listed = list_session_history("codex");
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].title, s.title) << s.name;
  }
}

}  // namespace
}  // namespace corvel::sessions
