// The fixture of the terminal tests that run a real shell (/bin/sh) on a real pseudo terminal.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands/terminal/operations.h"
#include "commands/terminal/terminal_test_support.h"
#include "support/temp_home.h"

namespace corvel::terminal {

// Gives each test a fresh TerminalState and records every terminal started through spawn, so that
// TearDown can end them all.
class TerminalTest : public corvel::testing::TempHomeTest {
 protected:
  // Each spawned terminal must accept the kill and then post its exit event to the sink. A
  // terminal that never reports its exit fails the test here.
  void TearDown() override {
    for (uint64_t id : spawned_) {
      EXPECT_TRUE(kill_terminal(*state_, id));
      EXPECT_TRUE(corvel::testing::eventually([&] { return sink_.has(ops_exit(id)); }))
          << "no exit event for terminal " << id;
    }
  }

  static std::string ops_exit(uint64_t id) { return "terminal-exit-" + std::to_string(id); }
  static std::string ops_output(uint64_t id) { return "terminal-output-" + std::to_string(id); }

  // Returns 0 when spawning fails, after recording the error as a test failure; only successful
  // ids are kept for TearDown.
  uint64_t spawn(const std::string& cwd = "", OptText command = std::nullopt,
                 OptText agent = std::nullopt, uint16_t cols = 80, uint16_t rows = 24) {
    auto id = spawn_terminal(sink_, *state_, cwd, command, agent, cols, rows);
    EXPECT_TRUE(id) << id.error();
    if (!id) return 0;
    spawned_.push_back(*id);
    return *id;
  }

  // Converts the JSON read into chunks. When after is given, only chunks with later sequence
  // numbers are returned.
  std::vector<TerminalChunk> chunks(uint64_t id, std::optional<uint64_t> after = std::nullopt) {
    auto read = read_terminal_buffer(*state_, id, after);
    EXPECT_TRUE(read) << read.error();
    std::vector<TerminalChunk> out;
    if (!read) return out;
    for (const auto& chunk : (*read)["chunks"]) {
      out.push_back({chunk["seq"].get<uint64_t>(), chunk["data"].get<std::string>()});
    }
    return out;
  }

  // Joins every buffered chunk, so once old chunks are trimmed the text no longer starts at the
  // terminal's first output.
  std::string output(uint64_t id) {
    std::string text;
    for (const auto& chunk : chunks(id)) text += chunk.data;
    return text;
  }

  // Waits until the terminal's output holds `needle`.
  void wait_output(uint64_t id, const std::string& needle) {
    ASSERT_TRUE(corvel::testing::eventually([&] {
      return output(id).find(needle) != std::string::npos;
    })) << "waiting for \""
        << needle << "\" in:\n"
        << output(id);
  }

  // The line is ended with a carriage return, as pressing Enter on a terminal sends.
  void type(uint64_t id, const std::string& line) {
    auto written = write_terminal(*state_, id, line + "\r");
    ASSERT_TRUE(written) << written.error();
  }

  corvel::testing::ScopedEnv shell_{"SHELL", "/bin/sh"};
  corvel::testing::ScopedEnv env_file_{"ENV",
                                       std::nullopt};  // no start-up file for the interactive sh
  std::unique_ptr<TerminalState> state_ = new_terminal_state();
  corvel::testing::RecordingSink& sink_ = corvel::testing::lasting_sink();
  std::vector<uint64_t> spawned_;
};

}  // namespace corvel::terminal
