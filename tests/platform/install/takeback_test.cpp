// An install that dies is taken back at the next start as a failed one would be: killed (kill -9)
// while it writes a large file after it replaced a user's file, the folder is as it was before;
// killed once it had begun to commit, it is finished. A record names only what its install made:
// one that lists a user's files, or paths through "..", removes nothing, and a record of an
// install that runs in another pid namespace is left alone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "commands/skills/skill_test_support.h"
#include "common/strings.h"
#include "platform/archive/extract.h"
#include "platform/install/journal.h"
#include "support/child_process.h"
#include "support/install_records.h"
#include "support/temp_home.h"

namespace corvel::platform {
namespace {
namespace fs = std::filesystem;
using corvel::testing::hidden_files;
using corvel::testing::make_temp_dir;
using corvel::testing::read_text;
using corvel::testing::records_in;
using corvel::testing::write_text;
using skills::testing::file;
using skills::testing::make_zip;

// Every file and folder below `root`, relative, sorted (hidden ones too).
std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    out.push_back(item.path().lexically_relative(root).generic_string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool any_hidden_below(const fs::path& root) {
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    if (item.path().filename().string().starts_with(".")) return true;
  }
  return false;
}

class DeadInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_text(target_ / "SKILL.md", kOld);
    write_text(target_ / "notes.md", "the user's notes");
    std::string big;
    while (big.size() < (size_t{64} << 20)) big += "noise of the new skill's data\n";
    big_ = big;
    write_text(archive_, make_zip({file("SKILL.md", "the package's skill"),
                                   file("data/noise.bin", big_), file("later.md", "later")}));
    before_ = tree(target_);
  }

  // Forks an install of the package into the target and kills it (kill -9) as soon as `ready`
  // says so of the child (polled); false when the install ended first.
  bool install_and_kill(const std::function<bool(pid_t)>& ready) {
    const pid_t child = ::fork();
    if (child == 0) {
      ExtractJournal journal(journals_);
      const bool done =
          extract_archive(archive_, target_, ExtractOptions{.journal = &journal}).has_value();
      if (done) journal.commit();
      ::_exit(done ? 0 : 1);
    }
    return corvel::testing::kill_when(child, [&] { return ready(child); });
  }

  static constexpr std::string_view kOld = "the user's own skill";
  TempDir dir_ = make_temp_dir();
  fs::path archive_ = dir_.path() / "package.zip";
  fs::path target_ = dir_.path() / "target";
  fs::path journals_ = dir_.path() / "journals";
  std::string big_;
  std::vector<std::string> before_;
};

// Killed after it replaced SKILL.md, while it writes data/noise.bin: the next start puts the
// folder back as it was.
TEST_F(DeadInstallTest, KilledWhileWritingIsTakenBackAtTheNextStart) {
  const fs::path data = target_ / "data";
  const bool killed = install_and_kill(
      [&](pid_t child) { return corvel::testing::writing_in(child, data, size_t{1} << 20); });
  ASSERT_TRUE(killed) << "the install ended before the kill";
  ASSERT_NE(read_text(target_ / "SKILL.md"), kOld) << "SKILL.md was not replaced yet";

  clear_dead_install_journals(journals_);  // the next start of the program

  EXPECT_EQ(tree(target_), before_);
  EXPECT_EQ(read_text(target_ / "SKILL.md"), kOld);
  EXPECT_EQ(read_text(target_ / "notes.md"), "the user's notes");
  EXPECT_TRUE(records_in(journals_).empty());
}

// Killed once its commit had begun (the record marked, the first roll-back copy not yet gone):
// the next start finishes it.
TEST_F(DeadInstallTest, KilledAfterTheCommitMarkIsFinishedAtTheNextStart) {
  const pid_t child = ::fork();
  if (child == 0) {
    set_after_commit_mark_for_testing([] { ::raise(SIGKILL); });
    ExtractJournal journal(journals_);
    if (extract_archive(archive_, target_, ExtractOptions{.journal = &journal})) journal.commit();
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  ASSERT_TRUE(any_hidden_below(target_));

  clear_dead_install_journals(journals_);

  EXPECT_EQ(read_text(target_ / "SKILL.md"), "the package's skill");
  EXPECT_EQ(read_text(target_ / "data" / "noise.bin"), big_);
  EXPECT_EQ(read_text(target_ / "later.md"), "later");
  EXPECT_EQ(read_text(target_ / "notes.md"), "the user's notes");
  EXPECT_FALSE(any_hidden_below(target_));
  EXPECT_TRUE(records_in(journals_).empty());
}

// A record of the old kind or a forged one that lists a user's files, a path through "..", and
// hidden names of no install of its process: nothing of it is removed.
TEST_F(DeadInstallTest, RecordsRemoveNothingButWhatTheirInstallMade) {
  const fs::path home = dir_.path() / "home";
  write_text(home / "important.txt", "important");
  write_text(home / "victim2.txt", "victim");
  fs::create_directories(home / "pp");
  write_text(target_ / ".SKILL.md.replaced-2147483646-Ab12Cd", "a user's file named so");
  auto boot = read_file("/proc/sys/kernel/random/boot_id");
  ASSERT_TRUE(boot);
  const std::string listed = (home / "important.txt").string() + '\0' +
                             (home / "pp" / ".." / "victim2.txt").string() + '\0' +
                             (target_ / ".SKILL.md.replaced-2147483646-Ab12Cd").string() + '\0';
  fs::create_directories(journals_);
  write_text(journals_ / (std::string(trim(*boot)) + "-2147483646-1-0a1b2c3d4e5f6a7b.journal"),
             listed);

  // And one of today's kind, of a dead install: the files as made, copies kept and folders made.
  auto field = [](std::string text) { return text + '\0'; };
  std::string forged = field("H") + field("1") +
                       field(std::string(trim(*read_file("/etc/machine-id")))) +
                       field(fs::read_symlink("/proc/self/ns/pid").string()) +
                       field(std::string(trim(*boot))) + field("2147483646") + field("1");
  const fs::path important = home / "important.txt";
  const fs::path victim = home / "pp" / ".." / "victim2.txt";
  for (const fs::path& path : {important, victim}) {
    forged += field("D") + field(path.string());
    forged += field("U") + field(path.string()) + field((home / "other").string());
    forged += field("K") + field((home / "other").string()) + field(path.string());
    forged += field("R") + field(path.string()) + field(path.string()) + field("1") + field("2") +
              field("9") + field("") + field("0");
  }
  write_text(journals_ / "2147483646-0a1b2c3d4e5f6a7c.journal", forged);
  fs::permissions(journals_ / "2147483646-0a1b2c3d4e5f6a7c.journal",
                  fs::perms::owner_read | fs::perms::owner_write);

  clear_dead_install_journals(journals_);

  EXPECT_EQ(read_text(home / "important.txt"), "important");
  EXPECT_EQ(read_text(home / "victim2.txt"), "victim");
  EXPECT_EQ(read_text(target_ / ".SKILL.md.replaced-2147483646-Ab12Cd"), "a user's file named so");
}

// An install that runs in another pid namespace (a container sharing the home folder), paused
// once it has replaced SKILL.md: the clearing here leaves its record and its roll-back copy.
TEST_F(DeadInstallTest, InstallInAnotherPidNamespaceIsLeftWhileItRuns) {
  if (::geteuid() != 0) GTEST_SKIP() << "a pid namespace needs root";
  int to_parent[2];
  int to_child[2];
  ASSERT_EQ(::pipe(to_parent), 0);
  ASSERT_EQ(::pipe(to_child), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    if (::unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) ::_exit(77);
    const pid_t inner = ::fork();
    if (inner == 0) {
      // As `unshare -p -f --mount-proc`: pid 1 of the new namespace, with its own /proc.
      if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          ::mount("proc", "/proc", "proc", 0, nullptr) != 0) {
        ::_exit(77);
      }
      ExtractJournal journal(journals_);
      const ExtractOptions options{
          .journal = &journal, .on_entry = [&](const ExtractedEntry& entry) {
            if (entry.name != "SKILL.md") return;
            char c = 'r';
            (void)!::write(to_parent[1], &c, 1);
            (void)!::read(to_child[0], &c, 1);  // until the parent has cleared
          }};
      (void)extract_archive(archive_, target_, options);
      journal.roll_back();
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(inner, &status, 0);
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
  }
  char c = 0;
  const bool paused = ::read(to_parent[0], &c, 1) == 1;
  std::vector<std::string> hidden_while_paused;
  if (paused) {
    hidden_while_paused = hidden_files(target_);
    clear_dead_install_journals(journals_);
  }
  const std::vector<std::string> hidden_after = hidden_files(target_);
  const bool record_left = !records_in(journals_).empty();
  c = 'g';
  (void)!::write(to_child[1], &c, 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << "no pid namespace here";
  ASSERT_TRUE(paused);
  ASSERT_FALSE(hidden_while_paused.empty());
  EXPECT_EQ(hidden_after, hidden_while_paused);
  EXPECT_TRUE(record_left);
  // It rolled back itself: the user's file is back.
  EXPECT_EQ(read_text(target_ / "SKILL.md"), kOld);
  EXPECT_FALSE(any_hidden_below(target_));
}

}  // namespace
}  // namespace corvel::platform
