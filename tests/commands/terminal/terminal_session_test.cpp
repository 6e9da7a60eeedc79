// Terminals with a real shell (/bin/sh) on a real pseudo terminal.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>

#include "commands/terminal/operations.h"
#include "commands/terminal/terminal_fixture.h"
#include "commands/terminal/terminal_test_support.h"
#include "platform/path_env.h"
#include "support/temp_home.h"

namespace corvel::terminal {
namespace {
namespace fs = std::filesystem;
using corvel::testing::eventually;
using corvel::testing::ScopedEnv;
using corvel::testing::write_text;
using Json = nlohmann::ordered_json;

// Children of this process that still exist, zombies included.
std::vector<pid_t> own_children() {
  // Lists every all-digit /proc entry whose stat names this process as parent; an entry whose
  // process is gone before its stat is read fails the getline and is skipped.
  std::vector<pid_t> out;
  DIR* proc = ::opendir("/proc");
  // Without /proc the result is empty, the same as having no children.
  if (proc == nullptr) return out;
  while (const dirent* entry = ::readdir(proc)) {
    const std::string name = entry->d_name;
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat("/proc/" + name + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid ...: the command name may hold spaces, so read after the last ')'.
    std::istringstream rest(line.substr(line.rfind(')') + 1));
    std::string state;
    pid_t ppid = 0;
    // The state field is read only to step past it to the parent id.
    rest >> state >> ppid;
    if (ppid == ::getpid()) out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  ::closedir(proc);
  return out;
}

// Changes the working directory of the whole process, not just one thread, and restores the saved
// one on destruction.
class ScopedCwd {
 public:
  explicit ScopedCwd(const fs::path& dir) : saved_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedCwd() { fs::current_path(saved_); }

 private:
  fs::path saved_;
};

// None of these SHELL values names an existing executable file by absolute path (missing, a
// folder, mode 0644, a bare name, empty, unset), yet each must still give a shell that runs the
// command.
TEST_F(TerminalTest, AShellThatCannotRunFallsBackToTheLoginShellRule) {
  write_text(dir_.path() / "not-executable", "#!/bin/sh\n", 0644);
  const std::optional<std::string> shells[] = {"/nonexistent/corvel-shell",
                                               dir_.path().string(),
                                               (dir_.path() / "not-executable").string(),
                                               "sh",
                                               "",
                                               std::nullopt};
  for (const auto& shell : shells) {
    SCOPED_TRACE(shell.value_or("<unset>"));
    const ScopedEnv env("SHELL", shell);
    const uint64_t id = spawn("", std::string("echo SH-$((6*7))"));
    ASSERT_NE(id, 0u);
    // Waiting for SH-42 rather than the command text means the shell evaluated $((6*7)); the
    // echoed input only shows the unexpanded form.
    wait_output(id, "SH-42");
  }
}

// A start that fails after the shell is chosen must not use up an id, so the next two starts still
// get 1 and 2.
TEST_F(TerminalTest, IdsStartAtOneAndARefusedStartUsesNone) {
  {
    // An executable shell whose interpreter is missing: chosen, but it cannot start.
    const fs::path broken = dir_.path() / "broken-shell";
    write_text(broken, "#!/nonexistent/corvel-interpreter\n", 0755);
    const ScopedEnv shell("SHELL", broken.string());
    auto refused = spawn_terminal(sink_, *state_, "", std::nullopt, std::nullopt, 80, 24);
    ASSERT_FALSE(refused);
    // The error names the exec line (the shell with -i) and the home folder as cwd, since no start
    // folder was given.
    EXPECT_EQ(refused.error(), "Failed to start shell: exec `" + broken.string() + " -i` in cwd `" +
                                   home_.string() + "` failed: No such file or directory");
  }
  EXPECT_EQ(spawn(), 1u);
  EXPECT_EQ(spawn(), 2u);
  // These test the Result, not its value: ids 1 and 2 are known, 3 was never handed out.
  EXPECT_TRUE(terminal_has_exited(*state_, 1));
  EXPECT_TRUE(terminal_has_exited(*state_, 2));
  EXPECT_FALSE(terminal_has_exited(*state_, 3));
}

// Each line is 35 to 37 bytes with its CRLF, about 14 KB for all 400, so the output spans several
// 4096-byte chunks.
TEST_F(TerminalTest, OutputIsNumberedInOrderAndMatchesItsEvents) {
  const uint64_t id = spawn();
  type(id,
       "i=0; while [ $i -lt 400 ]; do echo line-$i-abcdefghijklmnopqrstuvwxyz; i=$((i+1)); "
       "done; echo END-$((6*7))");
  wait_output(id, "END-42");

  const auto kept = chunks(id);
  ASSERT_FALSE(kept.empty());
  for (size_t i = 0; i < kept.size(); ++i) {
    // Nothing is dropped at this size, so numbering starts at 1 and has no gaps.
    EXPECT_EQ(kept[i].seq, i + 1);
    EXPECT_FALSE(kept[i].data.empty());
    EXPECT_LE(kept[i].data.size(), 4096u);
  }
  // Every chunk went out as an event, in order, with the same payload.
  ASSERT_TRUE(eventually([&] { return sink_.payloads(ops_output(id)).size() >= kept.size(); }));
  const auto events = sink_.payloads(ops_output(id));
  for (size_t i = 0; i < kept.size(); ++i) {
    EXPECT_EQ(events[i].dump(), Json({{"seq", kept[i].seq}, {"data", kept[i].data}}).dump());
  }
  // The lines arrive whole and in order.
  const std::string text = output(id);
  size_t at = 0;
  // Each search starts after the previous match, so a line found out of order fails; the terminal
  // turns each newline into CRLF.
  for (int i = 0; i < 400; ++i) {
    const std::string line = "line-" + std::to_string(i) + "-abcdefghijklmnopqrstuvwxyz\r\n";
    const size_t found = text.find(line, at);
    ASSERT_NE(found, std::string::npos) << "line " << i;
    at = found + line.size();
  }
}

// After the shell exits the terminal refuses input and resizing, yet its exit flag and buffer stay
// readable until it is killed.
TEST_F(TerminalTest, WriteAndResizeAfterTheShellEnded) {
  const uint64_t id = spawn();
  type(id, "echo BYE-$((6*7)); exit");
  ASSERT_TRUE(eventually([&] { return sink_.has(ops_exit(id)); }));

  // The id is 1 because this is the first start in a fresh state.
  EXPECT_EQ(write_terminal(*state_, id, "echo again\r").error(), "Terminal 1 does not exist");
  EXPECT_EQ(resize_terminal(*state_, id, 100, 30).error(), "Terminal 1 does not exist");
  EXPECT_EQ(terminal_has_exited(*state_, id), Result<bool>(true));
  auto read = read_terminal_buffer(*state_, id, std::nullopt);
  ASSERT_TRUE(read) << read.error();
  EXPECT_TRUE((*read)["exited"].get<bool>());
  EXPECT_NE(output(id).find("BYE-42"), std::string::npos);

  // The exit event comes after the last output event.
  const auto events = sink_.events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().name, ops_exit(id));
  EXPECT_EQ(sink_.payloads(ops_exit(id)).size(), 1u);
  EXPECT_EQ(sink_.payloads(ops_output(id)).size(), chunks(id).size());

  // The shell was reaped when its session was released.
  EXPECT_TRUE(eventually([] { return own_children().empty(); }));

  // Killing an exited terminal succeeds and then forgets it, so its queries fail afterwards.
  EXPECT_TRUE(kill_terminal(*state_, id));
  EXPECT_EQ(terminal_has_exited(*state_, id).error(), "Terminal 1 does not exist");
  EXPECT_EQ(read_terminal_buffer(*state_, id, 0).error(), "Terminal 1 does not exist");
}

TEST_F(TerminalTest, KillTwice) {
  const uint64_t id = spawn();
  // The prompt, and its event: a chunk already buffered is announced after the buffers lock is
  // let go, so an event still on its way at the kill would be counted after it.
  ASSERT_TRUE(eventually([&] { return !sink_.payloads(ops_output(id)).empty(); }));

  ASSERT_TRUE(kill_terminal(*state_, id));
  // Counted after kill returns; the last check shows no output event was sent after this point.
  const size_t outputs_at_kill = sink_.payloads(ops_output(id)).size();
  // The shell is gone and reaped when kill returns.
  EXPECT_TRUE(own_children().empty());
  // A second kill of an id already removed is still reported as success.
  EXPECT_TRUE(kill_terminal(*state_, id));

  EXPECT_EQ(read_terminal_buffer(*state_, id, std::nullopt).error(), "Terminal 1 does not exist");
  EXPECT_EQ(terminal_has_exited(*state_, id).error(), "Terminal 1 does not exist");
  EXPECT_EQ(write_terminal(*state_, id, "x").error(), "Terminal 1 does not exist");
  ASSERT_TRUE(eventually([&] { return sink_.has(ops_exit(id)); }));
  EXPECT_EQ(sink_.payloads(ops_output(id)).size(), outputs_at_kill);
}

// The background job keeps the slave side open, so only the kill can end the reader; the exit
// event proves it did.
TEST_F(TerminalTest, KillWhileTheReaderIsBlocked) {
  const uint64_t id = spawn();
  // A background job in its own process group that ignores the hang-up keeps the terminal's
  // slave side open: the output stream would never end by itself.
  type(id, "(trap '' HUP; exec sleep 300) & echo BG=$!");
  wait_output(id, "BG=");
  std::smatch match;
  std::string text;
  ASSERT_TRUE(eventually([&] {
    text = output(id);
    return std::regex_search(text, match, std::regex("BG=([0-9]+)"));
  }));
  const pid_t background = static_cast<pid_t>(std::stol(match[1].str()));

  ASSERT_TRUE(kill_terminal(*state_, id));
  EXPECT_TRUE(eventually([&] { return sink_.has(ops_exit(id)); }));
  // Signal 0 only checks that the process exists, showing the stream could not have ended by
  // itself.
  EXPECT_EQ(::kill(background, 0), 0) << "the background job should still hold the terminal";
  ::kill(background, SIGKILL);
}

TEST_F(TerminalTest, ResizeReachesTheShell) {
  const uint64_t id = spawn();
  struct Case {
    uint16_t cols, rows;
    const char* stty_size;
  };
  // stty size prints rows before columns, so cols 100 and rows 40 read back as "40 100"; zero
  // sizes are accepted too.
  const Case cases[] = {{100, 40, "40 100"}, {0, 5, "5 0"}, {7, 0, "0 7"}, {132, 50, "50 132"}};
  int n = 0;
  for (const Case& c : cases) {
    ASSERT_TRUE(resize_terminal(*state_, id, c.cols, c.rows));
    ++n;
    type(id, "echo \"SIZE" + std::to_string(n) + "=$(stty size)\"");
    wait_output(id, "SIZE" + std::to_string(n) + "=" + c.stty_size);
  }
  EXPECT_EQ(resize_terminal(*state_, 99, 80, 24).error(), "Terminal 99 does not exist");
}

// Raw mode without echo passes the written bytes to head unchanged and keeps them out of the
// output; head stops after exactly 10000 bytes.
TEST_F(TerminalTest, WriteDeliversLargeInputWholeAndInOrder) {
  const uint64_t id = spawn();
  // An empty write succeeds.
  EXPECT_TRUE(write_terminal(*state_, id, ""));
  const fs::path received = dir_.path() / "received";
  type(id, "stty raw -echo; echo READY-$((1+1)); head -c 10000 > '" + received.string() +
               "'; stty sane; echo WROTE-$((2+2))");
  wait_output(id, "READY-2");

  // Multi-byte characters, so the 4096-byte cuts fall inside characters.
  std::string data;
  // The pattern is 11 bytes; at offset 8192 (744 × 11 = 8184) the position is 8, one byte into the
  // four-byte character, and 10000 = 909 × 11 + 1 leaves a final 'a'.
  const std::string pattern = "ab\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
  while (data.size() < 10000) data += pattern;
  data.resize(10000);
  ASSERT_TRUE(write_terminal(*state_, id, data));
  wait_output(id, "WROTE-4");
  EXPECT_EQ(corvel::testing::read_text(received), data);
}

// The initial command is typed only after TERMINAL_COMMAND_DELAY_MS, so the elapsed time is at
// least that.
TEST_F(TerminalTest, InitialCommandIsTypedAfterTheDelay) {
  const auto start = std::chrono::steady_clock::now();
  const uint64_t id = spawn("", std::string("echo CMD-$((6*7))"));
  wait_output(id, "CMD-42");
  EXPECT_GE(std::chrono::steady_clock::now() - start,
            std::chrono::milliseconds(TERMINAL_COMMAND_DELAY_MS));
  // The shell's first output (its prompt) was read before the command was typed.
  EXPECT_EQ(chunks(id).front().data.find("CMD-"), std::string::npos);
}

// Empty, "~" and missing folders start in home; "~/sub" is not expanded and resolves against the
// process's folder, where a folder literally named "~" exists.
TEST_F(TerminalTest, StartFolder) {
  const fs::path work = dir_.path() / "work";
  fs::create_directories(work / "~" / "sub");
  fs::create_directories(dir_.path() / "project dir");
  const ScopedCwd cwd(work);
  // pwd -P prints a path with links resolved, so the expected paths are canonical too.
  const fs::path home = fs::canonical(home_);
  struct Case {
    std::string cwd;
    fs::path want;
  };
  const Case cases[] = {
      {"", home},
      {"~", home},
      {(dir_.path() / "project dir").string(), fs::canonical(dir_.path() / "project dir")},
      {"~/sub", fs::canonical(work / "~" / "sub")},  // literal, relative to our folder
      {"~/missing", home},
      {(dir_.path() / "missing").string(), home},
  };
  for (const Case& c : cases) {
    const uint64_t id = spawn(c.cwd, std::string("echo \"PWD=$(pwd -P)=\""));
    wait_output(id, "PWD=" + c.want.string() + "=");
  }
}

TEST_F(TerminalTest, AgentVariablesReachTheShell) {
  write_text(home_ / ".codex" / ".env", "OPENAI_CORVEL_API_KEY=sk-codex-1\n");
  write_text(home_ / ".claude" / "settings.json",
             R"({"env": {"ANTHROPIC_AUTH_TOKEN": "tok-1", "ANTHROPIC_MODEL": "model-1"}})");
  // Unset in the test process so the values can only come from the agent's files in the temporary
  // home.
  const ScopedEnv no_codex("OPENAI_CORVEL_API_KEY", std::nullopt);
  const ScopedEnv no_token("ANTHROPIC_AUTH_TOKEN", std::nullopt);
  const ScopedEnv no_model("ANTHROPIC_MODEL", std::nullopt);
  const ScopedEnv term("TERM", "dumb");
  const std::string old_path = platform::process_path();
  // A marker entry at the front of PATH shows the shell's PATH starts with this process's, via
  // ${PATH%%:*}.
  platform::set_process_path("/corvel-test-bin:" + old_path);

  struct Case {
    OptText agent;
    std::string want;
  };
  // Only codex reads .codex/.env and only claude reads the env block of settings.json; any other
  // agent, empty or none adds nothing.
  const Case cases[] = {
      {std::string("codex"), "V=[sk-codex-1][][]"},
      {std::string("claude"), "V=[][tok-1][model-1]"},
      {std::string("opencode"), "V=[][][]"},
      {std::string(""), "V=[][][]"},
      {std::nullopt, "V=[][][]"},
  };
  for (const Case& c : cases) {
    const uint64_t id = spawn(
        "",
        std::string("echo \"V=[$OPENAI_CORVEL_API_KEY][$ANTHROPIC_AUTH_TOKEN][$ANTHROPIC_MODEL] "
                    "T=$TERM P=${PATH%%:*}\"; exec 3</dev/tty && echo CTTY-$((1+1))"),
        c.agent);
    // TERM is set to xterm-256color for the shell even though the test process has TERM=dumb.
    wait_output(id, c.want + " T=xterm-256color P=/corvel-test-bin");
    // Opening /dev/tty works only when the shell has a controlling terminal.
    wait_output(id, "CTTY-2");  // the terminal is the shell's controlling terminal
  }
  platform::set_process_path(old_path);
}

// 700000 bytes exceed the buffer limit, so the oldest chunks are dropped and numbering no longer
// starts at 1.
TEST_F(TerminalTest, CapWithGapsAndReadAfterASequence) {
  const uint64_t id = spawn();
  type(id, "head -c 700000 /dev/zero | tr '\\0' x; echo; echo END-$((6*7))");
  wait_output(id, "END-42");

  const auto kept = chunks(id);
  ASSERT_FALSE(kept.empty());
  EXPECT_GT(kept.front().seq, 1u);  // the oldest output was dropped
  uint64_t total = 0;
  for (size_t i = 0; i < kept.size(); ++i) {
    total += kept[i].data.size();
    EXPECT_LE(kept[i].data.size(), 4096u);
    // Dropping whole chunks from the front keeps the remaining numbers consecutive.
    EXPECT_EQ(kept[i].seq, kept.front().seq + i);
  }
  EXPECT_LE(total, TERMINAL_BUFFER_LIMIT);
  // Only whole chunks of at most 4096 bytes are dropped, so the kept total stays within one chunk
  // of the limit.
  EXPECT_GT(total, TERMINAL_BUFFER_LIMIT - 4096);

  // A reader that has everything up to `last` gets only what follows.
  const uint64_t last = kept.back().seq;
  // Asking from the last seen number, or from beyond it, returns nothing until new output arrives.
  EXPECT_TRUE(chunks(id, last).empty());
  EXPECT_TRUE(chunks(id, last + 100).empty());
  type(id, "echo AFTER-$((5*5))");
  ASSERT_TRUE(eventually([&] {
    std::string text;
    for (const auto& chunk : chunks(id, last)) text += chunk.data;
    return text.find("AFTER-25") != std::string::npos;
  }));
  const auto fresh = chunks(id, last);
  // New output continues the numbering right after the last chunk seen.
  EXPECT_EQ(fresh.front().seq, last + 1);
}

}  // namespace
}  // namespace corvel::terminal
