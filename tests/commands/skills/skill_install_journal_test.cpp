// Installs that run at the same time, or die: a failed install takes back only what is still its
// own, and the hidden files of an install that died go at the start of the next install, into
// whatever folder.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "commands/skills/skill_package.h"
#include "install_fixture.h"
#include "skill_test_support.h"
#include "support/temp_home.h"

namespace corvel::skills {
namespace {

namespace fs = std::filesystem;
using corvel::testing::hidden_files;
using corvel::testing::make_temp_dir;
using corvel::testing::read_text;
using corvel::testing::ScopedEnv;
using corvel::testing::write_text;
using testing::dir;
using testing::Dirs;
using testing::file;
using testing::files_below;
using testing::InstallTest;
using testing::make_zip;
using testing::PackageServer;

// Install A unpacks into s1, then fails on s2 (a folder where its file goes); between the two,
// install B into s1 starts. B waits until A has taken itself back, then puts its own file there
// and succeeds.
TEST_F(InstallTest, InstallIntoAFolderWaitsForTheOneWritingThere) {
  fs::create_directories(project_ / "s2" / "skill" / "SKILL.md");
  server_.serve("/a.zip", make_zip({dir("skill/"), file("skill/SKILL.md", "from a"),
                                    file("skill/data.bin", std::string(100000, 'a'))}));
  server_.serve("/b.zip", make_zip({file("skill/SKILL.md", "from b")}));

  std::promise<void> a_between;
  std::atomic<bool> b_ended{false};
  std::atomic<bool> b_ended_while_a_wrote{false};
  set_between_targets_for_testing([&](const fs::path& target) {
    if (target.filename() != "s1") return;
    a_between.set_value();
    // A moment for B to reach the folder; it must not get in.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    b_ended_while_a_wrote = b_ended.load();
  });
  Result<SkillInstallResult> a_result;
  std::thread a([&] {
    a_result = install_skill_package(project_.string(), server_.url("/a.zip"), std::nullopt,
                                     Dirs{{"s1", "s2"}});
  });
  const bool between =
      a_between.get_future().wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  Result<SkillInstallResult> b_result = fail("not run");
  if (between) {
    b_result =
        install_skill_package(project_.string(), server_.url("/b.zip"), std::nullopt, Dirs{{"s1"}});
    b_ended = true;
  }
  a.join();
  ASSERT_TRUE(between) << (a_result ? "A succeeded" : a_result.error());

  EXPECT_FALSE(b_ended_while_a_wrote);
  ASSERT_TRUE(b_result) << b_result.error();
  ASSERT_FALSE(a_result);
  EXPECT_TRUE(a_result.error().starts_with("Failed to write skill file: skill/SKILL.md: "))
      << a_result.error();
  EXPECT_EQ(read_text(project_ / "s1" / "skill" / "SKILL.md"), "from b");
  EXPECT_EQ(files_below(project_ / "s1"), std::vector<std::string>{"skill/SKILL.md"});
  EXPECT_EQ(hidden_files(project_ / "s1" / "skill"), std::vector<std::string>{});
  EXPECT_TRUE(fs::is_directory(project_ / "s2" / "skill" / "SKILL.md"));
}

// An install killed (kill -9) once it has replaced the user's file leaves its roll-back copy
// beside it; the next install, into another folder, takes it back.
TEST(DeadInstall, NextInstallIntoAnotherFolderTakesItBack) {
  const TempDir root = make_temp_dir();
  const ScopedEnv home("HOME", (root.path() / "home").string());
  const ScopedEnv no_proxy("no_proxy", "127.0.0.1");
  const fs::path project = root.path() / "project";
  const fs::path first = project / ".claude" / "skills";
  write_text(first / "SKILL.md", "the user's own");
  const fs::path archive = root.path() / "package.zip";
  write_text(archive, make_zip({file("SKILL.md", "new"), file("later.md", "later")}));

  // Forked before any thread of this test starts.
  const pid_t child = ::fork();
  if (child == 0) {
    platform::ExtractJournal journal(install_journals_dir());
    const platform::ExtractOptions options{.journal = &journal,
                                           .on_entry = [](const platform::ExtractedEntry& entry) {
                                             if (entry.name == "SKILL.md") ::raise(SIGKILL);
                                           }};
    (void)platform::extract_archive(archive, first, options);
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  ASSERT_EQ(hidden_files(first).size(), 1u);

  PackageServer server;
  server.serve("/other.zip", make_zip({file("OTHER.md", "other")}));
  auto result = install_skill_package(project.string(), server.url("/other.zip"), std::nullopt,
                                      Dirs{{"elsewhere"}});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(hidden_files(first), std::vector<std::string>{});
  EXPECT_EQ(read_text(first / "SKILL.md"), "the user's own");
  EXPECT_EQ(read_text(project / "elsewhere" / "OTHER.md"), "other");
  EXPECT_EQ(testing::records_in(install_journals_dir()), std::vector<std::string>{});
}

// The records folder is made for the user alone; one that is a link or another user's is refused
// before anything is written.
TEST_F(InstallTest, RecordsFolderIsTheUsersAlone) {
  auto made = install(std::nullopt, Dirs{{"first"}});
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(fs::status(install_journals_dir()).permissions() & fs::perms::all,
            fs::perms::owner_all);

  const fs::path elsewhere = root_.path() / "elsewhere";
  fs::create_directories(elsewhere);
  struct Case {
    std::string what;
    std::function<void()> make;
    std::string why;
  };
  const Case cases[] = {
      {"a link", [&] { fs::create_directory_symlink(elsewhere, install_journals_dir()); },
       "it is a symbolic link"},
      {"another user's",
       [&] {
         fs::create_directories(install_journals_dir());
         ASSERT_EQ(::chown(install_journals_dir().c_str(), 4242, 4242), 0);
       },
       "it belongs to another user"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.what == "another user's" && ::geteuid() != 0) continue;  // only root gives files away
    fs::remove_all(install_journals_dir());
    c.make();
    auto result = install(std::nullopt, Dirs{{"second"}});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(),
              "Cannot keep install records in " + install_journals_dir().string() + ": " + c.why);
    EXPECT_FALSE(fs::exists(project_ / "second"));
    EXPECT_TRUE(fs::is_empty(elsewhere));
  }
}

// A home on a read-only file system: the records folder cannot be made, and the error says why.
TEST_F(InstallTest, RecordsFolderOnAReadOnlyFileSystemNamesTheCause) {
  fs::create_directories(home_);
  if (::mount("tmpfs", home_.c_str(), "tmpfs", MS_RDONLY, nullptr) != 0) {
    GTEST_SKIP() << "mounting a file system needs root";
  }
  auto result = install(std::nullopt, Dirs{{"skills"}});
  ::umount2(home_.c_str(), MNT_DETACH);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Cannot keep install records in " + install_journals_dir().string() +
                                ": Read-only file system");
  EXPECT_FALSE(fs::exists(project_ / "skills"));
}

}  // namespace
}  // namespace corvel::skills
