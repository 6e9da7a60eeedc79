/*
 * Tests for the batch behind install_all_software and batch_install_keys, which installs Node.js
 * v22 and then Claude Code using fake tools on a test PATH. Each test writes fake scripts with
 * fake(), then runs the batch through the fixture's run() or calls install_all_software directly.
 * It then checks the returned report lines, the progress stages the sink recorded, and the call
 * log the fake scripts append to. Node.js forms the first layer and Claude Code the second. Claude
 * Code joins the batch only when no agent answers, and it is blocked when Node.js fails.
 */
#include "commands/env/batch_run.h"

#include "batch_fixture.h"

namespace corvel::env {
namespace {
namespace fs = std::filesystem;
using corvel::testing::BatchRunTest;
using corvel::testing::claude_ok;
using corvel::testing::kBlocked;
using corvel::testing::kDownloading;
using corvel::testing::kInstalling;
using corvel::testing::kQueued;
using corvel::testing::Lines;
using corvel::testing::read_text;
using corvel::testing::RecordingSink;

// Node.js v22.14.0 and Claude Code both answer, so the batch holds only the Node.js task, which
// ends as skipped.
TEST_F(BatchRunTest, EverythingPresentNothingInstalledPathRefreshedOnce) {
  fake("node", "echo v22.14.0");
  fake("claude", "echo 2.0.0");

  EXPECT_EQ(run(false), Lines{"[SKIP] Node.js v22: already available"});
  EXPECT_EQ(sink_.stages("node"), (Lines{kQueued, "skipped|Already available"}));
  // Only two events are sent: queued and skipped for the Node.js task. No event is sent for Claude
  // Code, because it never became a task.
  EXPECT_EQ(sink_.payloads().size(), 2u);
  // Claude Code answers, so the other agents are not asked; Node.js is asked before the
  // prefetch and again in its layer.
  EXPECT_EQ(log(), "claude --version\nnode --version\nnode --version\n");
  // The test folder followed by /machine/bin shows that PATH was rebuilt once after the run.
  EXPECT_EQ(platform::process_path(), bin_.string() + ":/machine/bin");
}

// Passing std::nullopt for force must behave like false. Node.js v23.1.0 is still reported as
// already available for the v22 task.
TEST_F(BatchRunTest, CommandReadsAbsentForceAsFalse) {
  fake("node", "echo v23.1.0");
  fake("claude", "echo 2.0.0");
  RecordingSink sink;
  // The real installers: nothing may need them here.
  auto report = install_all_software(sink, std::nullopt);
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(*report, Lines{"[SKIP] Node.js v22: already available"});
  // Every progress event goes out under the same name, env-install-progress; only the payload
  // tells the tasks apart.
  EXPECT_EQ(sink.names(), (Lines{"env-install-progress", "env-install-progress"}));
  EXPECT_EQ(
      sink.payloads()[0].dump(),
      R"({"taskId":"node","label":"Node.js v22","stage":"queued","message":"Waiting to install"})");
}

// Node.js v21.7.3 does not satisfy the v22 task, so Node.js is downloaded and installed, and
// Claude Code is then installed through npm in the second layer.
TEST_F(BatchRunTest, NodeThenClaudeInTwoLayers) {
  fake("node", "echo v21.7.3");
  npm_logging_path();
  download_succeeds();
  std::string path_seen_by_node;
  // The Node.js installer is replaced so the test can record the PATH it runs under and check that
  // it gets the fixture's cache folder.
  installers_.node = [&](const fs::path& cache) -> Result<std::string> {
    EXPECT_EQ(cache, cache_);
    path_seen_by_node = platform::process_path();
    return "Installed Node.js";
  };

  EXPECT_EQ(run(false), (Lines{download_line(), "[OK] Node.js v22: Installed Node.js",
                               "[OK] Claude Code: " + claude_ok()}));
  EXPECT_EQ(sink_.stages("node"), (Lines{kQueued, kDownloading, "downloaded|" + downloaded_text(),
                                         kInstalling, "done|Installed Node.js"}));
  EXPECT_EQ(sink_.stages("claude"), (Lines{kQueued, kInstalling, "done|" + claude_ok()}));
  // Both tasks are announced before any work.
  const auto payloads = sink_.payloads();
  EXPECT_EQ(payloads[0]["taskId"], "node");
  EXPECT_EQ(payloads[1]["taskId"], "claude");
  EXPECT_EQ(payloads[1]["label"], "Claude Code");
  // No refresh before the first layer; one after it, so npm runs with the new PATH.
  EXPECT_EQ(path_seen_by_node, bin_.string());
  // npm_path_ holds the PATH the fake npm ran with, which now includes /machine/bin.
  EXPECT_EQ(read_text(npm_path_), bin_.string() + ":/machine/bin\n");
  EXPECT_NE(log().find("npm install -g @anthropic-ai/claude-code"), std::string::npos);
}

// Node.js is absent and its installer fails. With either value of force, Claude Code must be
// blocked and npm must never run, even though the fake npm would succeed.
TEST_F(BatchRunTest, FailedNodeSkipsClaudeWhateverForceSays) {
  for (bool force : {false, true}) {
    SCOPED_TRACE(force);
    RecordingSink sink;
    fake("npm", "exit 0");
    download_succeeds();
    installers_.node = [](const fs::path&) -> Result<std::string> { return fail("node broke"); };

    EXPECT_EQ(install_all_software(sink, force, installers_),
              (Lines{download_line(), "[FAIL] Node.js v22: node broke",
                     "[SKIP] Claude Code: dependency installation failed"}));
    EXPECT_EQ(sink.stages("node").back(), "failed|node broke");
    EXPECT_EQ(sink.stages("claude"), (Lines{kQueued, kBlocked}));
    EXPECT_EQ(log().find("npm install"), std::string::npos);
  }
}

TEST_F(BatchRunTest, AnyAnsweringAgentKeepsClaudeOut) {
  // Each agent is asked only when the ones before it did not answer.
  struct Case {
    std::vector<std::string> answering;
    Lines keys;
    std::string asked;
  };
  // Each case gives the agents that answer, the expected batch keys, and the exact sequence of
  // version queries. For example, when only codex answers, claude is asked and fails, codex
  // answers, and opencode is never asked.
  const Case cases[] = {
      {{}, {"node", "claude"}, "claude --version\ncodex --version\nopencode --version\n"},
      {{"claude"}, {"node"}, "claude --version\n"},
      {{"codex"}, {"node"}, "claude --version\ncodex --version\n"},
      {{"opencode"}, {"node"}, "claude --version\ncodex --version\nopencode --version\n"},
      {{"codex", "opencode"}, {"node"}, "claude --version\ncodex --version\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.answering));
    // Present but failing counts as not installed.
    for (const std::string tool : {"claude", "codex", "opencode"}) fake(tool, "exit 1");
    for (const std::string& tool : c.answering) fake(tool, "echo 1.0.0");
    // The log is cleared so that each case compares only its own queries. Node.js is never faked
    // here, so it stays a key in every case.
    fs::remove(log_);
    EXPECT_EQ(batch_install_keys(), c.keys);
    EXPECT_EQ(log(), c.asked);
  }
}

// With force true, the present Node.js v22.14.0 is reinstalled without being queried. codex
// answering still keeps Claude Code out of the batch.
TEST_F(BatchRunTest, ForceReinstallsNodeWithoutAskingAndLeavesClaudeOut) {
  fake("node", "echo v22.14.0");
  fake("codex", "echo 0.1.0");
  download_succeeds();
  installers_.node = [](const fs::path&) -> Result<std::string> { return "reinstalled"; };

  EXPECT_EQ(run(true), (Lines{download_line(), "[OK] Node.js v22: reinstalled"}));
  EXPECT_EQ(sink_.stages("node"), (Lines{kQueued, kDownloading, "downloaded|" + downloaded_text(),
                                         kInstalling, "done|reinstalled"}));
  EXPECT_TRUE(sink_.stages("claude").empty());
  EXPECT_EQ(log().find("node --version"), std::string::npos);
}

}  // namespace
}  // namespace corvel::env
