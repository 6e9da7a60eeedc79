// Terminals whose program does not read its input: the input lane holds up nobody else.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <regex>

#include "commands/terminal/terminal_fixture.h"
#include "commands/terminal/terminal_test_support.h"
#include "common/unique_fd.h"

namespace corvel::terminal {
namespace {
namespace fs = std::filesystem;
using corvel::testing::eventually;

// Runs `fn` on its own thread; true when it answered within `limit`. A call that has not
// answered is waited for when the returned future is dropped.
template <class Fn>
bool answers_within(std::chrono::milliseconds limit, Fn fn, std::vector<std::future<void>>& late) {
  auto call = std::async(std::launch::async, std::move(fn));
  if (call.wait_for(limit) == std::future_status::ready) {
    call.get();
    return true;
  }
  late.push_back(std::move(call));
  return false;
}

TEST_F(TerminalTest, AWriteToAProgramThatDoesNotReadHoldsNoOtherCommand) {
  using std::chrono::milliseconds;
  const uint64_t other = spawn();
  // The shell becomes a long sleep: nothing reads the terminal's input any more.
  const uint64_t id = spawn("", std::string("echo PID=$$; exec sleep 100000"));
  std::smatch match;
  std::string text;
  ASSERT_TRUE(eventually([&] {
    text = output(id);
    return std::regex_search(text, match, std::regex("PID=([0-9]+)"));
  }));
  const pid_t sleeper = static_cast<pid_t>(std::stol(match[1].str()));

  // Lines, as a paste is: once the terminal holds a whole line that nobody reads, it takes no
  // more input.
  std::string paste;
  while (paste.size() < 300 * 1024) paste += std::string(79, 'p') + "\r";
  // Calls still blocked when the test ends are let go before the test leaves: their terminal's
  // input is then read (and dropped) as if the program read it.
  std::vector<std::future<void>> late;
  const auto drain = [&, slave = fs::read_symlink(fmt::format("/proc/{}/fd/0", sleeper))] {
    const UniqueFd input(::open(slave.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    for (auto& call : late) {
      char sink[4096];
      while (call.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
        while (::read(input.get(), sink, sizeof sink) > 0) {
        }
      }
    }
    ::kill(sleeper, SIGKILL);
  };
  struct AtExit {
    std::function<void()> run;
    ~AtExit() { run(); }
  } at_exit{drain};

  ASSERT_TRUE(answers_within(
      milliseconds(100), [&] { EXPECT_TRUE(write_terminal(*state_, id, paste)); }, late))
      << "write_terminal waited for the program to read";

  const struct {
    const char* what;
    std::function<void()> call;
    milliseconds limit = milliseconds(100);
  } others[] = {
      {"a second write", [&] { EXPECT_TRUE(write_terminal(*state_, id, "more")); }},
      {"resize", [&] { EXPECT_TRUE(resize_terminal(*state_, id, 100, 30)); }},
      {"read the buffer", [&] { EXPECT_TRUE(read_terminal_buffer(*state_, id, 0)); }},
      {"has exited", [&] { EXPECT_EQ(terminal_has_exited(*state_, id), Result<bool>(false)); }},
      {"write another terminal",
       [&] { EXPECT_TRUE(write_terminal(*state_, other, "echo OTHER-$((6*7))\r")); }},
      {"resize another terminal", [&] { EXPECT_TRUE(resize_terminal(*state_, other, 90, 20)); }},
      // A process start of its own, slower under the sanitizers; it must not wait for the
      // pending write.
      {"spawn a terminal", [&] { EXPECT_NE(spawn(), 0u); }, milliseconds(2000)},
  };
  for (const auto& c : others) {
    EXPECT_TRUE(answers_within(c.limit, c.call, late)) << c.what;
  }
  wait_output(other, "OTHER-42");

  // The kill answers at once and drops the queued input; the terminal ends.
  EXPECT_TRUE(answers_within(
      milliseconds(100), [&] { EXPECT_TRUE(kill_terminal(*state_, id)); }, late));
  EXPECT_TRUE(eventually([&] { return sink_.has(ops_exit(id)); }));
  EXPECT_NE(::kill(sleeper, 0), 0) << "the sleeping program outlived the kill";
}

TEST_F(TerminalTest, QueuedInputArrivesWholeAndInOrderOnceTheProgramReads) {
  const uint64_t id = spawn();
  const fs::path received = dir_.path() / "received";
  constexpr size_t kSize = 300 * 1024;
  type(id, "stty raw -echo; echo READY-$((1+1)); sleep 1; head -c " + std::to_string(kSize) +
               " > '" + received.string() + "'; stty sane; echo WROTE-$((2+2))");
  wait_output(id, "READY-2");

  // Sent as the page sends a paste: calls of at most 4096 characters, one after another, while
  // the program does not read yet.
  std::string data;
  for (size_t i = 0; data.size() < kSize; ++i) data += fmt::format("<{}>", i);
  data.resize(kSize);
  for (size_t at = 0; at < data.size(); at += 4096) {
    auto written = write_terminal(*state_, id, data.substr(at, 4096));
    ASSERT_TRUE(written) << written.error();
  }
  wait_output(id, "WROTE-4");
  EXPECT_EQ(corvel::testing::read_text(received), data);
}

}  // namespace
}  // namespace corvel::terminal
