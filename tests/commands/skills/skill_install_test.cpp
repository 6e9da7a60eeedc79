/*
 * These tests check the main install path: a package is fetched from the fixture's local server,
 * optionally compared with a SHA-256 digest, and unpacked into each target folder of the project,
 * either the three defaults or a listed set. Most tests go through the InstallTest fixture,
 * sharing its install() helper and its zip_ package with the zip_files_ list. Success cases check
 * both the returned result and the files on disk. Failure cases check that the project and
 * temporary folder end up as they started, whether the cause is a bad folder, checksum, download
 * or an entry found halfway through.
 */
#include <gtest/gtest.h>

#include "commands/skills/operations.h"
#include "commands/skills/skill_package.h"
#include "install_fixture.h"
#include "platform/http_client.h"
#include "skill_test_support.h"
#include "support/raw_zip.h"
#include "support/temp_home.h"

namespace corvel::skills {
namespace {

namespace fs = std::filesystem;
using corvel::testing::make_temp_dir;
using corvel::testing::read_text;
using corvel::testing::write_text;
using testing::dir;
using testing::entries_below;
using testing::file;
using testing::files_below;
using testing::InstallTest;
using testing::make_zip;

// The digest of the bytes, through the file digest under test.
std::string digest_of(const std::string& bytes, const fs::path& scratch) {
  // The bytes go through a scratch file because sha256_file_hex reads files. On failure the error
  // text is returned in place of a digest, so the caller's 64-character check fails and shows the
  // message.
  write_text(scratch, bytes);
  auto hex = sha256_file_hex(scratch);
  fs::remove(scratch);
  return hex ? *hex : hex.error();
}

// With no arguments, install() targets .claude/skills, .codex/skills and .agents/skills in that
// order. install_dir is the first of them, and every folder receives the full package.
TEST_F(InstallTest, InstallsIntoTheThreeDefaultFoldersInOrder) {
  auto result = install();
  ASSERT_TRUE(result) << result.error();
  const std::vector<std::string> expected_dirs = {(project_ / ".claude" / "skills").string(),
                                                  (project_ / ".codex" / "skills").string(),
                                                  (project_ / ".agents" / "skills").string()};
  EXPECT_EQ(result->install_dir, expected_dirs.front());
  EXPECT_EQ(result->install_dirs, expected_dirs);
  EXPECT_EQ(result->installed_files, zip_files_);
  for (const std::string& target : expected_dirs) {
    SCOPED_TRACE(target);
    EXPECT_EQ(files_below(target),
              (std::vector<std::string>{"SKILL.md", "ref/api.md", "scripts/run.py"}));
    EXPECT_EQ(read_text(fs::path(target) / "scripts" / "run.py"), "print(1)");
  }
  EXPECT_TRUE(tmp_is_empty());
}

// Comparing dump() strings rather than Json values makes key order count: install_dir,
// install_dirs, installed_files.
TEST_F(InstallTest, CommandReplyListsItsFieldsInOrder) {
  server_.serve("/one.zip", make_zip({file("SKILL.md", "x")}));
  auto reply = to_reply(install_skill_package(project_.string(), server_.url("/one.zip"),
                                              std::nullopt, std::vector<std::string>{"skills"}));
  ASSERT_TRUE(reply) << reply.error();
  const std::string target = (project_ / "skills").string();
  EXPECT_EQ(reply->dump(), Json::parse(R"({"install_dir":")" + target + R"(","install_dirs":[")" +
                                       target + R"("],"installed_files":["SKILL.md"]})")
                               .dump());
}

TEST_F(InstallTest, ListedFoldersReplaceTheDefaults) {
  // "./tools\\skills" shows that a leading "./" is dropped and a backslash is taken as a
  // separator, giving project_/tools/skills.
  auto result = install(std::nullopt, std::vector<std::string>{"a/b", "./tools\\skills"});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->install_dirs,
            (std::vector<std::string>{(project_ / "a" / "b").string(),
                                      (project_ / "tools" / "skills").string()}));
  EXPECT_EQ(result->installed_files, zip_files_);
  EXPECT_EQ(read_text(project_ / "tools" / "skills" / "SKILL.md"), "# Demo");
  EXPECT_FALSE(fs::exists(project_ / ".claude"));

  // An empty list is treated like no list, so the three defaults are used.
  auto empty_list = install(std::nullopt, std::vector<std::string>{});
  ASSERT_TRUE(empty_list) << empty_list.error();
  EXPECT_EQ(empty_list->install_dirs.size(), 3u);
  EXPECT_EQ(empty_list->install_dir, (project_ / ".claude" / "skills").string());
}

TEST_F(InstallTest, BadListedFolderFailsBeforeAnythingIsUnpacked) {
  struct Case {
    std::vector<std::string> dirs;
    std::string error;
  };
  // Each listed folder is checked before unpacking, and the errors reuse the archive-path wording.
  // "." reduces to an empty path, "../escape" climbs out, and a drive path or absolute path is
  // refused. In the first case "ok" precedes ".", yet nothing is written, so the whole list is
  // checked before any folder is made.
  const Case cases[] = {
      {{"ok", "."}, "Skill archive contains an empty path"},
      {{"../escape"}, "Skill archive contains unsafe path: ../escape"},
      {{"C:\\skills"}, "Skill archive contains unsafe path: C:\\skills"},
      {{(root_.path() / "elsewhere").string()},
       "Skill archive contains unsafe path: " + (root_.path() / "elsewhere").string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dirs.back());
    auto result = install(std::nullopt, c.dirs);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
    EXPECT_TRUE(fs::is_empty(project_));
    EXPECT_FALSE(fs::exists(root_.path() / "escape"));
    EXPECT_FALSE(fs::exists(root_.path() / "elsewhere"));
    EXPECT_TRUE(tmp_is_empty());
  }
}

// Packages zipped on Windows in Taiwan or Japan store their names in Big5 or Shift-JIS, without
// the UTF-8 flag: they install under their own names, a second byte 0x5C never splitting one.
TEST_F(InstallTest, CodePageNamesInstallUnderTheirOwnNames) {
  using corvel::testing::make_raw_zip;
  using corvel::testing::RawZipEntry;
  struct Case {
    const char* code;
    std::vector<RawZipEntry> entries;
    // files holds only the files, while on_disk also lists the folder that the second entry
    // creates.
    std::vector<std::string> files;    // as the reply lists them
    std::vector<std::string> on_disk;  // every file and folder
  };
  const RawZipEntry skill{.name = "SKILL.md", .data = "# skill"};
  const std::vector<Case> cases = {
      // Every name valid GBK too, as kana.
      {"Big5",
       {skill,
        {.name = "\xa4\xa4\xa4\xe5.md", .data = "big5"},
        {.name = "\xa4\xe5\xa5\xf3/\xa4\xa4\xa4\xe5.md", .data = "big5 in a folder"}},
       {"SKILL.md", "中文.md", "文件/中文.md"},
       {"SKILL.md", "中文.md", "文件", "文件/中文.md"}},
      {"Shift-JIS",
       {skill,
        {.name = "\x83\x5c\xb1.md", .data = "shift-jis"},
        {.name = "\x95\x5c\x8e\xa6/\x93\xfa\x96\x7b\x8c\xea.md", .data = "shift-jis in a folder"}},
       {"SKILL.md", "ソｱ.md", "表示/日本語.md"},
       {"SKILL.md", "ソｱ.md", "表示", "表示/日本語.md"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    // A separate folder per code page keeps the cases from seeing each other's files.
    const std::string folder = std::string("skills-") + c.code;
    server_.serve("/" + folder + ".zip", make_raw_zip(c.entries));
    auto result = install(std::nullopt, std::vector<std::string>{folder}, "/" + folder + ".zip");
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->installed_files, c.files);
    EXPECT_EQ(entries_below(project_ / folder), c.on_disk);
    // The third entry is read back through its converted name, proving the data landed under that
    // name.
    EXPECT_EQ(read_text(project_ / folder / c.files[2]), c.entries[2].data);
  }
}

TEST_F(InstallTest, ChecksumIsComparedWithoutRegardToLetterCase) {
  // sha256_file_hex gives lowercase hex, as the known digests in the test below show. The
  // uppercase copy checks that letter case is ignored.
  const std::string digest = digest_of(zip_, root_.path() / "scratch");
  ASSERT_EQ(digest.size(), 64u);
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  for (const std::string& sha : {digest, upper}) {
    auto result = install(sha, std::vector<std::string>{"ok"});
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->installed_files, zip_files_);
  }
  // Removing "ok" empties the project again, so the mismatch cases can assert that nothing was
  // written.
  fs::remove_all(project_ / "ok");

  // A leading space, a trailing newline and a "sha256:" prefix are not trimmed or stripped, so
  // each counts as a mismatch, as do all zeros and an empty string.
  const std::string mismatches[] = {std::string(64, '0'), " " + digest, digest + "\n", "",
                                    "sha256:" + digest};
  for (const std::string& sha : mismatches) {
    SCOPED_TRACE(sha);
    auto result = install(sha);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Skill package checksum mismatch");
    EXPECT_TRUE(fs::is_empty(project_));
    EXPECT_TRUE(tmp_is_empty());
  }
}

TEST(Sha256FileHex, KnownDigestsAndMissingFile) {
  TempDir dir = make_temp_dir();
  const fs::path path = dir.path() / "data";
  write_text(path, "");
  EXPECT_EQ(sha256_file_hex(path),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // 20000 bytes span two full 8192-byte blocks and a partial third, so the hash covers a short
  // final read.
  write_text(path, std::string(20000, 'a'));  // more than two 8192-byte blocks
  EXPECT_EQ(sha256_file_hex(path),
            "cc17faaad36649c4603dda4d8ff97cb149722af0bcac0746305a2134ad2d0b97");
  auto missing = sha256_file_hex(dir.path() / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Failed to open download: No such file or directory");
}

TEST_F(InstallTest, ProjectMustBeAnExistingFolderBeforeAnyDownload) {
  write_text(root_.path() / "a-file", "x");
  // The three cases are an empty path, a regular file and a missing path. server_.requests()
  // staying at 0 shows the check runs before any request.
  for (const std::string& path :
       {std::string(), (root_.path() / "a-file").string(), (root_.path() / "missing").string()}) {
    SCOPED_TRACE(path);
    auto result = install_skill_package(path, server_.url("/skill.zip"), std::nullopt, {});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Please select an existing project directory");
  }
  EXPECT_EQ(server_.requests(), 0);
}

// Only prefixes are compared, because the rest of each message comes from the HTTP or transfer
// layer. Non-HTTP schemes and a non-URL fail at the download step.
TEST_F(InstallTest, DownloadFailures) {
  server_.serve("/gone.zip", "gone", 410);
  struct Case {
    std::string url;
    std::string error_prefix;
  };
  const Case cases[] = {
      {server_.url("/missing.zip"), "Skill package download failed: 404 Not Found"},
      {server_.url("/gone.zip"), "Skill package download failed: 410 Gone"},
      {server_.url("/cut-short"), "Failed to read skill package: "},
      {"not a url", "Failed to download skill package: "},
      {"file://" + (root_.path() / "local.zip").string(), "Failed to download skill package: "},
      {"ftp://127.0.0.1/skill.zip", "Failed to download skill package: "},
  };
  write_text(root_.path() / "local.zip", zip_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto result = install_skill_package(project_.string(), c.url, std::nullopt, std::nullopt);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with(c.error_prefix)) << result.error();
    EXPECT_TRUE(fs::is_empty(project_));
    EXPECT_TRUE(tmp_is_empty());
  }
}

// The fixture's /moved path answers with a redirect, and the package is still installed.
TEST_F(InstallTest, RedirectIsFollowed) {
  auto result = install(std::nullopt, std::vector<std::string>{"s"}, "/moved");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->installed_files, zip_files_);
}

TEST_F(InstallTest, TemporaryFolderMissingFailsAfterTheDownload) {
  // Without the temporary folder the temp file cannot be made. The single request shows this
  // failure comes after the server was asked.
  fs::remove(tmp_);
  auto result = install();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("Failed to create temp file: ")) << result.error();
  EXPECT_EQ(server_.requests(), 1);
}

// .codex as a plain file blocks creating .codex/skills. The first folder, already written, is
// taken back entirely, including .claude itself. The third is never started, so only the blocking
// file remains.
TEST_F(InstallTest, FailureInTheSecondFolderTakesBackTheFirstAndLeavesTheThird) {
  write_text(project_ / ".codex", "a file where the folder belongs");
  auto result = install();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("Failed to create skills directory: ")) << result.error();
  EXPECT_EQ(entries_below(project_), std::vector<std::string>{".codex"});
  EXPECT_TRUE(tmp_is_empty());
}

TEST_F(InstallTest, FailureHalfWayPutsBackWhatWasThere) {
  const fs::path skills = project_ / ".claude" / "skills";
  write_text(skills / "SKILL.md", "the user's own");
  write_text(skills / "keep.md", "untouched");
  // The archive overwrites the user's SKILL.md, adds a scripts folder, writes SKILL.md a second
  // time, then hits a ".." entry. After roll-back the user's own text must return, not the
  // package's first copy. keep.md, never touched, stays, and scripts is gone.
  server_.serve("/half.zip", make_zip({file("SKILL.md", "from the package"), dir("scripts/"),
                                       file("scripts/run.py", "print(1)"),
                                       file("SKILL.md", "twice"), file("../evil.md", "x")}));
  auto result = install(std::nullopt, std::nullopt, "/half.zip");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Skill archive contains unsafe path: ../evil.md");
  EXPECT_EQ(entries_below(project_),
            (std::vector<std::string>{".claude", ".claude/skills", ".claude/skills/SKILL.md",
                                      ".claude/skills/keep.md"}));
  EXPECT_EQ(read_text(skills / "SKILL.md"), "the user's own");
  EXPECT_EQ(read_text(skills / "keep.md"), "untouched");
  EXPECT_TRUE(tmp_is_empty());
}

}  // namespace
}  // namespace corvel::skills
