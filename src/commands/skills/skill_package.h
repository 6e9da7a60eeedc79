// Skill packages: a zip archive fetched from a URL, optionally checked against a SHA-256
// digest, and unpacked into the skill folders of a project. Entry names are reduced to plain
// relative names and every folder that receives an entry must lie inside its target, so an
// archive cannot write outside the skill folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/fs.h"
#include "common/result.h"
#include "platform/archive/extract.h"
#include "platform/install/journal.h"

namespace corvel::skills {

struct SkillInstallResult {
  std::optional<std::string> install_dir;  // the first target folder
  std::vector<std::string> install_dirs;   // every target folder, in order
  // Files unpacked into the last target: relative paths with "/" separators, archive order.
  std::vector<std::string> installed_files;
};

// {"install_dir", "install_dirs", "installed_files"} in this order.
nlohmann::ordered_json to_json(const SkillInstallResult& result);

// What one install may take in: the package download and what its archive unpacks to.
struct SkillInstallLimits {
  uint64_t max_package_bytes = uint64_t{256} << 20;  // 256 MiB downloaded
  uint64_t max_unpacked_bytes = uint64_t{1} << 30;   // 1 GiB unpacked into one folder
  uint64_t max_entries = 10000;                      // entries of the archive
};

// Downloads, verifies and unpacks a package. `sha256` (compared without regard to letter case)
// and `install_dirs` (folders relative to the project; absent or empty: the default folders)
// are optional. Every target folder, and every folder on the way to it from the project, must be
// a real folder or a link that stays inside the project. Installs write into a folder one at a
// time: this one waits while another writes into one of its targets. The first failure ends the
// call and takes back everything it wrote that is still its own (a file saved meanwhile keeps
// its content); a file it replaced comes back.
Result<SkillInstallResult> install_skill_package(
    const std::string& project_path, const std::string& package_url,
    const std::optional<std::string>& sha256,
    const std::optional<std::vector<std::string>>& install_dirs,
    const SkillInstallLimits& limits = {});

// The folder of the installs' records (and of their folder locks): app_data_dir()/
// install-journals. Each install first takes back the installs that died, whatever folder they
// wrote into; so does start-up.
std::filesystem::path install_journals_dir();

// Tests only: called with each target folder once the install has unpacked into it, before it
// goes on to the next (not after the last); none takes the call away.
void set_between_targets_for_testing(
    std::optional<std::function<void(const std::filesystem::path&)>> hook);

// Tests only: called with the target folder and the entry's clean name once an install has
// unpacked each entry (files and folders); none takes the call away.
void set_after_entry_for_testing(
    std::optional<std::function<void(const std::filesystem::path&, const std::string&)>> hook);

// A package downloaded into a new temporary file (removed when the owner goes away): one
// HTTP(S) GET with the HTTP client's stall limit and `max_bytes` as the cap.
Result<TempFile> download_skill_package(const std::string& url, uint64_t max_bytes);

// The SHA-256 digest of a file as 64 lower-case hexadecimal digits.
Result<std::string> sha256_file_hex(const std::filesystem::path& path);

// The target folders: the default ones for an absent or empty list, else the listed ones.
Result<std::vector<std::filesystem::path>> resolve_skill_dirs(
    const std::filesystem::path& project, const std::optional<std::vector<std::string>>& dirs);

// .claude/skills, .codex/skills, .agents/skills in the project, in this order.
std::vector<std::filesystem::path> default_skill_dirs(const std::filesystem::path& project);

// Each text made safe like an archive entry name and joined to the project; the first text
// that fails ends the whole list with its error.
Result<std::vector<std::filesystem::path>> join_custom_skill_dirs(
    const std::filesystem::path& project, const std::vector<std::string>& dirs);

// A relative path of plain names. "/" and "\" both separate; "." parts are dropped; a drive
// or share prefix, a leading separator, ".." or a NUL byte makes the text unsafe.
Result<std::filesystem::path> sanitize_archive_path(std::string_view text);

// Unpacks the zip archive into `target` (created when missing) and returns the relative paths
// of the file entries written, in archive order. Link entries are refused, no file is written
// through a symbolic link, files get the user's normal file mode, and the archive may hold at
// most `limits.max_entries` entries and unpack to at most `limits.max_unpacked_bytes`. With a
// journal, what is written can be taken back.
Result<std::vector<std::string>> extract_skill_package(const std::filesystem::path& archive,
                                                       const std::filesystem::path& target,
                                                       const SkillInstallLimits& limits = {},
                                                       platform::ExtractJournal* journal = nullptr);

}  // namespace corvel::skills
