// The messages on their way to the page (events and channel messages, each the JSON text of an
// array): gathered between deliveries and handed to the page as one script, in order; bounded,
// so a producer that can wait is slowed at its source while the page is behind.
//
// A script is a single call of the page's batch handler with one array of messages (see
// kPageBatchHandler). Being a call with nothing but JSON in it, the engine reads it with its JSON
// reader rather than its script parser, which is several times faster for long strings such as
// a terminal's output.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace corvel::framework {

// Run by the page before its own scripts: passes each message of a batch to the page's handler
// for its kind (window.__corvel_event(name, payload), window.__corvel_channel(id, message)),
// once the page has one; a handler that throws does not stop the messages after it.
inline constexpr std::string_view kPageBatchHandler = R"js(
window.__corvel_batch = function (messages) {
  for (const [kind, target, value] of messages) {
    const handler = kind === "event" ? window.__corvel_event : window.__corvel_channel;
    try {
      if (typeof handler === "function") handler(target, value);
    } catch (e) {}
  }
};
)js";

struct PageQueueLimits {
  // Bytes of messages that may wait before wait_for_room() waits.
  size_t room = size_t{512} << 10;
  // Bytes of messages in one script at most (a message is never split).
  size_t batch = size_t{512} << 10;
  // Scripts out at the page at once before the next is taken: with two, the page has the next
  // one at hand when it finishes one.
  int scripts_out = 2;
};

class PageQueue {
 public:
  using Limits = PageQueueLimits;

  // `wake` is called, from any thread, when messages wait and fewer than `scripts_out`
  // scripts are out at the page; the delivering thread then calls take_batch(). It is not
  // called again before that.
  explicit PageQueue(std::function<void()> wake, Limits limits = {});
  PageQueue(const PageQueue&) = delete;
  PageQueue& operator=(const PageQueue&) = delete;

  // Adds one message; never waits.
  void push(std::string message);
  // Waits while more than `room` bytes of messages wait.
  void wait_for_room();

  // On the delivering thread: the messages gathered so far (up to the batch limit), in order,
  // as one script; empty when nothing waits. The page reports each script it has run with
  // batch_done().
  std::string take_batch();
  // Everything gathered, as one script, also while another script is out: for what must reach
  // the page after the messages pushed before it (a reply). Empty when nothing waits; when
  // not empty, batch_done() is owed for it as for a batch.
  std::string take_all();
  // The page has run one script taken before.
  void batch_done();

 private:
  std::string take(size_t limit);  // with mutex_ held
  void wake_if_due(std::unique_lock<std::mutex>& lock);

  std::function<void()> wake_;
  Limits limits_;
  std::mutex mutex_;
  std::condition_variable room_;
  std::deque<std::string> pending_;
  size_t pending_bytes_ = 0;
  int out_ = 0;         // scripts handed over and not yet run
  bool woken_ = false;  // a wake is on its way
};

}  // namespace corvel::framework
