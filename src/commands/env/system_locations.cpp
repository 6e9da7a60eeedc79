#include "commands/env/system_locations.h"

#include <mutex>

namespace corvel::env {

namespace {

struct Override {
  std::mutex mutex;
  std::optional<SystemLocations> locations;
};

Override& override_slot() {
  static Override* slot = new Override;
  return *slot;
}

SystemLocations defaults() {
  return SystemLocations{
      .bash_candidates = {"/usr/bin/bash", "/bin/bash"},
      .machine_environment_file = "/etc/environment",
  };
}

}  // namespace

SystemLocations system_locations() {
  Override& slot = override_slot();
  std::lock_guard lock(slot.mutex);
  return slot.locations ? *slot.locations : defaults();
}

void set_system_locations_for_testing(std::optional<SystemLocations> locations) {
  Override& slot = override_slot();
  std::lock_guard lock(slot.mutex);
  slot.locations = std::move(locations);
}

}  // namespace corvel::env
