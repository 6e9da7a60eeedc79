// The fixture of the launcher tests: fake programs that record how they were started.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/path_env.h"
#include "support/temp_home.h"

namespace corvel::testing {
namespace fs = std::filesystem;

using Args = std::vector<std::string>;

// Waits for a file that a started program writes last; a generous deadline, since a loaded
// machine may be slow to run the fakes.
inline bool wait_for_file(const fs::path& path) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!fs::exists(path)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Splits NUL-terminated fields.
inline Args split_nul(const std::string& text) {
  Args fields;
  std::string field;
  for (const char c : text) {
    if (c == '\0') {
      fields.push_back(std::move(field));
      field.clear();
    } else {
      field += c;
    }
  }
  return fields;
}

inline std::map<std::string, std::string> parse_env(const std::string& text) {
  std::map<std::string, std::string> env;
  for (const auto& entry : split_nul(text)) {
    const auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  return env;
}

inline std::string host_cwd() {
  return fs::current_path().string() + "\n";
}

// What one fake program recorded: its $0, its arguments, its folder and its environment.
struct Record {
  std::string argv0;
  Args args;
  std::string cwd;  // as `pwd` prints it, with the newline
  std::map<std::string, std::string> env;
};

// A temporary home, a test PATH that holds only the fakes (never the machine's own terminal),
// the fake login shell as $SHELL and no agent variable inherited from the test's environment.
class LauncherTest : public corvel::testing::TempHomeTest {
 protected:
  fs::path bin_ = dir_.path() / "bin";
  fs::path logs_ = dir_.path() / "logs";
  fs::path work_ = dir_.path() / "work";
  fs::path shell_ = dir_.path() / "shells" / "fake-shell";
  std::string saved_path_ = platform::process_path();
  ScopedEnv shell_env_{"SHELL", shell_.string()};
  ScopedEnv terminal_env_{"TERMINAL", std::nullopt};
  ScopedEnv token_{"ANTHROPIC_AUTH_TOKEN", std::nullopt};
  ScopedEnv model_{"ANTHROPIC_MODEL", std::nullopt};
  ScopedEnv base_url_{"ANTHROPIC_BASE_URL", std::nullopt};
  ScopedEnv timeout_{"API_TIMEOUT_MS", std::nullopt};
  ScopedEnv codex_key_{"OPENAI_CORVEL_API_KEY", std::nullopt};

  void SetUp() override {
    TempHomeTest::SetUp();
    fs::create_directories(bin_);
    fs::create_directories(logs_);
    fs::create_directories(work_);
    platform::set_process_path(bin_.string());
    // Logs each call (a CALL marker, then its arguments), then runs as /bin/sh. Started with
    // standard input at /dev/null, the shell that keeps the console open ends at once.
    write_text(shell_,
               fmt::format(R"(#!/bin/sh
{{ printf 'CALL\0'; [ $# -gt 0 ] && printf '%s\0' "$@"; }} >> '{}'
exec /bin/sh "$@"
)",
                           (logs_ / "shell.calls").string()),
               0755);
  }
  void TearDown() override { platform::set_process_path(saved_path_); }

  // A program that records $0, its arguments, folder and environment under logs/<name>, runs
  // `body`, then marks itself done (written last, by rename).
  void install_fake(const fs::path& at, const std::string& name, const std::string& body = "") {
    write_text(at,
               fmt::format(R"(#!/bin/sh
log='{}'
printf '%s\0' "$0" > "$log.argv0"
: > "$log.args"; [ $# -gt 0 ] && printf '%s\0' "$@" > "$log.args"
pwd > "$log.cwd"
/usr/bin/env -0 > "$log.env"
{}echo done > "$log.tmp" && /bin/mv "$log.tmp" "$log.done"
)",
                           (logs_ / name).string(), body),
               0755);
  }

  // A terminal emulator: records itself, then runs the program after "-e" as a real one does.
  void install_fake_terminal(const fs::path& at, const std::string& name = "terminal") {
    install_fake(at, name, "[ \"$1\" = -e ] && shift\n\"$@\"\n");
  }

  std::optional<Record> wait_record(const std::string& name) {
    if (!wait_for_file(logs_ / (name + ".done"))) return std::nullopt;
    Record record;
    const Args argv0 = split_nul(read_text(logs_ / (name + ".argv0")));
    record.argv0 = argv0.empty() ? "" : argv0.front();
    record.args = split_nul(read_text(logs_ / (name + ".args")));
    record.cwd = read_text(logs_ / (name + ".cwd"));
    record.env = parse_env(read_text(logs_ / (name + ".env")));
    return record;
  }

  // Every call of the fake login shell, in order.
  std::vector<Args> shell_calls() {
    std::vector<Args> calls;
    for (auto& field : split_nul(read_text(logs_ / "shell.calls"))) {
      if (field == "CALL") {
        calls.emplace_back();
      } else if (!calls.empty()) {
        calls.back().push_back(std::move(field));
      }
    }
    return calls;
  }

  void clear_logs() {
    fs::remove_all(logs_);
    fs::create_directories(logs_);
  }
};

}  // namespace corvel::testing
