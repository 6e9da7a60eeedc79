/*
 * Tests extract_skill_package, which unpacks a zip file into a target folder and returns the names
 * of its file entries in archive order. Each archive is built in memory with make_zip or
 * make_raw_zip, or read from a prepared fixture, written to package.zip in a temporary folder, and
 * unpacked into a skills folder deeper in a project tree. The tests check how names are
 * normalised, which names, links, methods and damaged entries stop the extraction, the message
 * each failure carries, and what is left on disk when it stops.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "commands/skills/skill_package.h"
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
using testing::file;
using testing::files_below;
using testing::make_zip;
using testing::symlink;
using testing::ZipEntry;

// Builds text of exactly size bytes from numbered lines, so the content spans many blocks without
// being one repeated byte. For example, i = 0 adds "block 0\n" and i = 1 adds "block 919\n", since
// 7919 % 1000 is 919.
std::string long_text(size_t size) {
  std::string out;
  for (size_t i = 0; out.size() < size; ++i)
    out += "block " + std::to_string(i * 7919 % 1000) + "\n";
  // Cuts the last line short so the length matches size exactly.
  out.resize(size);
  return out;
}

// Each test gets its own temporary root. The target is a skills folder below project/.claude, so
// tests can look for files that escaped into project/.claude or into the root.
class ExtractTest : public ::testing::Test {
 protected:
  TempDir root_ = make_temp_dir();
  fs::path archive_ = root_.path() / "package.zip";
  fs::path target_ = root_.path() / "project" / ".claude" / "skills";

  // Rewrites package.zip from the entries with the given compression method on every call, then
  // unpacks it into the target.
  Result<std::vector<std::string>> extract(const std::vector<ZipEntry>& entries,
                                           const std::string& compression = "deflate") {
    write_text(archive_, make_zip(entries, compression));
    return extract_skill_package(archive_, target_);
  }
};

// The parameter is the compression method that make_zip uses for every entry.
class ExtractMethodTest : public ExtractTest, public ::testing::WithParamInterface<std::string> {};

// Entries are written in archive order, so the second b.md replaces the first, while the returned
// list keeps both. A leading "./" is dropped and a backslash becomes "/". Folder entries create
// folders but are not listed.
TEST_P(ExtractMethodTest, WritesFilesInArchiveOrderAndListsOnlyFiles) {
  const std::string big = long_text(50000);  // several 8192-byte blocks
  auto files = extract({file("b.md", "first"), dir("empty/"), file("./SKILL.md", "# Skill"),
                        file("a\\x.md", "backslash"), file("技能/说明.md", "中文"),
                        file("docs/big.txt", big), dir("docs/"), file("b.md", "second")},
                       GetParam());
  ASSERT_TRUE(files) << files.error();
  EXPECT_EQ(*files, (std::vector<std::string>{"b.md", "SKILL.md", "a/x.md", "技能/说明.md",
                                              "docs/big.txt", "b.md"}));
  EXPECT_EQ(read_text(target_ / "b.md"), "second");  // the later entry replaces the earlier
  EXPECT_EQ(read_text(target_ / "SKILL.md"), "# Skill");
  EXPECT_EQ(read_text(target_ / "a" / "x.md"), "backslash");
  EXPECT_EQ(read_text(target_ / "技能" / "说明.md"), "中文");
  EXPECT_EQ(read_text(target_ / "docs" / "big.txt"), big);
  EXPECT_TRUE(fs::is_directory(target_ / "empty"));
  // The sorted file listing holds no folders, which is why the empty folder is checked on its own.
  EXPECT_EQ(files_below(target_), (std::vector<std::string>{"SKILL.md", "a/x.md", "b.md",
                                                            "docs/big.txt", "技能/说明.md"}));
}

INSTANTIATE_TEST_SUITE_P(StoredAndDeflated, ExtractMethodTest,
                         ::testing::Values("store", "deflate"));

// Even an archive with no entries creates the target folder.
TEST_F(ExtractTest, EmptyArchiveCreatesTheTargetAndListsNothing) {
  auto files = extract({});
  ASSERT_TRUE(files) << files.error();
  EXPECT_TRUE(files->empty());
  EXPECT_TRUE(fs::is_directory(target_));
}

// An unsafe name fails with its own message after the entry before it has been written and before
// the entry after it. The message shows backslashes as "/". Absolute, drive-letter and
// double-slash names are refused, and a name that normalises to nothing gets a message of its own.
TEST_F(ExtractTest, UnsafeEntryEndsTheExtractionAndKeepsEarlierFiles) {
  struct Case {
    std::string name;
    std::string error;
  };
  const Case cases[] = {
      {"../evil.md", "Skill archive contains unsafe path: ../evil.md"},
      {"a/../b.md", "Skill archive contains unsafe path: a/../b.md"},
      {"a\\..\\..\\evil.md", "Skill archive contains unsafe path: a/../../evil.md"},
      {"/evil.md", "Skill archive contains unsafe path: /evil.md"},
      {"C:/evil.md", "Skill archive contains unsafe path: C:/evil.md"},
      {"//server/share/evil.md", "Skill archive contains unsafe path: //server/share/evil.md"},
      {"./", "Skill archive contains an empty path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(target_);
    auto files = extract({file("first.md", "1"), file(c.name, "x"), file("after.md", "2")});
    ASSERT_FALSE(files);
    EXPECT_EQ(files.error(), c.error);
    EXPECT_EQ(files_below(target_), std::vector<std::string>{"first.md"});
    EXPECT_FALSE(fs::exists(root_.path() / "evil.md"));
    EXPECT_FALSE(fs::exists(root_.path() / "project" / ".claude" / "evil.md"));
  }
}

TEST_F(ExtractTest, SymbolicLinkEntryIsRefused) {
  auto files = extract({file("first.md", "1"), symlink("link", root_.path().string()),
                        file("link/planted.md", "x")});
  ASSERT_FALSE(files);
  EXPECT_EQ(files.error(), "Failed to read zip entry: link: links are not allowed");
  // symlink_status does not follow links, so this checks that no link was made at all, not even a
  // dangling one.
  EXPECT_FALSE(fs::exists(fs::symlink_status(target_ / "link")));
  EXPECT_FALSE(fs::exists(root_.path() / "planted.md"));
}

// A link already in the target that leads outside makes any entry below it fail with the escape
// message naming that entry. This holds for a file, for a file in a new folder, and for a folder
// entry.
TEST_F(ExtractTest, FolderLinkLeadingOutsideIsNotFollowed) {
  const fs::path outside = root_.path() / "outside";
  fs::create_directories(outside);
  fs::create_directories(target_);
  fs::create_directory_symlink(outside, target_ / "out");
  for (const std::string name : {"out/planted.md", "out/new/planted.md", "out/new/"}) {
    SCOPED_TRACE(name);
    auto files =
        extract({file("first.md", "1"), name.ends_with('/') ? dir(name) : file(name, "x")});
    ASSERT_FALSE(files);
    EXPECT_EQ(files.error(), "Skill archive escapes target directory: " + name);
    // Not even a folder is made on the far side of the link.
    EXPECT_TRUE(fs::is_empty(outside));
  }
}

// A link whose destination stays inside the target is followed. The file lands in real, and the
// returned name keeps the archive's spelling.
TEST_F(ExtractTest, FolderLinkStayingInsideTheTargetIsFollowed) {
  fs::create_directories(target_ / "real");
  fs::create_directory_symlink(target_ / "real", target_ / "alias");
  auto files = extract({file("alias/x.md", "via link")});
  ASSERT_TRUE(files) << files.error();
  EXPECT_EQ(*files, std::vector<std::string>{"alias/x.md"});
  EXPECT_EQ(read_text(target_ / "real" / "x.md"), "via link");
}

// When an entry's own name is already a link in the target, the write fails rather than replacing
// the file the link points to.
TEST_F(ExtractTest, NoFileIsWrittenThroughALink) {
  const fs::path secret = root_.path() / "secret.txt";
  write_text(secret, "keep");
  fs::create_directories(target_);
  fs::create_symlink(secret, target_ / "SKILL.md");
  auto files = extract({file("SKILL.md", "overwritten")});
  ASSERT_FALSE(files);
  EXPECT_TRUE(files.error().starts_with("Failed to write skill file: ")) << files.error();
  EXPECT_EQ(read_text(secret), "keep");
}

TEST_F(ExtractTest, FilesGetTheNormalModeWhateverTheEntrySays) {
  // umask is process-wide. It is set to 022 so the expected 0644 is fixed, and it is restored
  // before any ASSERT could return early and leave it changed.
  const mode_t mask = ::umask(022);
  fs::create_directories(target_);
  write_text(target_ / "existing.sh", "old", 04755);
  auto files = extract({file("tool.sh", "#!/bin/sh\n", 06777), file("existing.sh", "new", 04755)});
  ::umask(mask);
  ASSERT_TRUE(files) << files.error();
  struct stat st {};
  ASSERT_EQ(::stat((target_ / "tool.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(::stat((target_ / "existing.sh").c_str(), &st), 0);
  // Only the setuid, setgid and sticky bits are checked on the overwritten file, so its permission
  // bits may keep their old value.
  EXPECT_EQ(st.st_mode & 07000, 0u) << std::oct << st.st_mode;
  EXPECT_EQ(read_text(target_ / "existing.sh"), "new");
}

// Each step fails with its own prefix: making the parent folder of a file, writing a file where a
// folder stands, and making a folder where a file stands.
TEST_F(ExtractTest, FailuresCarryTheirStepsMessage) {
  struct Case {
    const char* what;
    std::vector<ZipEntry> entries;
    std::string error_prefix;
  };
  const Case cases[] = {
      {"parent is a file",
       {file("a", "1"), file("a/b.md", "2")},
       "Failed to create skill directory: "},
      {"file over a folder", {dir("x/"), file("x", "1")}, "Failed to write skill file: "},
      {"folder over a file", {file("y", "1"), dir("y/")}, "Failed to create directory: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(target_);
    auto files = extract(c.entries);
    ASSERT_FALSE(files);
    EXPECT_TRUE(files.error().starts_with(c.error_prefix)) << files.error();
  }
}

// These failures come before any entry is read. A file that is not a zip fails to be read, a
// missing file fails to open with the system's reason, and a file in the target's path stops the
// creation of the skills folder.
TEST_F(ExtractTest, UnreadablePackagesAndTargets) {
  write_text(archive_, "this is not a zip archive");
  auto not_zip = extract_skill_package(archive_, target_);
  ASSERT_FALSE(not_zip);
  EXPECT_TRUE(not_zip.error().starts_with("Failed to read skill package: ")) << not_zip.error();

  auto missing = extract_skill_package(root_.path() / "missing.zip", target_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Failed to open skill package: No such file or directory");

  write_text(root_.path() / "blocker", "a file where a folder belongs");
  write_text(archive_, make_zip({file("x.md", "1")}));
  auto blocked = extract_skill_package(archive_, root_.path() / "blocker" / "skills");
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().starts_with("Failed to create skills directory: "))
      << blocked.error();
}

// With "store", the data sits uncompressed in the archive, so find locates it, and offset 10000
// falls inside the 20000-byte run. The archive still opens, and the damage is reported only while
// that entry is extracted.
TEST_F(ExtractTest, DamagedEntryDataFailsWhileExtracting) {
  std::string zip = make_zip({file("x.md", std::string(20000, 'a'))}, "store");
  const size_t data = zip.find(std::string(100, 'a'));
  ASSERT_NE(data, std::string::npos);
  zip[data + 10000] = 'b';
  write_text(archive_, zip);
  auto files = extract_skill_package(archive_, target_);
  ASSERT_FALSE(files);
  EXPECT_TRUE(files.error().starts_with("Failed to extract skill file: ")) << files.error();
}

// Every failure of an entry says which entry it was.
TEST_F(ExtractTest, EntryFailuresNameTheEntry) {
  // Each message is the step's prefix, then the entry's name, then the system's reason. A name of
  // 300 characters is longer than the file system allows for one name.
  const std::string long_name = std::string(300, 'n') + ".md";
  struct Case {
    std::string what;
    std::vector<ZipEntry> entries;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a name too long",
       {file(long_name, "x")},
       "Failed to write skill file: " + long_name + ": File name too long"},
      {"a folder where the file goes",
       {dir("SKILL.md/"), file("SKILL.md", "x")},
       "Failed to write skill file: SKILL.md: Is a directory"},
      {"a file where a folder goes",
       {file("docs", "x"), file("docs/a.md", "y")},
       "Failed to create skill directory: docs/a.md: Not a directory"},
  };
  for (const Case& c : cases) {
    fs::remove_all(target_);
    auto files = extract(c.entries);
    ASSERT_FALSE(files) << c.what;
    EXPECT_EQ(files.error(), c.error) << c.what;
  }
}

// Names are shown with "/" for every "\\", but a NUL byte is shown as "\\0", never as a separator.
TEST_F(ExtractTest, RefusedZipEntriesAreNamedAsTheArchiveStoresThem) {
  using corvel::testing::make_raw_zip;
  using corvel::testing::RawZipEntry;
  // Unlike the unsafe names given to make_zip, these are refused before first.md is written, so
  // the target stays empty. A NUL in a name makes it unsafe, and a central directory name that
  // differs from the local header's is refused as well.
  struct Case {
    RawZipEntry entry;
    std::string error;
  };
  const Case cases[] = {
      {{.name = std::string("SKILL.md\0.bak", 13), .data = "x"},
       "Skill archive contains unsafe path: SKILL.md\\0.bak"},
      {{.name = std::string("docs\\a\0b.md", 11), .data = "x"},
       "Skill archive contains unsafe path: docs/a\\0b.md"},
      {{.name = "README.md", .data = "#!/bin/sh", .local = {.name = "evil.sh"}},
       "Failed to read zip entry: README.md: its local header names evil.sh"},
  };
  for (const Case& c : cases) {
    fs::remove_all(target_);
    write_text(archive_, make_raw_zip({{.name = "first.md", .data = "1"}, c.entry}));
    auto files = extract_skill_package(archive_, target_);
    ASSERT_FALSE(files) << c.error;
    EXPECT_EQ(files.error(), c.error);
    EXPECT_TRUE(files_below(target_).empty()) << c.error;
  }
}

// Archives made by other zip tools, one compression method each (see data/make_method_zips.py).
std::string fixture(const std::string& name) {
  return read_text(fs::path(CORVEL_TEST_DATA_DIR) / name);
}

// The expected text of docs/long.txt in every method fixture: 3000 numbered lines.
std::string fixture_long_text() {
  std::string out;
  for (int i = 0; i < 3000; ++i)
    out += "line " + std::to_string(i) + " of the long skill document\n";
  return out;
}

class FixtureMethodTest : public ExtractTest, public ::testing::WithParamInterface<std::string> {};

// Each fixture holds the same two entries compressed with one method. Both are unpacked and listed
// in archive order.
TEST_P(FixtureMethodTest, UnpacksEntriesOfThisMethod) {
  write_text(archive_, fixture("method-" + GetParam() + ".zip"));
  auto files = extract_skill_package(archive_, target_);
  ASSERT_TRUE(files) << files.error();
  EXPECT_EQ(*files, (std::vector<std::string>{"SKILL.md", "docs/long.txt"}));
  EXPECT_EQ(read_text(target_ / "SKILL.md"),
            "# Method skill\n\nUnpacked from a compressed entry.\n");
  EXPECT_EQ(read_text(target_ / "docs" / "long.txt"), fixture_long_text());
}

INSTANTIATE_TEST_SUITE_P(Methods, FixtureMethodTest,
                         ::testing::Values("bzip2", "lzma", "xz", "zstd", "ppmd"));

// The stored SKILL.md is written first. The Deflate64 entry then stops the extraction before
// anything is made for it, not even its docs folder. An encrypted archive fails at its first entry
// and leaves the target empty.
TEST_F(ExtractTest, EntryThatCannotBeOpenedWritesNothingForIt) {
  write_text(archive_, fixture("method-deflate64.zip"));  // SKILL.md stored, long.txt Deflate64
  auto files = extract_skill_package(archive_, target_);
  ASSERT_FALSE(files);
  EXPECT_EQ(files.error(),
            "Failed to read zip entry: docs/long.txt: Unsupported ZIP compression method (9: "
            "deflation-64-bit)")
      << files.error();
  EXPECT_EQ(files_below(target_), std::vector<std::string>{"SKILL.md"});
  EXPECT_FALSE(fs::exists(target_ / "docs"));

  // The target is cleared so the encrypted archive's result is checked on its own.
  fs::remove_all(target_);
  write_text(archive_, fixture("encrypted.zip"));
  files = extract_skill_package(archive_, target_);
  ASSERT_FALSE(files);
  EXPECT_EQ(files.error(),
            "Failed to read zip entry: SKILL.md: Passphrase required for this entry");
  EXPECT_TRUE(files_below(target_).empty());
}

}  // namespace
}  // namespace corvel::skills
