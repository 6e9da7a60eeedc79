// The fixture of the batch install tests: installers that fail a test unless it expects them,
// and a sink that records the progress events.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "commands/env/batch_run.h"
#include "common/settings.h"
#include "env_fixture.h"

namespace corvel::testing {

using Lines = std::vector<std::string>;

class RecordingSink : public EventSink {
 public:
  void emit(const std::string& name, const nlohmann::ordered_json& payload) override {
    std::lock_guard lock(mutex_);
    names_.push_back(name);
    payloads_.push_back(payload);
  }

  // "stage|message" of one task, in the order sent.
  Lines stages(std::string_view task_id) const {
    std::lock_guard lock(mutex_);
    Lines out;
    for (const auto& p : payloads_) {
      if (p["taskId"] == task_id) {
        out.push_back(p["stage"].get<std::string>() + "|" + p["message"].get<std::string>());
      }
    }
    return out;
  }

  std::vector<nlohmann::ordered_json> payloads() const {
    std::lock_guard lock(mutex_);
    return payloads_;
  }
  Lines names() const {
    std::lock_guard lock(mutex_);
    return names_;
  }

 private:
  mutable std::mutex mutex_;
  Lines names_;
  std::vector<nlohmann::ordered_json> payloads_;
};

// Every send fails; the run must not notice.
class ThrowingSink : public EventSink {
 public:
  void emit(const std::string&, const nlohmann::ordered_json&) override {
    throw std::runtime_error("web view gone");
  }
};

inline const char* const kQueued = "queued|Waiting to install";
inline const char* const kDownloading = "downloading|Downloading installer";
inline const char* const kInstalling = "installing|Installing";
inline const char* const kBlocked = "skipped|Skipped because dependency installation failed";

inline std::string claude_ok() {
  return "Successfully installed npm package: @anthropic-ai/claude-code via " +
         std::string(settings::npm_mirrors[0]);
}

class BatchRunTest : public EnvTest {
 protected:
  void SetUp() override {
    EnvTest::SetUp();
    // The machine PATH that each layer's refresh brings in.
    write_text(dir_.path() / "etc" / "environment", "PATH=\"/machine/bin\"\n");
    // No real installer or download ever runs here: a test sets the ones it expects.
    auto unexpected = [](std::string name) {
      return [name](const std::filesystem::path&) -> Result<std::string> {
        ADD_FAILURE() << name << " installer was not expected to run";
        return fail("unexpected " + name);
      };
    };
    installers_.node = unexpected("node");
    installers_.git = unexpected("git");
    installers_.python = unexpected("python");
    installers_.download_node = [](const std::filesystem::path&) -> Result<std::filesystem::path> {
      ADD_FAILURE() << "no download was expected";
      return fail("unexpected download");
    };
  }

  // The download puts nothing on the disk; its path is what the messages show.
  void download_succeeds() {
    installers_.download_node =
        [this](const std::filesystem::path& cache) -> Result<std::filesystem::path> {
      EXPECT_EQ(cache, cache_);
      return cache / "node-v22.14.0-linux-x64.tar.xz";
    };
  }
  std::string downloaded_text() const {
    return "Downloaded installer: " + (cache_ / "node-v22.14.0-linux-x64.tar.xz").string();
  }
  std::string download_line() const { return "[OK] Node.js v22 download: " + downloaded_text(); }

  // npm that logs its call and the PATH it was started with.
  void npm_logging_path() {
    write_text(bin_ / "npm",
               "#!/bin/sh\necho \"npm $*\" >> '" + log_.string() + "'\necho \"$PATH\" > '" +
                   npm_path_.string() + "'\n",
               0755);
  }

  Result<Lines> run(bool force) { return env::install_all_software(sink_, force, installers_); }

  std::filesystem::path cache_ = home_ / ".corvel-agent" / "cache";
  std::filesystem::path npm_path_ = dir_.path() / "npm-path.txt";
  env::BatchInstallers installers_;
  RecordingSink sink_;
};

}  // namespace corvel::testing
