// The application's per-user data folder: the web view's storage and the store plugin's files.
#pragma once

#include <filesystem>
#include <optional>

#include "common/result.h"
#include "manifest/manifest.h"

namespace corvel::framework {

// The data folder named after the manifest's identifier, or none without a home folder.
std::optional<std::filesystem::path> data_directory(const AppManifest& manifest);

// Makes the data folder the user's alone before anything is kept in it: the page keeps its
// sign-in there. A missing folder is made with mode 0700 (the folders above it with the usual
// mode); an existing one of another mode is set to 0700, and what it holds is left as it is. A
// symbolic link in its place is the user's choice of where the data lives: the folder it leads
// to is set to 0700, when it is a folder of the user's alone. Nothing that is not the program's
// own folder is ever changed: a link to a file, a dangling link, a file in the folder's place, a
// folder of another user, and a link to a folder users share (the sticky bit), to one shared with
// a group (its setgid bit, or group write) or to the home folder or a folder above it give an
// error, and so does a folder that cannot be made or set.
Status prepare_data_directory(const std::filesystem::path& folder);

}  // namespace corvel::framework
