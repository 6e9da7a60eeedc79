// Taking an install back, or finishing its commit, over what its plan proves.
//
// A roll back deletes a roll-back copy only by putting it back, or when its path holds that very
// original again; for each path the install wrote:
//   - the path holds the install's file (identity.h): the copy kept before that write goes back
//     to the path under the name the file had; without a copy (a new file) the install's file is
//     removed;
//   - the path holds the original again (a kill before the install's file was put there): the
//     copy goes;
//   - the path holds a file that is someone else's (a save made after the install's write): the
//     save stays, and the copy is kept beside it under a visible name
//     ("SKILL.before-install-<time>.md");
//   - the plan cannot say what the path holds (a record cut short after a copy was kept): the
//     original goes back to its path, and what the path held is kept beside it under a visible
//     name ("SKILL.during-install-<time>.md");
//   - the path holds nothing: the original goes back.
// Any other copy of the path is kept beside it under a visible name. Hidden files the install
// made for new content are removed, its links while they are the ones it made, and the folders
// it made when they are empty. A hidden file that the plan does not name is left as it is.
#pragma once

#include <ctime>
#include <filesystem>

#include "platform/install/folders.h"
#include "platform/install/plan.h"

namespace corvel::platform::install {

// Takes the install back; `when`: the install's time, for the visible names. True when every
// file the plan names is dealt with.
bool undo(const InstallPlan& plan, Folders& folders, std::time_t when);

// Ends a committed install: its roll-back copies and hidden files go. True when all are gone.
bool finish_commit(const InstallPlan& plan, Folders& folders);

// Gives a hidden roll-back copy of `path` a visible name beside it (kBeforeInstall); true when
// that is done or the copy is gone.
bool keep_visible(Folders& folders, const std::filesystem::path& copy,
                  const std::filesystem::path& path, std::time_t when);

// Gives a hidden roll-back copy of `path` back to the path when the path holds nothing, else a
// visible name beside it (kBeforeInstall); true when that is done or the copy is gone.
bool give_back_or_keep_visible(Folders& folders, const std::filesystem::path& copy,
                               const std::filesystem::path& path, std::time_t when);

}  // namespace corvel::platform::install
