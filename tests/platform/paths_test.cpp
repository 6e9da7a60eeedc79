/*
 * Tests where the configuration paths come from. The npm, pip and uv config files and the app data
 * folder derive from HOME, or from the user database when HOME is empty, or from "." when neither
 * gives a folder. pip and uv use XDG_CONFIG_HOME only when it is an absolute path. Variables are
 * set through ScopedEnv so they are put back when each scope ends, and some tests also check that
 * a lookup creates no folder.
 */
#include <pwd.h>
#include <unistd.h>

#include "platform/known_folders.h"
#include "platform/user_paths.h"
#include "support/temp_home.h"

namespace corvel {
namespace {
namespace fs = std::filesystem;
using corvel::testing::make_temp_dir;
using corvel::testing::ScopedEnv;

struct Expected {
  fs::path npmrc, app_data, pip, uv;
};

// Checks all four lookups against the paths expected for the current environment.
void expect_paths(const Expected& e) {
  EXPECT_EQ(npmrc_path(), e.npmrc);
  EXPECT_EQ(app_data_dir(), e.app_data);
  EXPECT_EQ(pip_config_path(), e.pip);
  EXPECT_EQ(uv_config_path(), e.uv);
}

bool is_empty_dir(const fs::path& dir) {
  return fs::is_empty(dir);
}

TEST(PathFunctions, HomeAndConfigHome) {
  auto dir = make_temp_dir();
  const fs::path home = dir.path() / "home";
  const fs::path xdg = dir.path() / "xdg";
  fs::create_directories(home);
  const ScopedEnv home_env("HOME", home.string());

  {
    const ScopedEnv xdg_env("XDG_CONFIG_HOME", xdg.string());
    expect_paths({home / ".npmrc", home / ".corvel-agent", xdg / "pip" / "pip.conf",
                  xdg / "uv" / "uv.toml"});
  }
  // Without XDG_CONFIG_HOME, or with a relative one, the roaming folder is home/.config.
  for (std::optional<std::string> value :
       {std::optional<std::string>(), std::optional<std::string>("relative"),
        std::optional<std::string>("")}) {
    // A relative or empty XDG_CONFIG_HOME counts as unset, so with HOME=/h the pip config is
    // /h/.config/pip/pip.conf.
    const ScopedEnv xdg_env("XDG_CONFIG_HOME", value);
    expect_paths({home / ".npmrc", home / ".corvel-agent", home / ".config" / "pip" / "pip.conf",
                  home / ".config" / "uv" / "uv.toml"});
  }
  // Looking paths up creates nothing.
  EXPECT_TRUE(is_empty_dir(home));
  EXPECT_FALSE(fs::exists(xdg));
}

// Two lookups under different HOME values give different results, which shows that HOME is read on
// each call and not kept from the first one.
TEST(PathFunctions, HomeLooksUpEveryCall) {
  auto dir = make_temp_dir();
  {
    const ScopedEnv home_env("HOME", (dir.path() / "one").string());
    EXPECT_EQ(npmrc_path(), dir.path() / "one" / ".npmrc");
  }
  const ScopedEnv home_env("HOME", (dir.path() / "two").string());
  EXPECT_EQ(npmrc_path(), dir.path() / "two" / ".npmrc");
}

// With HOME empty, the paths are built on the account's home folder from home_folder(). The test
// is skipped when the account has none.
TEST(PathFunctions, EmptyHomeFallsBackToTheAccount) {
  const ScopedEnv home_env("HOME", "");
  const ScopedEnv xdg_env("XDG_CONFIG_HOME", std::nullopt);
  auto home = platform::home_folder();
  if (!home) GTEST_SKIP() << "this account has no home folder in the user database";
  EXPECT_EQ(npmrc_path(), *home / ".npmrc");
  EXPECT_EQ(uv_config_path(), *home / ".config" / "uv" / "uv.toml");
}

// Without HOME and without an entry in the user database, "." stands in for the home folder.
// Runs in a child process that drops to a user id that has no account.
TEST(PathFunctionsDeathTest, NoHomeAnywhereUsesTheCurrentFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to a user id without an account";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Counting up from 54321, the first uid with no passwd entry is taken, so the child has neither
  // HOME nor an account to fall back on.
  uid_t uid = 54321;
  while (::getpwuid(uid) != nullptr) ++uid;
  auto dir = make_temp_dir();
  const fs::path cwd = dir.path();
  fs::permissions(cwd, fs::perms::all);  // still readable after the switch
  // The child clears both variables, enters cwd, drops to that uid and reports through its exit
  // code: 10 when setuid fails, 1 when any path differs or cwd is no longer empty, and 0 when all
  // checks hold. The pip fallback here is ./AppData/Roaming/pip/pip.conf, unlike the .config path
  // used for uv.
  EXPECT_EXIT(
      {
        ::unsetenv("HOME");
        ::unsetenv("XDG_CONFIG_HOME");
        fs::current_path(cwd);
        if (::setuid(uid) != 0) std::_Exit(10);
        const bool ok =
            !platform::home_folder() && !platform::roaming_folder() &&
            npmrc_path() == fs::path(".") / ".npmrc" &&
            app_data_dir() == fs::path(".") / ".corvel-agent" &&
            pip_config_path() == fs::path(".") / "AppData" / "Roaming" / "pip" / "pip.conf" &&
            uv_config_path() == fs::path(".") / ".config" / "uv" / "uv.toml" && fs::is_empty(cwd);
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace corvel
