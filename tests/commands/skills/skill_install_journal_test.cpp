// Installs that run at the same time, or die: a failed install takes back only what is still its
// own, and the hidden files of an install that died go at the start of the next install, into
// whatever folder.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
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
// install B puts its own file into s1 and succeeds. A's roll back leaves B's file.
TEST_F(InstallTest, FailedInstallLeavesTheFileThatAnotherInstallPutThereMeanwhile) {
  fs::create_directories(project_ / "s2" / "skill" / "SKILL.md");
  server_.serve("/a.zip", make_zip({dir("skill/"), file("skill/SKILL.md", "from a"),
                                    file("skill/data.bin", std::string(100000, 'a'))}));
  server_.serve("/b.zip", make_zip({file("skill/SKILL.md", "from b")}));

  std::promise<void> a_between;
  std::promise<void> b_done;
  std::shared_future<void> b_finished = b_done.get_future().share();
  set_between_targets_for_testing([&](const fs::path& target) {
    if (target.filename() != "s1") return;
    a_between.set_value();
    b_finished.wait();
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
  }
  b_done.set_value();
  a.join();
  ASSERT_TRUE(between) << (a_result ? "A succeeded" : a_result.error());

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
// beside it; the next install, into another folder, clears it away.
TEST(DeadInstall, NextInstallIntoAnotherFolderClearsItsHiddenFiles) {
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
  EXPECT_EQ(read_text(first / "SKILL.md"), "new");
  EXPECT_EQ(read_text(project / "elsewhere" / "OTHER.md"), "other");
  EXPECT_TRUE(fs::is_empty(install_journals_dir()));
}

}  // namespace
}  // namespace corvel::skills
