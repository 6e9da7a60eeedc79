// The stop of running installs when the program ends.
#include "platform/install/stop.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace corvel::platform {
namespace {

// Relaxed order is enough here because this flag carries no other data with it.
constinit std::atomic<bool> g_stop{false};
constinit std::mutex g_mutex;
// Guarded by g_mutex, both when it is counted and when it is waited on.
constinit int g_running = 0;
std::condition_variable g_idle;

}  // namespace

void request_install_stop() {
  g_stop.store(true, std::memory_order_relaxed);
}

bool install_stop_requested() {
  return g_stop.load(std::memory_order_relaxed);
}

bool wait_for_installs(std::chrono::milliseconds limit) {
  std::unique_lock lock(g_mutex);
  // The predicate guards against spurious wakeups; at the time limit it is checked once more, so
  // the result is true whenever the count is zero.
  return g_idle.wait_for(lock, limit, [] { return g_running == 0; });
}

InstallActivity::InstallActivity() {
  std::lock_guard lock(g_mutex);
  ++g_running;
}

InstallActivity::~InstallActivity() {
  std::lock_guard lock(g_mutex);
  // Waiters are woken only when the last running install ends.
  if (--g_running == 0) g_idle.notify_all();
}

}  // namespace corvel::platform
