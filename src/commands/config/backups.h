// Time-stamped copies of what this module replaces, each pruned to the newest few: a file
// before it is rewritten (beside it), and a user variable's previous value before the variable
// is set (in the application data folder).
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string_view>

#include "common/result.h"

namespace corvel::config {

// How many backups of one file (or one variable) remain after each new backup.
inline constexpr size_t kBackupsKept = 5;

// Copies an existing file to "<path>.bak.<stamp>" beside it (with the file's own permissions,
// without group and others' when `owner_only`: the file holds a secret) and prunes that file's
// backups, never the one just made. A missing file is success and nothing happens. The stamp is
// the moment of the copy, and an existing backup is never replaced: when a backup of the same
// second holds the name, the copy waits for the next second.
Status backup_file(const std::filesystem::path& path, bool owner_only = false);

// The folder holding the saved values of user environment variables.
std::filesystem::path env_backup_dir();

// Saves "<name>=<value>" as "<name>.<stamp>.bak" in env_backup_dir() (owner-only, stamped like a
// file backup, the folder created first) and prunes the saved values of that name, never the
// one just made.
Status backup_env_value(std::string_view name, std::string_view value);

// True when `name` is a backup name of the file `file_name`: the file name, ".bak." and
// exactly 14 digits.
bool is_file_backup_name(std::string_view name, std::string_view file_name);
// True when `name` is a saved value of the variable: the name, ".", 14 digits and ".bak".
bool is_env_backup_name(std::string_view name, std::string_view variable);

// Deletes every regular file in `dir` whose name passes `is_backup`, except the file named `keep`
// (the backup just made) and the greatest other names (the newest, since the stamps sort in time
// order), kBackupsKept in all. `owner_only`: the backups kept hold a secret, and those that other
// users may read (made before, by an earlier version) lose group and others' permissions.
Status prune_backups(const std::filesystem::path& dir,
                     const std::function<bool(std::string_view)>& is_backup,
                     std::string_view keep = {}, bool owner_only = false);
Status prune_file_backups(const std::filesystem::path& dir, std::string_view file_name,
                          std::string_view keep = {}, bool owner_only = false);
Status prune_env_backups(const std::filesystem::path& dir, std::string_view variable,
                         std::string_view keep = {});

}  // namespace corvel::config
