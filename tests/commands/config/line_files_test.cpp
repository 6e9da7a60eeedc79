/*
 * Checks read_lines and write_lines against the bytes on disk. Reading splits on LF, drops one CR
 * before each LF, keeps a byte-order mark as text, and refuses non-UTF-8 input, naming the
 * offending line or the detected UTF-16 or UTF-32 encoding. Writing ends every line with LF,
 * creates parent folders, leaves no extra file in the folder, keeps an existing file's mode, gives
 * new secret files owner-only mode, and rewrites a symlink's target rather than the link.
 */
#include "commands/config/line_files.h"

#include "config_test_support.h"

namespace corvel::config {
namespace {
namespace fs = std::filesystem;
using corvel::testing::ConfigTest;
using corvel::testing::file_mode;
using corvel::testing::names_in;
using corvel::testing::read_text;
using corvel::testing::write_text;

class LineFilesTest : public ConfigTest {};

TEST_F(LineFilesTest, ReadLinesSplitsOnLineFeedAndDropsOneCarriageReturn) {
  struct Case {
    const char* name;
    std::string bytes;
    // Result<Lines> lets one table hold both accepted inputs and expected failures built with
    // fail(), compared by exact message.
    Result<Lines> expected;
  };
  using std::string_literals::operator""s;
  // Only a CR directly before an LF is dropped, so "a\r" keeps its CR; "\n" gives one empty line
  // while an empty file gives none, so a final LF adds no trailing empty line.
  const Case cases[] = {
      {"crlf", "a\r\nb", Lines{"a", "b"}},
      {"empty line kept", "a\n\nb\n", Lines{"a", "", "b"}},
      {"inner cr stays", "a\rb\n", Lines{"a\rb"}},
      {"final cr without lf stays", "a\r", Lines{"a\r"}},
      {"empty file", "", Lines{}},
      {"only a line feed", "\n", Lines{""}},
      {"byte-order mark stays", "\xEF\xBB\xBFx\n", Lines{"\xEF\xBB\xBFx"}},
      {"cjk", "名字 = \"值\"\n", Lines{"名字 = \"值\""}},
      // Text of another encoding is refused: UTF-8 lines added to it would make it neither.
      {"invalid utf-8 refused, its line named", "a = 1\nk = \xFF\xFE\n",
       fail("读取文件失败: the file is not UTF-8 text (line 2)")},
      {"gbk refused", "# \xD6\xD0\xCE\xC4\n",
       fail("读取文件失败: the file is not UTF-8 text (line 1)")},
      {"cut-off character on a last line without lf", "a\nb\n\xE5\x90",
       fail("读取文件失败: the file is not UTF-8 text (line 3)")},
      {"utf-16 le",
       "\xFF\xFE"
       "a\0\n\0"s,
       fail("读取文件失败: the file is UTF-16 (little-endian) text, not UTF-8")},
      {"utf-16 be", "\xFE\xFF\0a\0\n"s,
       fail("读取文件失败: the file is UTF-16 (big-endian) text, not UTF-8")},
      {"utf-32 le, not utf-16 le",
       "\xFF\xFE\0\0"
       "a\0\0\0"s,
       fail("读取文件失败: the file is UTF-32 (little-endian) text, not UTF-8")},
      {"utf-32 be", "\0\0\xFE\xFF\0\0\0a"s,
       fail("读取文件失败: the file is UTF-32 (big-endian) text, not UTF-8")},
  };
  for (const auto& c : cases) {
    const fs::path path = home_ / "f.txt";
    write_text(path, c.bytes);
    auto lines = read_lines(path);
    // An expected value without a line list means the read must fail with exactly that message.
    if (!c.expected) {
      ASSERT_FALSE(lines) << c.name;
      EXPECT_EQ(lines.error(), c.expected.error()) << c.name;
      continue;
    }
    ASSERT_TRUE(lines) << c.name << ": " << lines.error();
    EXPECT_EQ(lines->lines, *c.expected) << c.name;
  }
}

// A missing file reads as no lines, while a folder at the path fails with the read prefix.
TEST_F(LineFilesTest, ReadLinesOfMissingFileIsEmptyAndOfFolderFails) {
  auto missing = read_lines(home_ / "missing.txt");
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->lines.empty());

  auto folder = read_lines(home_);
  ASSERT_FALSE(folder);
  EXPECT_TRUE(folder.error().starts_with("读取文件失败: ")) << folder.error();
}

TEST_F(LineFilesTest, WriteLinesEndsEveryLineWithLineFeedAndCreatesFolders) {
  // The file sits two folders deep under home, and neither folder exists yet.
  const fs::path path = home_ / "new" / "deeper" / "f.txt";
  ASSERT_TRUE(write_lines(path, {.lines = {"a", "b"}}));
  EXPECT_EQ(read_text(path), "a\nb\n");
  // Without a mode argument, a new file gets 0644.
  EXPECT_EQ(file_mode(path), 0644);
  EXPECT_EQ(names_in(path.parent_path()), std::set<std::string>{"f.txt"});  // no temporary left

  // An empty Lines writes an empty file, not a lone LF.
  ASSERT_TRUE(write_lines(path, {}));
  EXPECT_EQ(read_text(path), "");

  // A file read with CR LF comes back with LF alone.
  write_text(path, "x\r\ny\r\n");
  // Reading drops the CRs, so writing the same lines back leaves LF alone.
  auto lines = read_lines(path);
  ASSERT_TRUE(lines);
  ASSERT_TRUE(write_lines(path, *lines));
  EXPECT_EQ(read_text(path), "x\ny\n");
}

TEST_F(LineFilesTest, WriteLinesKeepsModeOfExistingFileAndGivesSecretsOwnerOnlyMode) {
  const fs::path existing = home_ / "shared.txt";
  write_text(existing, "old\n", 0640);
  // kSecretFileMode only applies to a file being created: the existing 0640 file keeps 0640, while
  // the new secret file gets 0600.
  ASSERT_TRUE(write_lines(existing, {.lines = {"new"}}, kSecretFileMode));
  EXPECT_EQ(file_mode(existing), 0640);

  const fs::path secret = home_ / "secret.env";
  ASSERT_TRUE(write_lines(secret, {.lines = {"KEY = v"}}, kSecretFileMode));
  EXPECT_EQ(file_mode(secret), 0600);
}

TEST_F(LineFilesTest, WriteLinesRewritesTheTargetOfALink) {
  const fs::path target = home_ / "dotfiles" / "npmrc";
  write_text(target, "old\n");
  const fs::path link = home_ / ".npmrc";
  fs::create_symlink(target, link);
  // The link must still be a symlink afterwards and its target must hold the new text, so the
  // write goes through the link instead of replacing it with a regular file.
  ASSERT_TRUE(write_lines(link, {.lines = {"new"}}));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read_text(target), "new\n");
}

// Folder creation and the final write fail with different prefixes, so a caller can tell them
// apart.
TEST_F(LineFilesTest, WriteLinesReportsFolderThatCannotBeCreated) {
  write_text(home_ / "blocker", "file where a folder belongs");
  auto written = write_lines(home_ / "blocker" / "f.txt", {.lines = {"a"}});
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().starts_with("创建目录失败: ")) << written.error();

  fs::create_directories(home_ / "dir.txt");
  auto onto_folder = write_lines(home_ / "dir.txt", {.lines = {"a"}});
  ASSERT_FALSE(onto_folder);
  EXPECT_TRUE(onto_folder.error().starts_with("写入文件失败: ")) << onto_folder.error();
}

}  // namespace
}  // namespace corvel::config
