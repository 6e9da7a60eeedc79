// The batch install when installs fail, crash or wait on each other, and when events cannot be
// sent.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <stdexcept>

#include "batch_fixture.h"
#include "commands/env/batch_run.h"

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
using corvel::testing::RecordingSink;
using corvel::testing::ThrowingSink;

TEST_F(BatchRunTest, PrefetchFailureOrCrashWarnsAndTheInstallStillRuns) {
  struct Case {
    std::function<Result<fs::path>(const fs::path&)> download;
    std::string line;
  };
  // A download that returns an error gives a warning quoting that error. One that throws gives a
  // fixed warning. In both cases the installer is left to fetch on its own.
  const Case cases[] = {
      {[](const fs::path&) -> Result<fs::path> { return fail("HTTP 404 Not Found for x"); },
       "[WARN] Node.js v22 Download prefetch failed: HTTP 404 Not Found for x. Install step "
       "will retry."},
      {[](const fs::path&) -> Result<fs::path> { throw std::runtime_error("crash"); },
       "[WARN] Installer download prefetch panicked"},
  };
  // Claude reports a version, so only the Node.js task shows up in the lines.
  fake("claude", "echo 2.0.0");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    RecordingSink sink;
    installers_.download_node = c.download;
    installers_.node = [](const fs::path&) -> Result<std::string> { return "installed"; };
    EXPECT_EQ(install_all_software(sink, false, installers_),
              (Lines{c.line, "[OK] Node.js v22: installed"}));
    // There is no downloaded stage: the prefetch failed, so the next stage is installing.
    EXPECT_EQ(sink.stages("node"), (Lines{kQueued, kDownloading, kInstalling, "done|installed"}));
  }
}

TEST_F(BatchRunTest, CrashedWorkerIsReportedAndDoesNotBlockDependents) {
  fake("npm", "exit 0");
  download_succeeds();
  // The Node.js installer throws instead of returning a Result.
  installers_.node = [](const fs::path&) -> Result<std::string> {
    throw std::runtime_error("installer crashed");
  };

  // The throw becomes a generic failure line. Claude Code, which depends on Node.js, is still
  // installed rather than skipped.
  EXPECT_EQ(run(false), (Lines{download_line(), "[FAIL] Batch install task panicked",
                               "[OK] Claude Code: " + claude_ok()}));
  // No final stage for the crashed task.
  EXPECT_EQ(sink_.stages("node"),
            (Lines{kQueued, kDownloading, "downloaded|" + downloaded_text(), kInstalling}));
  // The shared lock of the kind is free again for other commands.
  std::mutex& lock = install_lock(InstallKind::SystemInstaller);
  // try_lock succeeding shows the crashed worker released the SystemInstaller lock on its way out.
  ASSERT_TRUE(lock.try_lock());
  lock.unlock();
}

TEST_F(BatchRunTest, CrashPoisonsItsKindForTheRestOfThisRunOnly) {
  constexpr std::string_view on_git[] = {"git"};
  // after shares git's kind and depends on git. pnpm also depends on git but has a different kind.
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

  // after fails on the poisoned lock of its kind instead of being skipped. pnpm, of another kind,
  // installs.
  EXPECT_EQ(run_batch_install(sink_, tasks, true, cache_, installers_),
            (Lines{"[FAIL] Batch install task panicked", "[FAIL] After: Install lock was poisoned",
                   "[OK] pnpm: npm pnpm"}));
  EXPECT_EQ(sink_.stages("after"), (Lines{kQueued, "failed|Install lock was poisoned"}));

  // The next run starts with sound locks.
  installers_.git = [](const fs::path&) -> Result<std::string> { return "git ok"; };
  // With git working, after reaches dispatch and fails only because no installer knows its id, so
  // the poisoning did not carry over.
  EXPECT_EQ(run_batch_install(sink_, tasks, true, cache_, installers_),
            (Lines{"[OK] Git: git ok", "[FAIL] After: Unsupported batch install task: after",
                   "[OK] pnpm: npm pnpm"}));
}

TEST_F(BatchRunTest, OneKindInstallsAtATimeDifferentKindsTogether) {
  const std::vector<std::string> keys = {"python", "node", "uv", "pnpm"};
  const auto tasks = batch_tasks_for_keys(keys);
  download_succeeds();

  // Counts the SystemInstaller workers running at once and the most ever seen; the peak must stay
  // 1.
  std::atomic<int> system_running = 0;
  std::atomic<int> system_peak = 0;
  auto system = [&](std::string name) {
    return [&, name](const fs::path&) -> Result<std::string> {
      // The worker holds the kind's shared install lock, the one every install command takes.
      std::mutex& lock = install_lock(InstallKind::SystemInstaller);
      // If the lock could be taken here, no worker held it while this installer ran.
      if (lock.try_lock()) {
        lock.unlock();
        ADD_FAILURE() << name << " runs without the system installer lock";
      }
      const int now = ++system_running;
      int peak = system_peak.load();
      // Raises the peak to now unless another worker already raised it as high. A failed exchange
      // reloads peak: with now 2 and a stored 1, it retries until the stored value is 2 or more.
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
    // Each arrival bumps the count and wakes the other. Both return true once two have arrived, or
    // false after 60 seconds, so a run that puts the two kinds one after the other fails instead
    // of hanging.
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

  // The lines come in task order even though uv and pnpm finish together.
  EXPECT_EQ(run_batch_install(sink_, tasks, true, cache_, installers_),
            (Lines{download_line(), "[OK] Python: Python ok", "[OK] Node.js v22: Node.js ok",
                   "[OK] uv: uv ok", "[OK] pnpm: pnpm ok"}));
  EXPECT_EQ(system_peak, 1);
  // Queued in task order before anything else.
  const auto payloads = sink_.payloads();
  // The first four events are the queued stages of the four tasks, in key order, before any
  // download or install event.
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
  // a fails at dispatch. b is skipped for its failed dependency, and c for b's, so the block
  // spreads along the whole chain.
  EXPECT_EQ(run_batch_install(sink_, tasks, false, cache_, installers_),
            (Lines{"[FAIL] A: Unsupported batch install task: a",
                   "[SKIP] B: dependency installation failed",
                   "[SKIP] C: dependency installation failed"}));
  EXPECT_EQ(sink_.stages("a"),
            (Lines{kQueued, kInstalling, "failed|Unsupported batch install task: a"}));
  // A blocked task never reaches the installing stage.
  EXPECT_EQ(sink_.stages("c"), (Lines{kQueued, kBlocked}));
}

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
  // blocked_batch_tasks returns every task with a failed or blocked dependency, wherever it sits
  // in the list. It leaves out the failed tasks themselves.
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

TEST_F(BatchRunTest, FailingEventSendsChangeNothing) {
  // npm is a script that only logs, so the Claude Code install succeeds.
  npm_logging_path();
  download_succeeds();
  installers_.node = [](const fs::path&) -> Result<std::string> { return "Installed Node.js"; };
  ThrowingSink sink;
  // The lines are the same as with a recording sink, so a sink that throws on every send changes
  // no result.
  EXPECT_EQ(install_all_software(sink, false, installers_),
            (Lines{download_line(), "[OK] Node.js v22: Installed Node.js",
                   "[OK] Claude Code: " + claude_ok()}));
}

TEST_F(BatchRunTest, PlanAndLayerErrorsEndTheCommand) {
  constexpr std::string_view on_self[] = {"a"};
  struct Case {
    std::vector<BatchInstallTask> tasks;
    std::string error;
  };
  // Claude alone names node, which this batch lacks. A task that depends on itself is the smallest
  // cycle.
  const Case cases[] = {
      {{*batch_task_for_key("claude")}, "Batch install task claude depends on unknown task node"},
      {{{"a", "A", on_self, std::nullopt}}, "Batch install task dependency cycle detected"},
  };
  for (const Case& c : cases) {
    RecordingSink sink;
    EXPECT_EQ(run_batch_install(sink, c.tasks, true, cache_, installers_),
              Result<Lines>(fail(c.error)));
    // Planning fails before any event is sent, not even a queued stage.
    EXPECT_TRUE(sink.payloads().empty()) << c.error;
  }

  // A layer naming a task the batch does not have.
  installers_.git = [](const fs::path&) -> Result<std::string> { return "git ok"; };
  const std::vector<BatchInstallTask> tasks = {*batch_task_for_key("git")};
  // run_batch_plan takes its plan from the caller. A layer id absent from the task list ends the
  // command with an error.
  EXPECT_EQ(run_batch_plan(sink_, tasks, BatchPlan{{"git", "ghost"}}, true, cache_, installers_),
            Result<Lines>(fail("Unknown batch install task in layer: ghost")));
}

}  // namespace
}  // namespace corvel::env
