/*
 * Runs a batch install and reports its progress as events and report lines. install_all_software
 * picks the keys and tasks, and run_batch_install layers them before run_batch_plan executes the
 * plan. That run emits "queued" for each task, downloads the Node.js installer in a thread and
 * waits for it, then walks the layers. In each layer, tasks behind a failed dependency or already
 * present (unless forced) are skipped, and the rest run at once in threads through
 * run_batch_worker. A per-kind lock makes tasks of the same kind run one at a time.
 */
#include "commands/env/batch_run.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <map>

#include "commands/env/path_upkeep.h"
#include "commands/env/probes.h"
#include "common/strings.h"
#include "platform/user_paths.h"

namespace corvel::env {

namespace fs = std::filesystem;

namespace {

// A send that fails changes nothing of the run.
void send_progress(EventSink& app, const BatchInstallTask& task, std::string_view stage,
                   std::string_view message) {
  // Any exception from emit is swallowed, so a failed event send never stops an install.
  try {
    app.emit(std::string(kInstallProgressEvent),
             to_json(InstallProgress{std::string(task.id), std::string(task.label),
                                     std::string(stage), std::string(message)}));
  } catch (...) {
  }
}

// Returns a pointer into the caller's span, valid only while that storage lives.
const BatchInstallTask* find_task(std::span<const BatchInstallTask> tasks, std::string_view id) {
  const auto it = std::ranges::find(tasks, id, &BatchInstallTask::id);
  return it == tasks.end() ? nullptr : &*it;
}

// True when running `program --version` counts as installed by probe_command.
bool agent_answers(std::string_view program) {
  return probe_command(program, {"--version"}, program).installed;
}

}  // namespace

nlohmann::ordered_json to_json(const InstallProgress& progress) {
  nlohmann::ordered_json json;
  json["taskId"] = progress.task_id;
  json["label"] = progress.label;
  json["stage"] = progress.stage;
  json["message"] = progress.message;
  return json;
}

// node is always listed. claude is added only when it is missing and neither codex nor opencode
// answers; with codex present, the keys are just {"node"}.
std::vector<std::string> batch_install_keys() {
  std::vector<std::string> keys{"node"};
  if (needs_install("claude") && !agent_answers("codex") && !agent_answers("opencode")) {
    keys.emplace_back("claude");
  }
  return keys;
}

Result<std::vector<std::string>> install_all_software(EventSink& app, std::optional<bool> force,
                                                      const BatchInstallers& installers) {
  const fs::path cache_dir = app_data_dir() / "cache";
  const std::vector<std::string> keys = batch_install_keys();
  const std::vector<BatchInstallTask> tasks = batch_tasks_for_keys(keys);
  // An absent force flag means not forced.
  return run_batch_install(app, tasks, force.value_or(false), cache_dir, installers);
}

Result<std::vector<std::string>> run_batch_install(EventSink& app,
                                                   std::span<const BatchInstallTask> tasks,
                                                   bool force, const fs::path& cache_dir,
                                                   const BatchInstallers& installers) {
  auto plan = plan_batch_layers(tasks);
  // A plan error (unknown dependency or cycle) returns before any event is sent.
  if (!plan) return fail(plan.error());
  return run_batch_plan(app, tasks, *plan, force, cache_dir, installers);
}

// Repeats passes until a pass blocks nothing new, so chains of any length are caught whatever the
// task order. If python failed, uv is blocked, and then anything depending on uv. Failed tasks
// themselves are not put in the blocked set.
PendingSet blocked_batch_tasks(std::span<const BatchInstallTask> tasks, const PendingSet& failed) {
  PendingSet blocked;
  bool changed = true;
  while (changed) {
    changed = false;
    for (const BatchInstallTask& task : tasks) {
      if (failed.contains(task.id) || blocked.contains(task.id)) continue;
      const bool dependency_down = std::ranges::any_of(task.dependencies, [&](std::string_view d) {
        return failed.contains(d) || blocked.contains(d);
      });
      if (dependency_down) {
        blocked.emplace(task.id);
        changed = true;
      }
    }
  }
  return blocked;
}

Result<std::vector<std::string>> run_batch_plan(EventSink& app,
                                                std::span<const BatchInstallTask> tasks,
                                                const BatchPlan& plan, bool force,
                                                const fs::path& cache_dir,
                                                const BatchInstallers& installers) {
  // One lock per kind present, each the kind's shared install lock.
  std::map<InstallKind, BatchKindLock> locks;
  // locks.at below relies on every kind present in the tasks having been inserted here.
  for (const BatchInstallTask& task : tasks) {
    if (task.kind) locks.try_emplace(*task.kind, install_lock(*task.kind));
  }

  for (const BatchInstallTask& task : tasks)
    send_progress(app, task, "queued", "Waiting to install");

  // Failing to start the download thread aborts before any install runs.
  auto prefetches = spawn_installer_prefetch(app, tasks, force, cache_dir, installers);
  if (!prefetches) return fail(prefetches.error());
  // Waits for every download, so the Node.js installer is in the cache, or has warned, before the
  // first layer starts.
  std::vector<std::string> report = join_installer_prefetches(*prefetches);

  PendingSet failed;
  for (const BatchLayer& layer : plan) {
    // Only failures from earlier layers count, because tasks in one layer never depend on each
    // other.
    const PendingSet blocked = blocked_batch_tasks(tasks, failed);
    // Leaving this scope early waits for every worker already started.
    std::vector<std::pair<const BatchInstallTask*, std::future<BatchTaskResult>>> workers;
    for (const std::string& id : layer) {
      const BatchInstallTask* task = find_task(tasks, id);
      // Catches a layer id that is not among the given tasks, such as one from a plan built for
      // another list.
      if (task == nullptr) return fail(fmt::format("Unknown batch install task in layer: {}", id));
      if (blocked.contains(id)) {
        send_progress(app, *task, "skipped", "Skipped because dependency installation failed");
        report.push_back(fmt::format("[SKIP] {}: dependency installation failed", task->label));
      } else if (force || needs_install(id)) {
        // A task without a kind gets no lock and runs alongside all others.
        BatchKindLock* lock = task->kind ? &locks.at(*task->kind) : nullptr;
        try {
          // The task and cache_dir are copied into the thread, while app and installers are
          // referenced. Every future from std::async is waited on before this function returns.
          workers.emplace_back(task, std::async(std::launch::async, [&app, cache_dir, copy = *task,
                                                                     lock, &installers] {
                                 return run_batch_worker(app, cache_dir, copy, lock, installers);
                               }));
        } catch (const std::exception& e) {
          // Returning here still waits for workers already started in this layer, as their futures
          // are destroyed.
          return fail(fmt::format("Failed to start batch install thread: {}", e.what()));
        }
      } else {
        send_progress(app, *task, "skipped", "Already available");
        report.push_back(fmt::format("[SKIP] {}: already available", task->label));
      }
    }
    // Results are collected in start order, so report lines follow layer order rather than finish
    // order.
    for (auto& [task, worker] : workers) {
      try {
        BatchTaskResult done = worker.get();
        if (done.result) {
          report.push_back(fmt::format("[OK] {}: {}", done.label, *done.result));
        } else {
          // Recording the id makes the next layers skip every task that depends on it.
          failed.emplace(done.task_id);
          report.push_back(fmt::format("[FAIL] {}: {}", done.label, done.result.error()));
        }
      } catch (...) {
        // An exception from a worker is reported without the task's name and is not added to
        // failed, so tasks depending on it are not skipped.
        report.emplace_back("[FAIL] Batch install task panicked");
      }
    }
    // Runs after each layer, before the next layer's needs_install probes.
    refresh_path_from_registry();
  }
  return report;
}

Result<std::vector<std::future<std::string>>> spawn_installer_prefetch(
    EventSink& app, std::span<const BatchInstallTask> tasks, bool force, const fs::path& cache_dir,
    const BatchInstallers& installers) {
  std::vector<std::future<std::string>> handles;
  for (const BatchInstallTask& task : tasks) {
    // Only node has an installer to download, and it is skipped when a usable node exists and
    // force is off.
    if (task.id != "node" || !(force || needs_install("node"))) continue;
    send_progress(app, task, "downloading", "Downloading installer");
    try {
      handles.push_back(std::async(std::launch::async, [&app, cache_dir, task, &installers] {
        return prefetch_installer(app, cache_dir, task, installers);
      }));
    } catch (const std::exception& e) {
      return fail(fmt::format("Failed to start installer download thread: {}", e.what()));
    }
  }
  return handles;
}

std::string prefetch_installer(EventSink& app, const fs::path& cache_dir,
                               const BatchInstallTask& task, const BatchInstallers& installers) {
  auto downloaded = download_installer(task, cache_dir, installers);
  if (!downloaded) {
    // A failed download is only a warning; the install step downloads again.
    return fmt::format(
        "[WARN] {} {}", task.label,
        fmt::format("Download prefetch failed: {}. Install step will retry.", downloaded.error()));
  }
  send_progress(app, task, "downloaded", *downloaded);
  return fmt::format("[OK] {} download: {}", task.label, *downloaded);
}

Result<std::string> download_installer(const BatchInstallTask& task, const fs::path& cache_dir,
                                       const BatchInstallers& installers) {
  // Git and Python come from the distribution's packages: there is no installer file.
  if (task.id != "node") {
    // Git and Python tasks never reach here from the prefetch, which only starts for node.
    return fail(fmt::format("No installer download for batch install task: {}", task.id));
  }
  auto path = installers.download_node(cache_dir);
  if (!path) return fail(path.error());
  // The path is turned into UTF-8, with invalid sequences replaced, for the event message.
  return fmt::format("Downloaded installer: {}", utf8_lossy(path->native()));
}

// get() rethrows an exception from the download thread, which becomes a warning line instead of
// ending the run.
std::vector<std::string> join_installer_prefetches(std::vector<std::future<std::string>>& handles) {
  std::vector<std::string> lines;
  for (std::future<std::string>& handle : handles) {
    try {
      lines.push_back(handle.get());
    } catch (...) {
      lines.emplace_back("[WARN] Installer download prefetch panicked");
    }
  }
  return lines;
}

BatchTaskResult run_batch_worker(EventSink& app, const fs::path& cache_dir,
                                 const BatchInstallTask& task, BatchKindLock* lock,
                                 const BatchInstallers& installers) {
  Result<std::string> result;
  if (lock != nullptr) {
    // The lock is held for the whole install, so two tasks of one kind in a layer run one after
    // the other while different kinds run together.
    std::unique_lock guard(lock->mutex);
    // Set by an earlier holder that threw; every later task of that kind then fails at once, with
    // no "installing" event.
    if (lock->poisoned) {
      result = fail("Install lock was poisoned");
    } else {
      send_progress(app, task, "installing", "Installing");
      try {
        result = run_batch_install_task(task.id, cache_dir, installers);
      } catch (...) {
        // The failure leaves this run's lock of the kind broken for every later holder.
        lock->poisoned = true;
        // The exception reaches worker.get() in run_batch_plan, and this task sends no "done" or
        // "failed" event.
        throw;
      }
    }
  } else {
    send_progress(app, task, "installing", "Installing");
    result = run_batch_install_task(task.id, cache_dir, installers);
  }
  if (result) {
    send_progress(app, task, "done", *result);
  } else {
    send_progress(app, task, "failed", result.error());
  }
  // Copies id and label into owned strings, because the task the views point into is this thread's
  // own copy.
  return BatchTaskResult{std::string(task.id), std::string(task.label), std::move(result)};
}

}  // namespace corvel::env
