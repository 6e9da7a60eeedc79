// What the agents' settings edits leave: files that hold a key, and their backups, readable by
// their owner alone; a change another program makes while a command runs is kept; a file reached
// through a link whose target is not there yet is written at the target.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <random>
#include <thread>

#include "agent_config_fixture.h"
#include "commands/config/agent_config.h"
#include "commands/config/config_file.h"
#include "commands/config/json_config.h"
#include "commands/config/mirrors.h"
#include "config_test_support.h"

namespace corvel::config {
namespace {
namespace fs = std::filesystem;
using corvel::testing::AgentConfigTest;
using corvel::testing::file_mode;
using corvel::testing::names_in;
using corvel::testing::read_text;
using corvel::testing::write_text;

// Replaces a file as an editor or another program does: a new file renamed over it.
void save_over(const fs::path& path, const std::string& text) {
  write_text(path.string() + ".other", text);
  fs::rename(path.string() + ".other", path);
}

// The backups of a file beside it.
std::vector<fs::path> backups_of(const fs::path& path) {
  std::vector<fs::path> found;
  for (const std::string& name : names_in(path.parent_path())) {
    if (name.starts_with(path.filename().string() + ".bak.")) {
      found.push_back(path.parent_path() / name);
    }
  }
  return found;
}

// An apply writes the key into a file that the user (or another tool) left readable by others:
// the file leaves the apply with no permission for group or others, its other bits kept, and so
// does every backup of it, one made before included.
TEST_F(AgentConfigTest, FilesThatHoldAKeyAndTheirBackupsAreTheOwnersAlone) {
  struct Case {
    std::string what;
    std::string agent;
    std::function<fs::path()> file;
    std::string content;
    mode_t before;
    mode_t after;
  };
  const Case cases[] = {
      {"Claude Code's settings", "claude", [this] { return claude(); }, "{}", 0644, 0600},
      {"Claude Code's settings, group-writable", "claude", [this] { return claude(); }, "{}", 0664,
       0600},
      {"Claude Code's settings, executable", "claude", [this] { return claude(); }, "{}", 0755,
       0700},
      {"OpenCode's settings", "opencode", [this] { return opencode(); }, "{}", 0644, 0600},
      {"Codex's .env", "codex", [this] { return codex_env(); }, "OTHER=1\n", 0644, 0600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path file = c.file();
    fs::remove_all(file.parent_path());
    write_text(file, c.content, c.before);
    ASSERT_EQ(file_mode(file), c.before);
    // A backup an earlier version made of it, readable by everyone.
    write_text(file.string() + ".bak.20241231235959", c.content, 0644);
    ASSERT_TRUE(apply_agent_config(c.agent, "sk-secret", "m"));
    advance(1);
    ASSERT_TRUE(apply_agent_config(c.agent, "sk-newer", "m"));
    advance(1);
    ASSERT_TRUE(clear_agent_config(c.agent));
    advance(1);
    EXPECT_EQ(file_mode(file), c.after);
    const std::vector<fs::path> backups = backups_of(file);
    EXPECT_GE(backups.size(), 4u);
    for (const fs::path& backup : backups) EXPECT_EQ(file_mode(backup) & 077, 0u) << backup;
  }
}

// Another program's change made between the command's read of a file and its replace: the command
// redoes its edit on what the file holds then, and the change stays.
TEST_F(AgentConfigTest, AChangeMadeWhileACommandRunsIsKept) {
  struct Case {
    std::string what;
    std::function<fs::path()> file;
    std::string before;
    std::string outside;  // what the other program writes, once
    std::function<Status()> run;
    std::vector<std::string> expected;  // texts the file must hold afterwards
  };
  const Case cases[] = {
      {"apply Claude Code",
       [this] { return claude(); },
       R"j({"a":1})j",
       R"j({"a":1,"theme":"dark"})j",
       [] { return apply_agent_config("claude", "sk", "m"); },
       {"\"theme\": \"dark\"", "\"ANTHROPIC_AUTH_TOKEN\": \"sk\""}},
      {"clear Claude Code",
       [this] { return claude(); },
       R"j({"env":{"ANTHROPIC_AUTH_TOKEN":"sk"}})j",
       R"j({"env":{"ANTHROPIC_AUTH_TOKEN":"sk"},"theme":"dark"})j",
       [] { return clear_agent_config("claude"); },
       {"\"theme\": \"dark\"", "\"env\": {}"}},
      {"apply OpenCode",
       [this] { return opencode(); },
       "{}",
       R"j({"theme":"dark"})j",
       [] { return apply_agent_config("opencode", "sk", "m"); },
       {"\"theme\": \"dark\"", "\"apiKey\": \"sk\""}},
      {"apply Codex, its config.toml",
       [this] { return codex_config(); },
       "# mine\n",
       "# mine\n[tui]\nnotifications = true\n",
       [] { return apply_agent_config("codex", "sk", "m"); },
       {"[tui]\nnotifications = true\n", "model = \"gpt-5.5\""}},
      {"apply Codex, its .env",
       [this] { return codex_env(); },
       "A=1\n",
       "A=1\nB=2\n",
       [] { return apply_agent_config("codex", "sk", "m"); },
       {"B=2\n", "OPENAI_CORVEL_API_KEY = sk"}},
      {"the npm mirror",
       [this] { return home_ / ".npmrc"; },
       "save-exact=true\n",
       "save-exact=true\nfund=false\n",
       [] { return set_npm_mirror("https://mirror.example/"); },
       {"fund=false\n", "registry=https://mirror.example/"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path file = c.file();
    fs::remove_all(home_ / ".claude");
    fs::remove_all(home_ / ".codex");
    write_text(file, c.before, 0600);
    bool written = false;
    set_before_replace_for_testing([&](const fs::path& path) {
      if (path != file || written) return;
      written = true;
      save_over(file, c.outside);
    });
    const Status done = c.run();
    set_before_replace_for_testing(std::nullopt);
    ASSERT_TRUE(done) << done.error();
    EXPECT_TRUE(written);
    const std::string now = read_text(file);
    for (const std::string& text : c.expected) EXPECT_NE(now.find(text), std::string::npos) << now;
  }
}

// Another process that changes Claude Code's settings in a loop, for a while of random length
// during an apply: its last change is never lost (an apply may give up with its error when the
// file never holds still).
TEST_F(AgentConfigTest, AnotherProcessWritingInALoopLosesNoChange) {
  std::mt19937 random(20261217);
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    write_text(claude(), R"j({"counter":0})j", 0600);
    const auto writing_for = std::chrono::milliseconds(random() % 120);
    const pid_t child = ::fork();
    if (child == 0) {
      const auto until = std::chrono::steady_clock::now() + writing_for;
      int i = 0;
      while (std::chrono::steady_clock::now() < until && i < 200) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1 + i % 5));
        // As a program that edits the file does: read it, change one member, write it anew.
        auto doc = read_json_config(claude());
        if (!doc) ::_exit(255);
        (*doc)["counter"] = ++i;
        save_over(claude(), doc->dump());
      }
      ::_exit(i);  // its last change
    }
    const Status applied = apply_agent_config("claude", "sk", "m");
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 255);
    if (!applied) {
      EXPECT_TRUE(applied.error().starts_with("写入配置文件失败: ")) << applied.error();
    }
    auto doc = read_json_config(claude());
    ASSERT_TRUE(doc);
    EXPECT_EQ((*doc)["counter"], WEXITSTATUS(status)) << doc->dump();
    advance(1);
  }
}

// Settings kept in a dotfiles folder that has not made the file yet: the link stays, and the
// file is made where it points.
TEST_F(AgentConfigTest, ALinkWhoseTargetIsNotThereYetIsWrittenAtTheTarget) {
  const fs::path target = home_ / "dotfiles" / "opencode" / "opencode.json";
  fs::create_directories(opencode().parent_path());
  fs::create_directories(target.parent_path());
  fs::create_symlink(target, opencode());
  ASSERT_TRUE(apply_agent_config("opencode", "sk", "gpt"));
  EXPECT_TRUE(fs::is_symlink(opencode()));
  EXPECT_EQ(fs::read_symlink(opencode()), target);
  EXPECT_NE(read_text(target).find("\"apiKey\": \"sk\""), std::string::npos);
  EXPECT_EQ(file_mode(target), 0600);

  // A relative link, through a second link, to a folder not made yet.
  const fs::path claude_target = home_ / "dotfiles" / "claude" / "settings.json";
  fs::create_directories(claude().parent_path());
  fs::create_symlink("../dotfiles/claude/settings-link.json", claude());
  fs::create_directories(home_ / "dotfiles" / "claude");
  fs::create_symlink("settings.json", home_ / "dotfiles" / "claude" / "settings-link.json");
  ASSERT_TRUE(apply_agent_config("claude", "sk", "m"));
  EXPECT_TRUE(fs::is_symlink(claude()));
  EXPECT_NE(read_text(claude_target).find("\"ANTHROPIC_AUTH_TOKEN\": \"sk\""), std::string::npos);
}

}  // namespace
}  // namespace corvel::config
