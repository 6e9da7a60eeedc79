// Installs that a limit, a link or an entry name stops, and an archive without entries.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "commands/skills/skill_package.h"
#include "install_fixture.h"
#include "platform/http_client.h"
#include "skill_test_support.h"
#include "support/silent_server.h"

namespace corvel::skills {
namespace {

namespace fs = std::filesystem;
using testing::dir;
using testing::Dirs;
using testing::entries_below;
using testing::file;
using testing::files_below;
using testing::InstallTest;
using testing::make_zip;
using testing::ZipEntry;

// The stall limit is cut to 300 ms so both cases end quickly. The two cases differ only in where
// the silence hits: the silent server yields the "Failed to download" prefix, and the fixture's
// /stalls path yields "Failed to read". Both must name the URL and the limit in milliseconds.
TEST_F(InstallTest, StalledDownloadFailsAfterTheStallLimitNamingTheUrl) {
  platform::set_stall_limit_for_testing(std::chrono::milliseconds(300));
  corvel::testing::SilentServer silent;
  struct Case {
    std::string url;
    std::string error;
  };
  const Case cases[] = {
      {silent.url("/skill.zip"), "Failed to download skill package: no data received from " +
                                     silent.url("/skill.zip") + " for 300 ms"},
      {server_.url("/stalls"), "Failed to read skill package: no data received from " +
                                   server_.url("/stalls") + " for 300 ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // finish_within hands back an optional that is checked for a value below; an empty one is
    // reported as the install still waiting after 20 s. The last callable closes the silent
    // server.
    auto result = corvel::testing::finish_within<Result<SkillInstallResult>>(
        std::chrono::seconds(20),
        [&] { return install_skill_package(project_.string(), c.url, std::nullopt, std::nullopt); },
        [&] { silent.close(); });
    ASSERT_TRUE(result.has_value()) << "still waiting after 20 s";
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error(), c.error);
    // A stalled download must leave nothing behind, neither in the project nor in the temporary
    // folder.
    EXPECT_TRUE(fs::is_empty(project_));
    EXPECT_TRUE(tmp_is_empty());
  }
}

// The cap is set around zip_.size(). For example, with a 1000-byte package, a cap of 1000 installs
// and a cap of 999 fails with "larger than 999 bytes". The chunked path checks the refusal again
// when the server announces no length up front.
TEST_F(InstallTest, PackagePastTheDownloadCapIsRefused) {
  struct Case {
    const char* what;
    std::string path;
    uint64_t cap;
    bool ok;
  };
  const Case cases[] = {
      {"exactly the cap", "/skill.zip", zip_.size(), true},
      {"a byte more, length announced", "/skill.zip", zip_.size() - 1, false},
      {"a byte more, no length announced", "/chunked/skill.zip", zip_.size() - 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The project is reset for each case, so the emptiness check after a refusal sees only this
    // case's writes.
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
  // 1 << 20 = 1048576 zero bytes. Substrings of it give files of exact sizes, and zeros keep the
  // archive small.
  const std::string mib(1 << 20, '\0');
  struct Case {
    const char* what;
    std::vector<ZipEntry> entries;
    SkillInstallLimits limits;
    std::optional<std::string> error;  // none: installed
  };
  // max_entries counts folders as well as files: d/, d/a, b and c make four and pass, while the
  // extra e/ makes five and fails. For the byte total, 700000 + (1048576 - 700000) = 1048576
  // equals the limit and installs. 700000 + 700000 = 1400000 exceeds it although each file alone
  // is under it, so the limit applies to the running sum.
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
    // Keeping every archive under 100000 bytes ensures a refusal comes from the unpack limits, not
    // from anything about the download size.
    ASSERT_LT(zip.size(), 100000u);
    server_.serve("/limits.zip", zip);
    auto result = install_skill_package(project_.string(), server_.url("/limits.zip"), std::nullopt,
                                        std::nullopt, c.limits);
    if (!c.error) {
      ASSERT_TRUE(result) << result.error();
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), *c.error);
      // A refused archive must leave no folder in the project, not even ones made before the limit
      // was reached.
      EXPECT_TRUE(fs::is_empty(project_));
    }
    EXPECT_TRUE(tmp_is_empty());
  }
}

// No limits are passed here, so the default ceiling applies. The loop runs i = 0 to 10000
// inclusive, 10001 files, one past it.
TEST_F(InstallTest, ArchiveOfMoreThanTenThousandEntriesIsRefused) {
  std::vector<ZipEntry> entries;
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
    // A relative target such as ".." is resolved from the folder holding the link, so "up" points
    // at the project's parent.
    std::vector<std::pair<std::string, fs::path>> links;  // name in the project, target
    Dirs dirs;
    std::string refused;  // the link named in the error
  };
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
      fs::create_directory_symlink(target, project_ / name);
    }
    // A snapshot of the project, compared afterwards, catches any folder created before the
    // refusal.
    const auto before = entries_below(project_);
    auto result = install(std::nullopt, c.dirs);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Skill directory leads outside the project through a link: " +
                                  (project_ / c.refused).string());
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_EQ(entries_below(project_), before);  // nothing written, not even in other folders
    // root_/skills is where "up/skills" would land through the climbing link.
    EXPECT_FALSE(fs::exists(root_.path() / "skills"));
    EXPECT_TRUE(tmp_is_empty());
  }
}

// "../shared" resolved from .claude lands at project_/shared, still inside the project, so the
// link is used and the files appear under shared.
TEST_F(InstallTest, LinkThatStaysInsideTheProjectIsFollowed) {
  fs::create_directories(project_ / "shared");
  fs::create_directories(project_ / ".claude");
  fs::create_directory_symlink("../shared", project_ / ".claude" / "skills");
  auto result = install(std::nullopt, std::vector<std::string>{".claude/skills"});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(files_below(project_ / "shared"),
            (std::vector<std::string>{"SKILL.md", "ref/api.md", "scripts/run.py"}));
}

// The first archive holds a valid SKILL.md before the ".." entry. Nothing of .claude or .codex may
// remain, so files written before the bad entry must be taken back.
TEST_F(InstallTest, TraversalAndLinkEntriesFailTheInstall) {
  server_.serve("/traversal.zip", make_zip({file("SKILL.md", "ok"), file("../../evil.md", "x")}));
  auto traversal = install(std::nullopt, std::nullopt, "/traversal.zip");
  ASSERT_FALSE(traversal);
  EXPECT_EQ(traversal.error(), "Skill archive contains unsafe path: ../../evil.md");
  EXPECT_FALSE(fs::exists(project_ / ".claude"));
  EXPECT_FALSE(fs::exists(project_ / ".codex"));
  EXPECT_FALSE(fs::exists(project_ / "evil.md"));
  EXPECT_FALSE(fs::exists(project_ / ".claude" / "evil.md"));

  // The link entry points at root_ and is followed by a file under it. The refusal comes when the
  // link entry itself is read, so escape/evil.md is never written through it.
  server_.serve("/link.zip", make_zip({testing::symlink("escape", root_.path().string()),
                                       file("escape/evil.md", "x")}));
  auto link = install(std::nullopt, std::vector<std::string>{"linked"}, "/link.zip");
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error(), "Failed to read zip entry: escape: links are not allowed");
  EXPECT_FALSE(fs::exists(root_.path() / "evil.md"));
  EXPECT_TRUE(tmp_is_empty());
}

// An archive with no entries still succeeds, reports no files and creates every target folder.
TEST_F(InstallTest, ArchiveWithoutEntriesCreatesTheFolders) {
  server_.serve("/empty.zip", make_zip({}));
  auto result = install(std::nullopt, std::nullopt, "/empty.zip");
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(result->installed_files.empty());
  for (const std::string& target : result->install_dirs) EXPECT_TRUE(fs::is_directory(target));
}

}  // namespace
}  // namespace corvel::skills
