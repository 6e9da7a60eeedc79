/*
 * Holds the constant task and dispatch tables of batch installs and the stateless steps built on
 * them. Keys select tasks, and planning checks that every dependency is in the batch. Each layer
 * then takes the pending tasks whose dependencies have all left the pending set, so a task always
 * comes after its dependencies. needs_install probes whether a tool must run, and
 * run_batch_install_task maps an id through kDispatch to a BatchInstallers callable.
 */
#include "commands/env/batch_plan.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "commands/env/batch_download.h"
#include "commands/env/install_commands.h"
#include "commands/env/installers/system_installers.h"
#include "commands/env/package_installs.h"
#include "commands/env/probes.h"
#include "commands/env/report.h"

namespace corvel::env {

namespace {

// BatchInstallTask keeps its dependencies as a span of views, so these lists live at namespace
// scope for the whole program.
constexpr std::array<std::string_view, 1> kNeedsNode = {"node"};
constexpr std::array<std::string_view, 1> kNeedsPython = {"python"};

// uv waits for python, and the npm tools wait for node. The three system installers have no
// dependencies, so they always fall in the first layer of any plan that holds them.
constexpr std::array<BatchInstallTask, 8> kTasks = {{
    {"node", "Node.js v22", {}, InstallKind::SystemInstaller},
    {"git", "Git", {}, InstallKind::SystemInstaller},
    {"python", "Python", {}, InstallKind::SystemInstaller},
    {"uv", "uv", kNeedsPython, InstallKind::PipPackage},
    {"pnpm", "pnpm", kNeedsNode, InstallKind::NpmGlobal},
    {"codex", "Codex", kNeedsNode, InstallKind::NpmGlobal},
    {"claude", "Claude Code", kNeedsNode, InstallKind::NpmGlobal},
    {"opencode", "OpenCode", kNeedsNode, InstallKind::NpmGlobal},
}};

// The tools probed by their own name with "--version".
constexpr std::array<std::string_view, 4> kCommandProbes = {"pnpm", "codex", "claude", "opencode"};

enum class Installer { Node, Git, Python, Uv, NpmGlobal };

struct DispatchRow {
  std::string_view id;
  Installer installer;  // for the npm rows, the package is the single-tool install's
};

// Keyed by the same ids as kTasks; an id missing here gets the "Unsupported batch install task"
// error when it runs.
constexpr std::array<DispatchRow, 8> kDispatch = {{
    {"node", Installer::Node},
    {"git", Installer::Git},
    {"python", Installer::Python},
    {"uv", Installer::Uv},
    {"pnpm", Installer::NpmGlobal},
    {"codex", Installer::NpmGlobal},
    {"claude", Installer::NpmGlobal},
    {"opencode", Installer::NpmGlobal},
}};

bool node_needs_install() {
  const SoftwareStatus node = probe_command("node", {"--version"}, "node");
  // Only the version text counts: no text, a text that is no full semantic version, or a
  // major number below 22.
  if (!node.version) return true;
  return !node_version_supported(*node.version);
}

}  // namespace

// Binds each member to the real installer function.
BatchInstallers::BatchInstallers()
    : git(install_git),
      node(install_node_msi),
      python(install_python),
      uv(install_uv_with_pip),
      npm_global(install_npm_global),
      download_node(download_node_installer) {}

std::span<const BatchInstallTask> batch_task_table() {
  return kTasks;
}

std::optional<BatchInstallTask> batch_task_for_key(std::string_view key) {
  for (const BatchInstallTask& task : kTasks) {
    if (task.id == key) return task;
  }
  return std::nullopt;
}

std::vector<BatchInstallTask> batch_tasks_for_keys(std::span<const std::string> keys) {
  std::vector<BatchInstallTask> tasks;
  for (const std::string& key : keys) {
    if (auto task = batch_task_for_key(key)) tasks.push_back(*task);
  }
  return tasks;
}

bool dependencies_settled(const BatchInstallTask& task, const PendingSet& pending) {
  return std::ranges::none_of(task.dependencies,
                              [&](std::string_view dep) { return pending.contains(dep); });
}

BatchLayer next_batch_layer(std::span<const BatchInstallTask> tasks, const PendingSet& pending) {
  BatchLayer layer;
  for (const BatchInstallTask& task : tasks) {
    // Tasks already placed in a layer are no longer pending and are skipped, as are those still
    // waiting on a pending dependency.
    if (pending.contains(task.id) && dependencies_settled(task, pending)) {
      layer.emplace_back(task.id);
    }
  }
  return layer;
}

Result<BatchPlan> plan_batch_layers(std::span<const BatchInstallTask> tasks) {
  PendingSet pending;
  for (const BatchInstallTask& task : tasks) pending.emplace(task.id);

  for (const BatchInstallTask& task : tasks) {
    for (std::string_view dep : task.dependencies) {
      // pending holds only the batch's own ids, so without this check a dependency outside the
      // batch would count as settled and the task would run without it. A batch of "pnpm" alone
      // fails here with "pnpm depends on unknown task node".
      if (!pending.contains(dep)) {
        return fail(fmt::format("Batch install task {} depends on unknown task {}", task.id, dep));
      }
    }
  }

  BatchPlan plan;
  // For tasks node, pnpm and codex, the first pass gives {node}, and after it is erased the second
  // pass gives {pnpm, codex}.
  while (!pending.empty()) {
    BatchLayer layer = next_batch_layer(tasks, pending);
    // An empty layer while tasks remain means every pending task waits on another pending one: a
    // cycle.
    if (layer.empty()) return fail("Batch install task dependency cycle detected");
    for (const std::string& id : layer) pending.erase(id);
    plan.push_back(std::move(layer));
  }
  return plan;
}

bool needs_install(std::string_view key) {
  // Each tool has its own probe; node also needs a supported version, and the four npm tools are
  // probed by name.
  if (key == "uv") return !probe_uv().installed;
  if (key == "git") return !probe_git().installed;
  if (key == "python") return !probe_python().installed;
  if (key == "node") return node_needs_install();
  if (std::ranges::find(kCommandProbes, key) != kCommandProbes.end()) {
    return !probe_command(key, {"--version"}, key).installed;
  }
  // Any key without a probe counts as needing an install.
  return true;
}

Result<std::string> run_batch_install_task(std::string_view task_id,
                                           const std::filesystem::path& cache_dir,
                                           const BatchInstallers& installers) {
  const auto row = std::ranges::find(kDispatch, task_id, &DispatchRow::id);
  if (row == kDispatch.end())
    return fail(fmt::format("Unsupported batch install task: {}", task_id));
  switch (row->installer) {
    case Installer::Node:
      return installers.node(cache_dir);
    case Installer::Git:
      return installers.git(cache_dir);
    case Installer::Python:
      return installers.python(cache_dir);
    case Installer::Uv:
      return installers.uv();
    case Installer::NpmGlobal:
      // The npm package comes from npm_package_of, or is the task id itself when that gives none.
      return installers.npm_global(std::string(npm_package_of(task_id).value_or(task_id)));
  }
  // Reached only when the installer value matches no case, so every path still returns a result.
  return fail(fmt::format("Unsupported batch install task: {}", task_id));
}

}  // namespace corvel::env
