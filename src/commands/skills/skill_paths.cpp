// Entry names and target folders reduced to safe relative paths.
#include <fmt/format.h>

#include "commands/skills/skill_package.h"

namespace corvel::skills {
namespace fs = std::filesystem;

namespace {

// Project-level folders whose skills subfolder is a default install target, listed in install
// order.
constexpr const char* kSkillHomes[] = {".claude", ".codex", ".agents"};

}  // namespace

// Fails for text that clean_entry_name refuses, and separately for text that cleans to nothing,
// such as ".".
Result<fs::path> sanitize_archive_path(std::string_view text) {
  auto clean = platform::clean_entry_name(text);
  if (!clean) return fail(fmt::format("Skill archive contains unsafe path: {}", text));
  if (clean->empty()) return fail("Skill archive contains an empty path");
  return fs::path(*clean);
}

std::vector<fs::path> default_skill_dirs(const fs::path& project) {
  std::vector<fs::path> dirs;
  for (const char* home : kSkillHomes) dirs.push_back(project / home / "skills");
  return dirs;
}

// Custom folders go through the same cleaning as archive entries, so ".." or an absolute path is
// refused. The first bad folder fails the whole list, with the archive-path wording.
Result<std::vector<fs::path>> join_custom_skill_dirs(const fs::path& project,
                                                     const std::vector<std::string>& dirs) {
  std::vector<fs::path> out;
  for (const std::string& dir : dirs) {
    auto relative = sanitize_archive_path(dir);
    if (!relative) return fail(relative.error());
    out.push_back(project / *relative);
  }
  return out;
}

Result<std::vector<fs::path>> resolve_skill_dirs(
    const fs::path& project, const std::optional<std::vector<std::string>>& dirs) {
  // An empty list means the defaults, the same as an absent one.
  if (!dirs || dirs->empty()) return default_skill_dirs(project);
  return join_custom_skill_dirs(project, *dirs);
}

}  // namespace corvel::skills
