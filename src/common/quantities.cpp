/*
 * Formats durations and byte counts for messages, in the largest unit that divides the value
 * exactly.
 */
#include "common/quantities.h"

#include <fmt/format.h>

#include <utility>

namespace corvel {

std::string describe_duration(std::chrono::milliseconds duration) {
  // 30000 ms gives "30 s", 1500 ms stays "1500 ms", zero gives "0 s".
  if (duration.count() % 1000 == 0) return fmt::format("{} s", duration.count() / 1000);
  return fmt::format("{} ms", duration.count());
}

std::string describe_size(uint64_t bytes) {
  constexpr std::pair<uint64_t, const char*> kUnits[] = {
      {uint64_t{1} << 30, "GiB"}, {uint64_t{1} << 20, "MiB"}, {uint64_t{1} << 10, "KiB"}};
  for (const auto& [unit, name] : kUnits) {
    // Largest unit first: 1536 KiB is no whole number of MiB, so "1536 KiB"; zero passes no unit
    // and prints "0 bytes".
    if (bytes >= unit && bytes % unit == 0) return fmt::format("{} {}", bytes / unit, name);
  }
  return fmt::format("{} bytes", bytes);
}

}  // namespace corvel
