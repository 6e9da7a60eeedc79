// What a roll back may delete: a path stays the install's own through changes of its metadata
// (touch, chmod, an extended attribute, a hard link made and removed), a user's save made during
// the install stays with the original kept visible beside it, and no running install is taken for
// a dead one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/install/rollback_fixture.h"

namespace corvel::platform::rollback_testing {
namespace {

// The changes of a file's metadata that leave it the same file with the same content.
struct MetadataChange {
  std::string what;
  std::function<void(const fs::path&)> apply;
};

const MetadataChange kMetadataChanges[] = {
    {"touch",
     [](const fs::path& p) { ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), nullptr, 0), 0); }},
    {"chmod to the same mode",
     [](const fs::path& p) {
       struct stat st {};
       ASSERT_EQ(::stat(p.c_str(), &st), 0);
       ASSERT_EQ(::chmod(p.c_str(), st.st_mode & 07777), 0);
     }},
    {"an extended attribute",
     [](const fs::path& p) {
       if (::setxattr(p.c_str(), "user.indexed", "1", 1, 0) != 0) {
         // A file system without user attributes: the same change of the change time.
         ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), nullptr, 0), 0);
       }
     }},
    {"a hard link made and removed",
     [](const fs::path& p) {
       const fs::path link = p.parent_path() / "backup-link";
       ASSERT_EQ(::link(p.c_str(), link.c_str()), 0);
       ASSERT_EQ(::unlink(link.c_str()), 0);
     }},
};

// A failing install over the user's SKILL.md, whose metadata changes while the install goes on:
// the original comes back, and nothing of the install's stays.
TEST_F(RollBackTest, MetadataChangesDoNotMakeTheInstallsFileSomeoneElses) {
  const std::vector<std::string> before = tree(target_);
  for (const MetadataChange& change : kMetadataChanges) {
    SCOPED_TRACE(change.what);
    reset();
    // The last entry cannot be written: a file of the user's stands where its folder goes.
    write_text(target_ / "blocker", "in the way");
    write_text(archive_, make_zip({file("SKILL.md", "the package's skill"), file("new.md", "new"),
                                   file("blocker/inner.md", "x")}));
    {
      ExtractJournal journal(journals_);
      const ExtractOptions options{.journal = &journal, .on_entry = [&](const ExtractedEntry& e) {
                                     if (e.name == "new.md") change.apply(target_ / "SKILL.md");
                                   }};
      ASSERT_FALSE(extract_archive(archive_, target_, options).has_value());
    }
    fs::remove(target_ / "blocker");
    EXPECT_EQ(tree(target_), before);
    EXPECT_TRUE(records_in(journals_).empty());
  }
}

// The same changes to the file a killed install left: the next start puts the original back.
TEST_F(RollBackTest, MetadataChangesBeforeADeadInstallIsTakenBack) {
  for (const MetadataChange& change : kMetadataChanges) {
    SCOPED_TRACE(change.what);
    reset();
    const std::vector<std::string> before = tree(target_);
    killed_install(package(), "later.md");
    ASSERT_EQ(read_text(target_ / "SKILL.md"), "the package's skill");
    change.apply(target_ / "SKILL.md");
    clear_dead_install_journals(journals_);
    EXPECT_EQ(tree(target_), before);
    EXPECT_TRUE(records_in(journals_).empty());
  }
}

// The user saves SKILL.md (a new file renamed over it, as editors do) while a failing install
// runs: the save stays, and the original is kept beside it under a visible name that keeps its
// extension.
TEST_F(RollBackTest, AUsersSaveStaysAndTheOriginalIsKeptVisibleBesideIt) {
  write_text(target_ / "blocker", "in the way");
  write_text(archive_, make_zip({file("SKILL.md", "the package's skill"), file("new.md", "new"),
                                 file("blocker/inner.md", "x")}));
  {
    ExtractJournal journal(journals_);
    const ExtractOptions options{.journal = &journal, .on_entry = [&](const ExtractedEntry& e) {
                                   if (e.name != "new.md") return;
                                   write_text(target_ / "SKILL.md.swp", "the user's save");
                                   fs::rename(target_ / "SKILL.md.swp", target_ / "SKILL.md");
                                 }};
    ASSERT_FALSE(extract_archive(archive_, target_, options).has_value());
  }
  EXPECT_EQ(read_text(target_ / "SKILL.md"), "the user's save");
  const Found original = find_text(target_, kOld);
  ASSERT_EQ(original.visible.size(), 1u) << "hidden: " << original.hidden.size();
  EXPECT_TRUE(original.visible[0].starts_with("SKILL.before-install-")) << original.visible[0];
  EXPECT_TRUE(original.visible[0].ends_with(".md")) << original.visible[0];
  EXPECT_FALSE(fs::exists(target_ / "new.md"));
  EXPECT_TRUE(records_in(journals_).empty());
}

// Installs that make their records while another thread clears dead installs in a loop: no
// running install is ever without its record.
TEST_F(RollBackTest, ARecordIsNeverTakenForADeadOneWhileItIsMade) {
  write_text(archive_, make_zip({file("new.md", "new")}));
  std::atomic<bool> done{false};
  std::thread clearing([&] {
    while (!done) clear_dead_install_journals(journals_);
  });
  int lost = 0;
  for (int round = 0; round < 3000 && lost == 0; ++round) {
    fs::remove(target_ / "new.md");
    ExtractJournal journal(journals_);
    const ExtractOptions options{.journal = &journal, .on_entry = [&](const ExtractedEntry&) {
                                   if (records_in(journals_).size() != 1) ++lost;
                                 }};
    ASSERT_TRUE(extract_archive(archive_, target_, options).has_value());
    journal.roll_back();
  }
  done = true;
  clearing.join();
  EXPECT_EQ(lost, 0);
}

}  // namespace
}  // namespace corvel::platform::rollback_testing
