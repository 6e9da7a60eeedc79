// Installs into a folder on exFAT (USB drives, cards, shared partitions), a file system without
// hard links, whose inode numbers do not last and that ignores case in names: a failing install
// gives the user's file back, under the name it had, also when the package writes its name twice,
// and so do two failing installs at once. On FAT through FUSE, which cannot set a file's mode,
// installs over existing files go on without it.
#include <gtest/gtest.h>

#include <thread>

#include "commands/skills/skill_package.h"
#include "install_fixture.h"
#include "skill_test_support.h"
#include "support/exfat_volume.h"
#include "support/fat_volume.h"
#include "support/raw_zip.h"
#include "support/temp_home.h"

namespace corvel::skills {
namespace {

namespace fs = std::filesystem;
using corvel::testing::ExfatVolume;
using corvel::testing::FatVolume;
using corvel::testing::hidden_files;
using corvel::testing::make_raw_zip;
using corvel::testing::read_text;
using corvel::testing::write_text;
using testing::Dirs;
using testing::entries_below;
using testing::InstallTest;

class ExfatInstallTest : public InstallTest {
 protected:
  void SetUp() override {
    InstallTest::SetUp();
    auto [volume, why] = ExfatVolume::make(root_.path());
    if (!volume) GTEST_SKIP() << why;
    volume_.emplace(std::move(*volume));
    project_ = volume_->root() / "project";
    write_text(project_ / "skills" / "SKILL.md", "the user's own skill");
    write_text(project_ / "skills" / "notes.md", "the user's notes");
  }
  void TearDown() override {
    InstallTest::TearDown();
    volume_.reset();
  }

  Result<SkillInstallResult> install_into_skills(const std::string& path) {
    return install_skill_package(project_.string(), server_.url(path), std::nullopt,
                                 Dirs{{"skills"}});
  }
  void expect_as_before() {
    EXPECT_EQ(read_text(project_ / "skills" / "SKILL.md"), "the user's own skill");
    EXPECT_EQ(read_text(project_ / "skills" / "notes.md"), "the user's notes");
    EXPECT_EQ(entries_below(project_ / "skills"),
              (std::vector<std::string>{"SKILL.md", "notes.md"}));
  }

  std::optional<ExfatVolume> volume_;
};

TEST_F(ExfatInstallTest, FailingInstallThatWritesOneNameTwiceGivesTheUsersFileBack) {
  server_.serve("/twice.zip", make_raw_zip({
                                  {.name = "SKILL.md", .data = "first entry"},
                                  {.name = "SKILL.md", .data = "second entry"},
                                  {.name = "last.md", .data = "last", .crc = 0x1234},
                              }));
  auto result = install_into_skills("/twice.zip");
  ASSERT_FALSE(result);
  expect_as_before();
}

TEST_F(ExfatInstallTest, TwoFailingInstallsAtOnceGiveTheUsersFileBack) {
  server_.serve("/broken.zip", make_raw_zip({
                                   {.name = "SKILL.md", .data = "from the package"},
                                   {.name = "pad.bin", .data = std::string(size_t{2} << 20, 'p')},
                                   {.name = "SKILL.md", .data = "again from the package"},
                                   {.name = "last.md", .data = "last", .crc = 0x1234},
                               }));
  Result<SkillInstallResult> first = fail("not run");
  Result<SkillInstallResult> second = fail("not run");
  std::thread a([&] { first = install_into_skills("/broken.zip"); });
  std::thread b([&] { second = install_into_skills("/broken.zip"); });
  a.join();
  b.join();
  ASSERT_FALSE(first);
  ASSERT_FALSE(second);
  for (const auto* result : {&first, &second}) {
    EXPECT_TRUE(result->error().starts_with("Failed to extract skill file: last.md"))
        << result->error();
  }
  expect_as_before();
}

// The user's file is spelled "Skill.md", the package's "SKILL.md": on a file system that ignores
// case the two are one file, and the user's comes back under its own spelling.
TEST_F(ExfatInstallTest, FailingInstallGivesTheUsersFileBackUnderItsOwnSpelling) {
  fs::rename(project_ / "skills" / "SKILL.md", project_ / "skills" / "Skill.md");
  server_.serve("/spelled.zip", make_raw_zip({
                                    {.name = "SKILL.md", .data = "from the package"},
                                    {.name = "last.md", .data = "last", .crc = 0x1234},
                                }));
  auto result = install_into_skills("/spelled.zip");
  ASSERT_FALSE(result);
  EXPECT_EQ(read_text(project_ / "skills" / "Skill.md"), "the user's own skill");
  EXPECT_EQ(entries_below(project_ / "skills"), (std::vector<std::string>{"Skill.md", "notes.md"}));
}

class FatInstallTest : public InstallTest {
 protected:
  void SetUp() override {
    InstallTest::SetUp();
    auto [volume, why] = FatVolume::make(root_.path());
    if (!volume) GTEST_SKIP() << why;
    volume_.emplace(std::move(*volume));
    project_ = volume_->root() / "project";
    fs::create_directories(project_);
  }
  void TearDown() override {
    InstallTest::TearDown();
    volume_.reset();
  }

  std::optional<FatVolume> volume_;
};

// A second install over the files of the first, and a failing one over the user's file: the
// modes cannot be set, the installs go on.
TEST_F(FatInstallTest, InstallsOverExistingFilesGoOnWithoutModes) {
  server_.serve("/first.zip", make_raw_zip({{.name = "SKILL.md", .data = "first"},
                                            {.name = "more.md", .data = "more"}}));
  server_.serve("/second.zip", make_raw_zip({{.name = "SKILL.md", .data = "second"},
                                             {.name = "more.md", .data = "more again"}}));
  server_.serve("/broken.zip", make_raw_zip({{.name = "SKILL.md", .data = "broken"},
                                             {.name = "last.md", .data = "last", .crc = 0x1234}}));
  for (const char* package : {"/first.zip", "/second.zip"}) {
    SCOPED_TRACE(package);
    auto result = install_skill_package(project_.string(), server_.url(package), std::nullopt,
                                        Dirs{{"skills"}});
    ASSERT_TRUE(result) << result.error();
  }
  EXPECT_EQ(read_text(project_ / "skills" / "SKILL.md"), "second");
  EXPECT_EQ(read_text(project_ / "skills" / "more.md"), "more again");
  auto failed = install_skill_package(project_.string(), server_.url("/broken.zip"), std::nullopt,
                                      Dirs{{"skills"}});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("Failed to extract skill file: last.md"))
      << failed.error();
  EXPECT_EQ(read_text(project_ / "skills" / "SKILL.md"), "second");
  EXPECT_EQ(entries_below(project_ / "skills"), (std::vector<std::string>{"SKILL.md", "more.md"}));
}

}  // namespace
}  // namespace corvel::skills
