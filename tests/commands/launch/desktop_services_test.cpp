// The desktop-service launcher: the front ends it starts and how their starts fail.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "commands/launch/launcher_fixture.h"
#include "commands/launch/launchers.h"

namespace corvel {
namespace {
namespace fs = std::filesystem;
using corvel::testing::Args;
using corvel::testing::host_cwd;
using corvel::testing::LauncherTest;
using corvel::testing::wait_for_file;
using corvel::testing::write_text;

// The npm fake polls for the release file up to 6000 times at 0.01 s, about 60 s. The launch must
// return while npm is still waiting.
TEST_F(LauncherTest, ClaudecodeuiRunsNpmStartInItsFolderWithoutWaiting) {
  // npm records itself, then stays until the test releases it (or a minute has passed).
  const std::string release = (logs_ / "release").string();
  install_fake(bin_ / "npm", "npm",
               "i=0; while [ ! -e '" + release +
                   "' ] && [ $i -lt 6000 ]; do "
                   "/bin/sleep 0.01; i=$((i+1)); done\n");
  // The space and apostrophe check that the folder reaches npm intact as its working directory.
  const fs::path folder = work_ / "claude code'ui";
  fs::create_directories(folder);
  auto launched = launch::launch_desktop_service("claudecodeui", folder.string());
  ASSERT_TRUE(launched) << launched.error();
  // npm.env is written before the waiting body runs. Its presence means npm has started, and the
  // absence of npm.done means it is still running.
  ASSERT_TRUE(wait_for_file(logs_ / "npm.env"));
  // Returned while npm still runs.
  EXPECT_FALSE(fs::exists(logs_ / "npm.done"));
  write_text(release, "");
  auto npm = wait_record("npm");
  ASSERT_TRUE(npm.has_value());
  EXPECT_EQ(npm->argv0, (bin_ / "npm").string());
  EXPECT_EQ(npm->args, Args{"start"});
  EXPECT_EQ(npm->cwd, folder.string() + "\n");
  // The fixture set the process PATH to bin_ alone, and the child inherits it unchanged.
  EXPECT_EQ(npm->env["PATH"], bin_.string());
}

// A missing folder and a missing npm produce the same error text. Removing npm at the end of the
// first block leaves PATH empty of programs for the second block.
TEST_F(LauncherTest, ClaudecodeuiStartFailures) {
  {
    SCOPED_TRACE("missing folder");
    install_fake(bin_ / "npm", "npm");
    auto launched = launch::launch_desktop_service("claudecodeui", (work_ / "missing").string());
    ASSERT_FALSE(launched);
    EXPECT_EQ(launched.error(), "启动 claudecodeui 失败: No such file or directory");
    fs::remove(bin_ / "npm");
  }
  {
    SCOPED_TRACE("npm not on PATH");
    auto launched = launch::launch_desktop_service("claudecodeui", work_.string());
    ASSERT_FALSE(launched);
    EXPECT_EQ(launched.error(), "启动 claudecodeui 失败: No such file or directory");
  }
}

// Service names must match exactly. Case changes, a trailing blank, a prefix, ".exe", the
// program's file name and other program names are all rejected, and the error echoes the name.
TEST_F(LauncherTest, UnknownServiceNamesAreRejected) {
  install_fake(bin_ / "npm", "npm");
  install_fake(work_ / "AionUi", "aionui");
  // Both programs are there, so only the name can make these fail.
  for (const char* name : {"ClaudeCodeUI", "claudecodeui ", "claudecodeu", "AionUi", "aionUI",
                           "aionui.exe", "aion", "", "npm"}) {
    auto launched = launch::launch_desktop_service(name, work_.string());
    ASSERT_FALSE(launched) << name;
    EXPECT_EQ(launched.error(), std::string("不支持的服务: ") + name);
  }
}

// aionui accepts a folder holding AionUi, with or without a trailing slash, or the program's own
// path. It runs with no arguments in the host's folder. A symlink is started under the link's
// path, not the target's.
TEST_F(LauncherTest, AionuiProgramFromFolderOrPath) {
  const fs::path app = work_ / "AionUi app";
  fs::create_directories(app);
  install_fake(app / "AionUi", "aionui");
  const fs::path linked = work_ / "linked";
  fs::create_directories(linked);
  fs::create_symlink(app / "AionUi", linked / "AionUi");

  struct Case {
    const char* name;
    std::string path;
    std::string started;  // the program's $0
  };
  const Case cases[] = {
      {"folder holding the program", app.string(), (app / "AionUi").string()},
      {"folder with a trailing slash", app.string() + "/", (app / "AionUi").string()},
      {"the program's own path", (app / "AionUi").string(), (app / "AionUi").string()},
      {"link in the folder is followed", linked.string(), (linked / "AionUi").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_logs();
    auto launched = launch::launch_desktop_service("aionui", c.path);
    ASSERT_TRUE(launched) << launched.error();
    auto record = wait_record("aionui");
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->argv0, c.started);
    EXPECT_EQ(record->args, Args{});
    EXPECT_EQ(record->cwd, host_cwd());
  }
}

// When a folder has no usable AionUi, whether it is absent or a dangling link, the folder itself
// is executed, which fails with Permission denied.
TEST_F(LauncherTest, AionuiStartFailures) {
  const fs::path empty = work_ / "empty";
  fs::create_directories(empty);
  const fs::path broken = work_ / "broken";
  fs::create_directories(broken);
  fs::create_symlink(work_ / "nowhere", broken / "AionUi");
  // A bare name is a path in the current folder, never a program found on PATH.
  install_fake(bin_ / "corvel-fake-aionui", "on-path");
  struct Case {
    const char* name;
    std::string path;
    const char* error;
  };
  const Case cases[] = {
      {"folder without the program: the folder itself is tried", empty.string(),
       "启动 aionui 失败: Permission denied"},
      {"missing path", (work_ / "missing").string(), "启动 aionui 失败: No such file or directory"},
      {"dangling link: the folder itself is tried", broken.string(),
       "启动 aionui 失败: Permission denied"},
      {"bare name on PATH", "corvel-fake-aionui", "启动 aionui 失败: No such file or directory"},
      {"empty path", "", "启动 aionui 失败: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto launched = launch::launch_desktop_service("aionui", c.path);
    ASSERT_FALSE(launched);
    EXPECT_EQ(launched.error(), c.error);
  }
}

}  // namespace
}  // namespace corvel
