// Records that no install of the program wrote (crafted, or damaged into sense): a record acts
// only inside the folders its install took, claims no file it cannot prove its own, and one that
// does not check out is set aside without a crash, the user's text visible.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/crc32.h"
#include "common/unique_fd.h"
#include "platform/install/journal.h"
#include "platform/install/names.h"
#include "platform/install/record_format.h"
#include "support/install_records.h"
#include "support/temp_home.h"

namespace corvel::platform {
namespace {
namespace fs = std::filesystem;
using corvel::testing::make_temp_dir;
using corvel::testing::read_text;
using corvel::testing::records_in;
using corvel::testing::write_text;
using install::Entry;

constexpr pid_t kDeadPid = 2147483646;  // no process runs with it
constexpr std::string_view kUser = "the user's own skill";

// The identity of a file as an install that made it would have recorded it.
install::FileId identity_of(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_TRUE(fd);
  auto id = install::identify(fd.get(), crc32_update(0, read_text(path)));
  EXPECT_TRUE(id);
  return id.value_or(install::FileId{});
}

class CraftedRecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_text(target_ / "SKILL.md", "the package's skill");
    write_text(copy_, kUser);  // as an install that replaced the user's SKILL.md leaves it
    write_text(target_ / "notes.md", "the user's notes");
    write_text(thesis_, "a thesis");
    fs::create_directories(documents_ / "empty");
    fs::create_directories(journals_);
    fs::permissions(journals_, fs::perms::owner_all);
  }

  // A record of a dead install with the program's own entries after a header naming `pid`.
  void write_record(pid_t pid, const std::vector<Entry>& entries) {
    install::ProcessIdentity maker{
        read_text("/etc/machine-id").substr(0, 32), fs::read_symlink("/proc/self/ns/pid").string(),
        read_text("/proc/sys/kernel/random/boot_id").substr(0, 36), pid, 1};
    std::string text = install::header_text(maker);
    for (const Entry& entry : entries) text += install::entry_text(entry);
    const fs::path record = journals_ / (std::to_string(kDeadPid) + "-0a1b2c3d4e5f6a7b.journal");
    write_text(record, text);
    fs::permissions(record, fs::perms::owner_read | fs::perms::owner_write);
  }

  static fs::path hidden(const fs::path& path, const std::string& suffix) {
    return path.parent_path() / ("." + path.filename().string() + ".replaced-" +
                                 std::to_string(kDeadPid) + "-" + suffix);
  }

  TempDir dir_ = make_temp_dir();
  fs::path target_ = dir_.path() / "project" / "skills";
  fs::path copy_ = hidden(target_ / "SKILL.md", "Ab12Cd");
  fs::path documents_ = dir_.path() / "Documents";
  fs::path thesis_ = documents_ / "thesis.txt";
  fs::path journals_ = dir_.path() / "journals";
};

TEST_F(CraftedRecordTest, NothingOutsideIsTouchedAndNoUsersFileIsLost) {
  const fs::path skill = target_ / "SKILL.md";
  const fs::path thesis_copy = hidden(thesis_, "Ef34Gh");
  struct Case {
    std::string what;
    std::function<void()> make;
  };
  const Case cases[] = {
      {"paths outside the folders the install took",
       [&] {
         write_text(thesis_copy, "an older thesis");
         Entry claim{Entry::Kind::Put, thesis_};
         claim.id = identity_of(thesis_);
         write_record(kDeadPid, {{Entry::Kind::Target, target_},
                                 {Entry::Kind::Folder, documents_ / "empty"},
                                 {Entry::Kind::Copy, thesis_, thesis_copy},
                                 claim});
       }},
      {"a file of the user's claimed without a birth (as where inode numbers do not last)",
       [&] {
         Entry claim{Entry::Kind::Put, target_ / "notes.md"};
         claim.id = identity_of(target_ / "notes.md");
         claim.id.birth = install::FileId::Birth::None;
         write_record(kDeadPid, {{Entry::Kind::Target, target_}, claim});
       }},
      {"a copy followed by no write",
       [&] {
         write_record(kDeadPid, {{Entry::Kind::Target, target_},
                                 {Entry::Kind::Copy, skill, copy_},
                                 {Entry::Kind::Folder, target_ / "sub"}});
       }},
      {"a header that names another pid than the record's name",
       [&] {
         Entry put{Entry::Kind::Put, skill};
         put.id = identity_of(skill);
         write_record(4242,
                      {{Entry::Kind::Target, target_}, {Entry::Kind::Copy, skill, copy_}, put});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.make();

    clear_dead_install_journals(journals_);
    clear_dead_install_journals(journals_);

    EXPECT_EQ(read_text(thesis_), "a thesis");
    EXPECT_TRUE(fs::is_directory(documents_ / "empty"));
    if (fs::exists(thesis_copy)) {
      EXPECT_EQ(read_text(thesis_copy), "an older thesis");
    }
    EXPECT_EQ(read_text(target_ / "notes.md"), "the user's notes");
    // The user's text visible beside its path: named by the record, or found in the folder that
    // the record's sound entry names.
    int visible = 0;
    for (const auto& item : fs::directory_iterator(target_)) {
      const std::string name = item.path().filename().string();
      if (!name.starts_with(".") && item.is_regular_file() && read_text(item.path()) == kUser) {
        ++visible;
      }
    }
    EXPECT_EQ(visible, 1);
    EXPECT_FALSE(fs::exists(copy_));
    EXPECT_TRUE(records_in(journals_).empty()) << "a record read again at every start";

    // As it was, for the next case.
    fs::remove_all(target_);
    fs::remove_all(journals_);
    SetUp();
  }
}

}  // namespace
}  // namespace corvel::platform
