// Who made a record, and whether that process still runs.
#pragma once

#include <optional>

#include "platform/install/record_format.h"

namespace corvel::platform::install {

// This process: the machine, its pid namespace, the boot, its pid and start time.
ProcessIdentity this_process();

// Whether the maker of a record is gone, judged by machine, then boot, then pid namespace and pid:
// on this machine, the machine has booted since (whatever pid namespace it ran in), or, in this
// pid namespace, its pid does not run or runs with another start time. None when it is not to be
// judged here (another machine, or another pid namespace of this boot) or cannot be told.
std::optional<bool> maker_is_gone(const ProcessIdentity& maker, const ProcessIdentity& self);

// Whether a process of this pid namespace runs with the pid (false when it is known not to).
bool pid_runs(pid_t pid);

}  // namespace corvel::platform::install
