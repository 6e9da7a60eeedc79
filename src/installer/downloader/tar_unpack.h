// Unpacks a downloaded tar archive so that nothing in it can reach outside the target folder.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace corvel::downloader {

// An entry name made relative and clean ("./a//b/" gives "a/b"; "./" gives ""), or the reason
// it is refused: an absolute name, or a ".." component.
Result<std::string> safe_entry_name(std::string_view name);

// Whether a symbolic link named `entry` (a clean name from safe_entry_name) pointing at
// `target` resolves inside the folder the archive is unpacked into; the error is the reason.
Status check_link_target(std::string_view entry, std::string_view target);

// Receives one line per unpacked entry ("file a/b", "dir a", "link a/c -> b", ...).
using UnpackLog = std::function<void(std::string_view line)>;

// Unpacks every entry of the tar archive (any compression the archive library reads) into
// `dest`, an existing folder whose path holds no symbolic link. Only folders, regular files,
// hard links and symbolic links that stay inside `dest` are accepted; file modes are kept
// without set-user/group bits and with the process umask; owners are not restored. Stops at
// the first refused or failed entry: what was unpacked before it stays, so callers unpack
// into a folder they remove on failure.
Status unpack_tar_safely(const std::filesystem::path& archive, const std::filesystem::path& dest,
                         const UnpackLog& log);

}  // namespace corvel::downloader
