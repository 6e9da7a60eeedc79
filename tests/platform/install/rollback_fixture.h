// A killed install as the roll-back tests make it: a user's folder with SKILL.md that the
// package replaces, an install ended in a child process right after a given entry, and where a
// text is found afterwards.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "commands/skills/skill_test_support.h"
#include "platform/archive/extract.h"
#include "platform/install/journal.h"
#include "support/install_records.h"
#include "support/temp_home.h"

namespace corvel::platform::rollback_testing {
namespace fs = std::filesystem;
using corvel::testing::make_temp_dir;
using corvel::testing::read_text;
using corvel::testing::records_in;
using corvel::testing::write_text;
using skills::testing::file;
using skills::testing::make_zip;

inline constexpr std::string_view kOld = "the user's own skill";

// Where a text is found below a folder: at a path, in a visible file, or only in hidden ones.
struct Found {
  std::vector<std::string> visible;  // relative paths
  std::vector<std::string> hidden;
};

inline Found find_text(const fs::path& root, std::string_view text) {
  Found found;
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    if (!item.is_regular_file() || item.file_size() != text.size()) continue;
    if (read_text(item.path()) != text) continue;
    const std::string name = item.path().filename().string();
    (name.starts_with(".") ? found.hidden : found.visible)
        .push_back(item.path().lexically_relative(root).generic_string());
  }
  return found;
}

// Every file and folder below `root`, relative, sorted, with each file's content.
inline std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& item : fs::recursive_directory_iterator(root)) {
    std::string line = item.path().lexically_relative(root).generic_string();
    if (item.is_regular_file()) line += " = " + read_text(item.path());
    out.push_back(std::move(line));
  }
  std::sort(out.begin(), out.end());
  return out;
}

class RollBackTest : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }

  // The target as the user keeps it, and a file of theirs outside it.
  void reset() {
    fs::remove_all(target_);
    fs::remove_all(journals_);
    write_text(target_ / "SKILL.md", kOld);
    write_text(target_ / "notes.md", "the user's notes");
    write_text(outside_, "a thesis");
  }

  // Unpacks `entries` into the target in a child process that ends (without a roll back, as a
  // kill leaves it) right after the entry `last` is written; the record it left.
  fs::path killed_install(const std::vector<skills::testing::ZipEntry>& entries,
                          const std::string& last) {
    write_text(archive_, make_zip(entries));
    const pid_t child = ::fork();
    if (child == 0) {
      ExtractJournal journal(journals_);
      const ExtractOptions options{.journal = &journal, .on_entry = [&](const ExtractedEntry& e) {
                                     if (e.name == last) ::_exit(0);
                                   }};
      (void)extract_archive(archive_, target_, options);
      ::_exit(1);
    }
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the install did not get there";
    const std::vector<fs::path> records = records_in(journals_);
    EXPECT_EQ(records.size(), 1u);
    return records.empty() ? fs::path() : records.front();
  }

  // A package that replaces SKILL.md, adds files and a folder.
  static std::vector<skills::testing::ZipEntry> package() {
    return {file("SKILL.md", "the package's skill"), file("new.md", "new"),
            file("sub/deeper/more.md", "more"), file("later.md", "later")};
  }

  TempDir dir_ = make_temp_dir();
  fs::path target_ = dir_.path() / "target";
  fs::path journals_ = dir_.path() / "journals";
  fs::path outside_ = dir_.path() / "documents" / "thesis.txt";
  fs::path archive_ = dir_.path() / "package.zip";
};

}  // namespace corvel::platform::rollback_testing
