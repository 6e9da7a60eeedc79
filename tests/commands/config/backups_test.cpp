/*
 * Tests the backups made before a configuration file or a user variable is changed. backup_file
 * copies a file beside itself with .bak and a stamp added to its name, and pruning then keeps the
 * five backups with the greatest stamps. Stamps come from the ConfigTest clock, which stays put
 * until advance moves it by seconds, so the expected names can be written out in full.
 * is_file_backup_name and is_env_backup_name decide which names count as backups, so the user's
 * look-alike files are never pruned.
 */
#include "commands/config/backups.h"

#include <fmt/format.h>

#include "commands/config/user_variables.h"
#include "config_test_support.h"

namespace corvel::config {
namespace {
namespace fs = std::filesystem;
using corvel::testing::ConfigTest;
using corvel::testing::file_mode;
using corvel::testing::names_in;
using corvel::testing::read_text;
using corvel::testing::ScopedEnv;
using corvel::testing::write_text;

class BackupsTest : public ConfigTest {};

// A missing file counts as success, and no backup is made for it.
TEST_F(BackupsTest, BackupOfMissingFileMakesNothing) {
  ASSERT_TRUE(backup_file(home_ / "config.toml"));
  EXPECT_TRUE(names_in(home_).empty());
}

// Copying a folder fails. The error carries the backup prefix, and no partial copy is left beside
// it.
TEST_F(BackupsTest, AFailedBackupReportsItAndMakesNothing) {
  const fs::path config = home_ / ".codex" / "config.toml";
  fs::create_directories(config);  // a folder where the file belongs
  auto made = backup_file(config);
  ASSERT_FALSE(made);
  EXPECT_TRUE(made.error().starts_with("备份失败: ")) << made.error();
  EXPECT_EQ(names_in(config.parent_path()), std::set<std::string>{"config.toml"});
}

// The copy keeps the file's owner-only mode as well as its text.
TEST_F(BackupsTest, BackupCopiesBesideTheFileWithItsMode) {
  const fs::path path = home_ / "config.toml";
  write_text(path, "secret = 1\n", 0600);
  ASSERT_TRUE(backup_file(path));
  const fs::path copy = home_ / "config.toml.bak.20250102030405";
  EXPECT_EQ(read_text(copy), "secret = 1\n");
  EXPECT_EQ(file_mode(copy), 0600);
}

// The second backup takes the next second's stamp rather than overwriting the first, so the first
// still holds the original text.
TEST_F(BackupsTest, SameSecondBackupNeverReplacesTheEarlierOne) {
  const fs::path path = home_ / "config.toml";
  write_text(path, "original\n");
  ASSERT_TRUE(backup_file(path));
  write_text(path, "changed\n");
  ASSERT_TRUE(backup_file(path));  // same clock second
  EXPECT_EQ(read_text(home_ / "config.toml.bak.20250102030405"), "original\n");
  EXPECT_EQ(read_text(home_ / "config.toml.bak.20250102030406"), "changed\n");
}

TEST_F(BackupsTest, BackupsStampedInTheFutureNeverPushOutTheOneJustMade) {
  // Left by a clock that was once set wrong: they sort after every backup made today.
  const fs::path path = home_ / "config.toml";
  write_text(path, "current\n");
  fs::create_directories(env_backups());
  // Five stamps for each kind, all of them sorting after the fixture's clock.
  for (int i = 0; i < 5; ++i) {
    write_text(home_ / fmt::format("config.toml.bak.2030010100000{}", i), "wrong clock");
    write_text(env_backups() / fmt::format("CORVEL_TEST_VAR.2030010100000{}.bak", i),
               "wrong clock");
  }
  // The variable holds "before", and set_user_env_var saves that old value before writing the new
  // one.
  const ScopedEnv value("CORVEL_TEST_VAR", "before");
  ASSERT_TRUE(backup_file(path));
  ASSERT_TRUE(set_user_env_var("CORVEL_TEST_VAR", "after"));

  EXPECT_EQ(read_text(home_ / "config.toml.bak.20250102030405"), "current\n");
  // The saved file holds the variable as NAME=value.
  EXPECT_EQ(read_text(env_backups() / "CORVEL_TEST_VAR.20250102030405.bak"),
            "CORVEL_TEST_VAR=before");
  // Five remain of each: the new one and the four greatest of the others.
  std::set<std::string> backups = names_in(home_);
  // Keeps only the config.toml names, dropping the env_backups folder and anything else in home.
  std::erase_if(backups, [](const std::string& name) { return !name.starts_with("config.toml"); });
  EXPECT_EQ(backups, (std::set<std::string>{
                         "config.toml",
                         "config.toml.bak.20250102030405",
                         "config.toml.bak.20300101000001",
                         "config.toml.bak.20300101000002",
                         "config.toml.bak.20300101000003",
                         "config.toml.bak.20300101000004",
                     }));
  // The env backups are pruned the same way, leaving five.
  EXPECT_EQ(names_in(env_backups()).size(), 5u);
}

TEST_F(BackupsTest, PruningKeepsFiveNewestAndOnlyCountsStampedNames) {
  const fs::path path = home_ / "config.toml";
  write_text(path, "x\n");
  // The user's own files and a folder that merely share the prefix.
  write_text(home_ / "config.toml.bak.mine", "mine");
  write_text(home_ / "config.toml.bak.2024", "short stamp");
  write_text(home_ / "config.toml.bak.20240101000000.old", "longer name");
  write_text(home_ / "other.toml.bak.20200101000000", "another file's backup");
  // A folder with a valid stamped name is not pruned either.
  fs::create_directories(home_ / "config.toml.bak.19990101000000");
  for (int i = 0; i < 7; ++i) {
    ASSERT_TRUE(backup_file(path));
    // Seven backups one minute apart: the two earliest go and the last five stay.
    advance(60);
  }
  EXPECT_EQ(names_in(home_), (std::set<std::string>{
                                 "config.toml",
                                 "config.toml.bak.mine",
                                 "config.toml.bak.2024",
                                 "config.toml.bak.20240101000000.old",
                                 "other.toml.bak.20200101000000",
                                 "config.toml.bak.19990101000000",
                                 "config.toml.bak.20250102030605",
                                 "config.toml.bak.20250102030705",
                                 "config.toml.bak.20250102030805",
                                 "config.toml.bak.20250102030905",
                                 "config.toml.bak.20250102031005",
                             }));
}

// A file backup needs the exact file name, .bak. and then exactly 14 digits at the end. An env
// backup needs the exact variable name, a 14-digit stamp and a final .bak.
TEST_F(BackupsTest, BackupNameRecognition) {
  struct Case {
    std::string_view name;
    bool file_backup;  // of "config.toml"
    bool env_backup;   // of "API_KEY"
  };
  const Case cases[] = {
      {"config.toml.bak.20250102030405", true, false},
      {"config.toml.bak.2025010203040", false, false},
      {"config.toml.bak.202501020304056", false, false},
      {"config.toml.bak.2025010203040x", false, false},
      {"config.toml.bak.mine", false, false},
      {"xconfig.toml.bak.20250102030405", false, false},
      {"API_KEY.20250102030405.bak", false, true},
      {"API_KEY.20250102030405.bak.old", false, false},
      {"API_KEY_2.20250102030405.bak", false, false},
      {"API_KEY.2025010203040.bak", false, false},
      {"API_KEY.mine.bak", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_file_backup_name(c.name, "config.toml"), c.file_backup) << c.name;
    EXPECT_EQ(is_env_backup_name(c.name, "API_KEY"), c.env_backup) << c.name;
  }
}

// Pruning a path that is a plain file cannot list it, and the error carries the backup-folder
// prefix.
TEST_F(BackupsTest, PruneOfUnlistableFolderFails) {
  write_text(home_ / "plain", "x");
  auto pruned = prune_file_backups(home_ / "plain", "config.toml");
  ASSERT_FALSE(pruned);
  EXPECT_TRUE(pruned.error().starts_with("读取备份目录失败: ")) << pruned.error();
}

}  // namespace
}  // namespace corvel::config
