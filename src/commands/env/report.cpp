/*
 * Runs every tool probe of the report at once, one thread per key, and gathers the records in
 * report order through a shared array of slots that each thread fills by index. A key whose probe
 * throws gets its not-installed record, and a thread that cannot start makes the whole report fall
 * back. It also turns a report into JSON and checks a Node.js version by strict semantic-version
 * rules, major 22 or above.
 */
#include "commands/env/report.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "commands/env/path_upkeep.h"

namespace corvel::env {

namespace {

using Slots = std::array<std::optional<SoftwareStatus>, kReportKeys.size()>;

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_ident_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// A numeric version part: decimal digits, no leading zero unless it is "0"; fits 64 bits.
std::optional<uint64_t> parse_number(std::string_view text) {
  // Rejects empty text and a leading zero before another digit: "0" passes, while "01" and "" do
  // not.
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (!is_digit(c)) return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Overflow is checked before multiplying. With value 1844674407370955161 and digit 6,
    // (UINT64_MAX - 6) / 10 is 1844674407370955160, so the text is refused instead of wrapping.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Dot-separated, non-empty identifiers of [0-9A-Za-z-]; numeric pre-release identifiers
// without leading zeros.
bool valid_identifiers(std::string_view text, bool pre_release) {
  size_t start = 0;
  for (;;) {
    const size_t dot = text.find('.', start);
    const std::string_view ident =
        text.substr(start, dot == std::string_view::npos ? dot : dot - start);
    // An empty identifier makes the whole text invalid. This covers "a..b", a leading dot and a
    // trailing dot.
    if (ident.empty()) return false;
    bool numeric = true;
    for (char c : ident) {
      if (!is_ident_char(c)) return false;
      numeric = numeric && is_digit(c);
    }
    // Only all-digit pre-release identifiers refuse a leading zero. "01" fails there but passes in
    // build metadata, and "0a" passes in both.
    if (pre_release && numeric && ident.size() > 1 && ident[0] == '0') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// The major number of a Semantic Versioning 2.0.0 version, none when the text is not one.
std::optional<uint64_t> semver_major(std::string_view text) {
  std::string_view core = text;
  std::optional<std::string_view> pre, build;
  // Build metadata is cut off first, so a '-' inside it, as in "1.2.3+a-b", is not taken for a
  // pre-release.
  if (const size_t plus = core.find('+'); plus != std::string_view::npos) {
    build = core.substr(plus + 1);
    core = core.substr(0, plus);
  }
  if (const size_t dash = core.find('-'); dash != std::string_view::npos) {
    pre = core.substr(dash + 1);
    core = core.substr(0, dash);
  }
  if (pre && !valid_identifiers(*pre, true)) return std::nullopt;
  if (build && !valid_identifiers(*build, false)) return std::nullopt;
  const size_t dot1 = core.find('.');
  if (dot1 == std::string_view::npos) return std::nullopt;
  const size_t dot2 = core.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos) return std::nullopt;
  const auto major = parse_number(core.substr(0, dot1));
  const auto minor = parse_number(core.substr(dot1 + 1, dot2 - dot1 - 1));
  const auto patch = parse_number(core.substr(dot2 + 1));
  if (!major || !minor || !patch) return std::nullopt;
  return major;
}

SoftwareStatus fallback_entry(size_t index) {
  return not_installed(kReportKeys[index]);
}

SoftwareStatus command_probe(std::string_view key) {
  return probe_command(key, {"--version"}, key);
}

}  // namespace

// The entries must stay in the order of kReportKeys, since results are paired with keys by index
// alone.
std::array<ProbeFn, kReportKeys.size()> report_probes() {
  return {
      probe_git,
      probe_git_bash,
      [] { return command_probe("node"); },
      [] { return command_probe("npm"); },
      [] { return command_probe("pnpm"); },
      probe_python,
      probe_pip,
      probe_uv,
      [] { return command_probe("claude"); },
      [] { return command_probe("codex"); },
      [] { return command_probe("opencode"); },
  };
}

EnvironmentReport fallback_report() {
  EnvironmentReport report;
  for (size_t i = 0; i < report.size(); ++i) report[i] = fallback_entry(i);
  return report;
}

EnvironmentReport detect_environment_with(const std::array<ProbeFn, kReportKeys.size()>& probes) {
  // The slots outlive this call: threads left behind after a failed start still write to them.
  auto slots = std::make_shared<Slots>();
  std::vector<std::thread> threads;
  threads.reserve(probes.size());
  for (size_t i = 0; i < probes.size(); ++i) {
    try {
      threads.emplace_back([slots, probe = probes[i], i] {
        try {
          (*slots)[i] = probe();
        } catch (...) {
          // This key alone falls back.
        }
      });
    } catch (...) {
      // No thread for this probe (a failed start, or no memory to hand the probe over): the
      // ones already running are left to finish on their own.
      for (std::thread& t : threads) t.detach();
      return fallback_report();
    }
  }
  EnvironmentReport report;
  for (size_t i = 0; i < threads.size(); ++i) {
    threads[i].join();
    // An empty slot means that key's probe threw, so its fallback entry stands in. Joining first
    // makes the thread's write to the slot visible here.
    report[i] = (*slots)[i] ? std::move(*(*slots)[i]) : fallback_entry(i);
  }
  return report;
}

EnvironmentReport detect_environment() {
  refresh_path_from_registry();
  return detect_environment_with(report_probes());
}

nlohmann::ordered_json to_json(const EnvironmentReport& report) {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  for (size_t i = 0; i < report.size(); ++i) json[std::string(kReportKeys[i])] = to_json(report[i]);
  return json;
}

bool node_version_supported(std::string_view version) {
  // Leading 'v's are dropped before the check. "v22.1.0" gives major 22 and passes, "21.9.0"
  // fails, and text made only of 'v's is refused.
  const size_t first = version.find_first_not_of('v');
  if (first == std::string_view::npos) return false;
  const auto major = semver_major(version.substr(first));
  return major && *major >= 22;
}

}  // namespace corvel::env
