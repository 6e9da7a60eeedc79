// How long one environment check takes against its slowest single probe. The probes run in
// parallel, so the check should take about as long as the slowest probe (ratio near 1), not
// as long as all of them together (ratio near 11 with equal probes).
//
// First with fake tools that each take 200 ms, then with the tools of this machine.
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <vector>

#include "commands/env/report.h"
#include "commands/env/system_locations.h"
#include "common/fs.h"
#include "platform/path_env.h"

namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using corvel::env::kReportKeys;

template <class F>
double millis(F&& f) {
  const auto start = Clock::now();
  f();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void measure(const char* title) {
  const auto probes = corvel::env::report_probes();
  double slowest = 0;
  size_t slowest_index = 0;
  double sum = 0;
  for (size_t i = 0; i < probes.size(); ++i) {
    std::vector<double> runs;
    for (int r = 0; r < 3; ++r) runs.push_back(millis([&] { probes[i](); }));
    const double ms = median(runs);
    sum += ms;
    if (ms > slowest) {
      slowest = ms;
      slowest_index = i;
    }
  }
  std::vector<double> checks;
  for (int r = 0; r < 5; ++r) checks.push_back(millis([] { corvel::env::detect_environment(); }));
  const double check = median(checks);
  fmt::print("{}\n", title);
  fmt::print("  slowest single probe: {:8.1f} ms ({})\n", slowest, kReportKeys[slowest_index]);
  fmt::print("  all probes in a row:  {:8.1f} ms\n", sum);
  fmt::print("  check_environment:    {:8.1f} ms (median of 5)\n", check);
  fmt::print("  ratio check / slowest probe: {:.2f} (goal: at most 1.3)\n\n",
             slowest > 0 ? check / slowest : 0.0);
}

int run() {
  const std::string real_path = corvel::platform::process_path();
  {
    auto dir = corvel::TempDir::create("corvel-env-bench-");
    if (!dir) {
      fmt::print(stderr, "temporary folder: {}\n", dir.error());
      return 1;
    }
    const fs::path bin = dir->path() / "bin";
    const fs::path bash = dir->path() / "fixed" / "bash";
    fs::create_directories(bin);
    fs::create_directories(bash.parent_path());
    // Ten tools that are run, and a bash that is only looked for.
    for (const char* tool :
         {"git", "node", "npm", "pnpm", "python", "pip", "uv", "claude", "codex", "opencode"}) {
      const fs::path path = bin / tool;
      auto written = corvel::write_file_atomic(
          path, fmt::format("#!/bin/sh\n/bin/sleep 0.2\necho '{} 1.0.0'\n", tool),
          corvel::WriteOptions{.new_file_mode = 0755});
      if (!written) {
        fmt::print(stderr, "{}: {}\n", path.string(), written.error());
        return 1;
      }
    }
    if (!corvel::write_file_atomic(bash, "", corvel::WriteOptions{.new_file_mode = 0755})) return 1;
    corvel::platform::set_process_path(bin.string());
    corvel::env::set_system_locations_for_testing(corvel::env::SystemLocations{
        .bash_candidates = {bash},
        .machine_environment_file = dir->path() / "environment",
    });
    measure("Fake tools, 200 ms each:");
  }

  corvel::env::set_system_locations_for_testing(std::nullopt);
  corvel::platform::set_process_path(real_path);
  measure("Tools of this machine:");
  return 0;
}

}  // namespace

int main() {
  return run();
}
