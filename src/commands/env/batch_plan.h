// The batch install plan: the constant table of batch tasks, the choice of tasks from tool
// keys, the dependency check and the division into layers, the test whether a tool still has
// to be installed, and the dispatch from a task to its installer. Nothing here keeps state;
// every function may run on several threads at once.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "commands/env/install_locks.h"
#include "common/result.h"

namespace corvel::env {

// One row of the task table. The texts refer to constants (or to the caller's own storage
// for tasks built by hand).
struct BatchInstallTask {
  std::string_view id;     // the tool key, also the taskId of the progress events
  std::string_view label;  // the display name in events and report lines
  std::span<const std::string_view> dependencies;
  std::optional<InstallKind> kind;  // a task without a kind takes no lock
};

// Task ids that may run at the same time, in task-list order.
using BatchLayer = std::vector<std::string>;
using BatchPlan = std::vector<BatchLayer>;
// Task ids not yet placed in a layer.
using PendingSet = std::set<std::string, std::less<>>;

// The whole task table, in table order.
std::span<const BatchInstallTask> batch_task_table();

// The task whose id equals the key exactly, none for any other key.
std::optional<BatchInstallTask> batch_task_for_key(std::string_view key);
// The tasks of the keys in key order; keys without a row are dropped, repeated keys repeat.
std::vector<BatchInstallTask> batch_tasks_for_keys(std::span<const std::string> keys);

// True when none of the task's dependencies is still pending.
bool dependencies_settled(const BatchInstallTask& task, const PendingSet& pending);
// The pending tasks whose dependencies are all settled, in task-list order.
BatchLayer next_batch_layer(std::span<const BatchInstallTask> tasks, const PendingSet& pending);
// Checks that every dependency is part of the batch, then layers the tasks.
Result<BatchPlan> plan_batch_layers(std::span<const BatchInstallTask> tasks);

// True when the tool has to be installed; false when a usable one is present. Runs the
// tool's probe at every call; never fails (a probe that cannot run reads as "install").
bool needs_install(std::string_view key);

// The installers a batch task can call. Default-constructed, each is the real installer;
// tests replace single ones.
struct BatchInstallers {
  using SystemInstaller = std::function<Result<std::string>(const std::filesystem::path&)>;
  SystemInstaller git;
  SystemInstaller node;
  SystemInstaller python;
  std::function<Result<std::string>()> uv;
  std::function<Result<std::string>(const std::string& package)> npm_global;
  // Puts the Node.js installer into the cache folder and returns its path.
  std::function<Result<std::filesystem::path>(const std::filesystem::path&)> download_node;

  BatchInstallers();
};

// Runs the installer of the task and returns its success or error text unchanged; an id
// without an installer gives "Unsupported batch install task: {}". Blocks until it ends.
Result<std::string> run_batch_install_task(std::string_view task_id,
                                           const std::filesystem::path& cache_dir,
                                           const BatchInstallers& installers = {});

}  // namespace corvel::env
