// Roll-back copies that a dead install's record does not name: the entry that named the copy was
// damaged, or lost with a power loss before it reached the disk. Once the record has been dealt
// with (acted on, or set aside), they are found by their names, the program's hidden form of a
// roll-back copy with the install's pid, in the folders the install took or made, and the user's
// file in each is given back: to its path when the path holds nothing and the copy is the only
// one of that path, else under a visible name beside it ("SKILL.before-install-<time>.md").
// Nothing else is renamed, nothing is deleted, and no link is followed.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <filesystem>
#include <span>
#include <vector>

namespace corvel::platform::install {

// The folders that are not inside another of them, each once.
std::vector<std::filesystem::path> outermost(std::span<const std::filesystem::path> folders);

// Gives back the roll-back copies of the install of `pid` below `folders` (none inside another,
// as `outermost` gives them), at any depth; `when`: the install's time, for the visible names.
void keep_left_copies_visible(std::span<const std::filesystem::path> folders, pid_t pid,
                              std::time_t when);

}  // namespace corvel::platform::install
