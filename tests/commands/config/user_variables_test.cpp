/*
 * Tests setting and deleting user environment variables through the store. Setting first saves
 * this process's current value of the variable to a timestamped backup file readable only by its
 * owner, then writes the store as lines of NAME="value". Each set also prunes older backups of
 * that same variable. A backup folder that cannot be made stops the set before the store is
 * touched, and deletion makes no backup. Backup names come from the fixture clock, which advance()
 * moves.
 */
#include "commands/config/user_variables.h"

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

class UserVariablesTest : public ConfigTest {};

TEST_F(UserVariablesTest, SetUserEnvVarSavesTheProcessValueThenSetsTheStore) {
  const ScopedEnv absent("CORVEL_TEST_VAR", std::nullopt);
  ASSERT_TRUE(set_user_env_var("CORVEL_TEST_VAR", "first"));
  const fs::path saved = env_backups() / "CORVEL_TEST_VAR.20250102030405.bak";
  // An unset variable is saved with nothing after the equals sign.
  EXPECT_EQ(read_text(saved), "CORVEL_TEST_VAR=");
  // 0600 means read and write for the owner only.
  EXPECT_EQ(file_mode(saved), 0600);
  EXPECT_EQ(read_text(store()), "CORVEL_TEST_VAR=\"first\"\n");

  // The second call saves this process's value again, not the stored one, under a new name.
  const ScopedEnv present("CORVEL_TEST_VAR", "from-process");
  ASSERT_TRUE(set_user_env_var("CORVEL_TEST_VAR", "second"));
  // The first backup is not overwritten.
  EXPECT_EQ(read_text(saved), "CORVEL_TEST_VAR=");
  // Saved under a name one clock step later, holding the value this process sees rather than the
  // value the first call stored.
  EXPECT_EQ(read_text(env_backups() / "CORVEL_TEST_VAR.20250102030406.bak"),
            "CORVEL_TEST_VAR=from-process");
  EXPECT_EQ(read_text(store()), "CORVEL_TEST_VAR=\"second\"\n");
  EXPECT_STREQ(std::getenv("CORVEL_TEST_VAR"), "from-process");  // own environment unchanged
}

TEST_F(UserVariablesTest, SetUserEnvVarPrunesItsOwnSavedValuesOnly) {
  fs::create_directories(env_backups());
  write_text(env_backups() / "CORVEL_TEST_VAR.mine.bak", "mine");
  write_text(env_backups() / "CORVEL_TEST_VAR_2.20000101000000.bak", "other variable");
  // Seven sets, each one clock step apart, make seven timestamped backups. Pruning keeps the five
  // newest.
  for (int i = 0; i < 7; ++i) {
    ASSERT_TRUE(set_user_env_var("CORVEL_TEST_VAR", "v"));
    advance(1);
  }
  // The two oldest of the seven are gone. The file with a non-timestamp suffix is kept. So is the
  // file of a variable whose name merely begins with CORVEL_TEST_VAR.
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

TEST_F(UserVariablesTest, SetUserEnvVarReportsAStoreThatCannotBeWritten) {
  break_store();
  auto set = set_user_env_var("CORVEL_TEST_VAR", "v");
  ASSERT_FALSE(set);
  // The error names the variable it was for and carries the cause after the colon.
  EXPECT_TRUE(set.error().starts_with("设置环境变量 CORVEL_TEST_VAR 失败: ")) << set.error();

  // A second variable, with a value holding a dollar sign, also fails with an error naming that
  // variable.
  auto refused = set_user_env_var("CORVEL_OTHER_VAR", "a$b");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("设置环境变量 CORVEL_OTHER_VAR 失败: "));
}

TEST_F(UserVariablesTest, SetUserEnvVarStopsWhenTheBackupFolderCannotBeMade) {
  // A plain file where the data folder belongs keeps the backup folder from being made.
  write_text(home_ / ".corvel-agent", "file where the data folder belongs");
  auto set = set_user_env_var("CORVEL_TEST_VAR", "v");
  ASSERT_FALSE(set);
  EXPECT_TRUE(set.error().starts_with("创建环境变量备份目录失败: ")) << set.error();
  // Stopping before the store means the store file is never created.
  EXPECT_FALSE(fs::exists(store()));
}

TEST_F(UserVariablesTest, DeleteUserEnvVar) {
  EXPECT_TRUE(delete_user_env_var("CORVEL_TEST_VAR"));  // absent: success
  ASSERT_TRUE(platform::set_user_variable("CORVEL_TEST_VAR", "v"));
  ASSERT_TRUE(platform::set_user_variable("CORVEL_KEEP", "k"));
  ASSERT_TRUE(delete_user_env_var("CORVEL_TEST_VAR"));
  EXPECT_EQ(read_text(store()), "CORVEL_KEEP=\"k\"\n");
  EXPECT_FALSE(fs::exists(env_backups()));  // no backup before a deletion

  // A store that cannot be read is an error, not a reported success.
  fs::remove(store());
  // A folder at the store's path makes reading it fail, and that failure must reach the caller.
  fs::create_directories(store());
  auto deleted = delete_user_env_var("CORVEL_KEEP");
  ASSERT_FALSE(deleted);
  EXPECT_TRUE(deleted.error().starts_with("删除环境变量 CORVEL_KEEP 失败: ")) << deleted.error();
}

}  // namespace
}  // namespace corvel::config
