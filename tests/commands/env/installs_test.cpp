/*
 * Tests the installs that run npm, pip or "python -m pip" once per configured mirror, in order,
 * until one succeeds. It also covers how failures are summarised, which keys install_software and
 * upgrade_agent_software accept, and that npm installs do not overlap across threads. Fake
 * programs record each run in the fixture log, and their shell scripts branch on positional
 * arguments to fail on chosen mirrors. The mirror lists come from settings and are checked to hold
 * three entries each, so expected texts can name mirrors by index.
 */
#include <cstdlib>
#include <thread>

#include "commands/env/install_commands.h"
#include "commands/env/package_installs.h"
#include "common/settings.h"
#include "env_fixture.h"
#include "platform/user_env.h"

namespace corvel::env {
namespace {
namespace fs = std::filesystem;
using corvel::testing::EnvTest;
using corvel::testing::read_text;

std::string npm_mirror(size_t i) {
  return std::string(settings::npm_mirrors[i]);
}
std::string pip_mirror(size_t i) {
  return std::string(settings::pip_mirrors[i]);
}

class InstallTest : public EnvTest {
 protected:
  void SetUp() override {
    EnvTest::SetUp();
    // Expected messages below list exactly three mirrors, so a different count must stop the test
    // early.
    ASSERT_EQ(std::size(settings::npm_mirrors), 3u);
    ASSERT_EQ(std::size(settings::pip_mirrors), 3u);
  }
  // The expected Python user scripts folder, which a successful pip install adds to both PATHs.
  std::string scripts() const { return (home_ / ".local" / "bin").string(); }
};

TEST(MirrorAttempts, OnePerMirrorInOrder) {
  const std::string_view mirrors[] = {"https://one.example/", "https://two.example/npm/"};
  // One attempt per mirror in the given order, each with the arguments the builder makes. The
  // registry flag carries the mirror verbatim, trailing slash included.
  const auto attempts = mirror_attempts(mirrors, "@openai/codex", npm_install_args);
  ASSERT_EQ(attempts.size(), 2u);
  EXPECT_EQ(attempts[0].mirror, "https://one.example/");
  EXPECT_EQ(attempts[1].args, (std::vector<std::string>{"install", "-g", "@openai/codex",
                                                        "--registry=https://two.example/npm/"}));
  EXPECT_EQ(pip_install_args("uv", "https://p/simple"),
            (std::vector<std::string>{"install", "--user", "uv", "-i", "https://p/simple"}));
  EXPECT_EQ(
      python_pip_install_args("uv", "https://p/simple"),
      (std::vector<std::string>{"-m", "pip", "install", "--user", "uv", "-i", "https://p/simple"}));
}

// command_failure_detail uses trimmed standard error first and trimmed standard output only when
// standard error is blank. Inner newlines stay, two empty streams give "", and an invalid byte is
// replaced as in lossy UTF-8 decoding.
TEST(CommandFailureDetail, ErrorThenOutput) {
  struct Case {
    std::string out, err, detail;
  };
  const Case cases[] = {
      {"out", " err \n", "err"},
      {"  out\n", " \n", "out"},
      {"", "", ""},
      {"", "a\nb\n", "a\nb"},
      {"", "bad \xff byte", "bad \xEF\xBF\xBD byte"},
  };
  for (const Case& c : cases) {
    platform::ProcessOutput output;
    output.exit_code = 1;
    output.out = c.out;
    output.err = c.err;
    EXPECT_EQ(command_failure_detail(output), c.detail);
  }
}

TEST_F(InstallTest, NpmFirstMirrorWins) {
  fake("npm", "exit 0");
  auto result = install_software("pnpm");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, "Successfully installed npm package: pnpm via " + npm_mirror(0));
  // The first mirror succeeds, so npm runs exactly once.
  EXPECT_EQ(log(), "npm install -g pnpm --registry=" + npm_mirror(0) + "\n");
}

TEST_F(InstallTest, NpmFallsBackToTheNextMirror) {
  fake("npm",
       "[ \"$4\" = '--registry=" + npm_mirror(0) + "' ] && { echo refused >&2; exit 1; }; exit 0");
  auto result = install_software("codex");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, "Successfully installed npm package: @openai/codex via " + npm_mirror(1));
  EXPECT_EQ(log(), "npm install -g @openai/codex --registry=" + npm_mirror(0) +
                       "\nnpm install -g @openai/codex --registry=" + npm_mirror(1) + "\n");
}

TEST_F(InstallTest, NpmAllMirrorsFail) {
  // Each mirror fails differently: standard error only, no output at all, and padded standard
  // output with exit code 243.
  fake("npm",
       "case \"$4\" in\n"
       "  --registry=" +
           npm_mirror(0) +
           ") printf 'first line\\nsecond line\\n' >&2; exit 1;;\n"
           "  --registry=" +
           npm_mirror(1) +
           ") exit 2;;\n"
           "  *) echo '  only output  '; exit 243;;\n"
           "esac");
  auto result = install_software("opencode");
  ASSERT_FALSE(result);
  // A run with no output gets no ": " detail after its exit code, and the third line shows the
  // trimmed standard output.
  EXPECT_EQ(result.error(),
            "npm install -g opencode-ai failed with all configured domestic mirrors. Tried "
            "domestic mirrors:\n- " +
                npm_mirror(0) + " (exit code 1): first line\nsecond line\n- " + npm_mirror(1) +
                " (exit code 2)\n- " + npm_mirror(2) + " (exit code 243): only output");
}

TEST_F(InstallTest, NpmMissing) {
  // No npm fake exists, so each attempt fails to start. Each line then shows the OS error instead
  // of an exit code.
  auto result = install_software("claude");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            "npm install -g @anthropic-ai/claude-code failed with all configured domestic "
            "mirrors. Tried domestic mirrors:\n- " +
                npm_mirror(0) + ": No such file or directory\n- " + npm_mirror(1) +
                ": No such file or directory\n- " + npm_mirror(2) + ": No such file or directory");
}

TEST_F(InstallTest, UvThroughPythonModuleAfterPipFails) {
  // pip refuses every mirror; python -m pip works on the second. The override for
  // externally managed Pythons reaches the children only.
  fake("pip", "echo \"env=$PIP_BREAK_SYSTEM_PACKAGES\" >&2; exit 1");
  // In "-m pip install --user uv -i URL" the mirror is $7, so python3 succeeds only on the second
  // mirror, and only when the override variable is set.
  fake("python3", "[ \"$7\" = '" + pip_mirror(1) + "' ] && [ \"$PIP_BREAK_SYSTEM_PACKAGES\" = 1 ]");
  auto result = install_software("uv");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, "Successfully installed pip package: uv via " + pip_mirror(1) +
                         "\nAdded Python user Scripts to PATH: " + scripts());
  // The override is set for the child processes but never left in the test process's own
  // environment.
  EXPECT_EQ(std::getenv("PIP_BREAK_SYSTEM_PACKAGES"), nullptr);
  std::string expected_log;
  // Three pip runs, one per mirror, come before the python3 fallback, which stops after its second
  // mirror.
  for (size_t i = 0; i < 3; ++i) expected_log += "pip install --user uv -i " + pip_mirror(i) + "\n";
  for (size_t i = 0; i < 2; ++i) {
    expected_log += "python3 -m pip install --user uv -i " + pip_mirror(i) + "\n";
  }
  EXPECT_EQ(log(), expected_log);
  // The scripts folder is now on the process PATH and on the user PATH.
  EXPECT_NE(platform::process_path().find(scripts()), std::string::npos);
  auto user = platform::get_user_path();
  ASSERT_TRUE(user);
  EXPECT_EQ(*user, std::optional<std::string>(scripts()));
}

TEST_F(InstallTest, UvBothPassesFail) {
  fake("pip", "echo \"pip says $PIP_BREAK_SYSTEM_PACKAGES\" >&2; exit 1");
  // Only "python" is faked, so the fallback runs python and its summary names "python -m pip".
  fake("python", "exit 2");
  auto result = install_software("uv");
  ASSERT_FALSE(result);
  std::string expected =
      "pip install uv failed with all configured domestic mirrors. Tried domestic mirrors:";
  // "pip says 1" shows the override also reaches the plain pip runs.
  for (size_t i = 0; i < 3; ++i) expected += "\n- " + pip_mirror(i) + " (exit code 1): pip says 1";
  expected +=
      "\npython -m pip fallback also failed:\n"
      "python -m pip install uv failed with all configured domestic mirrors. Tried "
      "domestic mirrors:";
  for (size_t i = 0; i < 3; ++i) expected += "\n- " + pip_mirror(i) + " (exit code 2)";
  EXPECT_EQ(result.error(), expected);
  EXPECT_FALSE(fs::exists(xdg_ / "environment.d"));  // no PATH change after a failure
}

TEST_F(InstallTest, UvFirstMirrorThroughPip) {
  fake("pip", "exit 0");
  auto result = install_software("uv");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, "Successfully installed pip package: uv via " + pip_mirror(0) +
                         "\nAdded Python user Scripts to PATH: " + scripts());
  EXPECT_EQ(log(), "pip install --user uv -i " + pip_mirror(0) + "\n");
}

TEST_F(InstallTest, InstallSoftwareKeys) {
  struct Case {
    std::string key;
    std::string error;
  };
  const Case cases[] = {
      {"Claude", "Unknown software: Claude"},
      {"", "Unknown software: "},
      {" node", "Unknown software:  node"},
      {"bash", "Unknown software: bash"},
  };
  for (const Case& c : cases) {
    auto result = install_software(c.key);
    ASSERT_FALSE(result) << c.key;
    EXPECT_EQ(result.error(), c.error);
  }
  EXPECT_EQ(log(), "");
}

TEST_F(InstallTest, UpgradeAgentSoftware) {
  // Only agent keys are accepted. "pnpm" and "git" are rejected here even though install_software
  // knows them.
  for (const char* key : {"pnpm", "git", "Claude", ""}) {
    auto result = upgrade_agent_software(key);
    ASSERT_FALSE(result) << key;
    EXPECT_EQ(result.error(), std::string("Unsupported agent software: ") + key);
  }
  const std::string npm_required =
      "npm is required before upgrading Agent software. Please install Node.js first.";
  // npm missing, then npm present but failing its version run: nothing is installed.
  EXPECT_EQ(upgrade_agent_software("claude").error(), npm_required);
  // npm exists but its "--version" run fails, which counts as npm missing, so nothing is
  // installed.
  fake("npm", "[ \"$1\" = --version ] && exit 1; exit 0");
  EXPECT_EQ(upgrade_agent_software("codex").error(), npm_required);
  // Only one version run is logged, because the earlier call found no npm at all.
  EXPECT_EQ(log(), "npm --version\n");

  fake("npm", "echo 10.9.2");
  auto result = upgrade_agent_software("opencode");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, "Successfully installed npm package: opencode-ai via " + npm_mirror(0));
  // The log still holds the earlier failed version run, followed by this call's version run and a
  // single install.
  EXPECT_EQ(log(), "npm --version\nnpm --version\nnpm install -g opencode-ai --registry=" +
                       npm_mirror(0) + "\n");
}

TEST_F(InstallTest, NpmInstallsNeverOverlap) {
  // Every npm install holds a marker folder while it runs; a second install that finds the
  // marker in place records an overlap.
  const fs::path marker = dir_.path() / "npm-running";
  const fs::path overlap = dir_.path() / "overlap";
  // mkdir fails when the marker already exists, which is how a second concurrent install is
  // caught. The version run exits before taking the marker, so only installs must be exclusive.
  fake("npm",
       "[ \"$1\" = --version ] && exit 0\n"
       "mkdir '" +
           marker.string() + "' 2>/dev/null || echo \"$3\" >> '" + overlap.string() +
           "'\nsleep 0.2\nrmdir '" + marker.string() + "'");
  std::vector<std::thread> threads;
  threads.emplace_back([] { EXPECT_TRUE(install_software("pnpm")); });
  threads.emplace_back([] { EXPECT_TRUE(install_software("codex")); });
  threads.emplace_back([] { EXPECT_TRUE(upgrade_agent_software("claude")); });
  threads.emplace_back([] { EXPECT_TRUE(upgrade_agent_software("opencode")); });
  for (auto& t : threads) t.join();
  // The overlap file exists only if some install found the marker in place, and it lists the
  // package names ($3) that did.
  EXPECT_FALSE(fs::exists(overlap)) << read_text(overlap);
}

}  // namespace
}  // namespace corvel::env
