// Where requests run: each on its lane (common/lane.h). The short lane is the one command
// thread; every other lane has a queue and workers of its own, started when work arrives.
// Nothing here runs on the window's thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/lane.h"

namespace corvel::framework {

// Jobs in arrival order, run by at most `max_workers` threads at once.
class WorkQueue {
 public:
  explicit WorkQueue(size_t max_workers);
  ~WorkQueue();  // finishes the queued jobs, then joins
  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;

  void post(std::function<void()> job);

 private:
  void loop();
  const size_t max_workers_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  size_t idle_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

class Executor {
 public:
  // Runs the job on its lane. A lane is known by its name; its worker count is the one it
  // was first used with.
  void run(const Lane& lane, std::function<void()> job);

 private:
  std::mutex mutex_;
  std::map<std::string, std::unique_ptr<WorkQueue>, std::less<>> lanes_;
};

}  // namespace corvel::framework
