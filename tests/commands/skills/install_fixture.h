// The fixture of the skill install tests: a project, a temporary folder of its own and a
// package server.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "commands/skills/skill_package.h"
#include "platform/http_client.h"
#include "skill_test_support.h"
#include "support/install_records.h"
#include "support/temp_home.h"

namespace corvel::skills::testing {

using Dirs = std::optional<std::vector<std::string>>;

// A temporary folder stands in for the system's temporary folder, so a left-over package file
// would show, and a temporary home holds the installs' journals; the server is started after the
// variables are set and stopped before they are restored.
class InstallTest : public ::testing::Test {
 protected:
  TempDir root_ = corvel::testing::make_temp_dir();
  std::filesystem::path tmp_ = root_.path() / "tmp";
  std::filesystem::path project_ = root_.path() / "project";
  std::filesystem::path home_ = root_.path() / "home";
  corvel::testing::ScopedEnv tmpdir_env_{"TMPDIR", tmp_.string()};
  corvel::testing::ScopedEnv home_env_{"HOME", home_.string()};
  corvel::testing::ScopedEnv no_proxy_env_{
      "no_proxy", "127.0.0.1"};  // a proxy of the machine must not interfere
  PackageServer server_;

  const std::string zip_ =
      make_zip({file("SKILL.md", "# Demo"), dir("scripts/"), file("scripts/run.py", "print(1)"),
                file("./ref\\api.md", "api")});
  const std::vector<std::string> zip_files_ = {"SKILL.md", "scripts/run.py", "ref/api.md"};

  void SetUp() override {
    std::filesystem::create_directories(tmp_);
    std::filesystem::create_directories(project_);
    server_.serve("/skill.zip", zip_);
  }

  Result<SkillInstallResult> install(const std::optional<std::string>& sha = std::nullopt,
                                     const Dirs& dirs = std::nullopt,
                                     const std::string& path = "/skill.zip") {
    return install_skill_package(project_.string(), server_.url(path), sha, dirs);
  }

  bool tmp_is_empty() const { return std::filesystem::is_empty(tmp_); }
  void TearDown() override {
    platform::set_stall_limit_for_testing(std::nullopt);
    set_between_targets_for_testing(std::nullopt);
    set_after_entry_for_testing(std::nullopt);
  }
};

// Every file, folder and link below `root` (links not followed), relative, sorted.
inline std::vector<std::string> entries_below(const std::filesystem::path& root) {
  std::vector<std::string> out;
  for (const auto& item : std::filesystem::recursive_directory_iterator(root))
    out.push_back(item.path().lexically_relative(root).generic_string());
  std::sort(out.begin(), out.end());
  return out;
}

// The installs' records in a records folder (the names ending in ".journal"), sorted.
inline std::vector<std::string> records_in(const std::filesystem::path& records) {
  std::vector<std::string> out;
  for (const auto& record : corvel::testing::records_in(records)) {
    out.push_back(record.filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace corvel::skills::testing
