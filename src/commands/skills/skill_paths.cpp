// Entry names and target folders reduced to safe relative paths.
#include <fmt/format.h>

#include "commands/skills/skill_package.h"

namespace corvel::skills {
namespace fs = std::filesystem;

namespace {

constexpr const char* kSkillHomes[] = {".claude", ".codex", ".agents"};

bool is_separator(char c) {
  return c == '/' || c == '\\';
}

bool is_ascii_letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

}  // namespace

Result<fs::path> sanitize_archive_path(std::string_view text) {
  auto unsafe = [&] { return fail(fmt::format("Skill archive contains unsafe path: {}", text)); };
  // A drive ("C:", "C:x") or share ("\\server\share", "\\?\...") prefix, or a root.
  if (text.size() >= 2 && is_ascii_letter(text[0]) && text[1] == ':') return unsafe();
  if (!text.empty() && is_separator(text[0])) return unsafe();

  fs::path out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = start;
    while (end < text.size() && !is_separator(text[end])) ++end;
    const std::string_view part = text.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    // ".." could climb out; a NUL byte would cut the name short at the system call.
    if (part == ".." || part.find('\0') != std::string_view::npos) return unsafe();
    out /= fs::path(std::string(part));
  }
  if (out.empty()) return fail("Skill archive contains an empty path");
  return out;
}

std::vector<fs::path> default_skill_dirs(const fs::path& project) {
  std::vector<fs::path> dirs;
  for (const char* home : kSkillHomes) dirs.push_back(project / home / "skills");
  return dirs;
}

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
  if (!dirs || dirs->empty()) return default_skill_dirs(project);
  return join_custom_skill_dirs(project, *dirs);
}

}  // namespace corvel::skills
