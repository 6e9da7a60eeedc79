/*
 * Messages are gathered under one mutex and handed out as batch scripts. push and batch_done call
 * wake_if_due, which may fire the wake callback, and the delivering thread answers it with
 * take_batch. wait_for_room blocks producers until take lowers pending_bytes_ and notifies room_.
 * woken_ and out_ together decide when the next wake is due, and take_batch clears woken_ so that
 * a later push or completion can wake again.
 */
#include "framework/page_queue.h"

#include <limits>

namespace corvel::framework {

PageQueue::PageQueue(std::function<void()> wake, Limits limits)
    : wake_(std::move(wake)), limits_(limits) {}

void PageQueue::push(std::string message) {
  std::unique_lock lock(mutex_);
  pending_bytes_ += message.size();
  pending_.push_back(std::move(message));
  wake_if_due(lock);
}

void PageQueue::wait_for_room() {
  std::unique_lock lock(mutex_);
  room_.wait(lock, [this] { return pending_bytes_ <= limits_.room; });
}

std::string PageQueue::take_batch() {
  std::unique_lock lock(mutex_);
  woken_ = false;
  std::string script = take(limits_.batch);
  if (!script.empty()) ++out_;
  wake_if_due(lock);
  return script;
}

std::string PageQueue::take_all() {
  const std::lock_guard lock(mutex_);
  std::string script = take(std::numeric_limits<size_t>::max());
  if (!script.empty()) ++out_;
  return script;
}

void PageQueue::batch_done() {
  std::unique_lock lock(mutex_);
  if (out_ > 0) --out_;
  wake_if_due(lock);
}

std::string PageQueue::take(size_t limit) {
  static constexpr std::string_view kOpen = "window.__corvel_batch([";
  static constexpr std::string_view kClose = "])";
  size_t count = 0;
  size_t bytes = 0;
  for (const std::string& message : pending_) {
    // The first message is always taken, even when it alone is over the limit, so an oversized
    // message cannot stall the queue. For example, a limit of 10 with sizes 4, 5, 3 takes the
    // first two (9 bytes) and stops at the third.
    if (count > 0 && bytes + message.size() > limit) break;
    bytes += message.size();
    ++count;
  }
  if (count == 0) return {};
  std::string script;
  // Reserves the opening and closing text plus each message plus one byte per message, which
  // covers the count-1 commas.
  script.reserve(kOpen.size() + bytes + count + kClose.size());
  script += kOpen;
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) script += ',';
    script += pending_.front();
    pending_.pop_front();
  }
  script += kClose;
  pending_bytes_ -= bytes;
  room_.notify_all();
  return script;
}

void PageQueue::wake_if_due(std::unique_lock<std::mutex>& lock) {
  if (pending_.empty() || out_ >= limits_.scripts_out || woken_) return;
  woken_ = true;
  // The lock is released before wake_ runs, so the callback is never called with mutex_ held.
  lock.unlock();
  wake_();
}

}  // namespace corvel::framework
