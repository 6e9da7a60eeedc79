// Deleting one session file: only a file inside the provider's session folder that really is
// the chosen session goes.
#include "commands/sessions/session_delete.h"

#include <sys/stat.h>

#include <string>

#include "commands/sessions/operations.h"
#include "session_test_support.h"

namespace corvel::sessions {
namespace {
namespace fs = std::filesystem;
using corvel::testing::read_text;
using corvel::testing::SessionsTest;
using corvel::testing::write_text;

class SessionDeleteTest : public SessionsTest {
 protected:
  fs::path codex_file() const { return codex_root() / "2025" / "05" / "rollout-s1.jsonl"; }
  fs::path claude_file() const { return claude_root() / "-work-c" / "c1.jsonl"; }
  fs::path outside_file() const { return home_ / "outside" / "rollout-s1.jsonl"; }

  void SetUp() override {
    SessionsTest::SetUp();
    write_codex(codex_file(), "s1", "/work/a");
    write_claude(claude_file(), "c1", "/work/c");
    write_codex(outside_file(), "s1", "/work/a");
    write_lines(codex_dir() / "session_index.jsonl", {R"({"id":"s1","thread_name":"t"})"});
  }
};

TEST_F(SessionDeleteTest, DeletesTheChosenSessionOnly) {
  auto deleted = delete_session_history("codex", "s1", codex_file().string());
  ASSERT_TRUE(deleted) << deleted.error();
  EXPECT_FALSE(fs::exists(codex_file()));
  EXPECT_TRUE(fs::is_directory(codex_file().parent_path()));
  EXPECT_EQ(read_text(codex_dir() / "session_index.jsonl"),
            "{\"id\":\"s1\",\"thread_name\":\"t\"}\n");
  EXPECT_TRUE(fs::exists(outside_file()));
  EXPECT_TRUE(fs::exists(claude_file()));

  auto claude = delete_session_history("Claude", "c1", claude_file().string());
  ASSERT_TRUE(claude) << claude.error();
  EXPECT_FALSE(fs::exists(claude_file()));
}

TEST_F(SessionDeleteTest, ReadOnlyFileIsDeleted) {
  ASSERT_EQ(::chmod(codex_file().c_str(), 0444), 0);
  ASSERT_EQ(::chmod(codex_file().parent_path().c_str(), 0755), 0);
  auto deleted = delete_session_history("codex", "s1", codex_file().string());
  ASSERT_TRUE(deleted) << deleted.error();
  EXPECT_FALSE(fs::exists(codex_file()));
}

TEST_F(SessionDeleteTest, RefusalsDeleteNothing) {
  const fs::path root = codex_root();
  write_codex(home_ / ".codex" / "sessions-old" / "s.jsonl", "s1", "/w");
  write_codex(root / "rollout.json", "s1", "/w");
  write_text(root / "garbage.jsonl", "not a session\n");
  write_claude(root / "claude-format.jsonl", "s1", "/w");
  fs::create_directories(root / "folder.jsonl");
  fs::create_symlink(outside_file(), root / "link-out.jsonl");
  fs::create_symlink(home_ / "outside", root / "linked-dir");

  const std::string enoent = "No such file or directory";
  const struct {
    const char* name;
    const char* provider;
    std::string session_id;
    std::string path;
    std::string message;
  } cases[] = {
      {"unknown provider", "Gemini", "s1", codex_file().string(), "不支持的会话类型: gemini"},
      {"capital extension, checked before the file is looked up", "codex", "s1",
       (root / "ROLLOUT.JSONL").string(), "只允许删除 JSONL 会话文件"},
      {"json file", "codex", "s1", (root / "rollout.json").string(), "只允许删除 JSONL 会话文件"},
      {"no file name", "codex", "s1", (root / "..").string(), "只允许删除 JSONL 会话文件"},
      {"empty path", "codex", "s1", "", "只允许删除 JSONL 会话文件"},
      {"missing file", "codex", "s1", (root / "gone.jsonl").string(),
       "会话文件不存在 " + (root / "gone.jsonl").string() + ": " + enoent},
      {"NUL byte cutting the name short", "codex", "s1",
       codex_file().string() + std::string("\0.jsonl", 7),
       "会话文件不存在 " + codex_file().string() + std::string("\0.jsonl", 7) +
           ": file name contained an unexpected NUL byte"},
      {"other agent's session folder", "codex", "c1", claude_file().string(),
       "会话文件不在当前 Agent 的会话目录中"},
      {"sibling folder sharing the root's name", "codex", "s1",
       (home_ / ".codex" / "sessions-old" / "s.jsonl").string(),
       "会话文件不在当前 Agent 的会话目录中"},
      {"link inside the root pointing outside", "codex", "s1", (root / "link-out.jsonl").string(),
       "会话文件不在当前 Agent 的会话目录中"},
      {"linked folder inside the root", "codex", "s1",
       (root / "linked-dir" / "rollout-s1.jsonl").string(), "会话文件不在当前 Agent 的会话目录中"},
      {"climbing out with ..", "codex", "s1",
       (root / ".." / ".." / "outside" / "rollout-s1.jsonl").string(),
       "会话文件不在当前 Agent 的会话目录中"},
      {"not a session", "codex", "s1", (root / "garbage.jsonl").string(),
       "无法解析会话文件，已取消删除"},
      {"the other agent's format", "codex", "s1", (root / "claude-format.jsonl").string(),
       "无法解析会话文件，已取消删除"},
      {"a folder", "codex", "s1", (root / "folder.jsonl").string(), "无法解析会话文件，已取消删除"},
      {"session id with a trailing blank", "codex", "s1 ", codex_file().string(),
       "会话文件与要删除的会话不匹配"},
      {"another session's id", "codex", "s2", codex_file().string(),
       "会话文件与要删除的会话不匹配"},
  };
  for (const auto& c : cases) {
    auto deleted = delete_session_history(c.provider, c.session_id, c.path);
    ASSERT_FALSE(deleted) << c.name;
    EXPECT_EQ(deleted.error(), c.message) << c.name;
  }
  for (const auto& kept :
       {codex_file(), claude_file(), outside_file(), root / "rollout.json", root / "garbage.jsonl",
        root / "claude-format.jsonl", home_ / ".codex" / "sessions-old" / "s.jsonl"}) {
    EXPECT_TRUE(fs::exists(kept)) << kept;
  }
  EXPECT_TRUE(fs::is_directory(root / "folder.jsonl"));
  EXPECT_TRUE(fs::is_symlink(root / "link-out.jsonl"));
}

TEST_F(SessionDeleteTest, MissingSessionFolderIsReportedFirst) {
  fs::remove_all(claude_root());
  auto deleted = delete_session_history("claude", "c1", "/anything.TXT");
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error(),
            "无法定位会话目录 " + claude_root().string() + ": No such file or directory");
}

TEST_F(SessionDeleteTest, LinkedSessionFolderIsFollowed) {
  // The whole session folder may live elsewhere behind a link.
  const fs::path elsewhere = home_ / "data" / "sessions";
  fs::create_directories(elsewhere.parent_path());
  fs::rename(codex_root(), elsewhere);
  fs::create_directory_symlink(elsewhere, codex_root());

  auto deleted = delete_session_history("codex", "s1", codex_file().string());
  ASSERT_TRUE(deleted) << deleted.error();
  EXPECT_FALSE(fs::exists(elsewhere / "2025" / "05" / "rollout-s1.jsonl"));
  EXPECT_TRUE(fs::exists(outside_file()));
}

TEST(SessionDeletePaths, WithinComparesWholeComponents) {
  const struct {
    const char* path;
    const char* root;
    bool within;
  } cases[] = {
      {"/h/.codex/sessions/a.jsonl", "/h/.codex/sessions", true},
      {"/h/.codex/sessions/x/y/a.jsonl", "/h/.codex/sessions", true},
      {"/h/.codex/sessions-old/a.jsonl", "/h/.codex/sessions", false},
      {"/h/.codex/session", "/h/.codex/sessions", false},
      {"/h/.codex", "/h/.codex/sessions", false},
      {"/h/.claude/projects/a.jsonl", "/h/.codex/sessions", false},
  };
  for (const auto& c : cases) EXPECT_EQ(path_is_within(c.path, c.root), c.within) << c.path;
}

}  // namespace
}  // namespace corvel::sessions
