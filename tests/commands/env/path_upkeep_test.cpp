#include "commands/env/path_upkeep.h"

#include <thread>

#include "env_fixture.h"
#include "platform/user_env.h"

namespace corvel::env {
namespace {
namespace fs = std::filesystem;
using corvel::testing::EnvTest;
using corvel::testing::read_text;
using corvel::testing::write_text;

TEST(AppendPathEntry, Table) {
  struct Case {
    const char* list;
    const char* entry;
    const char* result;
  };
  const Case cases[] = {
      {"", "/a", "/a"},  // no leading ':'
      {"/a", "/b", "/a:/b"},
      {"/a:/b", "/b", "/a:/b"},       // already there
      {"/a:/b", "/A", "/a:/b:/A"},    // letter case matters here
      {"/a:/b", "/a/", "/a:/b:/a/"},  // no other normalising either
      {"/a::/b", "/c", "/a::/b:/c"},  // the list is never rebuilt
      {"/a", "", "/a"},               // empty entry: the current folder
      {"/a", "bin", "/a"},            // relative entry
      {"/a", "./bin", "/a"},
      {"", "", ""},
      {"/用户/bin", "/用户/bin", "/用户/bin"},
      {"/a", "/with space", "/a:/with space"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(append_path_entry(c.list, c.entry), c.result) << c.list << " + " << c.entry;
  }
}

class PathUpkeepTest : public EnvTest {
 protected:
  void machine(const std::string& value) {
    write_text(dir_.path() / "etc" / "environment", "LANG=C.UTF-8\nPATH=\"" + value + "\"\n");
  }
  fs::path store() const { return xdg_ / "environment.d" / "60-corvel-agent.conf"; }
};

TEST_F(PathUpkeepTest, RefreshMergeCases) {
  struct Case {
    std::string process;
    std::optional<std::string> machine, user;
    std::string result;
  };
  const Case cases[] = {
      {"/A", "/A:/B", "/B:/C", "/A:/B:/C"},
      {"", "/A", std::nullopt, "/A"},
      {"/A:/B", "/B:/A", "/A", "/A:/B"},  // nothing new: same text
      {"/A", std::nullopt, "/U1:/U2", "/A:/U1:/U2"},
      {"/A", "/M::rel:.:/N:", std::nullopt, "/A:/M:/N"},  // empty and relative skipped
      {"/A:.", "/B", std::nullopt, "/A:.:/B"},            // our own start value is kept
      {"/A", std::nullopt, std::nullopt, "/A"},
  };
  for (const Case& c : cases) {
    fs::remove(dir_.path() / "etc" / "environment");
    fs::remove(store());
    if (c.machine) machine(*c.machine);
    if (c.user) {
      ASSERT_TRUE(platform::set_user_path(*c.user));
    }
    platform::set_process_path(c.process);
    refresh_path_from_registry();
    EXPECT_EQ(platform::process_path(), c.result) << c.process;
    refresh_path_from_registry();  // a second refresh changes nothing
    EXPECT_EQ(platform::process_path(), c.result) << c.process;
  }
}

TEST_F(PathUpkeepTest, RefreshIgnoresAnUnreadableUserStore) {
  machine("/M");
  fs::create_directories(store());  // a folder where the store file should be
  platform::set_process_path("/A");
  refresh_path_from_registry();
  EXPECT_EQ(platform::process_path(), "/A:/M");
}

TEST_F(PathUpkeepTest, ScriptsFolderGoesOnBothPaths) {
  const std::string scripts = (home_ / ".local" / "bin").string();
  platform::set_process_path("/A");

  // No user PATH yet: it is created with the folder alone.
  auto result = add_python_scripts_to_user_path("Installed uv");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, "Installed uv\nAdded Python user Scripts to PATH: " + scripts);
  EXPECT_EQ(platform::process_path(), "/A:" + scripts);
  EXPECT_EQ(read_text(store()), "PATH=\"" + scripts + ":${PATH}\"\n");

  // Already in both: nothing is written, the line still comes.
  const auto written = fs::last_write_time(store());
  result = add_python_scripts_to_user_path("Again");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, "Again\nAdded Python user Scripts to PATH: " + scripts);
  EXPECT_EQ(platform::process_path(), "/A:" + scripts);
  EXPECT_EQ(fs::last_write_time(store()), written);
}

TEST_F(PathUpkeepTest, ScriptsFolderJoinsAnExistingUserPath) {
  const std::string scripts = (home_ / ".local" / "bin").string();
  ASSERT_TRUE(platform::set_user_variable("CORVEL_KEY", "k"));
  ASSERT_TRUE(platform::set_user_path("/opt/node/bin"));
  ASSERT_TRUE(add_python_scripts_to_user_path("ok"));
  EXPECT_EQ(read_text(store()),
            "CORVEL_KEY=\"k\"\nPATH=\"/opt/node/bin:" + scripts + ":${PATH}\"\n");
}

TEST_F(PathUpkeepTest, UserPathFailures) {
  const std::string scripts = (home_ / ".local" / "bin").string();
  platform::set_process_path("/A");
  write_text(xdg_ / "environment.d", "a file where the folder should be\n");
  auto result = add_python_scripts_to_user_path("ok");
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("Failed to update user PATH: ")) << result.error();
  EXPECT_EQ(platform::process_path(), "/A:" + scripts);  // the process PATH change stays

  fs::remove(xdg_ / "environment.d");
  fs::create_directories(store());  // the store cannot be read
  result = add_python_scripts_to_user_path("ok");
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("Failed to read user PATH: ")) << result.error();
}

TEST_F(PathUpkeepTest, RefreshDuringInstallKeepsTheScriptsFolder) {
  // A check refreshing the PATH while an install adds the scripts folder: neither read-merge-
  // write may drop the other's entries.
  const std::string scripts = (home_ / ".local" / "bin").string();
  machine("/M1:/M2");
  for (int round = 0; round < 20; ++round) {
    platform::set_process_path("/A");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([] {
        for (int i = 0; i < 5; ++i) refresh_path_from_registry();
      });
    }
    ASSERT_TRUE(add_python_scripts_to_user_path("ok"));
    for (auto& th : threads) th.join();
    const auto entries = platform::split_path_list(platform::process_path());
    EXPECT_NE(std::find(entries.begin(), entries.end(), scripts), entries.end()) << round;
    EXPECT_NE(std::find(entries.begin(), entries.end(), "/M2"), entries.end()) << round;
  }
}

}  // namespace
}  // namespace corvel::env
