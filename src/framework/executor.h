// Where commands run: short commands one at a time, in arrival order, on one command thread;
// long ones on a pool of workers. Nothing here runs on the window's thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace corvel::framework {

class WorkQueue {
 public:
  explicit WorkQueue(size_t threads);
  ~WorkQueue();  // finishes the queued jobs, then joins
  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;

  void post(std::function<void()> job);

 private:
  void loop();
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

class Executor {
 public:
  Executor() : commands_(1), workers_(4) {}
  void run_short(std::function<void()> job) { commands_.post(std::move(job)); }
  void run_long(std::function<void()> job) { workers_.post(std::move(job)); }

 private:
  WorkQueue commands_;
  WorkQueue workers_;
};

}  // namespace corvel::framework
