// How this module writes a configuration file: atomically, keeping an existing file's
// permissions, following a symbolic link (the file it points at is rewritten), and, for an edit,
// on what the file holds at that moment, never over another program's change.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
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

// The new content of a file from what it holds (none: there is no file), or the reason it cannot
// be edited (given as it is).
using EditText = std::function<Result<std::string>(const std::optional<std::string>& current)>;

struct EditOptions {
  mode_t new_file_mode = kPlainFileMode;
  bool owner_only = false;                            // the edit writes a secret into the file
  std::string_view read_failure = "读取文件失败: ";   // what a failure to read says first
  std::string_view write_failure = "写入文件失败: ";  // what a failure to write says first
};

// How many times an edit is redone when another program changes the file meanwhile.
inline constexpr int kEditTries = 8;

// Reads the file (a link followed, to its target, also one that does not exist yet), edits what it
// holds and replaces it with the edit, as one short step with nothing slow inside: right before
// the rename the file is looked at again, and when another program changed it meanwhile, the step
// is redone on the new content, up to kEditTries times; then the write's failure, "another
// program kept changing the file while it was written", with nothing written. The folder the file
// (its target) belongs in is made first. An existing file keeps its mode (without group and
// others' bits when `owner_only`).
Status edit_config_file(const std::filesystem::path& path, const EditText& edit,
                        const EditOptions& options);

// Tests only: called with the file's path between an edit's read and its replace.
void set_before_replace_for_testing(
    std::optional<std::function<void(const std::filesystem::path&)>> hook);

}  // namespace corvel::config
