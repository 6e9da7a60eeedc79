/*
 * Tests install_skill_package from download to unpacked files. A local PackageServer serves zip
 * archives, and the function fetches one into a temporary file, optionally compares its SHA-256
 * digest, and unpacks it into one or more folders below the project. TMPDIR points at the
 * fixture's tmp_, so a download left behind shows as a non-empty folder. The tests cover default
 * and listed folders, checksum matching, download failures, stalls and size caps, unpack limits,
 * links on the way to a target, unsafe or link entries in the archive, and taking back a partial
 * install.
 */
#include <gtest/gtest.h>

#include "commands/skills/operations.h"
#include "commands/skills/skill_package.h"
#include "platform/http_client.h"
#include "skill_test_support.h"
#include "support/silent_server.h"
#include "support/temp_home.h"

namespace corvel::skills {
namespace {

namespace fs = std::filesystem;
using corvel::testing::make_temp_dir;
using corvel::testing::read_text;
using corvel::testing::ScopedEnv;
using corvel::testing::write_text;
using testing::dir;
using testing::file;
using testing::files_below;
using testing::make_zip;
using testing::PackageServer;
using testing::ZipEntry;

using Dirs = std::optional<std::vector<std::string>>;

// The digest of the bytes, through the file digest under test.
std::string digest_of(const std::string& bytes, const fs::path& scratch) {
  // The bytes go through a scratch file because sha256_file_hex reads files. A failure returns the
  // error text, which the 64-character check at its call then rejects.
  write_text(scratch, bytes);
  auto hex = sha256_file_hex(scratch);
  fs::remove(scratch);
  return hex ? *hex : hex.error();
}

// A temporary folder stands in for the system's temporary folder, so a left-over package file
// would show; the server is started after the variables are set and stopped before they are
// restored.
class InstallTest : public ::testing::Test {
 protected:
  TempDir root_ = make_temp_dir();
  fs::path tmp_ = root_.path() / "tmp";
  fs::path project_ = root_.path() / "project";
  ScopedEnv tmpdir_env_{"TMPDIR", tmp_.string()};
  ScopedEnv no_proxy_env_{"no_proxy", "127.0.0.1"};  // a proxy of the machine must not interfere
  // Members are built top to bottom and destroyed in reverse, so the server starts after TMPDIR
  // and no_proxy are set and stops before they are restored. Moving server_ above them would break
  // that order.
  PackageServer server_;

  // The archive holds a folder entry and a name written ./ref\api.md, which must come out as
  // ref/api.md. zip_files_ lists only files, in archive order.
  const std::string zip_ =
      make_zip({file("SKILL.md", "# Demo"), dir("scripts/"), file("scripts/run.py", "print(1)"),
                file("./ref\\api.md", "api")});
  const std::vector<std::string> zip_files_ = {"SKILL.md", "scripts/run.py", "ref/api.md"};

  void SetUp() override {
    fs::create_directories(tmp_);
    fs::create_directories(project_);
    // tmp_ must exist before any download, since TMPDIR points there.
    server_.serve("/skill.zip", zip_);
  }

  // By default there is no checksum, the default folders are used, and the package is /skill.zip.
  Result<SkillInstallResult> install(const std::optional<std::string>& sha = std::nullopt,
                                     const Dirs& dirs = std::nullopt,
                                     const std::string& path = "/skill.zip") {
    return install_skill_package(project_.string(), server_.url(path), sha, dirs);
  }

  bool tmp_is_empty() const { return fs::is_empty(tmp_); }
  // Resetting after every test keeps a shortened stall limit from carrying into the next test.
  void TearDown() override { platform::set_stall_limit_for_testing(std::nullopt); }
};

// Every file, folder and link below `root` (links not followed), relative, sorted.
std::vector<std::string> entries_below(const fs::path& root) {
  // recursive_directory_iterator does not follow directory links by default, so a linked folder
  // appears as one entry.
  std::vector<std::string> out;
  for (const auto& item : fs::recursive_directory_iterator(root))
    out.push_back(item.path().lexically_relative(root).generic_string());
  std::sort(out.begin(), out.end());
  return out;
}

// Without a list, the package goes into three default folders below the project, and install_dir
// is the first.
TEST_F(InstallTest, InstallsIntoTheThreeDefaultFoldersInOrder) {
  auto result = install();
  ASSERT_TRUE(result) << result.error();
  const std::vector<std::string> expected_dirs = {(project_ / ".claude" / "skills").string(),
                                                  (project_ / ".codex" / "skills").string(),
                                                  (project_ / ".agents" / "skills").string()};
  EXPECT_EQ(result->install_dir, expected_dirs.front());
  EXPECT_EQ(result->install_dirs, expected_dirs);
  // installed_files keeps archive order and cleaned names, while files_below returns sorted paths.
  EXPECT_EQ(result->installed_files, zip_files_);
  for (const std::string& target : expected_dirs) {
    SCOPED_TRACE(target);
    EXPECT_EQ(files_below(target),
              (std::vector<std::string>{"SKILL.md", "ref/api.md", "scripts/run.py"}));
    EXPECT_EQ(read_text(fs::path(target) / "scripts" / "run.py"), "print(1)");
  }
  // The downloaded file was removed after unpacking.
  EXPECT_TRUE(tmp_is_empty());
}

TEST_F(InstallTest, CommandReplyListsItsFieldsInOrder) {
  server_.serve("/one.zip", make_zip({file("SKILL.md", "x")}));
  auto reply = to_reply(install_skill_package(project_.string(), server_.url("/one.zip"),
                                              std::nullopt, std::vector<std::string>{"skills"}));
  ASSERT_TRUE(reply) << reply.error();
  const std::string target = (project_ / "skills").string();
  // A single listed folder gives a one-element install_dirs that is also the install_dir.
  EXPECT_EQ(reply->dump(), Json::parse(R"({"install_dir":")" + target + R"(","install_dirs":[")" +
                                       target + R"("],"installed_files":["SKILL.md"]})")
                               .dump());
}

TEST_F(InstallTest, ListedFoldersReplaceTheDefaults) {
  // Listed folders are relative to the project, and ./ and backslashes are cleaned: ./tools\skills
  // becomes tools/skills.
  auto result = install(std::nullopt, std::vector<std::string>{"a/b", "./tools\\skills"});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->install_dirs,
            (std::vector<std::string>{(project_ / "a" / "b").string(),
                                      (project_ / "tools" / "skills").string()}));
  EXPECT_EQ(result->installed_files, zip_files_);
  EXPECT_EQ(read_text(project_ / "tools" / "skills" / "SKILL.md"), "# Demo");
  EXPECT_FALSE(fs::exists(project_ / ".claude"));

  // An empty list counts as no list, so the three defaults are used.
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
  // The errors use the archive-path wording even for a listed folder. "." is empty once cleaned,
  // and "..", a drive letter or an absolute path are unsafe.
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
    // The valid "ok" folder in the first case was not created either, so all folders are checked
    // before any is made.
    EXPECT_TRUE(fs::is_empty(project_));
    EXPECT_FALSE(fs::exists(root_.path() / "escape"));
    EXPECT_FALSE(fs::exists(root_.path() / "elsewhere"));
    EXPECT_TRUE(tmp_is_empty());
  }
}

TEST_F(InstallTest, ChecksumIsComparedWithoutRegardToLetterCase) {
  // digest_of hashes the same bytes the server sends.
  const std::string digest = digest_of(zip_, root_.path() / "scratch");
  ASSERT_EQ(digest.size(), 64u);
  std::string upper = digest;
  // The digest is also tried in upper case, which must match too.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  for (const std::string& sha : {digest, upper}) {
    auto result = install(sha, std::vector<std::string>{"ok"});
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->installed_files, zip_files_);
  }
  // The second install reused "ok", so removing it gives the project-empty checks below a clean
  // start.
  fs::remove_all(project_ / "ok");

  // Only the 64 hex digits alone match. A wrong digest, surrounding white space, an empty text or
  // a prefix fails.
  const std::string mismatches[] = {std::string(64, '0'), " " + digest, digest + "\n", "",
                                    "sha256:" + digest};
  for (const std::string& sha : mismatches) {
    SCOPED_TRACE(sha);
    auto result = install(sha);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Skill package checksum mismatch");
    // Nothing was unpacked, and the download was removed.
    EXPECT_TRUE(fs::is_empty(project_));
    EXPECT_TRUE(tmp_is_empty());
  }
}

TEST(Sha256FileHex, KnownDigestsAndMissingFile) {
  TempDir dir = make_temp_dir();
  const fs::path path = dir.path() / "data";
  write_text(path, "");
  // An empty file and a 20000-byte file are compared against fixed digests.
  EXPECT_EQ(sha256_file_hex(path),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  write_text(path, std::string(20000, 'a'));  // more than two 8192-byte blocks
  EXPECT_EQ(sha256_file_hex(path),
            "cc17faaad36649c4603dda4d8ff97cb149722af0bcac0746305a2134ad2d0b97");
  auto missing = sha256_file_hex(dir.path() / "missing");
  ASSERT_FALSE(missing);
  // The error carries the system's message for the failed open.
  EXPECT_EQ(missing.error(), "Failed to open download: No such file or directory");
}

TEST_F(InstallTest, ProjectMustBeAnExistingFolderBeforeAnyDownload) {
  write_text(root_.path() / "a-file", "x");
  // An empty path, a regular file and a missing path are each refused.
  for (const std::string& path :
       {std::string(), (root_.path() / "a-file").string(), (root_.path() / "missing").string()}) {
    SCOPED_TRACE(path);
    auto result = install_skill_package(path, server_.url("/skill.zip"), std::nullopt, {});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Please select an existing project directory");
  }
  // No request reached the server, so the project check comes before the download.
  EXPECT_EQ(server_.requests(), 0);
}

TEST_F(InstallTest, DownloadFailures) {
  server_.serve("/gone.zip", "gone", 410);
  struct Case {
    std::string url;
    std::string error_prefix;
  };
  // An error status is named by code and reason, and a response cut short fails while reading. A
  // malformed URL and the file and ftp schemes fail at the download step.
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

TEST_F(InstallTest, RedirectIsFollowed) {
  // The package is asked for at /moved, so the install succeeds only if the redirect is followed.
  auto result = install(std::nullopt, std::vector<std::string>{"s"}, "/moved");
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->installed_files, zip_files_);
}

TEST_F(InstallTest, TemporaryFolderMissingFailsAfterTheDownload) {
  // Without tmp_ no temporary file can be made. One request shows that the download came before
  // that step.
  fs::remove(tmp_);
  auto result = install();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("Failed to create temp file: ")) << result.error();
  EXPECT_EQ(server_.requests(), 1);
}

TEST_F(InstallTest, FailureInTheSecondFolderTakesBackTheFirstAndLeavesTheThird) {
  // A regular file where the second default folder's parent belongs makes that folder fail. The
  // first folder is taken back and the third is never made.
  write_text(project_ / ".codex", "a file where the folder belongs");
  auto result = install();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("Failed to create skills directory: ")) << result.error();
  // Only the pre-existing file remains.
  EXPECT_EQ(entries_below(project_), std::vector<std::string>{".codex"});
  EXPECT_TRUE(tmp_is_empty());
}

TEST_F(InstallTest, FailureHalfWayPutsBackWhatWasThere) {
  const fs::path skills = project_ / ".claude" / "skills";
  write_text(skills / "SKILL.md", "the user's own");
  write_text(skills / "keep.md", "untouched");
  // The archive repeats SKILL.md and ends with an unsafe path. Whatever was written first must be
  // undone, restoring the user's SKILL.md and leaving keep.md alone.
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

TEST_F(InstallTest, StalledDownloadFailsAfterTheStallLimitNamingTheUrl) {
  // A 300 ms limit keeps the test short, and TearDown restores the default.
  platform::set_stall_limit_for_testing(std::chrono::milliseconds(300));
  corvel::testing::SilentServer silent;
  struct Case {
    std::string url;
    std::string error;
  };
  // A silent server fails at the download step and /stalls at the read step. Both messages name
  // the URL and the limit.
  const Case cases[] = {
      {silent.url("/skill.zip"), "Failed to download skill package: no data received from " +
                                     silent.url("/skill.zip") + " for 300 ms"},
      {server_.url("/stalls"), "Failed to read skill package: no data received from " +
                                   server_.url("/stalls") + " for 300 ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto result = corvel::testing::finish_within<Result<SkillInstallResult>>(
        std::chrono::seconds(20),
        [&] { return install_skill_package(project_.string(), c.url, std::nullopt, std::nullopt); },
        [&] { silent.close(); });
    // An empty result means the install had not returned within 20 s.
    ASSERT_TRUE(result.has_value()) << "still waiting after 20 s";
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error(), c.error);
    EXPECT_TRUE(fs::is_empty(project_));
    EXPECT_TRUE(tmp_is_empty());
  }
}

TEST_F(InstallTest, PackagePastTheDownloadCapIsRefused) {
  struct Case {
    const char* what;
    std::string path;
    uint64_t cap;
    bool ok;
  };
  // The cap is inclusive. A package of exactly max_package_bytes installs, while one byte more
  // fails whether its length is announced or only found while reading.
  const Case cases[] = {
      {"exactly the cap", "/skill.zip", zip_.size(), true},
      {"a byte more, length announced", "/skill.zip", zip_.size() - 1, false},
      {"a byte more, no length announced", "/chunked/skill.zip", zip_.size() - 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from an empty project.
    fs::remove_all(project_);
    fs::create_directories(project_);
    auto result = install_skill_package(project_.string(), server_.url(c.path), std::nullopt,
                                        std::vector<std::string>{"s"},
                                        SkillInstallLimits{.max_package_bytes = c.cap});
    if (c.ok) {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(result->installed_files, zip_files_);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), "Skill package is larger than " + std::to_string(c.cap) +
                                    " bytes: " + server_.url(c.path));
      EXPECT_TRUE(fs::is_empty(project_));
    }
    EXPECT_TRUE(tmp_is_empty());
  }
}

TEST_F(InstallTest, ArchivePastAnUnpackLimitIsRefusedAndNothingStays) {
  // mib is 1 MiB of zero bytes, which packs into little, so an archive stays small while unpacking
  // large.
  const std::string mib(1 << 20, '\0');
  struct Case {
    const char* what;
    std::vector<ZipEntry> entries;
    SkillInstallLimits limits;
    std::optional<std::string> error;  // none: installed
  };
  // Folder entries count toward max_entries, so d/ plus three files is 4 and adding e/ makes 5.
  // The byte limit is inclusive: 700000 + 348576 = 1048576 is exactly 1 MiB and installs, while
  // 700000 + 700000 = 1400000 is refused.
  const std::vector<Case> cases = {
      {"as many entries as allowed",
       {dir("d/"), file("d/a", "1"), file("b", "2"), file("c", "3")},
       {.max_entries = 4},
       std::nullopt},
      {"one entry more",
       {dir("d/"), file("d/a", "1"), file("b", "2"), file("c", "3"), dir("e/")},
       {.max_entries = 4},
       "Skill archive holds more than 4 entries"},
      // 8 MiB of zeros packed into a few kilobytes.
      {"zip bomb",
       {file("SKILL.md", "x"), file("bomb.bin", mib + mib + mib + mib + mib + mib + mib + mib)},
       {.max_unpacked_bytes = 1 << 20},
       "Skill archive unpacks to more than 1 MiB"},
      {"exactly the total",
       {file("a.bin", mib.substr(0, 700000)), file("b.bin", mib.substr(0, (1 << 20) - 700000))},
       {.max_unpacked_bytes = 1 << 20},
       std::nullopt},
      {"the total passed over several files",
       {file("a.bin", mib.substr(0, 700000)), file("b.bin", mib.substr(0, 700000))},
       {.max_unpacked_bytes = 1 << 20},
       "Skill archive unpacks to more than 1 MiB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(project_);
    fs::create_directories(project_);
    const std::string zip = make_zip(c.entries);
    // Confirms that each refusal comes from the unpacked size, not from the download size.
    ASSERT_LT(zip.size(), 100000u);
    server_.serve("/limits.zip", zip);
    auto result = install_skill_package(project_.string(), server_.url("/limits.zip"), std::nullopt,
                                        std::nullopt, c.limits);
    if (!c.error) {
      ASSERT_TRUE(result) << result.error();
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), *c.error);
      EXPECT_TRUE(fs::is_empty(project_));
    }
    EXPECT_TRUE(tmp_is_empty());
  }
}

TEST_F(InstallTest, ArchiveOfMoreThanTenThousandEntriesIsRefused) {
  std::vector<ZipEntry> entries;
  // i from 0 to 10000 makes 10001 entries, one past the default cap. "store" is the zip method
  // without compression.
  for (int i = 0; i <= 10000; ++i) entries.push_back(file("f" + std::to_string(i), ""));
  server_.serve("/many.zip", make_zip(entries, "store"));
  auto result = install_skill_package(project_.string(), server_.url("/many.zip"), std::nullopt,
                                      std::vector<std::string>{"skills"});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Skill archive holds more than 10000 entries");
  EXPECT_TRUE(fs::is_empty(project_));
  EXPECT_TRUE(tmp_is_empty());
}

TEST_F(InstallTest, LinkOnTheWayToATargetMustStayInsideTheProject) {
  const fs::path outside = root_.path() / "outside";
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, fs::path>> links;  // name in the project, target
    Dirs dirs;
    std::string refused;  // the link named in the error
  };
  // Each link leads out of the project, dangles, or climbs to the project's parent. The error
  // names the link.
  const Case cases[] = {
      {"linked skills folder", {{".claude/skills", outside}}, std::nullopt, ".claude/skills"},
      {"linked parent", {{".claude", outside}}, std::nullopt, ".claude"},
      {"linked parent of the last default folder", {{".agents", outside}}, std::nullopt, ".agents"},
      {"dangling link", {{".codex", root_.path() / "nowhere"}}, std::nullopt, ".codex"},
      {"link into a listed folder", {{"a", outside}}, std::vector<std::string>{"ok", "a/b"}, "a"},
      {"link that climbs out",
       {{"up", fs::path("..")}},
       std::vector<std::string>{"up/skills"},
       "up"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(project_);
    fs::remove_all(outside);
    fs::create_directories(outside);
    for (const auto& [name, target] : c.links) {
      fs::create_directories((project_ / name).parent_path());
      // Links are made as directory links, and a dangling target still gives a link entry.
      fs::create_directory_symlink(target, project_ / name);
    }
    const auto before = entries_below(project_);
    auto result = install(std::nullopt, c.dirs);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Skill directory leads outside the project through a link: " +
                                  (project_ / c.refused).string());
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_EQ(entries_below(project_), before);  // nothing written, not even in other folders
    // root_/skills would exist if the climbing link had been followed.
    EXPECT_FALSE(fs::exists(root_.path() / "skills"));
    EXPECT_TRUE(tmp_is_empty());
  }
}

TEST_F(InstallTest, LinkThatStaysInsideTheProjectIsFollowed) {
  fs::create_directories(project_ / "shared");
  fs::create_directories(project_ / ".claude");
  // A relative link from .claude/skills to ../shared resolves to project_/shared, inside the
  // project, so it is followed.
  fs::create_directory_symlink("../shared", project_ / ".claude" / "skills");
  auto result = install(std::nullopt, std::vector<std::string>{".claude/skills"});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(files_below(project_ / "shared"),
            (std::vector<std::string>{"SKILL.md", "ref/api.md", "scripts/run.py"}));
}

TEST_F(InstallTest, TraversalAndLinkEntriesFailTheInstall) {
  // An entry climbing two levels up fails the install, and nothing is unpacked into any folder.
  server_.serve("/traversal.zip", make_zip({file("SKILL.md", "ok"), file("../../evil.md", "x")}));
  auto traversal = install(std::nullopt, std::nullopt, "/traversal.zip");
  ASSERT_FALSE(traversal);
  EXPECT_EQ(traversal.error(), "Skill archive contains unsafe path: ../../evil.md");
  EXPECT_FALSE(fs::exists(project_ / ".claude"));
  EXPECT_FALSE(fs::exists(project_ / ".codex"));
  EXPECT_FALSE(fs::exists(project_ / "evil.md"));
  EXPECT_FALSE(fs::exists(project_ / ".claude" / "evil.md"));

  // A link entry pointing at root_, then a file below it. The link is refused as it is read, so
  // the file never lands outside.
  server_.serve("/link.zip", make_zip({testing::symlink("escape", root_.path().string()),
                                       file("escape/evil.md", "x")}));
  auto link = install(std::nullopt, std::vector<std::string>{"linked"}, "/link.zip");
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error(), "Failed to read zip entry: escape: links are not allowed");
  EXPECT_FALSE(fs::exists(root_.path() / "evil.md"));
  EXPECT_TRUE(tmp_is_empty());
}

TEST_F(InstallTest, ArchiveWithoutEntriesCreatesTheFolders) {
  server_.serve("/empty.zip", make_zip({}));
  auto result = install(std::nullopt, std::nullopt, "/empty.zip");
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(result->installed_files.empty());
  // An archive with no entries still creates every default folder.
  for (const std::string& target : result->install_dirs) EXPECT_TRUE(fs::is_directory(target));
}

}  // namespace
}  // namespace corvel::skills
