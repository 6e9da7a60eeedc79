/*
 * Hands out one process-wide mutex per InstallKind, indexed by the enum's numeric value.
 */
#include "commands/env/install_locks.h"

#include <array>

namespace corvel::env {

std::mutex& install_lock(InstallKind kind) {
  static auto* locks = new std::array<std::mutex, 3>;
  return (*locks)[static_cast<size_t>(kind)];
}

}  // namespace corvel::env
