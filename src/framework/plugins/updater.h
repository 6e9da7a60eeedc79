// The self-update plugin's pieces: the update feed check, the minisign signature test and the
// atomic replacement of the running executable.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "framework/ipc.h"
#include "manifest/manifest.h"

namespace corvel::framework {

// Semantic-version precedence: negative, zero or positive (build metadata is ignored).
int compare_versions(const SemVer& a, const SemVer& b);

// Tests `data` against a minisign signature. `signature_base64` is the Base64 text of a .minisig
// file, `pubkey_base64` the Base64 text of a .pub file. Both the prehashed ("ED") and the legacy
// ("Ed") algorithm are accepted; the key ids must match and the trusted comment must carry a
// valid global signature.
Status verify_minisign(std::string_view data, std::string_view signature_base64,
                       std::string_view pubkey_base64);

// The contents of the one "corvel-agent" file in a .tar.gz update archive; a failure names the
// archive as `name` (its file name: "Could not read the update archive: <name>: ...").
Result<std::string> extract_update_binary(std::string_view tar_gz, std::string_view name);

// Replaces `target` with `contents` (mode 0755) through a temporary file in the same folder and
// a rename, so the target is either the old file or the whole new one.
Status replace_file_atomically(const std::filesystem::path& target, std::string_view contents);

// The file an install replaces.
using InstallTarget = std::function<Result<std::filesystem::path>()>;

// The updater plugin replacing the file `target` names (updater_plugin() uses the running
// executable).
Plugin updater_plugin_for(InstallTarget target);

}  // namespace corvel::framework
