// Fixed places on this system that the environment checks look at. Tests point them into a
// temporary folder so that the machine's own programs stay out of the picture.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

namespace corvel::env {

struct SystemLocations {
  // Where Git Bash is looked for when no bash lies beside git, in order.
  std::vector<std::filesystem::path> bash_candidates;
  // The file that holds the machine PATH.
  std::filesystem::path machine_environment_file;
};

// The current locations: the system's own unless a test replaced them.
SystemLocations system_locations();

// Replaces the locations (tests and benchmarks only); none restores the system's own.
void set_system_locations_for_testing(std::optional<SystemLocations> locations);

}  // namespace corvel::env
