// Where a piece of work runs. Each lane has its own queue and its own workers, so work on one
// lane never waits for work on another; within a lane jobs start in arrival order.
#pragma once

#include <string_view>

namespace corvel {

struct Lane {
  std::string_view name;
  unsigned workers = 1;  // how many jobs of the lane run at once
};

// The command thread: short work, one job at a time, in arrival order.
inline constexpr Lane kShortLane{"short", 1};

}  // namespace corvel
