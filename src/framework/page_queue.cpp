#include "framework/page_queue.h"

#include <limits>

namespace corvel::framework {

PageQueue::PageQueue(std::function<void()> wake, Limits limits)
    : wake_(std::move(wake)), limits_(limits) {}

void PageQueue::push(std::string statement) {
  std::unique_lock lock(mutex_);
  pending_bytes_ += statement.size();
  pending_.push_back(std::move(statement));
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
  static constexpr std::string_view kOpen = "try{";
  static constexpr std::string_view kClose = "}catch(e){}\n";
  size_t count = 0;
  size_t bytes = 0;
  for (const std::string& statement : pending_) {
    if (count > 0 && bytes + statement.size() > limit) break;
    bytes += statement.size();
    ++count;
  }
  std::string script;
  script.reserve(bytes + count * (kOpen.size() + kClose.size()));
  for (size_t i = 0; i < count; ++i) {
    script += kOpen;
    script += pending_.front();
    script += kClose;
    pending_.pop_front();
  }
  pending_bytes_ -= bytes;
  if (count > 0) room_.notify_all();
  return script;
}

void PageQueue::wake_if_due(std::unique_lock<std::mutex>& lock) {
  if (pending_.empty() || out_ >= limits_.scripts_out || woken_) return;
  woken_ = true;
  lock.unlock();
  wake_();
}

}  // namespace corvel::framework
