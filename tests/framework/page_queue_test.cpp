#include "framework/page_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace corvel::framework {
namespace {
using namespace std::chrono_literals;

// The statements of a script, in order.
std::vector<std::string> statements(const std::string& script) {
  std::vector<std::string> out;
  const std::string open = "try{";
  const std::string close = "}catch(e){}\n";
  size_t at = 0;
  while (at < script.size()) {
    EXPECT_EQ(script.compare(at, open.size(), open), 0) << script;
    const size_t end = script.find(close, at);
    if (end == std::string::npos) break;
    out.push_back(script.substr(at + open.size(), end - at - open.size()));
    at = end + close.size();
  }
  return out;
}

struct Counted {
  std::atomic<int> wakes{0};
  PageQueue queue;
  explicit Counted(PageQueueLimits limits = {}) : queue([this] { ++wakes; }, limits) {}
};

TEST(PageQueue, WhatWasGatheredGoesOutAsOneScriptOnceThePageRanTheLast) {
  Counted c({.scripts_out = 1});
  c.queue.push("a()");
  c.queue.push("b()");
  c.queue.push("c()");
  EXPECT_EQ(c.wakes, 1);  // one delivery for everything gathered
  EXPECT_EQ(statements(c.queue.take_batch()), (std::vector<std::string>{"a()", "b()", "c()"}));
  EXPECT_EQ(c.queue.take_batch(), "");

  // While the page runs the script, more is gathered without a new delivery.
  c.queue.push("d()");
  c.queue.push("e()");
  EXPECT_EQ(c.wakes, 1);
  c.queue.batch_done();
  EXPECT_EQ(c.wakes, 2);
  EXPECT_EQ(statements(c.queue.take_batch()), (std::vector<std::string>{"d()", "e()"}));
  c.queue.batch_done();
  // Nothing waits: no delivery.
  EXPECT_EQ(c.wakes, 2);
  c.queue.push("f()");
  EXPECT_EQ(c.wakes, 3);
}

TEST(PageQueue, TheNextScriptIsTakenWhileThePageRunsOne) {
  Counted c({.scripts_out = 2});
  c.queue.push("a()");
  EXPECT_EQ(statements(c.queue.take_batch()), (std::vector<std::string>{"a()"}));
  c.queue.push("b()");
  EXPECT_EQ(c.wakes, 2);
  EXPECT_EQ(statements(c.queue.take_batch()), (std::vector<std::string>{"b()"}));
  // Two scripts out: what comes now waits for one of them.
  c.queue.push("c()");
  EXPECT_EQ(c.wakes, 2);
  c.queue.batch_done();
  EXPECT_EQ(c.wakes, 3);
  EXPECT_EQ(statements(c.queue.take_batch()), (std::vector<std::string>{"c()"}));
}

TEST(PageQueue, AScriptHoldsAtMostTheBatchLimitAndNeverSplitsAStatement) {
  Counted c({.room = 1 << 20, .batch = 10, .scripts_out = 1});
  c.queue.push("aaaa");
  c.queue.push("bbbb");
  c.queue.push("cccc");
  c.queue.push(std::string(25, 'd'));  // longer than a batch: goes alone
  c.queue.push("e");
  EXPECT_EQ(statements(c.queue.take_batch()), (std::vector<std::string>{"aaaa", "bbbb"}));
  c.queue.batch_done();
  EXPECT_EQ(statements(c.queue.take_batch()), (std::vector<std::string>{"cccc"}));
  c.queue.batch_done();
  EXPECT_EQ(statements(c.queue.take_batch()), (std::vector<std::string>{std::string(25, 'd')}));
  c.queue.batch_done();
  EXPECT_EQ(statements(c.queue.take_batch()), (std::vector<std::string>{"e"}));
}

TEST(PageQueue, TakeAllGoesOutWhileAScriptIsOutAndIsOwedItsDone) {
  Counted c({.room = 1 << 20, .batch = 4, .scripts_out = 1});
  c.queue.push("a()");
  EXPECT_EQ(statements(c.queue.take_batch()), (std::vector<std::string>{"a()"}));
  c.queue.push("b()");
  c.queue.push("c()");
  // A reply must follow these: they go out now, past the batch limit.
  EXPECT_EQ(statements(c.queue.take_all()), (std::vector<std::string>{"b()", "c()"}));
  EXPECT_EQ(c.queue.take_all(), "");
  c.queue.push("d()");
  c.queue.batch_done();  // the first script ran; the second is still out
  EXPECT_EQ(c.wakes, 1);
  c.queue.batch_done();
  EXPECT_EQ(c.wakes, 2);
  EXPECT_EQ(statements(c.queue.take_batch()), (std::vector<std::string>{"d()"}));
}

TEST(PageQueue, AProducerWaitsForRoomUntilThePageTakesWhatWaits) {
  Counted c({.room = 10, .batch = 1 << 20});
  c.queue.push("0123456789");
  c.queue.wait_for_room();  // exactly full: no wait
  c.queue.push("x");
  auto waiting = std::async(std::launch::async, [&] { c.queue.wait_for_room(); });
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  EXPECT_EQ(statements(c.queue.take_batch()), (std::vector<std::string>{"0123456789", "x"}));
  EXPECT_EQ(waiting.wait_for(10s), std::future_status::ready);
}

TEST(PageQueue, ProducersThatWaitKeepTheQueueBoundedAndLoseNothing) {
  constexpr size_t kRoom = 4096;
  constexpr int kProducers = 4;
  constexpr int kEach = 2000;
  const std::string filler(100, 'x');
  std::promise<void> first_wake;
  std::atomic<bool> woken{false};
  PageQueue queue(
      [&] {
        if (!woken.exchange(true)) first_wake.set_value();
      },
      {.room = kRoom, .batch = size_t{1} << 30});

  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) {
        queue.wait_for_room();
        queue.push(std::to_string(p) + ":" + std::to_string(i) + ":" + filler);
      }
    });
  }
  // A slow page: takes what was gathered, now and then.
  std::vector<int> next(kProducers, 0);
  size_t largest = 0;
  first_wake.get_future().wait();
  while (std::any_of(next.begin(), next.end(), [](int n) { return n < kEach; })) {
    std::this_thread::sleep_for(1ms);
    const std::string script = queue.take_batch();
    largest = std::max(largest, script.size());
    for (const std::string& s : statements(script)) {
      const int p = std::stoi(s.substr(0, s.find(':')));
      const int i = std::stoi(s.substr(s.find(':') + 1));
      ASSERT_EQ(i, next[p]) << "producer " << p;
      ++next[p];
    }
    if (!script.empty()) queue.batch_done();
  }
  for (auto& t : producers) t.join();
  // What waited never exceeded the room by more than one statement per producer (a script
  // adds its wrapping, 16 bytes, to each statement of at least 104 bytes).
  const size_t most_waiting = kRoom + kProducers * (filler.size() + 10);
  EXPECT_LE(largest, most_waiting + most_waiting / 104 * 16);
  EXPECT_GT(largest, 0u);
}

}  // namespace
}  // namespace corvel::framework
