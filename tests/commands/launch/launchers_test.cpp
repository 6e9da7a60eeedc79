// The console launcher: the script its shell runs, the terminal program it picks and what the
// console gets.
#include "commands/launch/launchers.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "commands/launch/launcher_fixture.h"

namespace corvel {
namespace {
namespace fs = std::filesystem;
using corvel::testing::Args;
using corvel::testing::host_cwd;
using corvel::testing::LauncherTest;
using corvel::testing::read_text;
using corvel::testing::ScopedEnv;
using corvel::testing::write_text;

// The folder is placed in single quotes, with each apostrophe written as '\''. An empty command
// gives "cd; exec shell". Any other command, even a single blank, becomes "cd || exec shell", then
// the command on its own line, then exec shell. So a failed cd opens the shell without running the
// command, and a trailing comment cannot swallow the final exec.
TEST(ConsoleScript, FolderChangeCommandAndKeepOpen) {
  struct Case {
    const char* name;
    const char* folder;
    const char* command;
    const char* script;
  };
  const Case cases[] = {
      {"empty command: folder change and shell alone", "/p", "", "cd -- '/p'; exec '/bin/sh'"},
      {"one blank is a command of its own", "/p", " ",
       "cd -- '/p' || exec '/bin/sh'\n \nexec '/bin/sh'"},
      {"command inserted unchanged", "/p", "claude --resume 'a b' # x",
       "cd -- '/p' || exec '/bin/sh'\nclaude --resume 'a b' # x\nexec '/bin/sh'"},
      {"apostrophe ends, escapes and reopens the quote", "/home/O'Brien", "",
       "cd -- '/home/O'\\''Brien'; exec '/bin/sh'"},
      {"typographic quotes and $ stay as they are", "/p/‘a’ $b", "",
       "cd -- '/p/‘a’ $b'; exec '/bin/sh'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(launch::console_script(c.folder, c.command, "/bin/sh"), c.script) << c.name;
  }
}

// The names cover quotes, shell metacharacters, a newline, non-ASCII text, a leading dash (which
// needs "cd --") and a name made of two apostrophes. In each case pwd must print the exact folder.
TEST_F(LauncherTest, ConsoleEntersFoldersWithAwkwardNames) {
  install_fake_terminal(bin_ / "x-terminal-emulator");
  const fs::path out = dir_.path() / "pwd.out";
  const char* names[] = {"O'Brien",     "two  spaces",   "$HOME `id` $(id) \"q\" \\b ;&|*",
                         "line\nbreak", "环境 ‘引号’ ’", "-n",
                         "''"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    clear_logs();
    fs::remove(out);
    const fs::path folder = work_ / name;
    fs::create_directories(folder);
    auto opened = launch::open_terminal_in_path(folder.string(), "pwd > '" + out.string() + "'",
                                                std::nullopt);
    ASSERT_TRUE(opened) << opened.error();
    auto terminal = wait_record("terminal");
    ASSERT_TRUE(terminal.has_value());
    EXPECT_EQ(read_text(out), folder.string() + "\n");
    // The terminal itself starts where the host is; only the script moves into the folder.
    EXPECT_EQ(terminal->cwd, host_cwd());
    // The terminal receives "-e shell -c script". The fake terminal drops the -e and runs the
    // rest.
    ASSERT_EQ(terminal->args.size(), 4u);
    EXPECT_EQ(terminal->args[0], "-e");
    EXPECT_EQ(terminal->args[1], shell_.string());
    EXPECT_EQ(terminal->args[2], "-c");
    // The shell ran the script, then again with no arguments: the console stays open.
    EXPECT_EQ(shell_calls(), (std::vector<Args>{{"-c", terminal->args[3]}, {}}));
  }
}

// A trailing comment, a trailing separator or two lines must never stop the final exec. A missing
// folder skips the command but still opens the shell.
TEST_F(LauncherTest, ConsoleCommandFormsStayOpen) {
  install_fake_terminal(bin_ / "x-terminal-emulator");
  const fs::path out = dir_.path() / "ran.out";
  const std::string write_out = "echo ran > '" + out.string() + "'";
  struct Case {
    const char* name;
    bool folder_exists;
    std::string command;
    bool command_runs;
  };
  const Case cases[] = {
      {"empty command", true, "", false},
      {"one blank", true, " ", false},
      {"trailing comment", true, write_out + " # note", true},
      {"trailing separator", true, write_out + ";", true},
      {"two lines", true, "true\n" + write_out, true},
      {"missing folder: command skipped, shell still opens", false, write_out, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_logs();
    fs::remove(out);
    const fs::path folder = work_ / (c.folder_exists ? "project" : "missing");
    if (c.folder_exists) fs::create_directories(folder);
    auto opened = launch::open_terminal_in_path(folder.string(), c.command, std::nullopt);
    ASSERT_TRUE(opened) << opened.error();
    ASSERT_TRUE(wait_record("terminal").has_value());
    EXPECT_EQ(fs::exists(out), c.command_runs);
    const auto calls = shell_calls();
    // There are always exactly two shell calls: the one that runs the script, and the bare shell
    // that keeps the console open.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1], Args{});
  }
}

// "claude" takes the env block of ~/.claude/settings.json and "codex" takes ~/.codex/.env. Any
// other name, including "Claude", adds nothing. The inherited ANTHROPIC_MODEL survives unless
// claude replaces it.
TEST_F(LauncherTest, ConsoleGetsTheAgentsVariables) {
  install_fake_terminal(bin_ / "x-terminal-emulator");
  write_text(home_ / ".claude" / "settings.json",
             R"({"env": {"ANTHROPIC_AUTH_TOKEN": "sk-claude", "ANTHROPIC_MODEL": "model-new",
                 "ANTHROPIC_BASE_URL": "http://127.0.0.1:9/api", "API_TIMEOUT_MS": "3000000"}})");
  write_text(home_ / ".codex" / ".env", "OPENAI_CORVEL_API_KEY=sk-codex\n");
  // Inherited by every child; the agent's own value replaces it.
  ScopedEnv inherited_model("ANTHROPIC_MODEL", "model-old");

  using Vars = std::map<std::string, std::optional<std::string>>;
  const Vars claude_vars = {{"ANTHROPIC_AUTH_TOKEN", "sk-claude"},
                            {"ANTHROPIC_MODEL", "model-new"},
                            {"ANTHROPIC_BASE_URL", "http://127.0.0.1:9/api"},
                            {"API_TIMEOUT_MS", "3000000"},
                            {"OPENAI_CORVEL_API_KEY", std::nullopt}};
  const Vars nothing_added = {{"ANTHROPIC_AUTH_TOKEN", std::nullopt},
                              {"ANTHROPIC_MODEL", "model-old"},
                              {"ANTHROPIC_BASE_URL", std::nullopt},
                              {"API_TIMEOUT_MS", std::nullopt},
                              {"OPENAI_CORVEL_API_KEY", std::nullopt}};
  Vars codex_vars = nothing_added;
  codex_vars["OPENAI_CORVEL_API_KEY"] = "sk-codex";
  struct Case {
    const char* name;
    std::optional<std::string> agent;
    Vars expected;
  };
  const Case cases[] = {
      {"no agent", std::nullopt, nothing_added},
      {"claude", "claude", claude_vars},
      {"codex", "codex", codex_vars},
      {"name in other case", "Claude", nothing_added},
      {"other agent", "opencode", nothing_added},
      {"empty name", "", nothing_added},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_logs();
    auto opened = launch::open_terminal_in_path(work_.string(), "", c.agent);
    ASSERT_TRUE(opened) << opened.error();
    auto terminal = wait_record("terminal");
    ASSERT_TRUE(terminal.has_value());
    for (const auto& [name, value] : c.expected) {
      const auto found = terminal->env.find(name);
      // A variable that is absent becomes nullopt, so the test checks that it is missing, not just
      // that it is empty.
      const std::optional<std::string> actual =
          found == terminal->env.end() ? std::nullopt : std::optional(found->second);
      EXPECT_EQ(actual, value) << name;
    }
    // The child still sees the process PATH.
    EXPECT_EQ(terminal->env["PATH"], bin_.string());
  }
}

// x-terminal-emulator on PATH wins over $TERMINAL. $TERMINAL is used only when PATH has no
// terminal.
TEST_F(LauncherTest, TerminalProgramChoice) {
  const fs::path elsewhere = dir_.path() / "elsewhere";
  install_fake_terminal(elsewhere / "my-terminal", "env-terminal");

  {
    SCOPED_TRACE("$TERMINAL when x-terminal-emulator is not on PATH");
    ScopedEnv terminal("TERMINAL", (elsewhere / "my-terminal").string());
    ASSERT_TRUE(launch::open_terminal_in_path(work_.string(), "", std::nullopt).has_value());
    auto record = wait_record("env-terminal");
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->argv0, (elsewhere / "my-terminal").string());
  }
  {
    SCOPED_TRACE("x-terminal-emulator first");
    clear_logs();
    install_fake_terminal(bin_ / "x-terminal-emulator");
    ScopedEnv terminal("TERMINAL", (elsewhere / "my-terminal").string());
    ASSERT_TRUE(launch::open_terminal_in_path(work_.string(), "", std::nullopt).has_value());
    auto record = wait_record("terminal");
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->argv0, (bin_ / "x-terminal-emulator").string());
    // The missing argv0 log shows that the $TERMINAL program was never started.
    EXPECT_FALSE(fs::exists(logs_ / "env-terminal.argv0"));
    // Removing it leaves PATH without a terminal for the failing cases.
    fs::remove(bin_ / "x-terminal-emulator");
  }
  struct Case {
    const char* name;
    std::optional<std::string> terminal;
  };
  // An unset, missing or empty $TERMINAL all give the same open error, even when an agent is
  // named.
  const Case failing[] = {{"no terminal at all", std::nullopt},
                          {"$TERMINAL names a missing program", "/nonexistent/terminal"},
                          {"$TERMINAL empty", ""}};
  for (const auto& c : failing) {
    SCOPED_TRACE(c.name);
    ScopedEnv terminal("TERMINAL", c.terminal);
    auto opened = launch::open_terminal_in_path(work_.string(), "claude", std::string("claude"));
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), "打开终端失败: No such file or directory");
  }
}

}  // namespace
}  // namespace corvel
