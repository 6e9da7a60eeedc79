/*
 * Exercises prepare_data_directory against real folders in a temporary tree. A missing folder is
 * made for the user alone. An existing folder, or a link's target, is set to 0700 and what it
 * holds is left as it was. Anything else is refused with a reason and left unchanged. Tests
 * rebuild the tree under home on each loop pass, set the umask through ScopedUmask, and read modes
 * with mode_of, whose lstat keeps a link's own bits apart from its target's. One case needs root
 * and skips otherwise.
 */
#include "framework/data_directory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "support/temp_home.h"

namespace corvel::framework {
namespace {

namespace fs = std::filesystem;
using corvel::testing::read_text;
using corvel::testing::write_text;

// The permission bits of a path itself (a link is not followed); -1 when there is nothing.
int mode_of(const fs::path& path) {
  // Zero-initialised; on failure only the return value is looked at.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return -1;
  // 07777 keeps the setuid, setgid and sticky bits along with rwx, so a folder at 02755 is
  // reported as 02755 (1517 decimal), not 0755.
  return static_cast<int>(st.st_mode & 07777);
}

// Sets the process's umask for one test and puts the old one back.
class ScopedUmask {
 public:
  // umask returns the previous mask, which is kept so the destructor can restore it; copying is
  // deleted so it is restored only once.
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t old_;
};

class DataDirectoryTest : public ::testing::Test {
 protected:
  TempDir dir_ = corvel::testing::make_temp_dir();
  // Both paths sit under the temporary home; folder_ is the one prepare_data_directory is given,
  // and data_home_ is the folder above it.
  const fs::path data_home_ = dir_.path() / "home" / ".local" / "share";
  const fs::path folder_ = data_home_ / "com.quorvane.app";

  // A folder of the given mode holding a file and a folder with a file, as the web view's
  // storage and a store leave it.
  static void make_filled_folder(const fs::path& folder, mode_t mode) {
    // create_directories uses the umask's bits, so the chmod calls that follow set exact modes and
    // the starting state does not depend on the umask.
    fs::create_directories(folder / "localstorage");
    write_text(folder / "settings.json", "{\"token\": \"t\"}\n", 0600);
    write_text(folder / "localstorage" / "corvel_localhost.localstorage", "kept", 0644);
    ::chmod((folder / "localstorage").c_str(), 0755);
    ::chmod(folder.c_str(), mode);
  }

  // What make_filled_folder put inside is still there as it was.
  static void expect_contents_untouched(const fs::path& folder) {
    EXPECT_EQ(read_text(folder / "settings.json"), "{\"token\": \"t\"}\n");
    EXPECT_EQ(mode_of(folder / "settings.json"), 0600);
    EXPECT_EQ(read_text(folder / "localstorage" / "corvel_localhost.localstorage"), "kept");
    EXPECT_EQ(mode_of(folder / "localstorage" / "corvel_localhost.localstorage"), 0644);
    EXPECT_EQ(mode_of(folder / "localstorage"), 0755);
  }
};

TEST_F(DataDirectoryTest, MakesAMissingFolderForTheUserAloneAndTheFoldersAboveAsUsual) {
  // Each mask gets a fresh tree. The new folder must be 0700 whatever the mask, while the folders
  // above get 0777 minus the mask: 022 gives 0755 and 077 gives 0700.
  for (const mode_t mask : {mode_t{022}, mode_t{002}, mode_t{077}, mode_t{0}}) {
    SCOPED_TRACE(mask);
    fs::remove_all(dir_.path() / "home");
    // Declared inside the loop so the old mask comes back at the end of each pass.
    const ScopedUmask umask(mask);
    ASSERT_TRUE(prepare_data_directory(folder_));
    EXPECT_EQ(mode_of(folder_), 0700);
    EXPECT_EQ(mode_of(data_home_), static_cast<int>(0777 & ~mask));
    EXPECT_EQ(mode_of(data_home_.parent_path()), static_cast<int>(0777 & ~mask));
    // Again on the folder it made: nothing changes.
    ASSERT_TRUE(prepare_data_directory(folder_));
    EXPECT_EQ(mode_of(folder_), 0700);
  }
}

TEST_F(DataDirectoryTest, SetsAnExistingFolderTo0700AndLeavesWhatItHolds) {
  // Covers setgid (02755), sticky (01777), an owner-only read and search mode (0500) and 0700
  // already; each must end as plain 0700, so special bits are cleared too.
  for (const mode_t mode : {0755, 0777, 0750, 0711, 02755, 01777, 0500, 0700}) {
    SCOPED_TRACE(mode);
    fs::remove_all(dir_.path() / "home");
    make_filled_folder(folder_, mode);
    // Guards against the starting mode not taking, which would make the later 0700 check prove
    // nothing.
    ASSERT_EQ(mode_of(folder_), static_cast<int>(mode));
    ASSERT_TRUE(prepare_data_directory(folder_));
    EXPECT_EQ(mode_of(folder_), 0700);
    expect_contents_untouched(folder_);
  }
}

TEST_F(DataDirectoryTest, ALinkInItsPlaceLeadsToTheFolderThatIsSet) {
  // Tried with an absolute and a relative link target; a relative one resolves from the link's
  // folder, data_home_.
  for (const bool relative : {false, true}) {
    SCOPED_TRACE(relative);
    fs::remove_all(dir_.path() / "home");
    fs::remove_all(dir_.path() / "elsewhere");
    const fs::path target = dir_.path() / "elsewhere" / "corvel-data";
    make_filled_folder(target, 0755);
    fs::create_directories(data_home_);
    fs::create_directory_symlink(relative ? fs::relative(target, data_home_) : target, folder_);

    ASSERT_TRUE(prepare_data_directory(folder_));
    // The link itself stays, with its text unchanged; only the folder it leads to gets 0700.
    EXPECT_TRUE(fs::is_symlink(folder_));
    EXPECT_EQ(fs::read_symlink(folder_),
              relative ? fs::relative(target, data_home_) : fs::path(target));
    EXPECT_EQ(mode_of(target), 0700);
    expect_contents_untouched(target);
  }
}

// Nothing that is not a folder is changed, through a link or in the folder's place.
TEST_F(DataDirectoryTest, RefusesWhatIsNotAFolderAndChangesNothing) {
  const fs::path file = dir_.path() / "elsewhere" / "notes.txt";
  const fs::path missing = dir_.path() / "elsewhere" / "gone";
  // Each case builds one thing in folder_'s place and names the reason expected at the end of the
  // error. Two of the reasons are the system's texts for ENOENT and ENOTDIR.
  struct Case {
    const char* name;
    std::function<void()> make;
    const char* reason;
  };
  const Case cases[] = {
      {"a link to a file", [&] { fs::create_symlink(file, folder_); }, "it is not a folder"},
      {"a link to a link to a file",
       [&] {
         fs::create_symlink(file, dir_.path() / "elsewhere" / "link");
         fs::create_symlink(dir_.path() / "elsewhere" / "link", folder_);
       },
       "it is not a folder"},
      {"a dangling link", [&] { fs::create_symlink(missing, folder_); },
       "No such file or directory"},
      {"a file in its place", [&] { write_text(folder_, "x", 0644); }, "it is not a folder"},
      {"a link to a folder users share",
       [&] {
         fs::create_directories(dir_.path() / "elsewhere" / "shared");
         // 01777 is world-writable with the sticky bit; the check at the end of the loop proves it
         // kept those bits.
         fs::permissions(dir_.path() / "elsewhere" / "shared", static_cast<fs::perms>(01777));
         fs::create_directory_symlink(dir_.path() / "elsewhere" / "shared", folder_);
       },
       "it leads to a folder shared between users"},
      {"a file in place of the folder above",
       [&] {
         // With a file in place of the folder above, any path through it fails with ENOTDIR.
         fs::remove_all(data_home_);
         write_text(data_home_, "x", 0644);
       },
       "Not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_.path() / "home");
    fs::remove_all(dir_.path() / "elsewhere");
    // Rebuilt on each pass because cases remove or replace parts of home and elsewhere.
    write_text(file, "kept", 0644);
    fs::create_directories(data_home_);
    c.make();
    // Read with lstat, so for a link this is the link's own mode, and -1 if nothing is there; the
    // same value must hold afterwards.
    const int before = mode_of(folder_);

    const Status prepared = prepare_data_directory(folder_);
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error(), "failed to prepare the data folder " + folder_.string() + ": " +
                                    std::string(c.reason));
    EXPECT_EQ(mode_of(folder_), before);
    EXPECT_EQ(mode_of(file), 0644);
    EXPECT_EQ(read_text(file), "kept");
    // Following the dangling link must not have created its target.
    EXPECT_FALSE(fs::exists(missing)) << "a dangling link's target is not made";
    const fs::path shared = dir_.path() / "elsewhere" / "shared";
    // Only the shared-folder case makes this folder; there its 01777 must survive the refusal.
    if (fs::exists(shared)) {
      EXPECT_EQ(mode_of(shared), 01777);
    }
  }
}

// A link that leads to a folder that is not the program's own: the home folder or one above it,
// a folder shared with a group (its group may write, or its setgid bit makes what is made in it
// the group's). The folder keeps its mode, and the reason is given.
TEST_F(DataDirectoryTest, ALinkToAFolderNotTheProgramsOwnLeavesItsMode) {
  const fs::path home = dir_.path() / "home";
  const fs::path team = dir_.path() / "team";
  // HOME points into the temporary tree, so the home-folder checks judge these targets and not the
  // real home.
  const corvel::testing::ScopedEnv home_env("HOME", home.string());
  struct Case {
    const char* name;
    fs::path target;
    mode_t mode;
    const char* reason;
  };
  // The first two targets are the home folder and its parent. The last three differ only in group
  // write and setgid, showing that either one alone is enough to refuse.
  const Case cases[] = {
      {"the home folder", home, 0755, "it leads to the home folder or a folder above it"},
      {"a folder above the home folder", dir_.path(), 0755,
       "it leads to the home folder or a folder above it"},
      {"a team folder (setgid, group write)", team, 02775,
       "it leads to a folder shared with a group"},
      {"a folder the group may write", team, 0775, "it leads to a folder shared with a group"},
      {"a setgid folder", team, 02755, "it leads to a folder shared with a group"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home);
    fs::remove_all(team);
    fs::create_directories(data_home_);
    fs::create_directories(c.target);
    ASSERT_EQ(::chmod(c.target.c_str(), c.mode), 0);
    fs::create_directory_symlink(c.target, folder_);

    const Status prepared = prepare_data_directory(folder_);
    // Printing "prepared" on success makes a wrongly accepted case show up as a mismatch without
    // calling error() on a success.
    EXPECT_EQ(
        prepared ? std::string("prepared") : prepared.error(),
        "failed to prepare the data folder " + folder_.string() + ": " + std::string(c.reason));
    // The target keeps its mode, so nothing was changed before the refusal.
    EXPECT_EQ(mode_of(c.target), static_cast<int>(c.mode));
    EXPECT_TRUE(fs::is_symlink(folder_));
    // Removes only the link, so the next case can make its own at folder_.
    fs::remove(folder_);
  }
  // Beside them, a link to a folder of the user's alone below the home folder is set as before.
  fs::remove_all(home);
  fs::create_directories(data_home_);
  // A target below the home folder that only the user uses is still accepted, and the home folder
  // above it must stay 0755.
  make_filled_folder(home / "Documents" / "corvel-data", 0755);
  fs::create_directory_symlink(home / "Documents" / "corvel-data", folder_);
  ASSERT_TRUE(prepare_data_directory(folder_));
  EXPECT_EQ(mode_of(home / "Documents" / "corvel-data"), 0700);
  EXPECT_EQ(mode_of(home), 0755);
}

TEST_F(DataDirectoryTest, LeavesAFolderOfAnotherUserAsItIs) {
  // Handing a folder to another uid with chown needs root, so the case is skipped otherwise.
  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
  constexpr uid_t kNobody = 65534;
  make_filled_folder(folder_, 0755);
  // Once the filled folder belongs to another user, the function must refuse it and leave its mode
  // and contents alone.
  ASSERT_EQ(::chown(folder_.c_str(), kNobody, kNobody), 0);
  const Status prepared = prepare_data_directory(folder_);
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error(), "failed to prepare the data folder " + folder_.string() +
                                  ": it belongs to another user");
  EXPECT_EQ(mode_of(folder_), 0755);
  expect_contents_untouched(folder_);
}

}  // namespace
}  // namespace corvel::framework
