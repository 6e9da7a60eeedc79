// A temporary home, a test PATH holding only fake tools, and system locations inside the
// temporary folder, so that no program of this machine takes part.
#pragma once

#include <fmt/format.h>

#include <string>

#include "commands/env/system_locations.h"
#include "platform/path_env.h"
#include "support/temp_home.h"

namespace corvel::testing {

class EnvTest : public TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    std::filesystem::create_directories(bin_);
    saved_path_ = platform::process_path();
    platform::set_process_path(bin_.string());
    env::set_system_locations_for_testing(env::SystemLocations{
        .bash_candidates = {fixed_ / "usr-bin" / "bash", fixed_ / "bin" / "bash"},
        .machine_environment_file = dir_.path() / "etc" / "environment",
    });
  }

  void TearDown() override {
    env::set_system_locations_for_testing(std::nullopt);
    platform::set_process_path(saved_path_);
  }

  // A fake tool: a shell script that logs "<name> <arguments>" and then runs the body.
  std::filesystem::path fake(const std::string& name, const std::string& body,
                             const std::filesystem::path& folder = {}) {
    const std::filesystem::path path = (folder.empty() ? bin_ : folder) / name;
    write_text(path,
               fmt::format("#!/bin/sh\nPATH=/usr/bin:/bin\necho \"{} $*\" >> '{}'\n{}\n", name,
                           log_.string(), body),
               0755);
    return path;
  }

  // The logged calls, one line each.
  std::string log() const {
    return std::filesystem::exists(log_) ? read_text(log_) : std::string();
  }

  std::filesystem::path bin_ = dir_.path() / "bin";
  std::filesystem::path fixed_ = dir_.path() / "fixed";
  std::filesystem::path log_ = dir_.path() / "calls.log";
  ScopedEnv user_base_{"PYTHONUSERBASE", std::nullopt};

 private:
  std::string saved_path_;
};

}  // namespace corvel::testing
