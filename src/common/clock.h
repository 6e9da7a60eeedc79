// Local-time stamps, with a clock that tests can fix.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace corvel {

using SystemClockFn = std::function<std::chrono::system_clock::time_point()>;

// The clock used for backup stamps; the real clock unless a test replaced it.
std::chrono::system_clock::time_point now();
// Replaces the clock (tests only). An empty function restores the real clock.
void set_clock_for_testing(SystemClockFn fn);

using SleepFn = std::function<void(std::chrono::milliseconds)>;

// Waits for the duration: the real wait unless a test replaced it (a test that fixes the clock
// moves its clock on here instead). An empty function restores the real wait.
void sleep_for(std::chrono::milliseconds duration);
void set_sleep_for_testing(SleepFn fn);

// Formats a time as local time with strftime's format, e.g. "%Y%m%d%H%M%S".
std::string format_local_time(std::chrono::system_clock::time_point t, const char* format);

}  // namespace corvel
