/*
 * Checks that login_shell returns SHELL when it names an executable regular file, and otherwise
 * picks some other shell. For each unusable value, including an unset SHELL, the chosen shell must
 * be a different, absolute path to an executable regular file.
 */
#include "platform/shell.h"

#include <unistd.h>

#include "support/temp_home.h"

namespace corvel::platform {
namespace {
namespace fs = std::filesystem;
using corvel::testing::make_temp_dir;
using corvel::testing::ScopedEnv;
using corvel::testing::write_text;

TEST(LoginShell, SkipsUnusableCandidates) {
  const TempDir dir = make_temp_dir();
  const fs::path shell = dir.path() / "shells" / "fake-shell";
  write_text(shell, "#!/bin/sh\n", 0755);
  {
    ScopedEnv env("SHELL", shell.string());
    EXPECT_EQ(login_shell(), shell.string());
  }
  write_text(dir.path() / "not-executable", "#!/bin/sh\n", 0644);
  // std::nullopt leaves SHELL unset. The other values are empty, a bare name, a missing path, a
  // folder, and a file without execute permission.
  const std::optional<std::string> unusable[] = {"",
                                                 "sh",
                                                 "/nonexistent/shell",
                                                 dir.path().string(),
                                                 (dir.path() / "not-executable").string(),
                                                 std::nullopt};
  for (const auto& value : unusable) {
    SCOPED_TRACE(value.value_or("<unset>"));
    ScopedEnv env("SHELL", value);
    const std::string chosen = login_shell();
    // For the unset case the rejected value is compared as an empty string.
    EXPECT_NE(chosen, value.value_or(""));
    ASSERT_TRUE(!chosen.empty() && chosen.front() == '/');
    EXPECT_TRUE(fs::is_regular_file(chosen));
    EXPECT_EQ(::access(chosen.c_str(), X_OK), 0);
  }
}

}  // namespace
}  // namespace corvel::platform
