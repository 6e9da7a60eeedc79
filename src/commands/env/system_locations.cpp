/*
 * Hands out the fixed system locations: a test's replacement when one is set, else the usual bash
 * paths and /etc/environment.
 */
#include "commands/env/system_locations.h"

#include "common/test_override.h"

namespace corvel::env {

namespace {

constinit TestOverride<SystemLocations> g_locations;

SystemLocations defaults() {
  return SystemLocations{
      .bash_candidates = {"/usr/bin/bash", "/bin/bash"},
      .machine_environment_file = "/etc/environment",
  };
}

}  // namespace

SystemLocations system_locations() {
  // The defaults are built on every call, even while a replacement is set.
  return g_locations.value_or(defaults());
}

void set_system_locations_for_testing(std::optional<SystemLocations> locations) {
  g_locations.set(std::move(locations));
}

}  // namespace corvel::env
