/*
 * Tests the environment report and the Node version check. check_environment's reply lists eleven
 * keys in a fixed order, and each entry holds name, installed, version and path. The probes run at
 * the same time, yet the order in which they finish never changes the order of the keys. A probe
 * that throws marks only its own entry as not installed, while a probe that cannot be handed to
 * its thread turns the whole result into fallback_report(). PATH is refreshed from an
 * etc/environment file in the test folder before any probe runs.
 */
#include "commands/env/report.h"

#include <new>
#include <stdexcept>

#include "commands/env/operations.h"
#include "env_fixture.h"

namespace corvel::env {
namespace {
namespace fs = std::filesystem;
using corvel::testing::EnvTest;

// ordered_json keeps insertion order, so comparing this vector against an expected vector checks
// the order of the keys as well as which keys are there.
std::vector<std::string> keys_of(const nlohmann::ordered_json& json) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  return keys;
}

// The report order that every reply must follow. git_bash sits second but has no fake of its own;
// it is found through a bash file instead.
const std::vector<std::string> kExpectedKeys = {
    "git", "git_bash", "node", "npm", "pnpm", "python", "pip", "uv", "claude", "codex", "opencode"};

class ReportTest : public EnvTest {};

// With nothing on PATH, every entry has installed false and a null path. Only git carries a
// version text, which reports that both Git and Bash are missing.
TEST_F(ReportTest, NothingInstalled) {
  auto reply = to_reply(check_environment());
  ASSERT_TRUE(reply);
  ASSERT_EQ(keys_of(*reply), kExpectedKeys);
  for (const std::string& key : kExpectedKeys) {
    const auto& entry = (*reply)[key];
    EXPECT_EQ(keys_of(entry), (std::vector<std::string>{"name", "installed", "version", "path"}));
    EXPECT_EQ(entry["name"], key);
    EXPECT_EQ(entry["installed"], false) << key;
    EXPECT_TRUE(entry["path"].is_null()) << key;
    if (key == "git") {
      EXPECT_EQ(entry["version"], "Git missing; Bash missing");
    } else {
      EXPECT_TRUE(entry["version"].is_null()) << key;
    }
  }
}

// The sleeps fall from 0.5 s for git to 0 s for opencode, so the probes finish in reverse report
// order. The keys must still come out in kExpectedKeys order.
TEST_F(ReportTest, KeysKeepReportOrderWhateverOrderProbesFinish) {
  // The later a tool comes in the report, the sooner it answers.
  const std::vector<std::pair<std::string, std::string>> tools = {
      {"git", "0.5"},  {"node", "0.45"}, {"npm", "0.4"},     {"pnpm", "0.35"}, {"python", "0.3"},
      {"pip", "0.25"}, {"uv", "0.2"},    {"claude", "0.15"}, {"codex", "0.1"}, {"opencode", "0"},
  };
  for (const auto& [tool, delay] : tools) {
    fake(tool, fmt::format("sleep {}; echo '{} 1.0.0'", delay, tool));
  }
  // An empty executable at fixed_/bin/bash makes git_bash installed at that path. It also makes
  // git's version text say "Bash available".
  corvel::testing::write_text(fixed_ / "bin" / "bash", "", 0755);

  auto reply = to_reply(check_environment());
  ASSERT_TRUE(reply);
  ASSERT_EQ(keys_of(*reply), kExpectedKeys);
  for (const auto& [tool, delay] : tools) {
    const auto& entry = (*reply)[tool];
    EXPECT_EQ(entry["installed"], true) << tool;
    EXPECT_EQ(entry["path"], (bin_ / tool).string()) << tool;
  }
  // git's version joins the fake's output "git 1.0.0" with the state of bash.
  EXPECT_EQ((*reply)["git"]["version"], "Git git 1.0.0; Bash available");
  EXPECT_EQ((*reply)["node"]["version"], "node 1.0.0");
  EXPECT_EQ((*reply)["git_bash"]["path"], (fixed_ / "bin" / "bash").string());
  EXPECT_EQ((*reply)["opencode"]["version"], "opencode 1.0.0");
}

// Each fake touches its marker, then polls every 0.05 s until ten markers exist. It gives up with
// exit 1 after 200 polls, about 10 s. Run one at a time, the first fake would time out.
TEST_F(ReportTest, ProbesRunAtTheSameTime) {
  // Each tool waits until every other one has started: run one after another, they would
  // give up waiting and fail.
  const fs::path started = dir_.path() / "started";
  fs::create_directories(started);
  const std::vector<std::string> tools = {"git", "node", "npm",    "pnpm",  "python",
                                          "pip", "uv",   "claude", "codex", "opencode"};
  for (const std::string& tool : tools) {
    fake(tool, fmt::format("touch '{0}/{1}'; i=0; while [ $(ls '{0}' | wc -l) -lt {2} ]; do "
                           "i=$((i+1)); [ $i -gt 200 ] && exit 1; sleep 0.05; done; echo ok",
                           started.string(), tool, tools.size()));
  }
  const EnvironmentReport report = detect_environment();
  for (size_t i = 0; i < report.size(); ++i) {
    // No bash file is created in this test, so the installed flags of git and git_bash are not
    // checked.
    if (kReportKeys[i] == "git_bash" || kReportKeys[i] == "git") continue;  // no bash here
    EXPECT_TRUE(report[i].installed) << kReportKeys[i];
  }
}

TEST_F(ReportTest, AFailingProbeAffectsOnlyItsKey) {
  auto probes = report_probes();
  // Index 3 is npm in report order. Its default probe is swapped for one that throws, while the
  // neighbouring node probe keeps working.
  probes[3] = []() -> SoftwareStatus { throw std::runtime_error("probe broke"); };
  fake("npm", "echo 10.0.0");
  fake("node", "echo v22.0.0");
  const EnvironmentReport report = detect_environment_with(probes);
  EXPECT_EQ(report[3], not_installed("npm"));
  // The leading "v" of "v22.0.0" is stripped from node's version.
  EXPECT_EQ(report[2], (SoftwareStatus{"node", true, "22.0.0", (bin_ / "node").string()}));
  EXPECT_EQ(report[0].name, "git");
  EXPECT_EQ(report[10].name, "opencode");
}

// The copy constructor of CopyFails throws bad_alloc, so putting probe 5 (python) into its thread
// fails before that thread starts. Probes 0 to 4 are already running by then.
TEST_F(ReportTest, AProbeThreadThatCannotStartGivesTheFallbackReport) {
  // Handing a probe to its thread can fail with other errors than the thread start itself
  // (allocation). The probes already running are left to finish, and the whole report falls
  // back instead of the process ending on a joinable thread.
  struct CopyFails {
    CopyFails() = default;
    CopyFails(CopyFails&&) noexcept = default;
    CopyFails(const CopyFails&) { throw std::bad_alloc(); }
    SoftwareStatus operator()() const { return SoftwareStatus{"python", true, "3", "/x"}; }
  };
  // The probes started before it run no program, so that nothing of them outlives this test.
  std::array<ProbeFn, kReportKeys.size()> probes;
  for (size_t i = 0; i < probes.size(); ++i) {
    probes[i] = [i] { return SoftwareStatus{std::string(kReportKeys[i]), true, "1", "/x"}; };
  }
  probes[5] = CopyFails{};
  // The result is the whole fallback report, not a mix that keeps the results of probes 0 to 4.
  EXPECT_EQ(detect_environment_with(probes), fallback_report());
}

// node exists only in machine-bin, which appears only in the PATH line of etc/environment. Finding
// node there shows that PATH was refreshed before the node probe ran.
TEST_F(ReportTest, RefreshesPathBeforeProbing) {
  // A tool in a folder of the machine PATH is found by the same check that adds the folder.
  const fs::path machine_bin = dir_.path() / "machine-bin";
  fake("node", "echo v22.14.0", machine_bin);
  corvel::testing::write_text(dir_.path() / "etc" / "environment",
                              fmt::format("PATH=\"{}\"\n", machine_bin.string()));
  auto reply = to_reply(check_environment());
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["node"]["installed"], true);
  EXPECT_EQ((*reply)["node"]["path"], (machine_bin / "node").string());
}

// To be accepted, a string needs a major version of at least 22 and exactly three numeric parts
// with no leading zeros, with an optional pre-release and build. Leading lowercase "v"s are
// allowed, even two of them. An uppercase V, surrounding blanks, full-width digits and a major too
// large for 64 bits are all rejected.
TEST(CheckNodeVersion, Table) {
  struct Case {
    const char* text;
    bool accepted;
  };
  const Case cases[] = {
      {"v22.14.0", true},
      {"vv22.0.0", true},
      {"22.14.0", true},
      {"23.0.0-rc.1", true},
      {"22.0.0+build.5", true},
      {"22.0.0-alpha+001", true},
      {"22.0.0-x-y.0", true},
      {"100.0.0", true},
      {"0.0.0", false},
      {"v21.7.3", false},
      {"21.99.99", false},
      {"22.14", false},
      {"22", false},
      {"V22.1.0", false},
      {" v22.1.0", false},
      {"v22.1.0 ", false},
      {"022.1.0", false},
      {"22.01.0", false},
      {"22.1.00", false},
      {"22.0.0-", false},
      {"22.0.0+", false},
      {"22.0.0-01", false},
      {"22.0.0-rc..1", false},
      {"22.0.0-rc_1", false},
      {"22.1.0.4", false},
      {"-22.0.0", false},
      {"22.a.0", false},
      {"18446744073709551616.0.0", false},
      {"２２.0.0", false},
      {"", false},
      {"v", false},
      {"abc", false},
  };
  for (const Case& c : cases) {
    // ASSERT_TRUE first checks that a reply exists, then the boolean it carries is compared.
    auto reply = to_reply(node_version_supported(c.text));
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, c.accepted) << "'" << c.text << "'";
  }
}

}  // namespace
}  // namespace corvel::env
