// Who made a record, and whether that process still runs.
#pragma once

#include <optional>

#include "platform/install/record_format.h"

namespace corvel::platform::install {

// This process: the machine, its pid namespace, the boot, its pid and start time.
ProcessIdentity this_process();

// Whether the maker of a record is gone: on this machine and in this pid namespace, its pid does
// not run, runs with another start time, or the machine has booted since. None when it is not to
// be judged here (another machine or pid namespace) or cannot be told.
std::optional<bool> maker_is_gone(const ProcessIdentity& maker, const ProcessIdentity& self);

// Whether a process of this pid namespace runs with the pid (false when it is known not to).
bool pid_runs(pid_t pid);

}  // namespace corvel::platform::install
