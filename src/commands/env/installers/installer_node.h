// Node.js from the official Linux archive: verified against its pinned digest, unpacked into
// the user's ~/.local/opt, its bin folder put first on the user PATH and the process PATH.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"

namespace corvel::env {

// The installation log of an archive: app_data_dir/logs/node-msi-<stem>.log, the stem being
// the file name without its last extension ("installer" when it has none or it is not valid
// UTF-8).
std::filesystem::path node_install_log_path(const std::filesystem::path& package);

// Where Node.js archives are unpacked: home/.local/opt.
std::filesystem::path node_install_root();

// The PATH list with `entry` as its first item and no other copy of it.
std::string put_path_entry_first(std::string_view list, std::string_view entry);

// Checks the file's SHA-256 against `expected`. A file with another digest is deleted; the
// error then names it.
Status verify_installer(const std::filesystem::path& package, std::string_view expected);

// Unpacks the (verified) archive into node_install_root(), replacing an earlier unpack of the
// same release, and puts its bin folder first on the process PATH and the user PATH. Writes
// what it did to the installation log. The result is the success or error text.
Result<std::string> install_node_archive(const std::filesystem::path& package);

}  // namespace corvel::env
