// The environment report: every tool the system cares about, probed in parallel, and the
// Node.js version test.
#pragma once

#include <array>
#include <functional>
#include <nlohmann/json.hpp>
#include <string_view>

#include "commands/env/probes.h"

namespace corvel::env {

// The tool keys in report order.
inline constexpr std::array<std::string_view, 11> kReportKeys = {
    "git", "git_bash", "node", "npm", "pnpm", "python", "pip", "uv", "claude", "codex", "opencode"};

// One record per key of kReportKeys, in that order.
using EnvironmentReport = std::array<SoftwareStatus, kReportKeys.size()>;

// The probe behind each key of kReportKeys.
using ProbeFn = std::function<SoftwareStatus()>;
std::array<ProbeFn, kReportKeys.size()> report_probes();

// Every key not installed, with no version and no path.
EnvironmentReport fallback_report();

// Brings the process PATH up to date, then runs all probes at once, one thread each, and
// collects them in report order. A probe that throws gives its key's fallback entry; a
// thread that cannot be started gives the fallback report. Blocking; thread-safe.
EnvironmentReport detect_environment();
// The same with other probes (tests).
EnvironmentReport detect_environment_with(const std::array<ProbeFn, kReportKeys.size()>& probes);

// The report as a JSON object keyed by tool, in report order.
nlohmann::ordered_json to_json(const EnvironmentReport& report);

// True for a strict semantic version (after leading lowercase 'v's are removed) whose
// major number is 22 or more.
bool node_version_supported(std::string_view version);

}  // namespace corvel::env
