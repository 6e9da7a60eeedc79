// Jobs for the window's thread, posted from any thread and run on the GLib main loop in the
// order they were posted.
#pragma once

#include <glib.h>

#include <deque>
#include <functional>
#include <mutex>

namespace corvel::framework {

class MainQueue {
 public:
  void post(std::function<void()> job) {
    bool schedule = false;
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
      schedule = !scheduled_;
      scheduled_ = true;
    }
    if (schedule) g_idle_add_full(G_PRIORITY_DEFAULT, &MainQueue::drain, this, nullptr);
  }

 private:
  static gboolean drain(gpointer self_ptr) {
    auto* self = static_cast<MainQueue*>(self_ptr);
    std::deque<std::function<void()>> jobs;
    {
      std::lock_guard lock(self->mutex_);
      jobs.swap(self->jobs_);
      self->scheduled_ = false;
    }
    for (auto& job : jobs) job();
    return G_SOURCE_REMOVE;
  }
  std::mutex mutex_;
  std::deque<std::function<void()>> jobs_;
  bool scheduled_ = false;
};

}  // namespace corvel::framework
