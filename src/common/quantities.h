// Durations and sizes as error texts show them: "300 ms", "30 s", "256 MiB", "1000 bytes".
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace corvel {

// Whole seconds as "30 s", anything else as "300 ms".
std::string describe_duration(std::chrono::milliseconds duration);
// The largest of GiB, MiB and KiB that divides the size ("1 GiB", "256 MiB"), else "1000 bytes".
std::string describe_size(uint64_t bytes);

}  // namespace corvel
