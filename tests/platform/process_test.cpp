/*
 * Tests run_process and spawn_detached mostly through /bin/sh scripts. They cover exit codes,
 * separate raw capture of both output streams, /dev/null as standard input, the working folder, an
 * environment built from the PATH store plus overrides, lookup of bare names on the store's path,
 * inherited descriptors, concurrent calls, and reaping of detached children. A start failure comes
 * back as the error text of the call, not as an exit code. Tests that change the PATH store hold a
 * ProcessPathGuard so the store is restored when they end.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <thread>

#include "common/strings.h"
#include "common/unique_fd.h"
#include "platform/path_env.h"
#include "support/temp_home.h"

namespace corvel::platform {
namespace {
namespace fs = std::filesystem;
using corvel::testing::make_temp_dir;
using corvel::testing::read_text;
using corvel::testing::ScopedEnv;
using corvel::testing::write_text;

// Sets only program and args, leaving cwd and env at their defaults.
ProcessSpec spec_of(fs::path program, std::vector<std::string> args) {
  ProcessSpec spec;
  spec.program = std::move(program);
  spec.args = std::move(args);
  return spec;
}

// Runs the script through /bin/sh -c, so one spec can drive both output streams, exit codes and
// signals.
ProcessSpec sh(std::string script) {
  return spec_of("/bin/sh", {"-c", std::move(script)});
}

// Puts the store back as it was after a test that changed the process PATH.
class ProcessPathGuard {
 public:
  // Captures the store on construction and writes it back in the destructor, so the store is
  // restored even when an ASSERT returns from the test early.
  ProcessPathGuard() : saved_(process_path()) {}
  ~ProcessPathGuard() { set_process_path(saved_); }

 private:
  std::string saved_;
};

TEST(RunProcess, LargeOutputOnBothStreamsDoesNotBlock) {
  // Standard error fills first: a reader that waits for the end of standard output before it
  // reads standard error would wait for ever.
  auto result = run_process(
      sh("head -c 1048576 /dev/zero | tr '\\0' e >&2; head -c 1048576 /dev/zero | tr '\\0' o; "
         "head -c 65536 /dev/zero | tr '\\0' e >&2"));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->exit_code, 0);
  EXPECT_EQ(result->out, std::string(1048576, 'o'));
  // Standard error gets 1048576 bytes before standard output is written and 65536 bytes after it,
  // and both bursts must arrive in full.
  EXPECT_EQ(result->err, std::string(1048576 + 65536, 'e'));
}

TEST(RunProcess, MissingProgramIsAStartError) {
  const ProcessPathGuard guard;
  set_process_path("/usr/bin:/bin");
  // Both a bare name that is not found on /usr/bin:/bin and an absolute path that does not exist
  // fail before anything runs, with the ENOENT text as the error.
  for (const char* program : {"corvel-no-such-tool", "/nonexistent/corvel-tool"}) {
    auto result = run_process(spec_of(program, {"--version"}));
    ASSERT_FALSE(result) << program;
    EXPECT_EQ(result.error(), "No such file or directory") << program;
  }
}

TEST(RunProcess, MissingWorkingFolderIsAStartError) {
  auto dir = make_temp_dir();
  auto spec = sh("true");
  spec.cwd = dir.path() / "missing";
  auto result = run_process(spec);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "No such file or directory");
}

TEST(RunProcess, ExitCodes) {
  struct Case {
    const char* script;
    int exit_code;
  };
  // A shell killed by a signal is reported as 128 plus the signal number, so SIGTERM (15) gives
  // 143. Only exit code 0 counts as success.
  const Case cases[] = {
      {"exit 0", 0},
      {"exit 1", 1},
      {"exit 3", 3},
      {"exit 255", 255},
      {"kill -TERM $$", 128 + SIGTERM},
      {"kill -KILL $$", 128 + SIGKILL},
  };
  for (const Case& c : cases) {
    auto result = run_process(sh(c.script));
    ASSERT_TRUE(result) << c.script << ": " << result.error();
    EXPECT_EQ(result->exit_code, c.exit_code) << c.script;
    EXPECT_EQ(result->success(), c.exit_code == 0) << c.script;
  }
}

// A 0xff byte and "\r\n" come back unchanged, and exit code 2 is still a result rather than an
// error.
TEST(RunProcess, OutputsAreKeptApartAndRaw) {
  auto result = run_process(sh("printf 'out\\377\\n'; printf 'err\\r\\n' >&2; exit 2"));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->exit_code, 2);
  EXPECT_EQ(result->out, "out\xff\n");
  EXPECT_EQ(result->err, "err\r\n");
}

// cat ends at once on /dev/null, so "end" follows directly after the link target.
TEST(RunProcess, StandardInputIsDevNull) {
  auto result = run_process(sh("readlink /proc/self/fd/0; cat; echo end"));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->out, "/dev/null\nend\n");
}

// pwd -P prints the resolved folder, so the expected value is the canonical path of the temp
// folder, which may lie behind a symlink.
TEST(RunProcess, RunsInTheGivenFolder) {
  auto dir = make_temp_dir();
  auto spec = spec_of("pwd", {"-P"});
  spec.cwd = dir.path();
  auto result = run_process(spec);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(trim_copy(result->out), fs::canonical(dir.path()).string());
}

TEST(RunProcess, ChildEnvironmentHasStorePathAndOverrides) {
  const ProcessPathGuard guard;
  const ScopedEnv inherited("CORVEL_INHERITED", "from parent");
  const ScopedEnv replaced("CORVEL_REPLACED", "old");
  set_process_path("/corvel/first:/usr/bin:/bin");
  auto spec =
      sh("printf '%s|%s|%s|%s' \"$PATH\" \"$CORVEL_INHERITED\" \"$CORVEL_REPLACED\" "
         "\"$CORVEL_ADDED\"");
  // CORVEL_REPLACED overrides an inherited value, CORVEL_ADDED is new, and its non-ASCII bytes
  // must reach the child unchanged.
  spec.env = {{"CORVEL_REPLACED", "new value"}, {"CORVEL_ADDED", "密钥 ü"}};
  auto result = run_process(spec);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->out, "/corvel/first:/usr/bin:/bin|from parent|new value|密钥 ü");
}

TEST(RunProcess, BareNameIsLookedUpOnTheStorePath) {
  const ProcessPathGuard guard;
  auto dir = make_temp_dir();
  write_text(dir.path() / "bin" / "corvel-fake", "#!/bin/sh\necho \"fake $1\"\n", 0755);
  set_process_path((dir.path() / "bin").string() + ":/usr/bin:/bin");
  auto result = run_process(spec_of("corvel-fake", {"--version"}));
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->out, "fake --version\n");

  // The process's own PATH variable does not decide: only the store does.
  set_process_path("/usr/bin:/bin");
  const ScopedEnv env_path("PATH", (dir.path() / "bin").string());
  EXPECT_FALSE(run_process(spec_of("corvel-fake", {})));
}

TEST(RunProcess, DescriptorsAreNotLeaked) {
  // A descriptor opened without close-on-exec (as other libraries may do) stays out of the
  // child too; the child holds only its three standard streams.
  UniqueFd leaky(::open("/dev/null", O_RDONLY));
  ASSERT_TRUE(leaky);
  // The listing skips the folder descriptor that the shell's glob held while it listed.
  auto result =
      run_process(sh("for f in /proc/$$/fd/*; do [ -e \"$f\" ] && echo \"${f##*/}\"; done; true"));
  ASSERT_TRUE(result) << result.error();
  // The descriptor numbers are collected as a set, so only 0, 1 and 2 may remain.
  std::set<std::string> fds;
  for (const std::string& line : split_lines(result->out)) fds.insert(line);
  EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2"})) << result->out;
}

TEST(RunProcess, ManyThreadsAtOnce) {
  std::vector<std::thread> threads;
  std::vector<std::string> outs(16);
  // Sixteen threads start shells at once, and each writes only its own slot. An error text stored
  // there in place of the output makes that index's comparison fail.
  for (size_t i = 0; i < outs.size(); ++i) {
    threads.emplace_back([&outs, i] {
      auto result = run_process(sh("echo " + std::to_string(i)));
      outs[i] = result ? result->out : result.error();
    });
  }
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < outs.size(); ++i) EXPECT_EQ(outs[i], std::to_string(i) + "\n");
}

// Polls done every 10 ms, up to 500 times (about five seconds), then checks once more and returns
// whether it held.
bool wait_until(const std::function<bool()>& done) {
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

TEST(SpawnDetached, RunsAndIsReaped) {
  auto dir = make_temp_dir();
  const fs::path marker = dir.path() / "pid";
  // The pid is written to pid.tmp and then renamed, so the marker never appears half written. The
  // stdin file is written after the rename, which is why it has its own wait.
  auto spec = sh("echo $$ > pid.tmp && mv pid.tmp pid && readlink /proc/self/fd/0 > stdin");
  spec.cwd = dir.path();
  ASSERT_TRUE(spawn_detached(spec));
  ASSERT_TRUE(wait_until([&] { return fs::exists(marker); }));
  const std::string pid = trim_copy(read_text(marker));
  // Once it has ended it is reaped: no zombie stays behind in the process table.
  EXPECT_TRUE(wait_until([&] { return !fs::exists("/proc/" + pid); })) << "pid " << pid;
  EXPECT_TRUE(wait_until([&] { return read_text(dir.path() / "stdin") == "/dev/null\n"; }));
}

TEST(SpawnDetached, MissingProgramIsAnError) {
  // A detached start also reports a missing program as an error rather than as a child that exits.
  auto result = spawn_detached(spec_of("/nonexistent/corvel-tool", {}));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "No such file or directory");
}

}  // namespace
}  // namespace corvel::platform
