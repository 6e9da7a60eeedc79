/*
 * Tests how the skill package code checks paths. sanitize_archive_path reduces an archive entry
 * name to plain relative components, or refuses it with one of two fixed messages.
 * resolve_skill_dirs applies the same rules to the listed install folders: it joins each one under
 * the project, or falls back to three default folders when none are listed. On success the table
 * test compares generic_string, so separators always come out as '/'. On refusal it compares the
 * exact error text, which names the input unchanged.
 */
#include <gtest/gtest.h>

#include "commands/skills/skill_package.h"

namespace corvel::skills {
namespace {

namespace fs = std::filesystem;

// One row of the table: ok decides whether expected is compared with the resulting path or with
// the error text.
struct SanitizeCase {
  std::string text;
  std::string expected;  // the relative path, or the error text
  bool ok;
};

// Names the case in gtest output; an embedded NUL is printed as \0 so the "a\0b" row stays
// readable.
void PrintTo(const SanitizeCase& c, std::ostream* os) {
  *os << '"';
  for (char ch : c.text) *os << (ch == '\0' ? std::string("\\0") : std::string(1, ch));
  *os << '"';
}

class SanitizeArchivePath : public ::testing::TestWithParam<SanitizeCase> {};

TEST_P(SanitizeArchivePath, ReducesToPlainNamesOrRefuses) {
  const SanitizeCase& c = GetParam();
  auto result = sanitize_archive_path(c.text);
  if (c.ok) {
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->generic_string(), c.expected);
    // A sanitized path must be relative as well as match the expected text.
    EXPECT_TRUE(result->is_relative());
  } else {
    // Reached only when a refused case got through, so the stream shows the path that was let
    // past.
    ASSERT_FALSE(result) << result->string();
    EXPECT_EQ(result.error(), c.expected);
  }
}

// kUnsafe is followed by the input as given, not its reduced form, as the "a/../b.md" row shows.
const std::string kUnsafe = "Skill archive contains unsafe path: ";
const std::string kEmpty = "Skill archive contains an empty path";

// Here '.' and empty parts vanish, and '\\' splits like '/'. A ".." component is refused wherever
// it stands, even where the result would stay inside. Absolute, drive, UNC and device forms are
// refused. A name that reduces to nothing gets the empty-path error instead of the unsafe one.
INSTANTIATE_TEST_SUITE_P(
    Table, SanitizeArchivePath,
    ::testing::Values(
        SanitizeCase{"SKILL.md", "SKILL.md", true}, SanitizeCase{"./SKILL.md", "SKILL.md", true},
        SanitizeCase{"a/./b//c.md", "a/b/c.md", true},
        SanitizeCase{"a\\b\\c.md", "a/b/c.md", true},  // both separators split
        SanitizeCase{"dir/", "dir", true}, SanitizeCase{"技能/说明.md", "技能/说明.md", true},
        SanitizeCase{"notes:v1.md", "notes:v1.md", true},  // a colon later on is a plain name
        SanitizeCase{"..hidden/x", "..hidden/x", true},    // only ".." itself climbs
        SanitizeCase{"../evil.md", kUnsafe + "../evil.md", false},
        SanitizeCase{"a/../b.md", kUnsafe + "a/../b.md", false},  // even when it stays inside
        SanitizeCase{"a\\..\\b.md", kUnsafe + "a\\..\\b.md", false},
        SanitizeCase{"a/..", kUnsafe + "a/..", false},
        SanitizeCase{"/etc/passwd", kUnsafe + "/etc/passwd", false},
        SanitizeCase{"\\root.md", kUnsafe + "\\root.md", false},
        SanitizeCase{"C:/x.md", kUnsafe + "C:/x.md", false},
        SanitizeCase{"c:x.md", kUnsafe + "c:x.md", false},
        SanitizeCase{"\\\\server\\share\\x", kUnsafe + "\\\\server\\share\\x", false},
        SanitizeCase{"//server/share/x", kUnsafe + "//server/share/x", false},
        SanitizeCase{"\\\\?\\C:\\x", kUnsafe + "\\\\?\\C:\\x", false},
        SanitizeCase{std::string("a\0b", 3), kUnsafe + std::string("a\0b", 3), false},
        SanitizeCase{"", kEmpty, false}, SanitizeCase{".", kEmpty, false},
        SanitizeCase{"./", kEmpty, false}, SanitizeCase{"././/.", kEmpty, false}));

// With no list or an empty list, the result equals default_skill_dirs: the .claude, .codex and
// .agents skills folders under the project, in that order.
TEST(ResolveSkillDirs, AbsentOrEmptyListGivesTheThreeDefaultFoldersInOrder) {
  const fs::path project = "/work/project";
  const std::vector<fs::path> expected = {"/work/project/.claude/skills",
                                          "/work/project/.codex/skills",
                                          "/work/project/.agents/skills"};
  EXPECT_EQ(default_skill_dirs(project), expected);
  auto absent = resolve_skill_dirs(project, std::nullopt);
  ASSERT_TRUE(absent);
  EXPECT_EQ(*absent, expected);
  auto empty = resolve_skill_dirs(project, std::vector<std::string>{});
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, expected);
}

// Each listed folder is reduced like an archive path, so "./tools\\skills" becomes tools/skills,
// and is joined under the project in the listed order.
TEST(ResolveSkillDirs, ListedFoldersAreSanitizedAndJoinedInOrder) {
  auto dirs = resolve_skill_dirs("/p", std::vector<std::string>{"a/b", "./tools\\skills", "x"});
  ASSERT_TRUE(dirs) << dirs.error();
  EXPECT_EQ(*dirs, (std::vector<fs::path>{"/p/a/b", "/p/tools/skills", "/p/x"}));
}

// The whole resolution fails with the error of the first bad entry. In the second case
// "../outside" is reported, and "/abs" after it is never named.
TEST(ResolveSkillDirs, FirstBadFolderEndsTheWholeList) {
  struct Case {
    std::vector<std::string> dirs;
    std::string error;
  };
  const Case cases[] = {
      {{"ok", "."}, kEmpty},
      {{"ok", "../outside", "/abs"}, kUnsafe + "../outside"},
      {{"D:\\skills"}, kUnsafe + "D:\\skills"},
      {{"/etc/skills"}, kUnsafe + "/etc/skills"},
      {{"a/../../b"}, kUnsafe + "a/../../b"},
  };
  for (const Case& c : cases) {
    auto dirs = resolve_skill_dirs("/p", c.dirs);
    // The last listed folder is printed only to tell the cases apart in failure output.
    ASSERT_FALSE(dirs) << c.dirs.back();
    EXPECT_EQ(dirs.error(), c.error);
  }
}

}  // namespace
}  // namespace corvel::skills
