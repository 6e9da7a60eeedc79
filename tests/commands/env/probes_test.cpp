#include "commands/env/probes.h"

#include "env_fixture.h"

namespace corvel::env {
namespace {
namespace fs = std::filesystem;
using corvel::testing::EnvTest;
using corvel::testing::ScopedEnv;
using corvel::testing::write_text;
using Opt = std::optional<std::string>;

SoftwareStatus status(const char* name, bool installed, Opt version, Opt path) {
  return SoftwareStatus{name, installed, std::move(version), std::move(path)};
}

TEST(ParseVersionOutput, Table) {
  struct Case {
    std::string out, err;
    Opt line, version;
  };
  const Case cases[] = {
      {"v22.14.0\n", "", "v22.14.0", "22.14.0"},
      {"git version 2.47.1\n", "", "git version 2.47.1", "git version 2.47.1"},
      {"", "  v1.2.3  \n", "v1.2.3", "1.2.3"},       // only standard error
      {"\n \nvv0.5.1\r\n", "", "vv0.5.1", "0.5.1"},  // blank lines, CR LF
      {"vvv\n", "", "vvv", ""},                      // present and empty
      {"V2.0\n", "", "V2.0", "V2.0"},                // uppercase stays
      {"1.0v\n", "", "1.0v", "1.0v"},                // a later 'v' stays
      {"", "", std::nullopt, std::nullopt},
      {" \n\t\n", "\r\n", std::nullopt, std::nullopt},
      {"first\nsecond\n", "error\n", "first", "first"},  // output before error
      {"\xe3\x80\x80"
       "v3.1\xe3\x80\x80\n",
       "", "v3.1", "3.1"},  // ideographic spaces
      {"v9.9\xff\n", "", "v9.9\xff", "9.9\xff"},
      {"no newline at end", "", "no newline at end", "no newline at end"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(first_nonempty_output_line(c.out, c.err), c.line) << c.out << "|" << c.err;
    EXPECT_EQ(parse_version_output(c.out, c.err), c.version) << c.out << "|" << c.err;
  }
}

TEST(SoftwareStatusJson, KeysInOrderAndNulls) {
  EXPECT_EQ(to_json(status("npm", false, std::nullopt, "/x/npm")).dump(),
            R"({"name":"npm","installed":false,"version":null,"path":"/x/npm"})");
  EXPECT_EQ(to_json(status("node", true, "22.1.0", std::nullopt)).dump(),
            R"({"name":"node","installed":true,"version":"22.1.0","path":null})");
}

class ProbeTest : public EnvTest {};

TEST_F(ProbeTest, ProbeCommandOutcomes) {
  // Not on PATH: nothing runs.
  EXPECT_EQ(probe_command("pnpm", {"--version"}, "pnpm"),
            status("pnpm", false, std::nullopt, std::nullopt));
  EXPECT_EQ(log(), "");

  // Found, fails: not installed, but the path is reported.
  const fs::path npm = fake("npm", "echo 10.0.0; exit 1");
  EXPECT_EQ(probe_command("npm", {"--version"}, "npm"),
            status("npm", false, std::nullopt, npm.string()));

  // Found, answers.
  const fs::path node = fake("node", "echo v22.14.0");
  EXPECT_EQ(probe_command("node", {"--version"}, "node"),
            status("node", true, "22.14.0", node.string()));

  // Answers with nothing: installed without a version.
  const fs::path quiet = fake("quiet", "exit 0");
  EXPECT_EQ(probe_command("quiet", {"--version"}, "quiet"),
            status("quiet", true, std::nullopt, quiet.string()));

  EXPECT_EQ(log(), "npm --version\nnode --version\nquiet --version\n");
}

TEST_F(ProbeTest, ProbeReadsOutputAsLossyUtf8) {
  const fs::path tool = fake("tool", "printf 'v1.0\\377\\n'");
  const auto result = probe_command("tool", {"--version"}, "tool");
  EXPECT_TRUE(result.installed);
  EXPECT_EQ(result.version, Opt("1.0\xEF\xBF\xBD"));
  EXPECT_NO_THROW(to_json(result).dump());
}

TEST_F(ProbeTest, PythonCandidates) {
  EXPECT_EQ(probe_python(), status("python", false, std::nullopt, std::nullopt));

  // "python" found but failing, "python3" answering: its version and its path.
  fake("python", "exit 1");
  const fs::path python3 = fake("python3", "echo 'Python 3.11.2'");
  EXPECT_EQ(probe_python(), status("python", true, "Python 3.11.2", python3.string()));
  EXPECT_EQ(log(), "python --version\npython3 --version\n");
}

TEST_F(ProbeTest, PythonPrefersPython) {
  const fs::path python = fake("python", "echo 'Python 3.12.1'");
  fake("python3", "echo 'Python 3.11.2'");
  EXPECT_EQ(probe_python(), status("python", true, "Python 3.12.1", python.string()));
  EXPECT_EQ(log(), "python --version\n");
}

TEST_F(ProbeTest, PipCandidates) {
  // All three found and failing: no path either.
  fake("pip", "exit 1");
  fake("python3", "exit 2");
  fake("pip3", "exit 3");
  EXPECT_EQ(probe_pip(), status("pip", false, std::nullopt, std::nullopt));
  EXPECT_EQ(log(), "pip --version\npython3 -m pip --version\npip3 --version\n");
}

TEST_F(ProbeTest, PipThroughPythonModule) {
  const fs::path python3 = fake(
      "python3", "[ \"$1 $2 $3\" = '-m pip --version' ] && echo 'pip 23.0 from /usr' || exit 9");
  fake("pip3", "echo 'pip 1.0'");
  EXPECT_EQ(probe_pip(), status("pip", true, "pip 23.0 from /usr", python3.string()));
}

TEST_F(ProbeTest, UvOnPathAndInTheUserScriptsFolder) {
  const fs::path scripts = home_ / ".local" / "bin";
  EXPECT_EQ(python_user_scripts_dir(), scripts);

  // Nowhere.
  EXPECT_EQ(probe_uv(), status("uv", false, std::nullopt, std::nullopt));

  // On PATH but failing, nothing in the scripts folder: the PATH record stays.
  const fs::path on_path = fake("uv", "exit 1");
  EXPECT_EQ(probe_uv(), status("uv", false, std::nullopt, on_path.string()));

  // In the scripts folder and answering.
  const fs::path user_uv = fake("uv", "echo 'uv 0.5.1'", scripts);
  EXPECT_EQ(probe_uv(), status("uv", true, "uv 0.5.1", user_uv.string()));

  // In the scripts folder and failing: its path, not installed.
  fake("uv", "exit 4", scripts);
  EXPECT_EQ(probe_uv(), status("uv", false, std::nullopt, user_uv.string()));

  // On PATH and answering: the scripts folder is not looked at.
  fake("uv", "echo 'uv 0.6.0'");
  EXPECT_EQ(probe_uv(), status("uv", true, "uv 0.6.0", on_path.string()));
}

TEST_F(ProbeTest, UvUnderPythonUserBase) {
  const fs::path base = dir_.path() / "userbase";
  const ScopedEnv user_base("PYTHONUSERBASE", base.string());
  EXPECT_EQ(python_user_scripts_dir(), base / "bin");
  const fs::path uv = fake("uv", "echo 'uv 0.5.1'", base / "bin");
  EXPECT_EQ(probe_uv(), status("uv", true, "uv 0.5.1", uv.string()));
}

TEST_F(ProbeTest, GitAndBashCombinations) {
  const fs::path fixed_bash = fixed_ / "bin" / "bash";

  // Neither.
  EXPECT_EQ(probe_git(), status("git", false, "Git missing; Bash missing", std::nullopt));
  EXPECT_EQ(probe_git_bash(), status("git_bash", false, std::nullopt, std::nullopt));

  // No git, a system bash: the bash path stands in; bash is never run.
  write_text(fixed_bash, "#!/bin/sh\nexit 1\n", 0755);
  EXPECT_EQ(probe_git(), status("git", false, "Git missing; Bash available", fixed_bash.string()));
  EXPECT_EQ(probe_git_bash(), status("git_bash", true, std::nullopt, fixed_bash.string()));
  fs::remove(fixed_bash);

  // Git answers, no bash anywhere.
  const fs::path git = fake("git", "echo 'git version 2.47.1'");
  EXPECT_EQ(probe_git(),
            status("git", false, "Git git version 2.47.1; Bash missing", git.string()));

  // Git answers with nothing, a system bash.
  fake("git", "exit 0");
  write_text(fixed_bash, "", 0755);
  EXPECT_EQ(probe_git(), status("git", true, "Git available; Bash available", git.string()));

  // Git fails: "missing", yet its path is kept.
  fake("git", "exit 1");
  EXPECT_EQ(probe_git(), status("git", false, "Git missing; Bash available", git.string()));
  EXPECT_EQ(log(), "git --version\ngit --version\ngit --version\n");
}

TEST_F(ProbeTest, BashBesideGitComesFirst) {
  // <root>/cmd/git with <root>/bin/bash: the bash beside git wins over the system's.
  const fs::path root = dir_.path() / "gitroot";
  const fs::path git = fake("git", "echo 'git version 2.54.0'", root / "cmd");
  write_text(root / "bin" / "bash", "", 0755);
  write_text(fixed_ / "usr-bin" / "bash", "", 0755);
  platform::set_process_path((root / "cmd").string());
  EXPECT_EQ(probe_git(),
            status("git", true, "Git git version 2.54.0; Bash available", git.string()));
  EXPECT_EQ(probe_git_bash(),
            status("git_bash", true, std::nullopt, (root / "bin" / "bash").string()));
}

TEST_F(ProbeTest, FindGitBash) {
  const fs::path usr_bin_bash = fixed_ / "usr-bin" / "bash";
  const fs::path bin_bash = fixed_ / "bin" / "bash";
  write_text(bin_bash, "", 0755);
  // Git at the root has no folder above its own: only the fixed places are tried.
  EXPECT_EQ(find_git_bash("/git"), status("git_bash", true, std::nullopt, bin_bash.string()));
  // The fixed places in order; a folder of that name counts too.
  fs::create_directories(usr_bin_bash);
  EXPECT_EQ(find_git_bash(std::nullopt),
            status("git_bash", true, std::nullopt, usr_bin_bash.string()));
  // A broken link does not count.
  fs::remove(usr_bin_bash);
  fs::create_symlink(dir_.path() / "nowhere", usr_bin_bash);
  EXPECT_EQ(find_git_bash(std::nullopt), status("git_bash", true, std::nullopt, bin_bash.string()));
}

}  // namespace
}  // namespace corvel::env
