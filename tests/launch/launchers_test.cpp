/*
 * Drives the console and desktop-service launchers against fake programs written as shell scripts,
 * so that each started program's $0, arguments, folder and environment can be checked after the
 * launch returns. LauncherTest points the process PATH at a bin folder that only it fills, and
 * installs a logging fake login shell as $SHELL. Each fake writes its record files and then, as
 * its last step, a .done marker by rename. wait_record polls for that marker before reading the
 * other files, and clear_logs must run between cases in one test. TearDown restores the PATH
 * captured when the fixture was built.
 */
#include "commands/launch/launchers.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/path_env.h"
#include "support/temp_home.h"

namespace corvel {
namespace {
namespace fs = std::filesystem;
using corvel::testing::read_text;
using corvel::testing::ScopedEnv;
using corvel::testing::write_text;

using Args = std::vector<std::string>;

// Waits for a file that a started program writes last; a generous deadline, since a loaded
// machine may be slow to run the fakes.
bool wait_for_file(const fs::path& path) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Polls every 10 ms and gives false once 60 s pass without the file; callers assert on that
  // rather than read half-written logs.
  while (!fs::exists(path)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Splits NUL-terminated fields.
Args split_nul(const std::string& text) {
  Args fields;
  std::string field;
  // Only a field followed by a NUL is kept: "a\0b" gives {"a"}, an empty text gives no fields, and
  // "\0" gives one empty field.
  for (const char c : text) {
    if (c == '\0') {
      fields.push_back(std::move(field));
      field.clear();
    } else {
      field += c;
    }
  }
  return fields;
}

// Reads `env -0` output. Each entry splits at its first '=', so "A=b=c" maps A to "b=c". Entries
// without '=' are skipped, and a repeated name keeps its last value.
std::map<std::string, std::string> parse_env(const std::string& text) {
  std::map<std::string, std::string> env;
  for (const auto& entry : split_nul(text)) {
    const auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  return env;
}

// Ends in a newline so it compares equal to a recorded cwd, which holds `pwd` output.
std::string host_cwd() {
  return fs::current_path().string() + "\n";
}

// What one fake program recorded: its $0, its arguments, its folder and its environment.
struct Record {
  std::string argv0;
  Args args;
  std::string cwd;  // as `pwd` prints it, with the newline
  std::map<std::string, std::string> env;
};

// A temporary home, a test PATH that holds only the fakes (never the machine's own terminal),
// the fake login shell as $SHELL and no agent variable inherited from the test's environment.
class LauncherTest : public corvel::testing::TempHomeTest {
 protected:
  // Members are built after the base class, so they can use dir_. shell_ sits outside bin_, which
  // keeps the fake login shell off the test PATH.
  fs::path bin_ = dir_.path() / "bin";
  fs::path logs_ = dir_.path() / "logs";
  fs::path work_ = dir_.path() / "work";
  fs::path shell_ = dir_.path() / "shells" / "fake-shell";
  // Taken when the fixture is built, before SetUp narrows PATH, and put back by TearDown.
  std::string saved_path_ = platform::process_path();
  ScopedEnv shell_env_{"SHELL", shell_.string()};
  ScopedEnv terminal_env_{"TERMINAL", std::nullopt};
  ScopedEnv token_{"ANTHROPIC_AUTH_TOKEN", std::nullopt};
  ScopedEnv model_{"ANTHROPIC_MODEL", std::nullopt};
  ScopedEnv base_url_{"ANTHROPIC_BASE_URL", std::nullopt};
  ScopedEnv timeout_{"API_TIMEOUT_MS", std::nullopt};
  ScopedEnv codex_key_{"OPENAI_CORVEL_API_KEY", std::nullopt};

  void SetUp() override {
    TempHomeTest::SetUp();
    fs::create_directories(bin_);
    fs::create_directories(logs_);
    fs::create_directories(work_);
    // From here the process PATH holds only bin_, so a program is found only when a test installed
    // its fake there.
    platform::set_process_path(bin_.string());
    // Logs each call (a CALL marker, then its arguments), then runs as /bin/sh. Started with
    // standard input at /dev/null, the shell that keeps the console open ends at once.
    write_text(shell_,
               fmt::format(R"(#!/bin/sh
{{ printf 'CALL\0'; [ $# -gt 0 ] && printf '%s\0' "$@"; }} >> '{}'
exec /bin/sh "$@"
)",
                           (logs_ / "shell.calls").string()),
               0755);
  }
  // Restores the PATH captured in saved_path_ so later tests see the process's own PATH.
  void TearDown() override { platform::set_process_path(saved_path_); }

  // A program that records $0, its arguments, folder and environment under logs/<name>, runs
  // `body`, then marks itself done (written last, by rename).
  void install_fake(const fs::path& at, const std::string& name, const std::string& body = "") {
    // The args file is emptied first so it exists even with no arguments. `body` is pasted just
    // before the marker line, so it must end in a newline or ';'. It also runs before .done
    // appears, which lets wait_record wait for it too. Writing .tmp and then renaming makes .done
    // appear whole.
    write_text(at,
               fmt::format(R"(#!/bin/sh
log='{}'
printf '%s\0' "$0" > "$log.argv0"
: > "$log.args"; [ $# -gt 0 ] && printf '%s\0' "$@" > "$log.args"
pwd > "$log.cwd"
/usr/bin/env -0 > "$log.env"
{}echo done > "$log.tmp" && /bin/mv "$log.tmp" "$log.done"
)",
                           (logs_ / name).string(), body),
               0755);
  }

  // A terminal emulator: records itself, then runs the program after "-e" as a real one does.
  void install_fake_terminal(const fs::path& at, const std::string& name = "terminal") {
    // Drops a leading -e and runs the rest in the foreground, so the terminal's .done is written
    // only after the console shell has ended.
    install_fake(at, name, "[ \"$1\" = -e ] && shift\n\"$@\"\n");
  }

  std::optional<Record> wait_record(const std::string& name) {
    // Gives nullopt after the 60 s wait. Otherwise the other files are complete, because the
    // marker is renamed in last.
    if (!wait_for_file(logs_ / (name + ".done"))) return std::nullopt;
    Record record;
    const Args argv0 = split_nul(read_text(logs_ / (name + ".argv0")));
    // Empty when the file held no NUL-ended field.
    record.argv0 = argv0.empty() ? "" : argv0.front();
    record.args = split_nul(read_text(logs_ / (name + ".args")));
    record.cwd = read_text(logs_ / (name + ".cwd"));
    record.env = parse_env(read_text(logs_ / (name + ".env")));
    return record;
  }

  // Every call of the fake login shell, in order.
  std::vector<Args> shell_calls() {
    std::vector<Args> calls;
    for (auto& field : split_nul(read_text(logs_ / "shell.calls"))) {
      // Fields before the first CALL are dropped. A call with no arguments becomes an empty Args,
      // which is how the keep-open `exec` of the shell shows up.
      if (field == "CALL") {
        calls.emplace_back();
      } else if (!calls.empty()) {
        calls.back().push_back(std::move(field));
      }
    }
    return calls;
  }

  void clear_logs() {
    // Needed between cases: a .done left by an earlier case would make wait_record return at once
    // with stale files, and shell.calls only grows.
    fs::remove_all(logs_);
    fs::create_directories(logs_);
  }
};

TEST(ConsoleScript, FolderChangeCommandAndKeepOpen) {
  struct Case {
    const char* name;
    const char* folder;
    const char* command;
    const char* script;
  };
  // An empty command joins the folder change and the shell with ';'. Any other command, even one
  // blank, goes on its own line between `cd ... || exec shell` and `exec shell`, so a missing
  // folder skips the command but still opens the shell.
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
    // The folder is single-quoted with each ' written as '\'' and nothing else escaped, so $ and
    // typographic quotes pass unchanged.
    EXPECT_EQ(launch::console_script(c.folder, c.command, "/bin/sh"), c.script) << c.name;
  }
}

TEST_F(LauncherTest, ConsoleEntersFoldersWithAwkwardNames) {
  install_fake_terminal(bin_ / "x-terminal-emulator");
  const fs::path out = dir_.path() / "pwd.out";
  // These names hold quotes, shell metacharacters, a newline, non-ASCII text and a leading '-',
  // which `cd --` keeps from being read as an option.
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
    // The pwd written from inside the console shows the script reached the folder.
    EXPECT_EQ(read_text(out), folder.string() + "\n");
    // The terminal itself starts where the host is; only the script moves into the folder.
    EXPECT_EQ(terminal->cwd, host_cwd());
    // Terminal arguments are -e, $SHELL, -c and the generated script.
    ASSERT_EQ(terminal->args.size(), 4u);
    EXPECT_EQ(terminal->args[0], "-e");
    EXPECT_EQ(terminal->args[1], shell_.string());
    EXPECT_EQ(terminal->args[2], "-c");
    // The shell ran the script, then again with no arguments: the console stays open.
    EXPECT_EQ(shell_calls(), (std::vector<Args>{{"-c", terminal->args[3]}, {}}));
  }
}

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
  // A trailing '# note' or ';' cannot swallow the keep-open line, because the command sits on a
  // line of its own.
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
    // With the folder missing, the `||` branch replaces the shell before the command line is
    // reached, so out never appears.
    EXPECT_EQ(fs::exists(out), c.command_runs);
    const auto calls = shell_calls();
    // Every form ends with two shell calls: the script, then the bare keep-open shell.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1], Args{});
  }
}

TEST_F(LauncherTest, ConsoleGetsTheAgentsVariables) {
  install_fake_terminal(bin_ / "x-terminal-emulator");
  // The claude values come from the env object of settings.json, and the codex key from a
  // KEY=value line in .codex/.env.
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
  // What a console gets when nothing is added: the agent variables stay unset except the inherited
  // model.
  const Vars nothing_added = {{"ANTHROPIC_AUTH_TOKEN", std::nullopt},
                              {"ANTHROPIC_MODEL", "model-old"},
                              {"ANTHROPIC_BASE_URL", std::nullopt},
                              {"API_TIMEOUT_MS", std::nullopt},
                              {"OPENAI_CORVEL_API_KEY", std::nullopt}};
  // codex adds its key alone, so the inherited model stays at model-old.
  Vars codex_vars = nothing_added;
  codex_vars["OPENAI_CORVEL_API_KEY"] = "sk-codex";
  struct Case {
    const char* name;
    std::optional<std::string> agent;
    Vars expected;
  };
  // Agent names match exactly; another case, another agent or an empty name adds nothing.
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
      // A missing variable becomes nullopt, so absence and a value are compared the same way.
      const std::optional<std::string> actual =
          found == terminal->env.end() ? std::nullopt : std::optional(found->second);
      EXPECT_EQ(actual, value) << name;
    }
    // The child still sees the process PATH.
    EXPECT_EQ(terminal->env["PATH"], bin_.string());
  }
}

TEST_F(LauncherTest, TerminalProgramChoice) {
  const fs::path elsewhere = dir_.path() / "elsewhere";
  // Installed outside bin_, so only an absolute $TERMINAL can reach it. It logs as env-terminal to
  // tell it apart.
  install_fake_terminal(elsewhere / "my-terminal", "env-terminal");

  {
    SCOPED_TRACE("$TERMINAL when x-terminal-emulator is not on PATH");
    ScopedEnv terminal("TERMINAL", (elsewhere / "my-terminal").string());
    ASSERT_TRUE(launch::open_terminal_in_path(work_.string(), "", std::nullopt).has_value());
    auto record = wait_record("env-terminal");
    ASSERT_TRUE(record.has_value());
    // $0 is the path given in $TERMINAL.
    EXPECT_EQ(record->argv0, (elsewhere / "my-terminal").string());
  }
  {
    SCOPED_TRACE("x-terminal-emulator first");
    clear_logs();
    // With both present, x-terminal-emulator on PATH wins over $TERMINAL.
    install_fake_terminal(bin_ / "x-terminal-emulator");
    ScopedEnv terminal("TERMINAL", (elsewhere / "my-terminal").string());
    ASSERT_TRUE(launch::open_terminal_in_path(work_.string(), "", std::nullopt).has_value());
    auto record = wait_record("terminal");
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->argv0, (bin_ / "x-terminal-emulator").string());
    EXPECT_FALSE(fs::exists(logs_ / "env-terminal.argv0"));
    // Removed so the failing cases below have no terminal on PATH.
    fs::remove(bin_ / "x-terminal-emulator");
  }
  struct Case {
    const char* name;
    std::optional<std::string> terminal;
  };
  // With nothing on PATH, an unset, empty or missing $TERMINAL all fail with the same fixed prefix
  // and the system's ENOENT text; the agent argument changes nothing.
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

TEST_F(LauncherTest, ClaudecodeuiRunsNpmStartInItsFolderWithoutWaiting) {
  // npm records itself, then stays until the test releases it (or a minute has passed).
  const std::string release = (logs_ / "release").string();
  // Loops at most 6000 times 10 ms, about 60 s, until the release file exists, so npm is still
  // running when the test checks that the launch returned.
  install_fake(bin_ / "npm", "npm",
               "i=0; while [ ! -e '" + release +
                   "' ] && [ $i -lt 6000 ]; do "
                   "/bin/sleep 0.01; i=$((i+1)); done\n");
  const fs::path folder = work_ / "claude code'ui";
  fs::create_directories(folder);
  auto launched = launch::launch_desktop_service("claudecodeui", folder.string());
  ASSERT_TRUE(launched) << launched.error();
  // npm.env is written before the body runs, so its presence shows npm started while the launch
  // did not wait for it to end.
  ASSERT_TRUE(wait_for_file(logs_ / "npm.env"));
  // Returned while npm still runs.
  EXPECT_FALSE(fs::exists(logs_ / "npm.done"));
  // Lets npm end so its .done can be awaited.
  write_text(release, "");
  auto npm = wait_record("npm");
  ASSERT_TRUE(npm.has_value());
  EXPECT_EQ(npm->argv0, (bin_ / "npm").string());
  EXPECT_EQ(npm->args, Args{"start"});
  // npm runs in the service folder even with an apostrophe and a space in its name.
  EXPECT_EQ(npm->cwd, folder.string() + "\n");
  EXPECT_EQ(npm->env["PATH"], bin_.string());
}

TEST_F(LauncherTest, ClaudecodeuiStartFailures) {
  {
    SCOPED_TRACE("missing folder");
    install_fake(bin_ / "npm", "npm");
    auto launched = launch::launch_desktop_service("claudecodeui", (work_ / "missing").string());
    ASSERT_FALSE(launched);
    EXPECT_EQ(launched.error(), "启动 claudecodeui 失败: No such file or directory");
    // Removed so the next block has no npm on PATH.
    fs::remove(bin_ / "npm");
  }
  {
    SCOPED_TRACE("npm not on PATH");
    auto launched = launch::launch_desktop_service("claudecodeui", work_.string());
    ASSERT_FALSE(launched);
    EXPECT_EQ(launched.error(), "启动 claudecodeui 失败: No such file or directory");
  }
}

TEST_F(LauncherTest, UnknownServiceNamesAreRejected) {
  install_fake(bin_ / "npm", "npm");
  install_fake(work_ / "AionUi", "aionui");
  // Both programs are there, so only the name can make these fail.
  for (const char* name : {"ClaudeCodeUI", "claudecodeui ", "claudecodeu", "AionUi", "aionUI",
                           "aionui.exe", "aion", "", "npm"}) {
    // Names match exactly, case and trailing blanks included. npm, a prefix and the empty name are
    // refused with the name appended to the fixed text.
    auto launched = launch::launch_desktop_service(name, work_.string());
    ASSERT_FALSE(launched) << name;
    EXPECT_EQ(launched.error(), std::string("不支持的服务: ") + name);
  }
}

TEST_F(LauncherTest, AionuiProgramFromFolderOrPath) {
  const fs::path app = work_ / "AionUi app";
  fs::create_directories(app);
  install_fake(app / "AionUi", "aionui");
  const fs::path linked = work_ / "linked";
  fs::create_directories(linked);
  // linked holds only a symbolic link to the program.
  fs::create_symlink(app / "AionUi", linked / "AionUi");

  struct Case {
    const char* name;
    std::string path;
    std::string started;  // the program's $0
  };
  // A folder, with or without a trailing slash, runs its AionUi, and the program's own path runs
  // it directly. A link is started through its own path, so $0 is the link.
  const Case cases[] = {
      {"folder holding the program", app.string(), (app / "AionUi").string()},
      {"folder with a trailing slash", app.string() + "/", (app / "AionUi").string()},
      {"the program's own path", (app / "AionUi").string(), (app / "AionUi").string()},
      {"link in the folder is followed", linked.string(), (linked / "AionUi").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_logs();
    auto launched = launch::launch_desktop_service("aionui", c.path);
    ASSERT_TRUE(launched) << launched.error();
    auto record = wait_record("aionui");
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->argv0, c.started);
    // The program gets no arguments and starts in the host's folder, not the one given.
    EXPECT_EQ(record->args, Args{});
    EXPECT_EQ(record->cwd, host_cwd());
  }
}

TEST_F(LauncherTest, AionuiStartFailures) {
  const fs::path empty = work_ / "empty";
  fs::create_directories(empty);
  const fs::path broken = work_ / "broken";
  fs::create_directories(broken);
  // A link to a path that does not exist.
  fs::create_symlink(work_ / "nowhere", broken / "AionUi");
  // A bare name is a path in the current folder, never a program found on PATH.
  install_fake(bin_ / "corvel-fake-aionui", "on-path");
  struct Case {
    const char* name;
    std::string path;
    const char* error;
  };
  // When the folder holds no usable AionUi, the folder path itself is executed and fails with
  // EACCES. A missing, empty or bare path fails with ENOENT.
  const Case cases[] = {
      {"folder without the program: the folder itself is tried", empty.string(),
       "启动 aionui 失败: Permission denied"},
      {"missing path", (work_ / "missing").string(), "启动 aionui 失败: No such file or directory"},
      {"dangling link: the folder itself is tried", broken.string(),
       "启动 aionui 失败: Permission denied"},
      {"bare name on PATH", "corvel-fake-aionui", "启动 aionui 失败: No such file or directory"},
      {"empty path", "", "启动 aionui 失败: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto launched = launch::launch_desktop_service("aionui", c.path);
    ASSERT_FALSE(launched);
    EXPECT_EQ(launched.error(), c.error);
  }
}

}  // namespace
}  // namespace corvel
