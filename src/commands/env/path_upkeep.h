// Keeps the process PATH in step with the machine and user PATH, and puts the Python user
// scripts folder on both the process PATH and the user PATH after a per-user pip install.
// Every read-merge-write runs under the lock of the store it changes.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace corvel::env {

// The list with the entry added at its end, unless the list already holds it (exact
// comparison) or the entry is empty or relative (on this system those mean the current
// folder, so they are never added).
std::string append_path_entry(std::string_view list, std::string_view entry);

// Replaces the user PATH entries with what `edit` makes of them (unset reads as empty), under
// the store's lock; the store is not written when the text stays the same. True when it was
// written. The error is "Failed to read user PATH: <why>" or "Failed to update user PATH: <why>".
Result<bool> edit_user_path(const std::function<std::string(const std::string&)>& edit);

// Appends to the process PATH every entry of the machine PATH, then of the user PATH, that
// it does not hold yet. Never fails: a source that cannot be read adds nothing.
void refresh_path_from_registry();

// Adds the Python user scripts folder to the process PATH and to the user PATH. On success
// the result is the message followed by a line naming the folder.
Result<std::string> add_python_scripts_to_user_path(const std::string& message);

}  // namespace corvel::env
