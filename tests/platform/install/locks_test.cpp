// One writer per folder: the folder locks of installs, and two processes that install broken
// packages into one folder at once.
#include "platform/install/locks.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "commands/skills/skill_test_support.h"
#include "platform/archive/extract.h"
#include "platform/install/journal.h"
#include "support/raw_zip.h"
#include "support/temp_home.h"

namespace corvel::platform {
namespace {
namespace fs = std::filesystem;
using corvel::testing::hidden_files;
using corvel::testing::make_raw_zip;
using corvel::testing::make_temp_dir;
using corvel::testing::read_text;
using corvel::testing::write_text;

// A folder taken keeps out installs into it, into a folder above it or inside it, under any name
// that resolves to it; folders side by side stay free.
TEST(FolderLocks, AFolderTakenKeepsOutItsOwnLineOnly) {
  TempDir dir = make_temp_dir();
  const fs::path locks = dir.path() / "locks";
  const fs::path skills = dir.path() / "project" / "skills";
  fs::create_directories(skills / "a");
  fs::create_directory_symlink(skills / "a", dir.path() / "link-to-a");
  struct Case {
    std::string what;
    fs::path wanted;
    bool busy;
  };
  const Case cases[] = {
      {"the same folder", skills / "a", true},
      {"through \"..\"", skills / "b" / ".." / "a", true},
      {"through a link", dir.path() / "link-to-a", true},
      {"a folder above", skills, true},
      {"a folder inside, not made yet", skills / "a" / "deeper", true},
      {"a folder beside", skills / "b", false},
  };
  auto held = lock_folders(locks, std::vector<fs::path>{skills / "a"}, false);
  ASSERT_TRUE(held) << held.error();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto taken = lock_folders(locks, std::vector<fs::path>{c.wanted}, false);
    EXPECT_EQ(!taken, c.busy) << (taken ? "taken" : taken.error());
  }
  held = FolderLocks();
  EXPECT_TRUE(lock_folders(locks, std::vector<fs::path>{skills}, false));
}

// Two processes install a package that fails at its last entry into one folder at once: the
// second waits for the first to take itself back, then fails for its own fault; the user's files
// are as they were.
TEST(FolderLocks, TwoProcessesInstallingIntoOneFolderTakeTurns) {
  TempDir dir = make_temp_dir();
  const fs::path target = dir.path() / "target";
  const fs::path journals = dir.path() / "journals";
  write_text(target / "SKILL.md", "the user's own");
  write_text(target / "existing.md", "the user's notes");
  const fs::path archive = dir.path() / "broken.zip";
  write_text(archive, make_raw_zip({
                          {.name = "SKILL.md", .data = "from the package"},
                          {.name = "existing.md", .data = "existing from the package"},
                          {.name = "pad.bin", .data = std::string(size_t{4} << 20, 'p')},
                          {.name = "last.md", .data = "last", .crc = 0x1234},
                      }));
  int wrote[2];
  ASSERT_EQ(::pipe(wrote), 0);
  // Forked before any thread of this test starts.
  const pid_t child = ::fork();
  if (child == 0) {
    ExtractJournal journal(journals);
    if (!journal.lock_targets(std::vector<fs::path>{target})) ::_exit(2);
    const ExtractOptions options{.journal = &journal, .on_entry = [&](const ExtractedEntry& entry) {
                                   if (entry.name != "SKILL.md") return;
                                   (void)!::write(wrote[1], "w", 1);
                                   std::this_thread::sleep_for(std::chrono::milliseconds(200));
                                 }};
    const bool failed = !extract_archive(archive, target, options);
    journal.roll_back();
    ::_exit(failed ? 0 : 3);
  }
  char c = 0;
  ASSERT_EQ(::read(wrote[0], &c, 1), 1);
  ExtractJournal journal(journals);
  ASSERT_TRUE(journal.lock_targets(std::vector<fs::path>{target}));
  auto done = extract_archive(archive, target, ExtractOptions{.journal = &journal});
  journal.roll_back();
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().name, "last.md") << done.error().text();
  EXPECT_EQ(read_text(target / "SKILL.md"), "the user's own");
  EXPECT_EQ(read_text(target / "existing.md"), "the user's notes");
  EXPECT_FALSE(fs::exists(target / "pad.bin"));
  EXPECT_EQ(hidden_files(target), std::vector<std::string>{});
  ::close(wrote[0]);
  ::close(wrote[1]);
}

}  // namespace
}  // namespace corvel::platform
