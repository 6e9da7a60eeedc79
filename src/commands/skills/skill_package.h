// Skill packages: a zip archive fetched from a URL, optionally checked against a SHA-256
// digest, and unpacked into the skill folders of a project. Entry names are reduced to plain
// relative names and every folder that receives an entry must lie inside its target, so an
// archive cannot write outside the skill folder.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace corvel::skills {

struct SkillInstallResult {
  std::optional<std::string> install_dir;  // the first target folder
  std::vector<std::string> install_dirs;   // every target folder, in order
  // Files unpacked into the last target: relative paths with "/" separators, archive order.
  std::vector<std::string> installed_files;
};

// {"install_dir", "install_dirs", "installed_files"} in this order.
nlohmann::ordered_json to_json(const SkillInstallResult& result);

// Downloads, verifies and unpacks a package. `sha256` (compared without regard to letter case)
// and `install_dirs` (folders relative to the project; absent or empty: the default folders)
// are optional. The first failure ends the call; what was unpacked before it stays.
Result<SkillInstallResult> install_skill_package(
    const std::string& project_path, const std::string& package_url,
    const std::optional<std::string>& sha256,
    const std::optional<std::vector<std::string>>& install_dirs);

// One HTTP(S) GET; the whole body on a 2xx status.
Result<std::string> fetch_skill_package(const std::string& url);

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
// of the file entries written, in archive order. Symbolic-link entries are refused, no file is
// written through a symbolic link, and files get the user's normal file mode.
Result<std::vector<std::string>> extract_skill_package(const std::filesystem::path& archive,
                                                       const std::filesystem::path& target);

}  // namespace corvel::skills
