/*
 * Covers the config line-file helpers: reading and writing lines, stamped backups with pruning,
 * the per-command BackupScope, and the user environment-variable store with its saved values.
 * ConfigTest supplies home_, a clock that starts at the same stamp in each test and that advance()
 * moves, plus env_backups(), store() and break_store(). Backups are named after that clock. Two
 * backups in the same second take the next second's stamp instead of replacing each other. Pruning
 * keeps five stamped backups per target and ignores any name that does not match the stamp pattern
 * exactly.
 */
#include "commands/config/line_files.h"

#include <fmt/format.h>

#include "config_test_support.h"
#include "platform/user_env.h"

namespace corvel::config {
namespace {
namespace fs = std::filesystem;
using corvel::testing::ConfigTest;
using corvel::testing::file_mode;
using corvel::testing::names_in;
using corvel::testing::read_text;
using corvel::testing::ScopedEnv;
using corvel::testing::write_text;

class LineFilesTest : public ConfigTest {};

// Only a carriage return directly before a line feed is dropped. A final line feed ends the last
// line without adding an empty one, while a lone line feed yields one empty line. Bytes pass
// through as read, so a byte-order mark and invalid UTF-8 stay in the text.
TEST_F(LineFilesTest, ReadLinesSplitsOnLineFeedAndDropsOneCarriageReturn) {
  struct Case {
    const char* name;
    std::string bytes;
    Lines expected;
  };
  const Case cases[] = {
      {"crlf", "a\r\nb", {"a", "b"}},
      {"empty line kept", "a\n\nb\n", {"a", "", "b"}},
      {"inner cr stays", "a\rb\n", {"a\rb"}},
      {"final cr without lf stays", "a\r", {"a\r"}},
      {"empty file", "", {}},
      {"only a line feed", "\n", {""}},
      {"byte-order mark stays", "\xEF\xBB\xBFx\n", {"\xEF\xBB\xBFx"}},
      {"invalid utf-8 kept raw", "k = \xFF\xFE\n", {"k = \xFF\xFE"}},
      {"cjk", "名字 = \"值\"\n", {"名字 = \"值\""}},
  };
  for (const auto& c : cases) {
    // The same path is rewritten for every case, so each case reads only its own bytes.
    const fs::path path = home_ / "f.txt";
    write_text(path, c.bytes);
    auto lines = read_lines(path);
    ASSERT_TRUE(lines) << c.name << ": " << lines.error();
    EXPECT_EQ(*lines, c.expected) << c.name;
  }
}

// A missing file counts as no lines, but a folder is an error that carries the read-failure
// prefix.
TEST_F(LineFilesTest, ReadLinesOfMissingFileIsEmptyAndOfFolderFails) {
  auto missing = read_lines(home_ / "missing.txt");
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());

  auto folder = read_lines(home_);
  ASSERT_FALSE(folder);
  EXPECT_TRUE(folder.error().starts_with("读取文件失败: ")) << folder.error();
}

TEST_F(LineFilesTest, WriteLinesEndsEveryLineWithLineFeedAndCreatesFolders) {
  const fs::path path = home_ / "new" / "deeper" / "f.txt";
  // Missing parent folders are created, and a new file gets 0644 when no mode is passed.
  ASSERT_TRUE(write_lines(path, {"a", "b"}));
  EXPECT_EQ(read_text(path), "a\nb\n");
  EXPECT_EQ(file_mode(path), 0644);
  EXPECT_EQ(names_in(path.parent_path()), std::set<std::string>{"f.txt"});  // no temporary left

  // An empty list writes an empty file, not a single line feed.
  ASSERT_TRUE(write_lines(path, {}));
  EXPECT_EQ(read_text(path), "");

  // A file read with CR LF comes back with LF alone.
  write_text(path, "x\r\ny\r\n");
  auto lines = read_lines(path);
  ASSERT_TRUE(lines);
  ASSERT_TRUE(write_lines(path, *lines));
  EXPECT_EQ(read_text(path), "x\ny\n");
}

// The mode argument applies only to a file being created. The existing file keeps 0640 even though
// kSecretFileMode is passed, while the new secret file gets 0600.
TEST_F(LineFilesTest, WriteLinesKeepsModeOfExistingFileAndGivesSecretsOwnerOnlyMode) {
  const fs::path existing = home_ / "shared.txt";
  write_text(existing, "old\n", 0640);
  ASSERT_TRUE(write_lines(existing, {"new"}, kSecretFileMode));
  EXPECT_EQ(file_mode(existing), 0640);

  const fs::path secret = home_ / "secret.env";
  ASSERT_TRUE(write_lines(secret, {"KEY = v"}, kSecretFileMode));
  EXPECT_EQ(file_mode(secret), 0600);
}

// Writing through a symlink replaces the content of the file it points to and leaves the link
// itself in place.
TEST_F(LineFilesTest, WriteLinesRewritesTheTargetOfALink) {
  const fs::path target = home_ / "dotfiles" / "npmrc";
  write_text(target, "old\n");
  const fs::path link = home_ / ".npmrc";
  fs::create_symlink(target, link);
  ASSERT_TRUE(write_lines(link, {"new"}));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read_text(target), "new\n");
}

// A regular file standing where a parent folder must go fails with the folder-creation prefix. A
// folder at the target path itself fails later, with the write-failure prefix.
TEST_F(LineFilesTest, WriteLinesReportsFolderThatCannotBeCreated) {
  write_text(home_ / "blocker", "file where a folder belongs");
  auto written = write_lines(home_ / "blocker" / "f.txt", {"a"});
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().starts_with("创建目录失败: ")) << written.error();

  fs::create_directories(home_ / "dir.txt");
  auto onto_folder = write_lines(home_ / "dir.txt", {"a"});
  ASSERT_FALSE(onto_folder);
  EXPECT_TRUE(onto_folder.error().starts_with("写入文件失败: ")) << onto_folder.error();
}

// Having no file to copy is a success, and no backup or folder is left behind.
TEST_F(LineFilesTest, BackupOfMissingFileMakesNothing) {
  ASSERT_TRUE(backup_file(home_ / "config.toml"));
  EXPECT_TRUE(names_in(home_).empty());
}

TEST_F(LineFilesTest, BackupCopiesBesideTheFileWithItsMode) {
  const fs::path path = home_ / "config.toml";
  write_text(path, "secret = 1\n", 0600);
  ASSERT_TRUE(backup_file(path));
  // The copy is named after the file, then ".bak.", then the fourteen-digit clock stamp, and it
  // keeps the source's 0600 mode.
  const fs::path copy = home_ / "config.toml.bak.20250102030405";
  EXPECT_EQ(read_text(copy), "secret = 1\n");
  EXPECT_EQ(file_mode(copy), 0600);
}

TEST_F(LineFilesTest, SameSecondBackupNeverReplacesTheEarlierOne) {
  const fs::path path = home_ / "config.toml";
  write_text(path, "original\n");
  ASSERT_TRUE(backup_file(path));
  write_text(path, "changed\n");
  ASSERT_TRUE(backup_file(path));  // same clock second
  EXPECT_EQ(read_text(home_ / "config.toml.bak.20250102030405"), "original\n");
  EXPECT_EQ(read_text(home_ / "config.toml.bak.20250102030406"), "changed\n");
}

TEST_F(LineFilesTest, BackupsStampedInTheFutureNeverPushOutTheOneJustMade) {
  // Left by a clock that was once set wrong: they sort after every backup made today.
  const fs::path path = home_ / "config.toml";
  write_text(path, "current\n");
  fs::create_directories(env_backups());
  for (int i = 0; i < 5; ++i) {
    write_text(home_ / fmt::format("config.toml.bak.2030010100000{}", i), "wrong clock");
    write_text(env_backups() / fmt::format("CORVEL_TEST_VAR.2030010100000{}.bak", i),
               "wrong clock");
  }
  // ScopedEnv sets the process variable for this scope; set_user_env_var saves this process value,
  // not the stored one.
  const ScopedEnv value("CORVEL_TEST_VAR", "before");
  // Both new backups must survive their own pruning even though five planted names already sort
  // after them. Each prune keeps the new one plus the four greatest stamps, so only the planted
  // name ending in 0 goes.
  ASSERT_TRUE(backup_file(path));
  ASSERT_TRUE(set_user_env_var("CORVEL_TEST_VAR", "after"));

  EXPECT_EQ(read_text(home_ / "config.toml.bak.20250102030405"), "current\n");
  EXPECT_EQ(read_text(env_backups() / "CORVEL_TEST_VAR.20250102030405.bak"),
            "CORVEL_TEST_VAR=before");
  // Five remain of each: the new one and the four greatest of the others.
  std::set<std::string> backups = names_in(home_);
  std::erase_if(backups, [](const std::string& name) { return !name.starts_with("config.toml"); });
  EXPECT_EQ(backups, (std::set<std::string>{
                         "config.toml",
                         "config.toml.bak.20250102030405",
                         "config.toml.bak.20300101000001",
                         "config.toml.bak.20300101000002",
                         "config.toml.bak.20300101000003",
                         "config.toml.bak.20300101000004",
                     }));
  EXPECT_EQ(names_in(env_backups()).size(), 5u);
}

// BackupScope remembers every path it has been asked about, so only the first call for a path
// copies anything. Later calls succeed without copying, even when the file has changed since or
// did not exist at first.
TEST_F(LineFilesTest, BackupScopeCopiesEachFileOnceBeforeItsFirstChange) {
  const fs::path path = home_ / "config.toml";
  write_text(path, "original\n");
  BackupScope scope;
  ASSERT_TRUE(scope.backup(path));
  write_text(path, "intermediate\n");
  ASSERT_TRUE(scope.backup(path));
  EXPECT_EQ(names_in(home_),
            (std::set<std::string>{"config.toml", "config.toml.bak.20250102030405"}));
  EXPECT_EQ(read_text(home_ / "config.toml.bak.20250102030405"), "original\n");

  // A file missing at the first backup is not copied later in the same command either.
  const fs::path fresh = home_ / ".env";
  ASSERT_TRUE(scope.backup(fresh));
  write_text(fresh, "KEY = v\n");
  ASSERT_TRUE(scope.backup(fresh));
  EXPECT_FALSE(fs::exists(home_ / ".env.bak.20250102030405"));
}

// Seven backups one minute apart leave the five latest, so the one at the starting stamp and the
// one a minute later are pruned. Names with a short stamp, an extra suffix or another target's
// prefix, and a folder whose name has a valid stamp, are neither counted nor removed.
TEST_F(LineFilesTest, PruningKeepsFiveNewestAndOnlyCountsStampedNames) {
  const fs::path path = home_ / "config.toml";
  write_text(path, "x\n");
  // The user's own files and a folder that merely share the prefix.
  write_text(home_ / "config.toml.bak.mine", "mine");
  write_text(home_ / "config.toml.bak.2024", "short stamp");
  write_text(home_ / "config.toml.bak.20240101000000.old", "longer name");
  write_text(home_ / "other.toml.bak.20200101000000", "another file's backup");
  fs::create_directories(home_ / "config.toml.bak.19990101000000");
  for (int i = 0; i < 7; ++i) {
    ASSERT_TRUE(backup_file(path));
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

// A file backup name is exactly the target name, then ".bak.", then fourteen digits with nothing
// after them. An environment backup name is exactly the variable name, a dot, fourteen digits and
// ".bak". A longer variable name sharing the prefix, such as API_KEY_2, does not match.
TEST_F(LineFilesTest, BackupNameRecognition) {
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

// A regular file given as the backup folder cannot be listed. That is reported as an error with
// the backup-folder read prefix, not treated as nothing to prune.
TEST_F(LineFilesTest, PruneOfUnlistableFolderFails) {
  write_text(home_ / "plain", "x");
  auto pruned = prune_file_backups(home_ / "plain", "config.toml");
  ASSERT_FALSE(pruned);
  EXPECT_TRUE(pruned.error().starts_with("读取备份目录失败: ")) << pruned.error();
}

// Before writing the store, the current process value is saved as NAME=value in an owner-only file
// under env_backups(). An unset variable is saved with an empty value, and the store line quotes
// the new value.
TEST_F(LineFilesTest, SetUserEnvVarSavesTheProcessValueThenSetsTheStore) {
  const ScopedEnv absent("CORVEL_TEST_VAR", std::nullopt);
  ASSERT_TRUE(set_user_env_var("CORVEL_TEST_VAR", "first"));
  const fs::path saved = env_backups() / "CORVEL_TEST_VAR.20250102030405.bak";
  EXPECT_EQ(read_text(saved), "CORVEL_TEST_VAR=");
  EXPECT_EQ(file_mode(saved), 0600);
  EXPECT_EQ(read_text(store()), "CORVEL_TEST_VAR=\"first\"\n");

  // The second call saves this process's value again, not the stored one, under a new name.
  const ScopedEnv present("CORVEL_TEST_VAR", "from-process");
  ASSERT_TRUE(set_user_env_var("CORVEL_TEST_VAR", "second"));
  // The first saved file is left as it was; the clock has not moved, so the second save takes the
  // next second's stamp.
  EXPECT_EQ(read_text(saved), "CORVEL_TEST_VAR=");
  EXPECT_EQ(read_text(env_backups() / "CORVEL_TEST_VAR.20250102030406.bak"),
            "CORVEL_TEST_VAR=from-process");
  EXPECT_EQ(read_text(store()), "CORVEL_TEST_VAR=\"second\"\n");
  EXPECT_STREQ(std::getenv("CORVEL_TEST_VAR"), "from-process");  // own environment unchanged
}

// Seven calls one second apart leave five saved values, so the stamps ending in 05 and 06 are
// pruned. A name whose middle is not a stamp, or one that belongs to a longer variable name, is
// left alone.
TEST_F(LineFilesTest, SetUserEnvVarPrunesItsOwnSavedValuesOnly) {
  fs::create_directories(env_backups());
  write_text(env_backups() / "CORVEL_TEST_VAR.mine.bak", "mine");
  write_text(env_backups() / "CORVEL_TEST_VAR_2.20000101000000.bak", "other variable");
  for (int i = 0; i < 7; ++i) {
    ASSERT_TRUE(set_user_env_var("CORVEL_TEST_VAR", "v"));
    advance(1);
  }
  EXPECT_EQ(names_in(env_backups()), (std::set<std::string>{
                                         "CORVEL_TEST_VAR.mine.bak",
                                         "CORVEL_TEST_VAR_2.20000101000000.bak",
                                         "CORVEL_TEST_VAR.20250102030407.bak",
                                         "CORVEL_TEST_VAR.20250102030408.bak",
                                         "CORVEL_TEST_VAR.20250102030409.bak",
                                         "CORVEL_TEST_VAR.20250102030410.bak",
                                         "CORVEL_TEST_VAR.20250102030411.bak",
                                     }));
}

// break_store makes the store unwritable, and the error names the variable. A value holding a
// dollar sign also fails under the same prefix.
TEST_F(LineFilesTest, SetUserEnvVarReportsAStoreThatCannotBeWritten) {
  break_store();
  auto set = set_user_env_var("CORVEL_TEST_VAR", "v");
  ASSERT_FALSE(set);
  EXPECT_TRUE(set.error().starts_with("设置环境变量 CORVEL_TEST_VAR 失败: ")) << set.error();

  auto refused = set_user_env_var("CORVEL_OTHER_VAR", "a$b");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("设置环境变量 CORVEL_OTHER_VAR 失败: "));
}

// When a regular file sits where the data folder must be, the call fails on the backup folder
// before the store is ever created.
TEST_F(LineFilesTest, SetUserEnvVarStopsWhenTheBackupFolderCannotBeMade) {
  write_text(home_ / ".corvel-agent", "file where the data folder belongs");
  auto set = set_user_env_var("CORVEL_TEST_VAR", "v");
  ASSERT_FALSE(set);
  EXPECT_TRUE(set.error().starts_with("创建环境变量备份目录失败: ")) << set.error();
  EXPECT_FALSE(fs::exists(store()));
}

// Deleting an absent variable succeeds. Deleting a present one keeps the store's other lines and
// saves no backup first.
TEST_F(LineFilesTest, DeleteUserEnvVar) {
  EXPECT_TRUE(delete_user_env_var("CORVEL_TEST_VAR"));  // absent: success
  ASSERT_TRUE(platform::set_user_variable("CORVEL_TEST_VAR", "v"));
  ASSERT_TRUE(platform::set_user_variable("CORVEL_KEEP", "k"));
  ASSERT_TRUE(delete_user_env_var("CORVEL_TEST_VAR"));
  EXPECT_EQ(read_text(store()), "CORVEL_KEEP=\"k\"\n");
  EXPECT_FALSE(fs::exists(env_backups()));  // no backup before a deletion

  // A store that cannot be read is an error, not a reported success.
  fs::remove(store());
  fs::create_directories(store());
  auto deleted = delete_user_env_var("CORVEL_KEEP");
  ASSERT_FALSE(deleted);
  EXPECT_TRUE(deleted.error().starts_with("删除环境变量 CORVEL_KEEP 失败: ")) << deleted.error();
}

}  // namespace
}  // namespace corvel::config
