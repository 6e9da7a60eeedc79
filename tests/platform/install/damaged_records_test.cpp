// Records that lost what they say: a killed install's record cut short at any byte, damaged at
// random, or without what names a roll-back copy never costs the user's file, nor a file outside,
// nor leaves the user's text only in a hidden file.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "platform/install/record_format.h"
#include "platform/install/rollback_fixture.h"

namespace corvel::platform::rollback_testing {
namespace {

// The bytes of a file, and where its data ends (the last byte that is not zero, plus one).
std::string bytes_of(const fs::path& path, size_t* data_end) {
  std::string bytes = read_text(path);
  const size_t last = bytes.find_last_not_of('\0');
  *data_end = last == std::string::npos ? 0 : last + 1;
  return bytes;
}

// The hidden roll-back copy that the install kept of the user's SKILL.md, as a path.
fs::path copy_of_skill(const fs::path& target) {
  for (const auto& item : fs::directory_iterator(target)) {
    if (item.path().filename().string().starts_with(".SKILL.md.replaced-")) return item.path();
  }
  return {};
}

// Whether the record's bytes name the copy of `path` (the path and the copy's path, in a row).
size_t copy_named_at(std::string_view record, const fs::path& path, const fs::path& copy) {
  return record.find(path.string() + '\0' + copy.string() + '\0');
}

bool names_copy(std::string_view record, const fs::path& path, const fs::path& copy) {
  return !copy.empty() && copy_named_at(record, path, copy) != std::string_view::npos;
}

// A killed install that replaced the user's SKILL.md, whose record lost what names the copy: a
// byte of the copy's name damaged (the record is set aside), or the copy's entry never written
// (a power loss; the record is acted on). After the next start the user's text is never only
// hidden: back at its path where the install's file was taken back, else visible beside it.
TEST_F(RollBackTest, ACopyTheRecordDoesNotNameIsGivenBack) {
  struct Case {
    std::string what;
    std::function<void(std::string&, size_t named_at, size_t copy_end)> damage;
    bool set_aside;
  };
  const Case cases[] = {
      {"a byte of the copy's name damaged",
       [](std::string& bytes, size_t, size_t copy_end) {
         char& last = bytes[copy_end - 1];  // the copy's name ends in letters and digits
         last = last == 'x' ? 'y' : 'x';
       },
       true},
      {"the copy's entry never written",
       [](std::string& bytes, size_t named_at, size_t copy_end) {
         // "K", its check sum, an empty spelling, the path and the copy.
         const size_t entry = named_at - 12;
         ASSERT_EQ(bytes.substr(entry, 2), std::string("K\0", 2));
         bytes.erase(entry, copy_end + 1 - entry);
         bytes.resize(bytes.size() + copy_end + 1 - entry, '\0');
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reset();
    const std::vector<std::string> before = tree(target_);
    const fs::path record = killed_install(package(), "later.md");
    const fs::path copy = copy_of_skill(target_);
    ASSERT_FALSE(copy.empty());
    std::string bytes = read_text(record);
    const size_t named_at = copy_named_at(bytes, target_ / "SKILL.md", copy);
    ASSERT_NE(named_at, std::string::npos);
    c.damage(bytes, named_at,
             named_at + (target_ / "SKILL.md").string().size() + 1 + copy.string().size());
    write_text(record, bytes);

    clear_dead_install_journals(journals_);
    clear_dead_install_journals(journals_);

    const Found found = find_text(target_, kOld);
    EXPECT_EQ(found.hidden, std::vector<std::string>{});
    if (c.set_aside) {
      EXPECT_EQ(read_text(target_ / "SKILL.md"), "the package's skill");
      EXPECT_EQ(found.visible.size(), 1u);
      for (const std::string& name : found.visible) {
        EXPECT_TRUE(name.starts_with("SKILL.before-install-")) << name;
      }
      EXPECT_TRUE(fs::exists(fs::path(record.string() + ".set-aside")));
    } else {
      EXPECT_EQ(tree(target_), before);
    }
    EXPECT_TRUE(records_in(journals_).empty());
    EXPECT_EQ(read_text(outside_), "a thesis");
  }
}

// Whether the record's bytes hold the whole entry of the folder its install took.
bool takes_target(std::string_view record, const fs::path& target) {
  return record.find(install::entry_text(install::Entry{install::Entry::Kind::Target, target})) !=
         std::string_view::npos;
}

// A killed install's record cut at every field boundary and inside fields (its tail zeroed, its
// length kept, as a power loss leaves an unsynced file): the user's text is at its path or
// visible beside it (hidden only while the record does not yet hold the folder it took), never
// gone; the user's other file and a file outside stay. The whole record takes the install back
// exactly.
TEST_F(RollBackTest, ARecordCutAnywhereNeverCostsTheUsersFile) {
  const std::vector<std::string> before = tree(target_);
  size_t data_end = 0;
  const std::string whole = bytes_of(killed_install(package(), "later.md"), &data_end);
  ASSERT_GT(data_end, 0u);
  std::vector<size_t> cuts;
  for (size_t i = 1; i <= data_end; ++i) {
    if (whole[i - 1] == '\0') cuts.push_back(i);                 // after a field
    if (i % 37 == 0 && whole[i - 1] != '\0') cuts.push_back(i);  // inside one
  }
  for (const size_t cut : cuts) {
    SCOPED_TRACE(fmt::format("cut at {} of {}", cut, data_end));
    reset();
    const fs::path record = killed_install(package(), "later.md");
    const fs::path copy = copy_of_skill(target_);
    std::string bytes = read_text(record);
    const size_t at = std::min(cut, bytes.size());
    std::fill(bytes.begin() + static_cast<ptrdiff_t>(at), bytes.end(), '\0');
    write_text(record, bytes);

    clear_dead_install_journals(journals_);

    const Found found = find_text(target_, kOld);
    EXPECT_EQ(found.visible.size() + found.hidden.size(), 1u);
    if (takes_target(std::string_view(bytes).substr(0, at), target_)) {
      EXPECT_EQ(found.visible.size(), 1u) << "the user's text only in a hidden file";
    }
    EXPECT_EQ(read_text(target_ / "notes.md"), "the user's notes");
    EXPECT_EQ(read_text(outside_), "a thesis");
    if (cut >= data_end) {
      EXPECT_EQ(tree(target_), before);
      EXPECT_TRUE(records_in(journals_).empty());
    }
    if (HasFailure()) break;
  }
}

// One seeded damage of a record's bytes: bytes changed, fields swapped, a run repeated, cut out
// or put in.
void damage(std::string& bytes, size_t data_end, std::mt19937& random) {
  auto at = [&](size_t end) { return end == 0 ? 0 : static_cast<size_t>(random() % end); };
  const size_t end = std::max<size_t>(data_end, 1);
  switch (random() % 5) {
    case 0:
      for (int n = 1 + static_cast<int>(random() % 4); n > 0; --n) {
        bytes[at(end)] = static_cast<char>(random());
      }
      break;
    case 1: {  // two fields swapped
      std::vector<std::pair<size_t, size_t>> fields;
      for (size_t from = 0; from < end;) {
        const size_t to = std::min(bytes.find('\0', from), end);
        fields.emplace_back(from, to);
        from = to + 1;
      }
      if (fields.size() < 2) break;
      auto a = fields[at(fields.size())];
      auto b = fields[at(fields.size())];
      if (a.first > b.first) std::swap(a, b);
      if (a == b) break;
      const std::string first = bytes.substr(a.first, a.second - a.first);
      const std::string second = bytes.substr(b.first, b.second - b.first);
      bytes.replace(b.first, b.second - b.first, first);
      bytes.replace(a.first, a.second - a.first, second);
      break;
    }
    case 2: {  // a run repeated
      const size_t from = at(end);
      const size_t length = 1 + at(std::min<size_t>(200, end - from));
      bytes.insert(from + length, bytes.substr(from, length));
      break;
    }
    case 3: {  // a run cut out
      const size_t from = at(end);
      bytes.erase(from, 1 + at(std::min<size_t>(200, end - from)));
      break;
    }
    default: {  // random bytes put in
      std::string run(1 + at(64), '\0');
      for (char& c : run) c = static_cast<char>(random());
      bytes.insert(at(end), run);
      break;
    }
  }
}

// Records of a killed install damaged at random: the clearing never stops the program, keeps
// the user's files and the file outside byte for byte, never loses the user's text, and does not
// leave it only hidden while the record still names its copy.
TEST_F(RollBackTest, RecordsDamagedAtRandomNeverCostAFile) {
  std::mt19937 random(20261217);
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    reset();
    const fs::path record = killed_install(package(), "later.md");
    const fs::path copy = copy_of_skill(target_);
    size_t data_end = 0;
    std::string bytes = bytes_of(record, &data_end);
    for (int n = 1 + static_cast<int>(random() % 3); n > 0; --n) damage(bytes, data_end, random);
    write_text(record, bytes);

    clear_dead_install_journals(journals_);
    clear_dead_install_journals(journals_);

    const Found found = find_text(target_, kOld);
    EXPECT_EQ(found.visible.size() + found.hidden.size(), 1u);
    if (names_copy(bytes, target_ / "SKILL.md", copy) || takes_target(bytes, target_)) {
      EXPECT_EQ(found.visible.size(), 1u) << "the user's text only in a hidden file";
    }
    EXPECT_EQ(read_text(target_ / "notes.md"), "the user's notes");
    EXPECT_EQ(read_text(outside_), "a thesis");
    if (HasFailure()) break;
  }
}

}  // namespace
}  // namespace corvel::platform::rollback_testing
