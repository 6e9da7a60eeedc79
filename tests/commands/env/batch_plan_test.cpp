/*
 * Tests the batch task table and the planning built on it. They cover looking up a task by key,
 * turning a key list into tasks, grouping tasks into dependency layers and picking the next layer
 * from the pending set. They also cover deciding from a probe's output whether a tool needs
 * installing, and dispatching a task id to its installer callback. Each layer holds tasks in list
 * order, and only tasks whose dependencies sit in earlier layers. Recording callbacks stand in for
 * the installers so dispatch is checked without installing anything.
 */
#include "commands/env/batch_plan.h"

#include <mutex>

#include "env_fixture.h"

namespace corvel::env {
namespace {
namespace fs = std::filesystem;
using corvel::testing::EnvTest;

// Task ids in list order, so task lists compare as plain strings.
std::vector<std::string> ids(const std::vector<BatchInstallTask>& tasks) {
  std::vector<std::string> out;
  for (const BatchInstallTask& task : tasks) out.emplace_back(task.id);
  return out;
}

TEST(BatchTaskTable, RowsByExactKey) {
  struct Case {
    std::string key;
    std::optional<std::string> label;
    std::vector<std::string> dependencies;
    std::optional<InstallKind> kind;
  };
  // The npm-installed tools each depend on node and take the NpmGlobal kind. uv depends on python.
  // The three system installers depend on nothing.
  const Case cases[] = {
      {"node", "Node.js v22", {}, InstallKind::SystemInstaller},
      {"git", "Git", {}, InstallKind::SystemInstaller},
      {"python", "Python", {}, InstallKind::SystemInstaller},
      {"uv", "uv", {"python"}, InstallKind::PipPackage},
      {"pnpm", "pnpm", {"node"}, InstallKind::NpmGlobal},
      {"codex", "Codex", {"node"}, InstallKind::NpmGlobal},
      {"claude", "Claude Code", {"node"}, InstallKind::NpmGlobal},
      {"opencode", "OpenCode", {"node"}, InstallKind::NpmGlobal},
      // No row: other report keys, letter case, surrounding space, nothing.
      {"git_bash", std::nullopt, {}, std::nullopt},
      {"npm", std::nullopt, {}, std::nullopt},
      {"pip", std::nullopt, {}, std::nullopt},
      {"Node", std::nullopt, {}, std::nullopt},
      {" node", std::nullopt, {}, std::nullopt},
      {"", std::nullopt, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto task = batch_task_for_key(c.key);
    // Lookup is exact: a key gets a row only when the case gives a label.
    ASSERT_EQ(task.has_value(), c.label.has_value()) << c.key;
    if (!task) continue;
    EXPECT_EQ(task->id, c.key);
    EXPECT_EQ(task->label, *c.label);
    EXPECT_EQ(std::vector<std::string>(task->dependencies.begin(), task->dependencies.end()),
              c.dependencies)
        << c.key;
    EXPECT_EQ(task->kind, c.kind) << c.key;
  }
  // The table has exactly the eight rows listed above.
  EXPECT_EQ(batch_task_table().size(), 8u);
}

TEST(BatchTasksForKeys, KeyOrderUnknownDroppedRepeatsKept) {
  const std::vector<std::string> keys = {"claude", "npm", "node", "git_bash", "claude"};
  // Unknown keys are dropped, and a repeated key gives a second task rather than being merged.
  EXPECT_EQ(ids(batch_tasks_for_keys(keys)),
            (std::vector<std::string>{"claude", "node", "claude"}));
  EXPECT_TRUE(batch_tasks_for_keys(std::vector<std::string>{}).empty());
}

TEST(PlanBatchLayers, TableTasks) {
  struct Case {
    std::vector<std::string> keys;
    Result<BatchPlan> plan;
  };
  // Tasks without dependencies form the first layer in list order, and their dependents form the
  // next. For python, opencode, uv, node, the first layer is python and node, then opencode and uv
  // in the order listed.
  const Case cases[] = {
      {{"node", "claude"}, BatchPlan{{"node"}, {"claude"}}},
      {{"claude", "node"}, BatchPlan{{"node"}, {"claude"}}},
      {{"claude"}, fail("Batch install task claude depends on unknown task node")},
      {{"uv", "python"}, BatchPlan{{"python"}, {"uv"}}},
      {{"git", "node", "pnpm", "codex"}, BatchPlan{{"git", "node"}, {"pnpm", "codex"}}},
      {{"python", "opencode", "uv", "node"}, BatchPlan{{"python", "node"}, {"opencode", "uv"}}},
      // The first missing dependency in task order is the one named.
      {{"uv", "pnpm"}, fail("Batch install task uv depends on unknown task python")},
      {{"git_bash", "npm", "pip"}, BatchPlan{}},
      {{}, BatchPlan{}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(plan_batch_layers(batch_tasks_for_keys(c.keys)), c.plan)
        << ::testing::PrintToString(c.keys);
  }
}

TEST(PlanBatchLayers, CyclesAndChains) {
  constexpr std::string_view on_a[] = {"a"};
  constexpr std::string_view on_b[] = {"b"};
  constexpr std::string_view on_c[] = {"c"};
  const BatchInstallTask a{"a", "A", {}, std::nullopt};
  const BatchInstallTask a_on_b{"a", "A", on_b, std::nullopt};
  const BatchInstallTask a_on_a{"a", "A", on_a, std::nullopt};
  const BatchInstallTask b_on_a{"b", "B", on_a, std::nullopt};
  const BatchInstallTask b_on_c{"b", "B", on_c, std::nullopt};
  const BatchInstallTask c_on_b{"c", "C", on_b, std::nullopt};
  const BatchInstallTask c_on_a{"c", "C", on_a, std::nullopt};
  const std::string cycle = "Batch install task dependency cycle detected";
  struct Case {
    std::vector<BatchInstallTask> tasks;
    Result<BatchPlan> plan;
  };
  // A cycle anywhere fails the whole plan, even when another task is free to run.
  const Case cases[] = {
      {{a_on_a}, fail(cycle)},
      {{a_on_b, b_on_a}, fail(cycle)},
      // A free task does not hide a cycle behind it.
      {{a, b_on_c, c_on_b}, fail(cycle)},
      // Dependents listed before their dependency still wait for it, chain by chain.
      {{c_on_b, b_on_a, a}, BatchPlan{{"a"}, {"b"}, {"c"}}},
      {{c_on_a, b_on_a, a}, BatchPlan{{"a"}, {"c", "b"}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(plan_batch_layers(c.tasks), c.plan) << ::testing::PrintToString(ids(c.tasks));
  }
}

TEST(NextBatchLayer, OnlyPendingTasksWithSettledDependencies) {
  const auto tasks = batch_tasks_for_keys(std::vector<std::string>{"node", "claude", "git"});
  // next_batch_layer returns, in list order, the pending tasks none of whose dependencies is still
  // pending. With node, claude and git pending, claude waits for node. With only claude pending,
  // node counts as settled.
  EXPECT_EQ(next_batch_layer(tasks, {"node", "claude", "git"}), (BatchLayer{"node", "git"}));
  EXPECT_EQ(next_batch_layer(tasks, {"claude"}), (BatchLayer{"claude"}));
  EXPECT_TRUE(next_batch_layer(tasks, {}).empty());
  // dependencies_settled checks only whether a dependency is in the pending set. claude itself
  // being pending does not matter, and node has no dependencies at all.
  EXPECT_FALSE(dependencies_settled(tasks[1], {"node"}));
  EXPECT_TRUE(dependencies_settled(tasks[1], {"git", "claude"}));
  EXPECT_TRUE(dependencies_settled(tasks[0], {"node"}));
}

using NeedsInstallTest = EnvTest;

TEST_F(NeedsInstallTest, NodeByItsVersionText) {
  struct Case {
    std::string body;
    bool needs;
  };
  // Per these cases, a full three-part version with major 22 or later needs no install. A short,
  // older, dash-ended or failed-run version does.
  const Case cases[] = {
      {"exit 0", true},  // no version text
      {"echo 22.14", true},
      {"echo v21.7.3", true},
      {"echo abc", true},
      {"echo v22.14.0", false},
      {"echo vv22.0.0", false},
      {"echo 22.0.0", false},
      {"echo 23.0.0-rc.1", false},
      {"echo v22.14.0; exit 1", true},  // a failing run gives no version
      {"echo v22.14.0-", true},
  };
  for (const Case& c : cases) {
    fake("node", c.body);
    EXPECT_EQ(needs_install("node"), c.needs) << c.body;
  }
  fs::remove(bin_ / "node");
  // No node on the PATH at all also needs an install.
  EXPECT_TRUE(needs_install("node"));
}

TEST_F(NeedsInstallTest, ProbedToolsAndKeysWithoutProbe) {
  // Nothing is faked yet, so every probed tool is missing.
  for (const char* key : {"claude", "codex", "opencode", "pnpm", "python", "uv", "git"}) {
    EXPECT_TRUE(needs_install(key)) << key;
  }
  for (const char* key : {"claude", "codex", "opencode", "pnpm", "python", "uv"}) {
    fake(key, "echo 1.0.0");
    EXPECT_FALSE(needs_install(key)) << key;
  }
  fake("claude", "exit 3");
  EXPECT_TRUE(needs_install("claude"));

  // Git counts only together with a bash.
  fake("git", "echo git version 2.43.0");
  // Git with no bash found still counts as missing. A bash in the usr-bin folder under fixed_
  // completes it.
  EXPECT_TRUE(needs_install("git"));
  fake("bash", "exit 0", fixed_ / "usr-bin");
  EXPECT_FALSE(needs_install("git"));

  // A key without a probe always needs installing, even with the tool present.
  fake("npm", "echo 10.0.0");
  fake("pip", "echo pip 24.0");
  for (const char* key : {"npm", "pip", "git_bash", "nothing", ""}) {
    EXPECT_TRUE(needs_install(key)) << key;
  }
}

// Installers that record their calls instead of installing.
struct RecordedInstallers {
  std::mutex mutex;
  std::vector<std::string> calls;

  // Every callback records through this locked push, so calls from several threads cannot
  // interleave writes to calls.
  void record(std::string call) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(call));
  }

  BatchInstallers installers() {
    BatchInstallers out;
    auto system = [this](std::string name) {
      return [this, name](const fs::path& cache) -> Result<std::string> {
        record(name + " " + cache.string());
        return name + " done";
      };
    };
    out.node = system("node");
    out.git = system("git");
    out.python = system("python");
    // uv alone fails, to show that an installer's error comes back unchanged.
    out.uv = [this]() -> Result<std::string> {
      record("uv");
      return fail("uv broke");
    };
    out.npm_global = [this](const std::string& package) -> Result<std::string> {
      record("npm " + package);
      return "npm " + package + " done";
    };
    out.download_node = [this](const fs::path& cache) -> Result<fs::path> {
      record("download " + cache.string());
      return cache / "file";
    };
    return out;
  }
};

TEST(RunBatchInstallTask, DispatchByTaskId) {
  struct Case {
    std::string id;
    std::string call;
    Result<std::string> result;
  };
  // System tasks get the cache folder, uv gets nothing, and npm tasks are passed their package
  // name.
  const Case cases[] = {
      {"node", "node /c", "node done"},
      {"git", "git /c", "git done"},
      {"python", "python /c", "python done"},
      {"uv", "uv", fail("uv broke")},  // an error comes back unchanged
      {"pnpm", "npm pnpm", "npm pnpm done"},
      {"codex", "npm @openai/codex", "npm @openai/codex done"},
      {"claude", "npm @anthropic-ai/claude-code", "npm @anthropic-ai/claude-code done"},
      {"opencode", "npm opencode-ai", "npm opencode-ai done"},
  };
  for (const Case& c : cases) {
    RecordedInstallers recorded;
    EXPECT_EQ(run_batch_install_task(c.id, "/c", recorded.installers()), c.result) << c.id;
    // Exactly one installer call per dispatch.
    EXPECT_EQ(recorded.calls, std::vector<std::string>{c.call}) << c.id;
  }
  // Ids with no installer make no call and fail with the id in the message. These are the
  // report-only keys, a wrong-case id and an empty id.
  for (const char* id : {"npm", "git_bash", "pip", "Node", ""}) {
    RecordedInstallers recorded;
    EXPECT_EQ(run_batch_install_task(id, "/c", recorded.installers()),
              Result<std::string>(fail(std::string("Unsupported batch install task: ") + id)));
    EXPECT_TRUE(recorded.calls.empty()) << id;
  }
}

using RunBatchInstallTaskTest = EnvTest;

TEST_F(RunBatchInstallTaskTest, NpmTasksRunTheRealInstallAndUnknownIdsStartNothing) {
  fake("npm", "exit 0");
  // Without explicit installers the real ones run. An unknown id still fails before npm is
  // started, so the log stays empty.
  EXPECT_EQ(run_batch_install_task("npm", home_),
            Result<std::string>(fail("Unsupported batch install task: npm")));
  EXPECT_EQ(log(), "");
  auto result = run_batch_install_task("opencode", home_);
  ASSERT_TRUE(result) << result.error();
  // Only the first 31 characters are compared: the start of the global install command for the
  // package.
  EXPECT_EQ(log().substr(0, 31), "npm install -g opencode-ai --re");
}

}  // namespace
}  // namespace corvel::env
