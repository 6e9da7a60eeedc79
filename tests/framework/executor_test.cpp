/*
 * Checks Executor's lanes. A lane caps how many of its jobs run at once without holding up jobs on
 * other lanes, and the short lane runs jobs one at a time in the order given. Each test scopes the
 * executor in a block because its destructor finishes the queued jobs, so results are read only
 * after it is gone.
 */
#include "framework/executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace corvel::framework {
namespace {

using namespace std::chrono_literals;

// Jobs that hold their worker until the test opens the gate.
struct Gate {
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
  std::atomic<int> running{0};
  std::atomic<int> most{0};

  std::function<void()> job() {
    return [this] {
      // Records the highest count seen at once: the compare-exchange loop raises most only while
      // now exceeds it, retrying when another worker changed it first.
      const int now = ++running;
      int seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      opened.wait();
      --running;
    };
  }
};

TEST(Executor, AFullLaneRunsNoMoreThanItsWorkersAndHoldsUpNoOtherLane) {
  Gate gate;
  std::promise<void> other_ran;
  {
    Executor executor;
    // Five jobs on a lane of two: two block on the gate and three stay queued.
    for (int i = 0; i < 5; ++i) executor.run(Lane{"downloads", 2}, gate.job());
    executor.run(Lane{"checks", 1}, [&] { other_ran.set_value(); });
    EXPECT_EQ(other_ran.get_future().wait_for(10s), std::future_status::ready);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (gate.running.load() < 2 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    std::this_thread::sleep_for(50ms);  // room for a third job to start, were it allowed
    EXPECT_EQ(gate.running.load(), 2);
    gate.open.set_value();
  }  // the executor finishes every queued job before it goes
  EXPECT_EQ(gate.most.load(), 2);
  EXPECT_EQ(gate.running.load(), 0);
}

TEST(Executor, TheShortLaneRunsOneJobAtATimeInArrivalOrder) {
  std::vector<int> order;
  std::atomic<int> inside{0};
  bool overlapped = false;
  {
    Executor executor;
    for (int i = 0; i < 200; ++i) {
      executor.run(kShortLane, [&, i] {
        // inside counts jobs in the body at the same moment, so a value above one means two ran
        // together. order and overlapped are plain variables, read only after the executor's
        // destructor has finished the jobs.
        if (++inside > 1) overlapped = true;
        order.push_back(i);
        --inside;
      });
    }
  }
  ASSERT_EQ(order.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(order[i], i);
  EXPECT_FALSE(overlapped);
}

}  // namespace
}  // namespace corvel::framework
