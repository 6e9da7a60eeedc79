// Where an archive's entries go: the folders on the way made (each told to the install journal
// first), resolved, and checked to lie inside the target.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

#include "common/result.h"

namespace corvel::platform {

class ExtractJournal;

namespace archive_detail {

// Makes `dir` and the folders above it that are missing; the journal records each one before it
// is made. Error: the system's text (or the journal's).
Status make_folders(const std::filesystem::path& dir, ExtractJournal* journal);

// The path resolved as fs::canonical resolves it (absolute, every link followed), through one
// open of the path and the name the system gives what it opened; fs::canonical's own way, a look
// at every part of the path from the root each, where /proc is not there. `folder`: whether it
// is a folder.
std::filesystem::path resolved(const std::filesystem::path& path, bool& folder,
                               std::error_code& ec);

// The deepest of `dir` and its ancestors up to `stop` that exists (a link counts, even one that
// leads nowhere).
std::filesystem::path deepest_existing(std::filesystem::path dir,
                                       const std::filesystem::path& stop);

// A hard link may only name a regular file unpacked before it, reached through real folders.
Status check_hardlink_target(const std::filesystem::path& target, const std::string& name);

}  // namespace archive_detail
}  // namespace corvel::platform
