// Shared fixture of the configuration tests: a temporary HOME and XDG_CONFIG_HOME, UTC local
// time and a fixed backup clock that a test moves on by hand (and that a wait moves on).
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>

#include "common/clock.h"
#include "common/fs.h"
#include "common/settings.h"
#include "support/temp_home.h"

namespace corvel::testing {

inline mode_t file_mode(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The names in a folder (none when it cannot be listed).
inline std::set<std::string> names_in(const std::filesystem::path& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// 2025-01-02 03:04:05 UTC, the stamp "20250102030405".
inline std::chrono::system_clock::time_point fixed_time() {
  std::tm tm{};
  tm.tm_year = 2025 - 1900;
  tm.tm_mon = 0;
  tm.tm_mday = 2;
  tm.tm_hour = 3;
  tm.tm_min = 4;
  tm.tm_sec = 5;
  return std::chrono::system_clock::from_time_t(::timegm(&tm));
}

// What an apply writes into Codex's config.toml: the root keys, and the provider and sandbox
// tables as they stand in a file that had neither.
inline constexpr const char* kCodexRootBlock =
    "model_provider = \"corvel\"\n"
    "model = \"gpt-5.5\"\n"
    "sandbox_mode = \"workspace-write\"\n";
inline std::string codex_provider_block() {
  return fmt::format(
      "[model_providers.corvel]\n"
      "name = \"corvel\"\n"
      "base_url = \"{}/v1\"\n"
      "wire_api = \"responses\"\n"
      "env_key = \"OPENAI_CORVEL_API_KEY\"\n",
      settings::service_origin);
}
inline constexpr const char* kCodexSandboxBlock =
    "[sandbox_workspace_write]\n"
    "network_access = true\n";

class ConfigTest : public ::testing::Test {
 protected:
  TempDir dir_ = make_temp_dir();
  std::filesystem::path home_ = dir_.path() / "home";
  std::filesystem::path xdg_ = home_ / "xdg";
  ScopedEnv home_env_{"HOME", home_.string()};
  ScopedEnv xdg_env_{"XDG_CONFIG_HOME", xdg_.string()};
  ScopedEnv tz_env_{"TZ", "UTC"};
  std::chrono::system_clock::time_point clock_ = fixed_time();

  void SetUp() override {
    ::tzset();
    std::filesystem::create_directories(home_);
    set_clock_for_testing([this] { return clock_; });
    // Waiting moves the fixed clock on, at once.
    set_sleep_for_testing([this](std::chrono::milliseconds d) { clock_ += d; });
  }
  void TearDown() override {
    set_clock_for_testing({});
    set_sleep_for_testing({});
  }

  void advance(int seconds) { clock_ += std::chrono::seconds(seconds); }

  std::filesystem::path store() const { return xdg_ / "environment.d" / "60-corvel-agent.conf"; }
  std::filesystem::path env_backups() const { return home_ / ".corvel-agent" / "backups" / "env"; }
  // Breaks the user environment store: its folder becomes a file.
  void break_store() { write_text(xdg_ / "environment.d", "not a folder"); }
};

}  // namespace corvel::testing
