// Shared test fixtures: environment variables set for one test, a temporary
// home, small executable scripts.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/fs.h"

namespace corvel::testing {

// Sets (or unsets, for none) one environment variable and puts the old value back afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

inline TempDir make_temp_dir() {
  auto dir = TempDir::create("corvel-test-");
  if (!dir) throw std::runtime_error(dir.error());
  return std::move(*dir);
}

inline void write_text(const std::filesystem::path& path, std::string_view text,
                       mode_t mode = 0644) {
  std::filesystem::create_directories(path.parent_path());
  auto written = write_file_atomic(path, text, WriteOptions{.new_file_mode = mode});
  ASSERT_TRUE(written) << written.error();
  ::chmod(path.c_str(), mode);
}

inline std::string read_text(const std::filesystem::path& path) {
  auto text = read_file(path);
  return text ? *text : std::string("<unreadable: ") + text.error() + ">";
}

// The hidden files of a folder (names beginning with "."), sorted: what an install leaves
// beside the files it replaces.
inline std::vector<std::string> hidden_files(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& item : std::filesystem::directory_iterator(dir)) {
    std::string name = item.path().filename();
    if (name.starts_with(".")) out.push_back(std::move(name));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A temporary HOME with XDG_CONFIG_HOME at home/xdg, for tests of per-user files.
class TempHomeTest : public ::testing::Test {
 protected:
  TempDir dir_ = make_temp_dir();
  std::filesystem::path home_ = dir_.path() / "home";
  std::filesystem::path xdg_ = home_ / "xdg";
  ScopedEnv home_env_{"HOME", home_.string()};
  ScopedEnv xdg_env_{"XDG_CONFIG_HOME", xdg_.string()};

  void SetUp() override { std::filesystem::create_directories(home_); }
};

}  // namespace corvel::testing
