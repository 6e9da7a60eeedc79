// How this module writes a configuration file: atomically, keeping an existing file's
// permissions, and following a symbolic link (the file it points at is rewritten).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "common/result.h"

namespace corvel::config {

// Mode of files that may hold an API key or another secret when this module creates them.
inline constexpr mode_t kSecretFileMode = 0600;
inline constexpr mode_t kPlainFileMode = 0644;

// Creates the folder the file belongs in, with every missing ancestor ("创建目录失败: …").
Status create_parent_folder(const std::filesystem::path& path);

// Replaces the file's bytes; a new file gets `new_file_mode`. The parent folder must exist. The
// error is the system's description alone.
Status write_config_bytes(const std::filesystem::path& path, std::string_view bytes,
                          mode_t new_file_mode);

}  // namespace corvel::config
