// Installs that meet in one folder, and a user who saves a file while an install runs: installs
// into one folder take turns, so installs that all fail leave the user's files as they were, a
// good one among failing ones leaves its own files, and two good ones both succeed; a roll back
// leaves whatever is not the very file it left (an editor's save).
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "commands/skills/skill_package.h"
#include "install_fixture.h"
#include "skill_test_support.h"
#include "support/raw_zip.h"
#include "support/temp_home.h"

namespace corvel::skills {
namespace {

namespace fs = std::filesystem;
using corvel::testing::make_raw_zip;
using corvel::testing::RawZipEntry;
using corvel::testing::read_text;
using corvel::testing::write_text;
using testing::Dirs;
using testing::entries_below;
using testing::InstallTest;

// What a user keeps in a skill folder before any install.
const std::map<std::string, std::string> kUserFiles = {
    {"skill/SKILL.md", "the user's own skill\n"},
    {"skill/existing.md", "the user's notes\n"},
};

// A package of `who`: the user's two names, a new file and a pad large enough that installs
// overlap; a broken one ends with an entry whose CRC is wrong.
std::string package(const std::string& who, bool broken) {
  std::vector<RawZipEntry> entries = {
      {.name = "skill/SKILL.md", .data = "skill from " + who},
      {.name = "skill/existing.md", .data = "existing from " + who},
      {.name = "skill/new.md", .data = "new from " + who},
      {.name = "skill/pad.bin", .data = std::string(size_t{2} << 20, who[0])},
  };
  if (broken) entries.push_back({.name = "skill/last.md", .data = "last", .crc = 0x1234});
  return make_raw_zip(entries);
}

// Every file below `root` with its content, relative names.
std::map<std::string, std::string> contents_below(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const std::string& name : entries_below(root)) {
    if (fs::is_regular_file(root / name)) out[name] = read_text(root / name);
  }
  return out;
}

struct Together {
  std::string name;
  std::vector<bool> broken;  // one install each; the first starts the others
};
void PrintTo(const Together& together, std::ostream* out) {
  *out << together.name;
}

class InstallsTogetherTest : public InstallTest, public ::testing::WithParamInterface<Together> {
 protected:
  const Dirs dirs_ = Dirs{{"s1", "s2"}};
  void SetUp() override {
    InstallTest::SetUp();
    for (const char* folder : {"s1", "s2"}) {
      for (const auto& [name, text] : kUserFiles) write_text(project_ / folder / name, text);
    }
  }
};

// The first install, once it has written its first entry, lets the others start and waits until
// each of them has written one too (or, when they wait for it, a moment); then all go on.
TEST_P(InstallsTogetherTest, FilesComeWholeFromOneInstallOrStayTheUsers) {
  const std::vector<bool>& broken = GetParam().broken;
  const size_t count = broken.size();
  std::vector<std::string> names;
  for (size_t i = 0; i < count; ++i) {
    names.push_back(std::string(1, static_cast<char>('A' + i)));
    server_.serve("/" + names[i] + ".zip", package(names[i], broken[i]));
  }

  std::mutex mutex;
  std::condition_variable changed;
  bool others_may_start = false;
  size_t others_written = 0;
  thread_local size_t who = 0;
  thread_local bool wrote = false;
  set_after_entry_for_testing([&](const fs::path&, const std::string&) {
    if (wrote) return;
    wrote = true;
    std::unique_lock lock(mutex);
    if (who == 0) {
      others_may_start = true;
      changed.notify_all();
      changed.wait_for(lock, std::chrono::milliseconds(500),
                       [&] { return others_written == count - 1; });
    } else {
      ++others_written;
      changed.notify_all();
    }
  });

  std::vector<Result<SkillInstallResult>> results(count, fail("not run"));
  std::vector<std::thread> threads;
  for (size_t i = 0; i < count; ++i) {
    threads.emplace_back([&, i] {
      who = i;
      if (i > 0) {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return others_may_start; });
      }
      results[i] = install_skill_package(project_.string(), server_.url("/" + names[i] + ".zip"),
                                         std::nullopt, dirs_);
    });
  }
  for (std::thread& thread : threads) thread.join();

  std::optional<size_t> good;
  for (size_t i = 0; i < count; ++i) {
    if (broken[i]) {
      ASSERT_FALSE(results[i]) << names[i] << " succeeded";
      // Each fails for its own fault, none because another was writing.
      EXPECT_TRUE(results[i].error().starts_with("Failed to extract skill file: skill/last.md"))
          << names[i] << ": " << results[i].error();
    } else {
      ASSERT_TRUE(results[i]) << names[i] << ": " << results[i].error();
      good = i;
    }
  }
  for (const char* folder : {"s1", "s2"}) {
    const std::map<std::string, std::string> now = contents_below(project_ / folder);
    if (!good) {
      EXPECT_EQ(now, kUserFiles) << folder;
      EXPECT_EQ(entries_below(project_ / folder),
                (std::vector<std::string>{"skill", "skill/SKILL.md", "skill/existing.md"}))
          << folder;
      continue;
    }
    // Every file comes from one good install, the same one in each folder.
    std::optional<std::string> winner;
    for (size_t i = 0; i < count; ++i) {
      if (!broken[i] && now.at("skill/SKILL.md") == "skill from " + names[i]) winner = names[i];
    }
    ASSERT_TRUE(winner) << folder << ": SKILL.md holds " << now.at("skill/SKILL.md");
    const std::map<std::string, std::string> expected = {
        {"skill/SKILL.md", "skill from " + *winner},
        {"skill/existing.md", "existing from " + *winner},
        {"skill/new.md", "new from " + *winner},
        {"skill/pad.bin", std::string(size_t{2} << 20, (*winner)[0])},
    };
    EXPECT_TRUE(now == expected) << folder << ": the files are not all " << *winner << "'s";
    EXPECT_EQ(entries_below(project_ / folder),
              (std::vector<std::string>{"skill", "skill/SKILL.md", "skill/existing.md",
                                        "skill/new.md", "skill/pad.bin"}))
        << folder;
  }
}

INSTANTIATE_TEST_SUITE_P(Installs, InstallsTogetherTest,
                         ::testing::Values(Together{"TwoFailing", {true, true}},
                                           Together{"GoodAmongFailing", {true, false, true}},
                                           Together{"TwoGood", {false, false}}),
                         [](const auto& info) { return info.param.name; });

// A save as editors make it: a new file renamed over the old one.
void editor_save(const fs::path& path, const std::string& text) {
  const fs::path temp = path.parent_path() / (path.filename().string() + ".swp");
  write_text(temp, text);
  fs::rename(temp, path);
}

// The user saves NEW.md (which the install made) and SKILL.md (which it replaced) twice while the
// install runs (on ext4 the second save takes the number of the file the first one freed); then
// the install fails. Both saves stay, and SKILL.md's original is kept visible beside them.
TEST_F(InstallTest, UsersSaveDuringAFailingInstallStays) {
  write_text(project_ / "s" / "SKILL.md", "the user's own skill");
  server_.serve("/p.zip", make_raw_zip({
                              {.name = "NEW.md", .data = "new from the package"},
                              {.name = "SKILL.md", .data = "skill from the package"},
                              {.name = "between.md", .data = "between"},
                              {.name = "last.md", .data = "last", .crc = 0x1234},
                          }));
  set_after_entry_for_testing([&](const fs::path& target, const std::string& name) {
    if (name != "between.md") return;
    for (const char* saved : {"NEW.md", "SKILL.md"}) {
      editor_save(target / saved, std::string("first save of ") + saved);
      editor_save(target / saved, std::string("second save of ") + saved);
    }
  });
  auto result =
      install_skill_package(project_.string(), server_.url("/p.zip"), std::nullopt, Dirs{{"s"}});
  ASSERT_FALSE(result);
  EXPECT_EQ(read_text(project_ / "s" / "NEW.md"), "second save of NEW.md");
  EXPECT_EQ(read_text(project_ / "s" / "SKILL.md"), "second save of SKILL.md");
  const std::vector<std::string> entries = entries_below(project_ / "s");
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0], "NEW.md");
  EXPECT_TRUE(entries[1].starts_with("SKILL.before-install-") && entries[1].ends_with(".md"))
      << entries[1];
  EXPECT_EQ(read_text(project_ / "s" / entries[1]), "the user's own skill");
  EXPECT_EQ(entries[2], "SKILL.md");
}

}  // namespace
}  // namespace corvel::skills
