/*
 * Tests the batch installer. install_all_software chooses the task keys: Node.js, plus the agent
 * npm package unless some agent tool already answers --version. run_batch_install and
 * run_batch_plan put tasks into dependency layers, run each task while it holds its kind's shared
 * install lock, return one report line per outcome, and send progress events through an EventSink.
 * BatchRunTest replaces every real installer and the Node.js download with lambdas that fail the
 * test when called unexpectedly; programs on PATH are faked through EnvTest. RecordingSink keeps
 * the events so that each task's stage order can be checked.
 */
#include "commands/env/batch_run.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <stdexcept>

#include "commands/env/operations.h"
#include "common/settings.h"
#include "env_fixture.h"

namespace corvel::env {
namespace {
namespace fs = std::filesystem;
using corvel::testing::EnvTest;
using corvel::testing::read_text;
using corvel::testing::write_text;
using Lines = std::vector<std::string>;

// Appends under a mutex because installers of different kinds run at the same time and their
// events can arrive together.
class RecordingSink : public EventSink {
 public:
  void emit(const std::string& name, const nlohmann::ordered_json& payload) override {
    std::lock_guard lock(mutex_);
    names_.push_back(name);
    payloads_.push_back(payload);
  }

  // "stage|message" of one task, in the order sent.
  Lines stages(std::string_view task_id) const {
    std::lock_guard lock(mutex_);
    Lines out;
    for (const auto& p : payloads_) {
      // Payloads of other tasks are skipped; get<std::string> requires every matching payload to
      // hold string stage and message fields.
      if (p["taskId"] == task_id) {
        out.push_back(p["stage"].get<std::string>() + "|" + p["message"].get<std::string>());
      }
    }
    return out;
  }

  std::vector<nlohmann::ordered_json> payloads() const {
    std::lock_guard lock(mutex_);
    return payloads_;
  }
  Lines names() const {
    std::lock_guard lock(mutex_);
    return names_;
  }

 private:
  mutable std::mutex mutex_;
  Lines names_;
  std::vector<nlohmann::ordered_json> payloads_;
};

// Every send fails; the run must not notice.
class ThrowingSink : public EventSink {
 public:
  void emit(const std::string&, const nlohmann::ordered_json&) override {
    throw std::runtime_error("web view gone");
  }
};

// Stage|message texts sent at fixed points. Every task is queued first, and a task whose
// dependency failed goes straight from queued to skipped.
const char* const kQueued = "queued|Waiting to install";
const char* const kDownloading = "downloading|Downloading installer";
const char* const kInstalling = "installing|Installing";
const char* const kBlocked = "skipped|Skipped because dependency installation failed";

// The success text of the agent package's npm install, which names the first npm mirror from
// settings.
std::string claude_ok() {
  return "Successfully installed npm package: @anthropic-ai/claude-code via " +
         std::string(settings::npm_mirrors[0]);
}

class BatchRunTest : public EnvTest {
 protected:
  void SetUp() override {
    EnvTest::SetUp();
    // The machine PATH that each layer's refresh brings in.
    write_text(dir_.path() / "etc" / "environment", "PATH=\"/machine/bin\"\n");
    // No real installer or download ever runs here: a test sets the ones it expects.
    auto unexpected = [](std::string name) {
      // A call that was not expected records a gtest failure but still returns an error, so the
      // run goes on and the mismatch also shows in the report lines.
      return [name](const fs::path&) -> Result<std::string> {
        ADD_FAILURE() << name << " installer was not expected to run";
        return fail("unexpected " + name);
      };
    };
    installers_.node = unexpected("node");
    installers_.git = unexpected("git");
    installers_.python = unexpected("python");
    // Any download counts as unexpected until download_succeeds replaces this lambda.
    installers_.download_node = [](const fs::path&) -> Result<fs::path> {
      ADD_FAILURE() << "no download was expected";
      return fail("unexpected download");
    };
  }

  // The download puts nothing on the disk; its path is what the messages show.
  void download_succeeds() {
    // Checks that the download is handed the cache folder, and returns a path inside it without
    // creating the file.
    installers_.download_node = [this](const fs::path& cache) -> Result<fs::path> {
      EXPECT_EQ(cache, cache_);
      return cache / "node-v22.14.0-linux-x64.tar.xz";
    };
  }
  std::string downloaded_text() const {
    return "Downloaded installer: " + (cache_ / "node-v22.14.0-linux-x64.tar.xz").string();
  }
  std::string download_line() const { return "[OK] Node.js v22 download: " + downloaded_text(); }

  // npm that logs its call and the PATH it was started with.
  void npm_logging_path() {
    // The fake npm appends its arguments to log_ and writes its PATH to npm_path_, so a test can
    // see which PATH the second layer ran with.
    write_text(bin_ / "npm",
               "#!/bin/sh\necho \"npm $*\" >> '" + log_.string() + "'\necho \"$PATH\" > '" +
                   npm_path_.string() + "'\n",
               0755);
  }

  Result<Lines> run(bool force) { return install_all_software(sink_, force, installers_); }

  // The cache folder that the download and the Node.js installer must both be handed.
  fs::path cache_ = home_ / ".corvel-agent" / "cache";
  fs::path npm_path_ = dir_.path() / "npm-path.txt";
  BatchInstallers installers_;
  RecordingSink sink_;
};

// Node reports v22 and the agent tool answers, so only Node.js is queued, then skipped. The
// refresh still runs once and appends the machine PATH from etc/environment after bin_.
TEST_F(BatchRunTest, EverythingPresentNothingInstalledPathRefreshedOnce) {
  fake("node", "echo v22.14.0");
  fake("claude", "echo 2.0.0");

  EXPECT_EQ(run(false), Lines{"[SKIP] Node.js v22: already available"});
  EXPECT_EQ(sink_.stages("node"), (Lines{kQueued, "skipped|Already available"}));
  EXPECT_EQ(sink_.payloads().size(), 2u);
  // Claude Code answers, so the other agents are not asked; Node.js is asked before the
  // prefetch and again in its layer.
  EXPECT_EQ(log(), "claude --version\nnode --version\nnode --version\n");
  EXPECT_EQ(platform::process_path(), bin_.string() + ":/machine/bin");
}

// Absent force behaves as false. The first payload is compared whole to pin the field order and
// texts.
TEST_F(BatchRunTest, CommandReadsAbsentForceAsFalse) {
  // A newer major version still counts as Node.js v22 being available, so the real installers are
  // never reached.
  fake("node", "echo v23.1.0");
  fake("claude", "echo 2.0.0");
  RecordingSink sink;
  // The real installers: nothing may need them here.
  auto report = install_all_software(sink, std::nullopt);
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(*report, Lines{"[SKIP] Node.js v22: already available"});
  EXPECT_EQ(sink.names(), (Lines{"env-install-progress", "env-install-progress"}));
  EXPECT_EQ(
      sink.payloads()[0].dump(),
      R"({"taskId":"node","label":"Node.js v22","stage":"queued","message":"Waiting to install"})");
}

// v21 is too old, so Node.js is downloaded and installed in the first layer, and the agent package
// is installed in the second through the fake npm.
TEST_F(BatchRunTest, NodeThenClaudeInTwoLayers) {
  fake("node", "echo v21.7.3");
  npm_logging_path();
  download_succeeds();
  std::string path_seen_by_node;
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
  EXPECT_EQ(read_text(npm_path_), bin_.string() + ":/machine/bin\n");
  EXPECT_NE(log().find("npm install -g @anthropic-ai/claude-code"), std::string::npos);
}

// A failed dependency blocks its dependent even with force, and npm install never runs. Each pass
// uses its own sink and sets the installers again.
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
    // The log is cleared so that each case sees only its own --version calls.
    fs::remove(log_);
    // The Node.js key is always listed; the agent package key only when no agent tool answered.
    EXPECT_EQ(batch_install_keys(), c.keys);
    EXPECT_EQ(log(), c.asked);
  }
}

// With force, Node.js is reinstalled without a node --version call, and an answering agent tool
// still keeps the agent package out of the batch.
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

// A prefetch error becomes a WARN line carrying its message, and a thrown exception becomes a
// fixed WARN line. Either way no downloaded stage is sent, and the install step still runs.
TEST_F(BatchRunTest, PrefetchFailureOrCrashWarnsAndTheInstallStillRuns) {
  struct Case {
    std::function<Result<fs::path>(const fs::path&)> download;
    std::string line;
  };
  const Case cases[] = {
      {[](const fs::path&) -> Result<fs::path> { return fail("HTTP 404 Not Found for x"); },
       "[WARN] Node.js v22 Download prefetch failed: HTTP 404 Not Found for x. Install step "
       "will retry."},
      {[](const fs::path&) -> Result<fs::path> { throw std::runtime_error("crash"); },
       "[WARN] Installer download prefetch panicked"},
  };
  fake("claude", "echo 2.0.0");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    RecordingSink sink;
    installers_.download_node = c.download;
    installers_.node = [](const fs::path&) -> Result<std::string> { return "installed"; };
    EXPECT_EQ(install_all_software(sink, false, installers_),
              (Lines{c.line, "[OK] Node.js v22: installed"}));
    EXPECT_EQ(sink.stages("node"), (Lines{kQueued, kDownloading, kInstalling, "done|installed"}));
  }
}

// An exception from an installer becomes a generic FAIL line and sends no final stage. It does not
// count as a failure for dependents, so the agent package still installs.
TEST_F(BatchRunTest, CrashedWorkerIsReportedAndDoesNotBlockDependents) {
  fake("npm", "exit 0");
  download_succeeds();
  installers_.node = [](const fs::path&) -> Result<std::string> {
    throw std::runtime_error("installer crashed");
  };

  EXPECT_EQ(run(false), (Lines{download_line(), "[FAIL] Batch install task panicked",
                               "[OK] Claude Code: " + claude_ok()}));
  // No final stage for the crashed task.
  EXPECT_EQ(sink_.stages("node"),
            (Lines{kQueued, kDownloading, "downloaded|" + downloaded_text(), kInstalling}));
  // The shared lock of the kind is free again for other commands.
  std::mutex& lock = install_lock(InstallKind::SystemInstaller);
  ASSERT_TRUE(lock.try_lock());
  lock.unlock();
}

// The throw from the git installer poisons the SystemInstaller lock. "after", of the same kind,
// then fails with the poisoned-lock message instead of being blocked, while pnpm, of another kind
// and also depending on git, still runs. The second run starts with sound locks; "after" then
// fails only because it has no installer.
TEST_F(BatchRunTest, CrashPoisonsItsKindForTheRestOfThisRunOnly) {
  constexpr std::string_view on_git[] = {"git"};
  const std::vector<BatchInstallTask> tasks = {
      *batch_task_for_key("git"),
      {"after", "After", on_git, InstallKind::SystemInstaller},
      {"pnpm", "pnpm", on_git, InstallKind::NpmGlobal},
  };
  installers_.git = [](const fs::path&) -> Result<std::string> {
    throw std::runtime_error("crash");
  };
  installers_.npm_global = [](const std::string& package) -> Result<std::string> {
    return "npm " + package;
  };

  EXPECT_EQ(run_batch_install(sink_, tasks, true, cache_, installers_),
            (Lines{"[FAIL] Batch install task panicked", "[FAIL] After: Install lock was poisoned",
                   "[OK] pnpm: npm pnpm"}));
  EXPECT_EQ(sink_.stages("after"), (Lines{kQueued, "failed|Install lock was poisoned"}));

  // The next run starts with sound locks.
  installers_.git = [](const fs::path&) -> Result<std::string> { return "git ok"; };
  EXPECT_EQ(run_batch_install(sink_, tasks, true, cache_, installers_),
            (Lines{"[OK] Git: git ok", "[FAIL] After: Unsupported batch install task: after",
                   "[OK] pnpm: npm pnpm"}));
}

// Python and Node.js share the SystemInstaller kind, so system_peak must stay at 1. uv and pnpm
// are of different kinds, and each waits for the other, so both pass only when they run at the
// same time.
TEST_F(BatchRunTest, OneKindInstallsAtATimeDifferentKindsTogether) {
  const std::vector<std::string> keys = {"python", "node", "uv", "pnpm"};
  const auto tasks = batch_tasks_for_keys(keys);
  download_succeeds();

  std::atomic<int> system_running = 0;
  std::atomic<int> system_peak = 0;
  auto system = [&](std::string name) {
    return [&, name](const fs::path&) -> Result<std::string> {
      // The worker holds the kind's shared install lock, the one every install command takes.
      std::mutex& lock = install_lock(InstallKind::SystemInstaller);
      // Getting the lock means nobody held it, so the installer ran without its kind's lock.
      if (lock.try_lock()) {
        lock.unlock();
        ADD_FAILURE() << name << " runs without the system installer lock";
      }
      const int now = ++system_running;
      int peak = system_peak.load();
      // Raises system_peak to now unless it is already higher; on failure compare_exchange_weak
      // reloads peak and the loop tests again.
      while (now > peak && !system_peak.compare_exchange_weak(peak, now)) {
      }
      --system_running;
      return name + " ok";
    };
  };
  installers_.python = system("Python");
  installers_.node = system("Node.js");

  // uv and pnpm wait for each other: this only ends well when both run at the same time.
  std::mutex meet_mutex;
  std::condition_variable met;
  int arrived = 0;
  auto meet = [&](InstallKind kind) {
    std::mutex& lock = install_lock(kind);
    if (lock.try_lock()) {
      lock.unlock();
      ADD_FAILURE() << "a worker runs without its kind's lock";
    }
    std::unique_lock hold(meet_mutex);
    ++arrived;
    met.notify_all();
    // wait_for returns false when the other installer has not arrived within 60 seconds.
    return met.wait_for(hold, std::chrono::seconds(60), [&] { return arrived >= 2; });
  };
  installers_.uv = [&]() -> Result<std::string> {
    EXPECT_TRUE(meet(InstallKind::PipPackage)) << "uv and pnpm did not install at the same time";
    return "uv ok";
  };
  installers_.npm_global = [&](const std::string& package) -> Result<std::string> {
    EXPECT_TRUE(meet(InstallKind::NpmGlobal)) << "uv and pnpm did not install at the same time";
    return package + " ok";
  };

  EXPECT_EQ(run_batch_install(sink_, tasks, true, cache_, installers_),
            (Lines{download_line(), "[OK] Python: Python ok", "[OK] Node.js v22: Node.js ok",
                   "[OK] uv: uv ok", "[OK] pnpm: pnpm ok"}));
  EXPECT_EQ(system_peak, 1);
  // Queued in task order before anything else.
  const auto payloads = sink_.payloads();
  for (size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(payloads[i]["taskId"], keys[i]);
    EXPECT_EQ(payloads[i]["stage"], "queued");
  }
}

TEST_F(BatchRunTest, FailureBlocksWholeChainsOfDependents) {
  constexpr std::string_view on_a[] = {"a"};
  constexpr std::string_view on_b[] = {"b"};
  // Tasks without a kind take no lock; "a" has no installer, so it fails.
  const std::vector<BatchInstallTask> tasks = {
      {"a", "A", {}, std::nullopt},
      {"b", "B", on_a, std::nullopt},
      {"c", "C", on_b, std::nullopt},
  };
  // a fails for want of an installer; b depends on a, and c on b, so both are skipped and neither
  // is sent an installing stage.
  EXPECT_EQ(run_batch_install(sink_, tasks, false, cache_, installers_),
            (Lines{"[FAIL] A: Unsupported batch install task: a",
                   "[SKIP] B: dependency installation failed",
                   "[SKIP] C: dependency installation failed"}));
  EXPECT_EQ(sink_.stages("a"),
            (Lines{kQueued, kInstalling, "failed|Unsupported batch install task: a"}));
  EXPECT_EQ(sink_.stages("c"), (Lines{kQueued, kBlocked}));
}

// blocked_batch_tasks returns the tasks that depend on a failed one, directly or through other
// tasks, whatever the order of the list. Failed tasks themselves are never included.
TEST(BlockedBatchTasks, SpreadsAlongChainsInAnyListOrder) {
  constexpr std::string_view on_a[] = {"a"};
  constexpr std::string_view on_b[] = {"b"};
  constexpr std::string_view on_x_and_a[] = {"x", "a"};
  const BatchInstallTask a{"a", "A", {}, std::nullopt};
  const BatchInstallTask b{"b", "B", on_a, std::nullopt};
  const BatchInstallTask c{"c", "C", on_b, std::nullopt};
  const BatchInstallTask d{"d", "D", on_x_and_a, std::nullopt};
  const BatchInstallTask x{"x", "X", {}, std::nullopt};
  struct Case {
    std::vector<BatchInstallTask> tasks;
    PendingSet failed;
    PendingSet blocked;
  };
  const Case cases[] = {
      {{a, b, c}, {}, {}},
      {{a, b, c}, {"a"}, {"b", "c"}},
      {{c, b, a}, {"a"}, {"b", "c"}},  // dependents listed first still end up blocked
      {{a, b, c}, {"b"}, {"c"}},
      {{a, b, c}, {"a", "b"}, {"c"}},  // a failed task is never blocked
      {{x, a, d}, {"x"}, {"d"}},       // any one failed dependency blocks
  };
  for (const Case& cs : cases) {
    EXPECT_EQ(blocked_batch_tasks(cs.tasks, cs.failed), cs.blocked);
  }
}

// Every emit throws, yet the report lines are the same as with a working sink.
TEST_F(BatchRunTest, FailingEventSendsChangeNothing) {
  npm_logging_path();
  download_succeeds();
  installers_.node = [](const fs::path&) -> Result<std::string> { return "Installed Node.js"; };
  ThrowingSink sink;
  EXPECT_EQ(install_all_software(sink, false, installers_),
            (Lines{download_line(), "[OK] Node.js v22: Installed Node.js",
                   "[OK] Claude Code: " + claude_ok()}));
}

// The plan is checked before any event is sent: a dependency on a task outside the batch and a
// task depending on itself both fail with no payload. A layer naming a key that the batch lacks
// fails the whole command.
TEST_F(BatchRunTest, PlanAndLayerErrorsEndTheCommand) {
  constexpr std::string_view on_self[] = {"a"};
  struct Case {
    std::vector<BatchInstallTask> tasks;
    std::string error;
  };
  const Case cases[] = {
      {{*batch_task_for_key("claude")}, "Batch install task claude depends on unknown task node"},
      {{{"a", "A", on_self, std::nullopt}}, "Batch install task dependency cycle detected"},
  };
  for (const Case& c : cases) {
    RecordingSink sink;
    EXPECT_EQ(run_batch_install(sink, c.tasks, true, cache_, installers_),
              Result<Lines>(fail(c.error)));
    EXPECT_TRUE(sink.payloads().empty()) << c.error;
  }

  // A layer naming a task the batch does not have.
  installers_.git = [](const fs::path&) -> Result<std::string> { return "git ok"; };
  const std::vector<BatchInstallTask> tasks = {*batch_task_for_key("git")};
  EXPECT_EQ(run_batch_plan(sink_, tasks, BatchPlan{{"git", "ghost"}}, true, cache_, installers_),
            Result<Lines>(fail("Unknown batch install task in layer: ghost")));
}

}  // namespace
}  // namespace corvel::env
