// The one-click batch install: Node.js, and Claude Code when no agent command line answers,
// installed layer by layer in dependency order. Tasks of one layer run on their own threads;
// two tasks of one kind never install at once (they share the kind's install lock). Every
// stage of every task goes out as an "env-install-progress" event; the result is a list of
// report lines. Install failures are report lines, not errors.
#pragma once

#include <filesystem>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "commands/env/batch_plan.h"
#include "common/event_sink.h"
#include "common/result.h"

namespace corvel::env {

inline constexpr std::string_view kInstallProgressEvent = "env-install-progress";

// The payload of "env-install-progress".
struct InstallProgress {
  std::string task_id;
  std::string label;
  std::string stage;  // queued, downloading, downloaded, installing, done, failed, skipped
  std::string message;
};

// {"taskId", "label", "stage", "message"} in this order.
nlohmann::ordered_json to_json(const InstallProgress& progress);

// What a worker hands back: the task and its installer's success or error text.
struct BatchTaskResult {
  std::string task_id;
  std::string label;
  Result<std::string> result;
};

// The lock of one kind for one run: the kind's shared install lock, and whether a holder
// ended by an unhandled failure during this run (then every later holder of this run fails).
struct BatchKindLock {
  explicit BatchKindLock(std::mutex& m) : mutex(m) {}
  std::mutex& mutex;
  bool poisoned = false;  // guarded by mutex
};

// The command: picks the keys, plans, prefetches the Node.js installer, runs the layers; an
// absent `force` is false. Fails only with a plan error, an id of a layer without a task, or a
// thread that cannot be started.
Result<std::vector<std::string>> install_all_software(EventSink& app, std::optional<bool> force,
                                                      const BatchInstallers& installers = {});

// "node", plus "claude" when Claude Code needs installing and neither codex nor opencode
// answers "--version".
std::vector<std::string> batch_install_keys();

// Plans the tasks and runs the plan, with the installer cache in cache_dir.
Result<std::vector<std::string>> run_batch_install(EventSink& app,
                                                   std::span<const BatchInstallTask> tasks,
                                                   bool force,
                                                   const std::filesystem::path& cache_dir,
                                                   const BatchInstallers& installers = {});

// Runs a ready plan over the tasks: queued events, prefetch, then layer by layer.
Result<std::vector<std::string>> run_batch_plan(EventSink& app,
                                                std::span<const BatchInstallTask> tasks,
                                                const BatchPlan& plan, bool force,
                                                const std::filesystem::path& cache_dir,
                                                const BatchInstallers& installers = {});

// The ids of tasks that must not run because a dependency failed, directly or through a
// chain of dependencies. A failed task itself is never blocked.
PendingSet blocked_batch_tasks(std::span<const BatchInstallTask> tasks, const PendingSet& failed);

// Starts one download thread for the "node" task when it is forced or needs installing,
// after its "downloading" event; returns the handles in task order.
Result<std::vector<std::future<std::string>>> spawn_installer_prefetch(
    EventSink& app, std::span<const BatchInstallTask> tasks, bool force,
    const std::filesystem::path& cache_dir, const BatchInstallers& installers);
// The body of a download thread: one report line.
std::string prefetch_installer(EventSink& app, const std::filesystem::path& cache_dir,
                               const BatchInstallTask& task, const BatchInstallers& installers);
// Puts the task's installer into the cache: "Downloaded installer: {}" or the error text.
Result<std::string> download_installer(const BatchInstallTask& task,
                                       const std::filesystem::path& cache_dir,
                                       const BatchInstallers& installers);
// Waits for each download thread in order; their lines in that order.
std::vector<std::string> join_installer_prefetches(std::vector<std::future<std::string>>& handles);

// The body of a worker thread: takes the kind's lock (when there is one), installs, reports.
BatchTaskResult run_batch_worker(EventSink& app, const std::filesystem::path& cache_dir,
                                 const BatchInstallTask& task, BatchKindLock* lock,
                                 const BatchInstallers& installers);

}  // namespace corvel::env
