/*
 * Tests TestOverride, a slot that a test can fill to replace a value the program would otherwise
 * use. get yields nullopt until set, value_or returns the fallback while the slot is empty, and
 * both setting nullopt and reset empty it again. The second test has four threads read through
 * value_or while the main thread keeps setting and resetting, and counts every string that is
 * neither whole value.
 */
#include "common/test_override.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace corvel {
namespace {

TEST(TestOverride, TheProgramsOwnValueUntilATestSetsOneAndAgainOnceItIsTakenAway) {
  TestOverride<std::string> slot;
  EXPECT_EQ(slot.get(), std::nullopt);
  EXPECT_EQ(slot.value_or("own"), "own");

  slot.set("from the test");
  EXPECT_EQ(slot.get(), "from the test");
  EXPECT_EQ(slot.value_or("own"), "from the test");

  slot.set(std::nullopt);
  EXPECT_EQ(slot.get(), std::nullopt);
  EXPECT_EQ(slot.value_or("own"), "own");

  slot.set("again");
  slot.reset();
  EXPECT_EQ(slot.value_or("own"), "own");
}

TEST(TestOverride, ReadersOnOtherThreadsSeeAWholeValueWhileATestSetsAndResets) {
  // Longer than the small-string buffer, so that a torn read would touch freed memory.
  const std::string set_value(64, 'x');
  const std::string own(64, 'o');
  TestOverride<std::string> slot;
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  std::atomic<int> wrong{0};
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!done.load()) {
        const std::string seen = slot.value_or(own);
        if (seen != set_value && seen != own) ++wrong;
      }
    });
  }
  // 2000 set/reset pairs give the readers many chances to land in the middle of a change.
  for (int i = 0; i < 2000; ++i) {
    slot.set(set_value);
    slot.reset();
  }
  done = true;
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace corvel
