/*
 * Resolves a tool key to an installer through one table and runs it under the install lock of that
 * installer's kind. install_software finds the key's row, takes the lock that install_kind picks
 * for the row's target, and dispatches on the target in run_target. upgrade_agent_software accepts
 * only the three agent keys and always takes the npm-global lock. Alias keys share a target:
 * "git_bash" installs Git, "npm" installs Node and "pip" installs Python, so they also share that
 * target's lock.
 */
#include "commands/env/install_commands.h"

#include <fmt/format.h>

#include <array>
#include <mutex>
#include <string_view>
#include <utility>

#include "commands/env/installers/system_installers.h"
#include "commands/env/package_installs.h"
#include "commands/env/probes.h"
#include "platform/user_paths.h"

namespace corvel::env {

namespace {

struct TargetRow {
  std::string_view key;
  InstallTarget target;
  std::string_view npm_package;  // for the targets that are npm packages
};

// find_row compares keys exactly and returns the first match, so each key must appear only once to
// be reachable.
constexpr std::array<TargetRow, 11> kTargets = {{
    {"uv", InstallTarget::Uv, ""},
    {"git", InstallTarget::Git, ""},
    {"git_bash", InstallTarget::Git, ""},
    {"node", InstallTarget::Node, ""},
    {"npm", InstallTarget::Node, ""},
    {"python", InstallTarget::Python, ""},
    {"pip", InstallTarget::Python, ""},
    {"pnpm", InstallTarget::Pnpm, "pnpm"},
    {"codex", InstallTarget::Codex, "@openai/codex"},
    {"claude", InstallTarget::Claude, "@anthropic-ai/claude-code"},
    {"opencode", InstallTarget::Opencode, "opencode-ai"},
}};

// The agent command lines that the upgrade command accepts.
constexpr std::array<std::string_view, 3> kAgentKeys = {"claude", "codex", "opencode"};

const TargetRow* find_row(std::string_view software) {
  for (const TargetRow& row : kTargets) {
    if (row.key == software) return &row;
  }
  return nullptr;
}

Result<std::string> run_target(const TargetRow& row, const std::filesystem::path& cache_dir) {
  switch (row.target) {
    case InstallTarget::Uv:
      return install_uv_with_pip();
    case InstallTarget::Git:
      return install_git(cache_dir);
    case InstallTarget::Node:
      return install_node_msi(cache_dir);
    case InstallTarget::Python:
      return install_python(cache_dir);
    case InstallTarget::Pnpm:
    case InstallTarget::Codex:
    case InstallTarget::Claude:
    case InstallTarget::Opencode:
      // The four npm targets share this one path and differ only in the package string taken from
      // their row.
      return install_npm_global(std::string(row.npm_package));
  }
  // Reached only when row.target holds a value outside the listed cases, because every named
  // target returns above.
  return fail(fmt::format("Unknown software: {}", row.key));
}

}  // namespace

std::optional<std::string_view> npm_package_of(std::string_view software) {
  const TargetRow* row = find_row(software);
  // A known key with an empty package, such as "node", gives none, just as an unknown key does.
  if (row == nullptr || row->npm_package.empty()) return std::nullopt;
  return row->npm_package;
}

InstallKind install_kind(InstallTarget target) {
  switch (target) {
    case InstallTarget::Uv:
      return InstallKind::PipPackage;
    case InstallTarget::Git:
    case InstallTarget::Node:
    case InstallTarget::Python:
      return InstallKind::SystemInstaller;
    default:
      return InstallKind::NpmGlobal;
  }
}

Result<std::string> require_npm_then_install(const std::string& package) {
  // The check runs npm --version; unless npm is reported as installed, no install is attempted.
  if (!probe_command("npm", {"--version"}, "npm").installed) {
    return fail("npm is required before upgrading Agent software. Please install Node.js first.");
  }
  return install_npm_global(package);
}

Result<std::string> install_software(const std::string& software) {
  const std::filesystem::path cache_dir = app_data_dir() / "cache";
  const TargetRow* row = find_row(software);
  if (row == nullptr) return fail(fmt::format("Unknown software: {}", software));
  // The lock is held for the whole install. For example, installing "pnpm" while "codex" is
  // installing waits, because both targets are NpmGlobal.
  std::lock_guard lock(install_lock(install_kind(row->target)));
  return run_target(*row, cache_dir);
}

Result<std::string> upgrade_agent_software(const std::string& software) {
  for (std::string_view agent : kAgentKeys) {
    if (agent == software) {
      // The lock is taken before the npm probe, so the probe and the install happen under one
      // hold. find_row cannot be null here, because every agent key has a row in kTargets.
      std::lock_guard lock(install_lock(InstallKind::NpmGlobal));
      return require_npm_then_install(std::string(find_row(agent)->npm_package));
    }
  }
  return fail(fmt::format("Unsupported agent software: {}", software));
}

}  // namespace corvel::env
