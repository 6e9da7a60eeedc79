#include "common/clock.h"

#include <ctime>
#include <mutex>
#include <thread>

namespace corvel {
namespace {
std::mutex clock_mutex;
SystemClockFn& clock_fn() {
  static SystemClockFn fn;
  return fn;
}
SleepFn& sleep_fn() {
  static SleepFn fn;
  return fn;
}
}  // namespace

std::chrono::system_clock::time_point now() {
  std::lock_guard lock(clock_mutex);
  if (clock_fn()) return clock_fn()();
  return std::chrono::system_clock::now();
}

void set_clock_for_testing(SystemClockFn fn) {
  std::lock_guard lock(clock_mutex);
  clock_fn() = std::move(fn);
}

void sleep_for(std::chrono::milliseconds duration) {
  SleepFn fn;
  {
    std::lock_guard lock(clock_mutex);
    fn = sleep_fn();
  }
  if (fn) {
    fn(duration);
  } else {
    std::this_thread::sleep_for(duration);
  }
}

void set_sleep_for_testing(SleepFn fn) {
  std::lock_guard lock(clock_mutex);
  sleep_fn() = std::move(fn);
}

std::string format_local_time(std::chrono::system_clock::time_point t, const char* format) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[128];
  const size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

long long to_unix_millis(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace corvel
