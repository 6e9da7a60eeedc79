// An install that dies (kill -9) while it replaces a user's file: the file's path holds the old
// or the new content at every moment, never nothing and never a part, and the next start of the
// program takes the dead install back (the user's file again, no hidden file), without any
// install into that folder.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "commands/skills/skill_test_support.h"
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

enum class KillPoint {
  WhileWriting,      // as soon as the install's first hidden file appears beside the user's
  AfterReplacement,  // once the entry that replaces the user's file is written
};

class InstallKilledTest : public ::testing::TestWithParam<KillPoint> {
 protected:
  void SetUp() override {
    fs::create_directories(target_);
    write_text(target_ / "SKILL.md", kOld);
    std::string big;
    while (big.size() < (size_t{48} << 20)) big += "a line of the new skill document\n";
    new_ = big;
    write_text(archive_, make_zip({file("SKILL.md", new_), file("later.md", "later")}));
  }

  // Runs the install in a child process and kills it at the point; true when it was killed
  // there (false: it finished first).
  bool install_and_kill(KillPoint point) {
    const pid_t child = ::fork();
    if (child == 0) {
      ExtractJournal journal(journals_);
      const ExtractOptions options{
          .journal = &journal, .on_entry = [&](const ExtractedEntry& entry) {
            if (point == KillPoint::AfterReplacement && entry.name == "SKILL.md") ::raise(SIGKILL);
          }};
      const bool done = extract_archive(archive_, target_, options).has_value();
      if (done) journal.commit();
      ::_exit(done ? 0 : 1);
    }
    std::function<bool()> ready;
    if (point == KillPoint::WhileWriting) ready = [&] { return !hidden_files(target_).empty(); };
    return corvel::testing::kill_when(child, ready);
  }

  static constexpr std::string_view kOld = "the user's own skill";
  TempDir dir_ = make_temp_dir();
  fs::path archive_ = dir_.path() / "package.zip";
  fs::path target_ = dir_.path() / "target";
  fs::path journals_ = dir_.path() / "journals";
  std::string new_;
};

TEST_P(InstallKilledTest, UserFileIsNeverMissingAndTheNextStartTakesTheInstallBack) {
  if (!install_and_kill(GetParam())) GTEST_SKIP() << "the install finished before the kill";

  ASSERT_TRUE(fs::is_regular_file(target_ / "SKILL.md"));
  const std::string now = read_text(target_ / "SKILL.md");
  EXPECT_TRUE(now == kOld || now == new_) << "SKILL.md holds " << now.size() << " bytes";
  if (GetParam() == KillPoint::AfterReplacement) {
    EXPECT_TRUE(now == new_);
  }
  EXPECT_FALSE(hidden_files(target_).empty());

  // The next start of the program.
  clear_dead_install_journals(journals_);
  EXPECT_EQ(hidden_files(target_), std::vector<std::string>{});
  EXPECT_EQ(read_text(target_ / "SKILL.md"), kOld);
  EXPECT_FALSE(fs::exists(target_ / "later.md"));
  EXPECT_TRUE(records_in(journals_).empty());

  // The next install into the folder.
  const fs::path next = dir_.path() / "next.zip";
  write_text(next, make_zip({file("other.md", "other")}));
  ExtractJournal journal(journals_);
  auto done = extract_archive(next, target_, ExtractOptions{.journal = &journal});
  ASSERT_TRUE(done) << done.error().text();
  journal.commit();
  EXPECT_EQ(hidden_files(target_), std::vector<std::string>{});
  EXPECT_EQ(read_text(target_ / "SKILL.md"), kOld);
}

INSTANTIATE_TEST_SUITE_P(KillPoints, InstallKilledTest,
                         ::testing::Values(KillPoint::WhileWriting, KillPoint::AfterReplacement),
                         [](const auto& info) {
                           return info.param == KillPoint::WhileWriting ? "WhileWriting"
                                                                        : "AfterReplacement";
                         });

// A hidden copy that a live install keeps (its roll-back copy) is left alone by another install.
TEST(InstallJournal, LiveInstallsKeepTheirCopies) {
  TempDir dir = make_temp_dir();
  const fs::path target = dir.path() / "target";
  write_text(target / "SKILL.md", "mine");
  write_text(dir.path() / "a.zip", make_zip({file("SKILL.md", "from a")}));
  write_text(dir.path() / "b.zip", make_zip({file("other.md", "from b")}));
  const fs::path journals = dir.path() / "journals";
  ExtractJournal first(journals);
  ASSERT_TRUE(extract_archive(dir.path() / "a.zip", target, ExtractOptions{.journal = &first}));
  ASSERT_EQ(hidden_files(target).size(), 1u);
  {
    ExtractJournal second(journals);
    ASSERT_TRUE(extract_archive(dir.path() / "b.zip", target, ExtractOptions{.journal = &second}));
    second.commit();
  }
  EXPECT_EQ(hidden_files(target).size(), 1u);
  first.roll_back();
  EXPECT_EQ(read_text(target / "SKILL.md"), "mine");
  EXPECT_EQ(hidden_files(target), std::vector<std::string>{});
}

}  // namespace
}  // namespace corvel::platform
