/*
 * Runs jobs on named lanes. Executor maps each lane name to its own WorkQueue, created the first
 * time the name is used, and each WorkQueue starts threads only as jobs arrive, up to its limit.
 * Workers wait on one condition variable, for a job or for shutdown.
 */
#include "framework/executor.h"

#include <algorithm>

namespace corvel::framework {

WorkQueue::WorkQueue(size_t max_workers) : max_workers_(std::max<size_t>(max_workers, 1)) {}

WorkQueue::~WorkQueue() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  ready_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void WorkQueue::post(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    // A worker is started only when no idle one can take the job.
    if (idle_ < jobs_.size() && threads_.size() < max_workers_) {
      threads_.emplace_back([this] { loop(); });
    }
  }
  ready_.notify_one();
}

void WorkQueue::loop() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      ++idle_;
      ready_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      --idle_;
      // The queue is empty here only when stopping, so every queued job runs before the worker
      // exits.
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

void Executor::run(const Lane& lane, std::function<void()> job) {
  WorkQueue* queue = nullptr;
  {
    std::lock_guard lock(mutex_);
    auto it = lanes_.find(lane.name);
    if (it == lanes_.end()) {
      it = lanes_.emplace(std::string(lane.name), std::make_unique<WorkQueue>(lane.workers)).first;
    }
    queue = it->second.get();
  }
  queue->post(std::move(job));
}

}  // namespace corvel::framework
