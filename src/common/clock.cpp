/*
 * Routes the wall clock and sleeping through process-wide test overrides. Each call takes its
 * override first and otherwise uses the real clock or wait. format_local_time turns a time into
 * local calendar fields and renders them with strftime.
 */
#include "common/clock.h"

#include <ctime>
#include <thread>

#include "common/test_override.h"

namespace corvel {
namespace {

constinit TestOverride<SystemClockFn> g_clock;
constinit TestOverride<SleepFn> g_sleep;

// An empty function takes a test's function away.
template <class Fn>
std::optional<Fn> unless_empty(Fn fn) {
  // An empty function is stored as no override, so later calls use the real clock or wait.
  if (!fn) return std::nullopt;
  return fn;
}

}  // namespace

std::chrono::system_clock::time_point now() {
  if (const auto fn = g_clock.get()) return (*fn)();
  return std::chrono::system_clock::now();
}

void set_clock_for_testing(SystemClockFn fn) {
  g_clock.set(unless_empty(std::move(fn)));
}

void sleep_for(std::chrono::milliseconds duration) {
  if (const auto fn = g_sleep.get()) {
    (*fn)(duration);
  } else {
    std::this_thread::sleep_for(duration);
  }
}

void set_sleep_for_testing(SleepFn fn) {
  g_sleep.set(unless_empty(std::move(fn)));
}

std::string format_local_time(std::chrono::system_clock::time_point t, const char* format) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[128];
  // strftime returns 0 when the text would not fit in 128 bytes, which yields an empty string.
  const size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

}  // namespace corvel
