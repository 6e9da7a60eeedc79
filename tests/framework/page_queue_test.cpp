#include "framework/page_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "framework/ipc.h"

namespace corvel::framework {
namespace {
using namespace std::chrono_literals;

// The messages of a script, in order (the messages of these tests hold no comma).
std::vector<std::string> messages(const std::string& script) {
  const std::string open = "window.__corvel_batch([";
  const std::string close = "])";
  EXPECT_EQ(script.rfind(open, 0), 0u) << script;
  EXPECT_TRUE(script.ends_with(close)) << script;
  std::vector<std::string> out;
  const std::string inner = script.substr(open.size(), script.size() - open.size() - close.size());
  size_t at = 0;
  while (at <= inner.size()) {
    const size_t comma = std::min(inner.find(',', at), inner.size());
    out.push_back(inner.substr(at, comma - at));
    at = comma + 1;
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
  EXPECT_EQ(messages(c.queue.take_batch()), (std::vector<std::string>{"a()", "b()", "c()"}));
  EXPECT_EQ(c.queue.take_batch(), "");

  // While the page runs the script, more is gathered without a new delivery.
  c.queue.push("d()");
  c.queue.push("e()");
  EXPECT_EQ(c.wakes, 1);
  c.queue.batch_done();
  EXPECT_EQ(c.wakes, 2);
  EXPECT_EQ(messages(c.queue.take_batch()), (std::vector<std::string>{"d()", "e()"}));
  c.queue.batch_done();
  // Nothing waits: no delivery.
  EXPECT_EQ(c.wakes, 2);
  c.queue.push("f()");
  EXPECT_EQ(c.wakes, 3);
}

TEST(PageQueue, TheNextScriptIsTakenWhileThePageRunsOne) {
  Counted c({.scripts_out = 2});
  c.queue.push("a()");
  EXPECT_EQ(messages(c.queue.take_batch()), (std::vector<std::string>{"a()"}));
  c.queue.push("b()");
  EXPECT_EQ(c.wakes, 2);
  EXPECT_EQ(messages(c.queue.take_batch()), (std::vector<std::string>{"b()"}));
  // Two scripts out: what comes now waits for one of them.
  c.queue.push("c()");
  EXPECT_EQ(c.wakes, 2);
  c.queue.batch_done();
  EXPECT_EQ(c.wakes, 3);
  EXPECT_EQ(messages(c.queue.take_batch()), (std::vector<std::string>{"c()"}));
}

TEST(PageQueue, AScriptHoldsAtMostTheBatchLimitAndNeverSplitsAMessage) {
  Counted c({.room = 1 << 20, .batch = 10, .scripts_out = 1});
  c.queue.push("aaaa");
  c.queue.push("bbbb");
  c.queue.push("cccc");
  c.queue.push(std::string(25, 'd'));  // longer than a batch: goes alone
  c.queue.push("e");
  EXPECT_EQ(messages(c.queue.take_batch()), (std::vector<std::string>{"aaaa", "bbbb"}));
  c.queue.batch_done();
  EXPECT_EQ(messages(c.queue.take_batch()), (std::vector<std::string>{"cccc"}));
  c.queue.batch_done();
  EXPECT_EQ(messages(c.queue.take_batch()), (std::vector<std::string>{std::string(25, 'd')}));
  c.queue.batch_done();
  EXPECT_EQ(messages(c.queue.take_batch()), (std::vector<std::string>{"e"}));
}

TEST(PageQueue, TakeAllGoesOutWhileAScriptIsOutAndIsOwedItsDone) {
  Counted c({.room = 1 << 20, .batch = 4, .scripts_out = 1});
  c.queue.push("a()");
  EXPECT_EQ(messages(c.queue.take_batch()), (std::vector<std::string>{"a()"}));
  c.queue.push("b()");
  c.queue.push("c()");
  // A reply must follow these: they go out now, past the batch limit.
  EXPECT_EQ(messages(c.queue.take_all()), (std::vector<std::string>{"b()", "c()"}));
  EXPECT_EQ(c.queue.take_all(), "");
  c.queue.push("d()");
  c.queue.batch_done();  // the first script ran; the second is still out
  EXPECT_EQ(c.wakes, 1);
  c.queue.batch_done();
  EXPECT_EQ(c.wakes, 2);
  EXPECT_EQ(messages(c.queue.take_batch()), (std::vector<std::string>{"d()"}));
}

TEST(PageQueue, AProducerWaitsForRoomUntilThePageTakesWhatWaits) {
  Counted c({.room = 10, .batch = 1 << 20});
  c.queue.push("0123456789");
  c.queue.wait_for_room();  // exactly full: no wait
  c.queue.push("x");
  auto waiting = std::async(std::launch::async, [&] { c.queue.wait_for_room(); });
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  EXPECT_EQ(messages(c.queue.take_batch()), (std::vector<std::string>{"0123456789", "x"}));
  EXPECT_EQ(waiting.wait_for(10s), std::future_status::ready);
}

// The page's engine reads a script that is one call with nothing but JSON in it with its JSON
// reader; the page's batch handler passes each message on to the page's handler for its kind.
TEST(PageQueue, AScriptIsOneCallOfTheBatchHandlerOnAJsonArrayOfTheMessages) {
  PageQueue queue([] {});
  EventHub hub([&](std::string message) { queue.push(std::move(message)); });
  hub.emit("terminal-output-1", Json{{"seq", 1}, {"data", "中文\r\n\"q\" \\"}});
  hub.send_channel(7, Json{{"event", "Started"}});
  hub.emit("corvel://drag-leave", nullptr);
  const std::string script = queue.take_batch();

  const std::string open = "window.__corvel_batch(";
  ASSERT_EQ(script.rfind(open, 0), 0u) << script;
  ASSERT_TRUE(script.ends_with(")")) << script;
  EXPECT_TRUE(std::all_of(script.begin(), script.end(),
                          [](char c) { return static_cast<unsigned char>(c) < 0x80; }));
  const Json batch = Json::parse(script.substr(open.size(), script.size() - open.size() - 1));
  EXPECT_EQ(batch, Json::parse(R"([
    ["event", "terminal-output-1", {"seq": 1, "data": "中文\r\n\"q\" \\"}],
    ["channel", 7, {"event": "Started"}],
    ["event", "corvel://drag-leave", null]
  ])"));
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
    if (script.empty()) continue;
    for (const std::string& s : messages(script)) {
      const int p = std::stoi(s.substr(0, s.find(':')));
      const int i = std::stoi(s.substr(s.find(':') + 1));
      ASSERT_EQ(i, next[p]) << "producer " << p;
      ++next[p];
    }
    queue.batch_done();
  }
  for (auto& t : producers) t.join();
  // What waited never exceeded the room by more than one message per producer (a script adds
  // a comma to each message of at least 104 bytes, and its call around them).
  const size_t most_waiting = kRoom + kProducers * (filler.size() + 10);
  EXPECT_LE(largest, most_waiting + most_waiting / 104 + 25);
  EXPECT_GT(largest, 0u);
}

}  // namespace
}  // namespace corvel::framework
