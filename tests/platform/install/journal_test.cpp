// The install journal: only the hidden files that an install recorded making are ever removed, a
// roll back takes back only what still holds the install's own file, and the hidden names beside
// a file fit the system's limit on names.
#include "platform/install/journal.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "commands/skills/skill_test_support.h"
#include "common/strings.h"
#include "common/unique_fd.h"
#include "platform/archive/extract.h"
#include "platform/install/names.h"
#include "platform/install/record_format.h"
#include "support/temp_home.h"

namespace corvel::platform {
namespace {
namespace fs = std::filesystem;
using corvel::testing::hidden_files;
using corvel::testing::make_temp_dir;
using corvel::testing::read_text;
using corvel::testing::write_text;
using skills::testing::file;
using skills::testing::make_zip;
using skills::testing::ZipEntry;

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    out.push_back(it->path().filename());
  }
  std::sort(out.begin(), out.end());
  return out;
}

class JournalTest : public ::testing::Test {
 protected:
  // Unpacks a zip of the entries into `target` with the journal; the error's text on failure.
  std::string extract(const std::vector<ZipEntry>& entries, const fs::path& target,
                      ExtractJournal& journal) {
    const fs::path archive = dir_.path() / fmt::format("package-{}.zip", ++archives_);
    write_text(archive, make_zip(entries));
    auto done = extract_archive(archive, target, ExtractOptions{.journal = &journal});
    return done ? "" : done.error().text();
  }

  TempDir dir_ = make_temp_dir();
  fs::path journals_ = dir_.path() / "journals";
  fs::path target_ = dir_.path() / "target";
  int archives_ = 0;
};

// Files of the user's whose names look like an install's hidden files are no install's: neither
// an install into their folder nor the clearing at start-up removes them.
TEST_F(JournalTest, UserFilesNamedLikeHiddenFilesSurviveInstallsAndTheStartUpClearing) {
  const std::pair<std::string, std::string> user_files[] = {
      {".bashrc.replaced-20240101-backup", "export EDITOR=vi\n"},
      {".notes.md.replaced-99999-abcdef", "my notes"},
      {".report.pdf.unpacking-31337-draft2", "%PDF-1.7 draft"},
      {".SKILL.md.replaced-2147483646-a1b2c3", "no process has this pid"},
      {".SKILL.md.unpacking-1-zzzzzz", "pid 1 runs, but made nothing here"},
  };
  for (const auto& [name, content] : user_files) write_text(target_ / name, content);
  write_text(target_ / "SKILL.md", "the user's skill");

  {
    ExtractJournal replacing(journals_);
    ASSERT_EQ(extract({file("SKILL.md", "new skill")}, target_, replacing), "");
    replacing.commit();
  }
  {
    ExtractJournal adding(journals_);
    ASSERT_EQ(extract({file("other.md", "other")}, target_, adding), "");
    adding.commit();
  }
  {
    ExtractJournal rolled_back(journals_);
    ASSERT_EQ(extract({file("SKILL.md", "newer"), file("more.md", "more")}, target_, rolled_back),
              "");
    rolled_back.roll_back();
  }
  clear_dead_install_journals(journals_);

  for (const auto& [name, content] : user_files) EXPECT_EQ(read_text(target_ / name), content);
  EXPECT_EQ(read_text(target_ / "SKILL.md"), "new skill");
  EXPECT_EQ(names_in(target_).size(), std::size(user_files) + 2);
  EXPECT_EQ(names_in(journals_), std::vector<std::string>{});
}

// Install A made or replaced a file, install B replaced it since and kept its own: A's roll back
// leaves B's file where it is, and the user's file that A replaced is kept visible beside it.
TEST_F(JournalTest, RollBackLeavesWhatAnotherInstallPutInPlace) {
  struct Case {
    std::string what;
    std::optional<std::string> user_file;  // what the path held before A
  };
  const Case cases[] = {
      {"A made the file", std::nullopt},
      {"A replaced the user's file", "the user's own"},
  };
  const std::time_t now = std::time(nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path s1 = target_ / "s1";
    fs::remove_all(s1);
    if (c.user_file) write_text(s1 / "skill" / "SKILL.md", *c.user_file);

    ExtractJournal a(journals_);
    ASSERT_EQ(extract({file("skill/SKILL.md", "from a"), file("skill/a.md", "only a")}, s1, a), "");
    {
      ExtractJournal b(journals_);
      ASSERT_EQ(extract({file("skill/SKILL.md", "from b")}, s1, b), "");
      b.commit();
    }
    a.roll_back();

    EXPECT_EQ(read_text(s1 / "skill" / "SKILL.md"), "from b");
    std::vector<std::string> names = names_in(s1 / "skill");
    if (c.user_file) {
      ASSERT_EQ(names.size(), 2u);
      // Named after the time A began (a second may have passed since).
      const std::string kept = names[0];
      EXPECT_TRUE(kept == install::kept_name("SKILL.md", "before-install", now, 1) ||
                  kept == install::kept_name("SKILL.md", "before-install", now + 1, 1))
          << kept;
      EXPECT_EQ(read_text(s1 / "skill" / kept), *c.user_file);
      names.erase(names.begin());
    }
    EXPECT_EQ(names, std::vector<std::string>{"SKILL.md"});
    EXPECT_EQ(names_in(journals_), std::vector<std::string>{});
  }
}

// The stem of a hidden name: the name without its "-<pid>-XXXXXX" end.
std::string stem_of(const std::string& hidden) {
  const size_t last = hidden.rfind('-');
  return hidden.substr(0, hidden.rfind('-', last - 1));
}

TEST_F(JournalTest, FilesWithLongNamesAreReplacedAndPutBack) {
  const std::string ascii(237, 'n');
  std::string cjk;
  while (cjk.size() < 240) cjk += "文";
  // Two names that share their first 230 bytes.
  const std::string shared(230, 'p');
  const std::string first = shared + "-first.md";
  const std::string second = shared + "-other.md";
  struct Case {
    std::string what;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"240 bytes", {ascii + ".md"}},
      {"80 characters of 3 bytes", {cjk}},
      {"255 bytes", {std::string(252, 'x') + ".md"}},
      {"two names with one prefix",
       {first + std::string(240 - first.size(), 'f'),
        second + std::string(240 - second.size(), 's')}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (bool keep : {false, true}) {
      fs::remove_all(target_);
      std::vector<ZipEntry> entries;
      for (const std::string& name : c.names) {
        ASSERT_GE(name.size(), 240u);
        // Written in place: the test helper's own temporary name would not fit beside it.
        fs::create_directories(target_);
        std::ofstream(target_ / name, std::ios::binary) << "old " + name.substr(0, 8);
        entries.push_back(file(name, "new " + name.substr(0, 8)));
      }
      ExtractJournal journal(journals_);
      ASSERT_EQ(extract(entries, target_, journal), "");
      // One roll-back copy per name, each with a stem of its own in valid UTF-8.
      std::set<std::string> stems;
      for (const std::string& hidden : hidden_files(target_)) {
        EXPECT_LE(hidden.size(), 255u);
        EXPECT_TRUE(is_valid_utf8(hidden)) << hidden;
        stems.insert(stem_of(hidden));
      }
      EXPECT_EQ(stems.size(), c.names.size());
      if (keep) {
        journal.commit();
      } else {
        journal.roll_back();
      }
      for (const std::string& name : c.names) {
        EXPECT_EQ(read_text(target_ / name), (keep ? "new " : "old ") + name.substr(0, 8));
      }
      EXPECT_EQ(hidden_files(target_), std::vector<std::string>{});
    }
  }
}

TEST_F(JournalTest, NamesThatFitKeepTheirHiddenNames) {
  write_text(target_ / "SKILL.md", "old");
  ExtractJournal journal(journals_);
  ASSERT_EQ(extract({file("SKILL.md", "new")}, target_, journal), "");
  const std::vector<std::string> hidden = hidden_files(target_);
  ASSERT_EQ(hidden.size(), 1u);
  EXPECT_EQ(stem_of(hidden[0]), ".SKILL.md.replaced");
  EXPECT_TRUE(hidden[0].starts_with(fmt::format(".SKILL.md.replaced-{}-", ::getpid())));
  journal.commit();
}

// The start time (in clock ticks after boot) of this process, as /proc has it.
unsigned long long own_start_time() {
  const std::string stat = read_text("/proc/self/stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  for (int i = 3; i < 22; ++i) fields >> field;
  unsigned long long start = 0;
  fields >> start;
  return start;
}

std::string first_line(const fs::path& path) {
  std::string text = read_text(path);
  return text.substr(0, text.find('\n'));
}

// Who made a record, as its first entry says.
struct Maker {
  std::string machine = first_line("/etc/machine-id");
  std::string pid_ns = fs::read_symlink("/proc/self/ns/pid").string();
  std::string boot = first_line("/proc/sys/kernel/random/boot_id");
  pid_t pid = ::getpid();
  unsigned long long start = own_start_time();
};

// A record as an install that made the hidden files in `target` and was killed leaves it, written
// with the program's own entries; its last entry cut short.
std::string record_text(const Maker& maker, const fs::path& target,
                        const std::vector<std::pair<fs::path, fs::path>>& staged,
                        const fs::path& cut_short) {
  using install::Entry;
  std::string text = install::header_text(
      {maker.machine, maker.pid_ns, maker.boot, maker.pid, static_cast<uint64_t>(maker.start)});
  text += install::entry_text(Entry{Entry::Kind::Target, target});
  for (const auto& [hidden, path] : staged) {
    text += install::entry_text(Entry{Entry::Kind::Staging, path, hidden});
  }
  const std::string last =
      install::entry_text(Entry{Entry::Kind::Staging, target / "SKILL.md", cut_short});
  return text + last.substr(0, last.size() / 2);
}

// A record's install is dead when nobody holds the record locked and its process is gone: the
// machine has booted since (whatever pid namespace made it), or its pid does not run, or runs with
// another start time. Then its hidden files go, and the record. A record made on another machine
// is not judged, one of this boot in another pid namespace not by its pid, and files named like
// hidden files that it does not name stay.
TEST_F(JournalTest, RecordsOfProcessesThatAreGoneAreTakenBackAndNothingElse) {
  const Maker self;
  ASSERT_GT(self.start, 0u);
  ASSERT_EQ(self.boot.size(), 36u);
  auto with = [&](auto change) {
    Maker maker = self;
    change(maker);
    return maker;
  };
  struct Case {
    std::string what;
    Maker maker;
    bool gone;
    bool locked = false;
  };
  const Case cases[] = {
      {"another start time", with([](Maker& m) { m.start += 1; }), true},
      {"another boot", with([](Maker& m) { m.boot[0] = m.boot[0] == '0' ? '1' : '0'; }), true},
      {"a pid that does not run", with([](Maker& m) { m.pid = 2147483646; }), true},
      {"this very process", self, false},
      {"held locked by its install", with([](Maker& m) { m.start += 1; }), false, true},
      {"another machine", with([](Maker& m) {
         m.machine += "0";
         m.start += 1;
       }),
       false},
      {"another pid namespace", with([](Maker& m) {
         m.pid_ns = "pid:[1]";
         m.pid = 2147483646;
       }),
       false},
      // A sandbox's install of an earlier boot: gone, whatever namespace made it.
      {"another pid namespace, an earlier boot", with([](Maker& m) {
         m.pid_ns = "pid:[1]";
         m.pid = 2147483646;
         m.boot[0] = m.boot[0] == '0' ? '1' : '0';
       }),
       true},
      {"another machine, another boot", with([](Maker& m) {
         m.machine += "0";
         m.boot[0] = m.boot[0] == '0' ? '1' : '0';
       }),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(target_);
    fs::remove_all(journals_);
    const std::string pid = std::to_string(c.maker.pid);
    const fs::path hidden = target_ / (".SKILL.md.unpacking-" + pid + "-Ab12Cd");
    const fs::path nested = target_ / "sub" / (".SKILL.md.unpacking-" + pid + "-Ef34Gh");
    const fs::path other_pid = target_ / ".SKILL.md.unpacking-4242-Ij56Kl";
    const fs::path not_hidden = target_ / "notes.md";
    const fs::path cut = target_ / (".SKILL.md.unpacking-" + pid + "-Mn78Op");
    for (const fs::path& path : {hidden, nested, other_pid, not_hidden, cut}) {
      write_text(path, "content");
    }
    fs::create_directories(journals_);
    fs::permissions(journals_, fs::perms::owner_all);
    const fs::path record = journals_ / (pid + "-0a1b2c3d4e5f6a7b.journal");
    write_text(
        record,
        record_text(c.maker, target_,
                    {{hidden, target_ / "SKILL.md"}, {nested, target_ / "sub" / "SKILL.md"}}, cut));
    fs::permissions(record, fs::perms::owner_read | fs::perms::owner_write);
    UniqueFd holder;
    if (c.locked) {
      holder = UniqueFd(::open(record.c_str(), O_RDONLY | O_CLOEXEC));
      ASSERT_EQ(::flock(holder.get(), LOCK_EX), 0);
    }

    clear_dead_install_journals(journals_);

    EXPECT_EQ(fs::exists(hidden), !c.gone);
    EXPECT_EQ(fs::exists(nested), !c.gone);
    EXPECT_EQ(fs::exists(record), !c.gone);
    for (const fs::path& path : {other_pid, not_hidden, cut}) {
      EXPECT_EQ(read_text(path), "content") << path;
    }
  }
  // Anything else named like a record is not read.
  fs::remove_all(target_);
  write_text(target_ / ".a.unpacking-2147483646-Ab12Cd", "content");
  write_text(journals_ / "notes.journal", (target_ / ".a.unpacking-2147483646-Ab12Cd").string());
  clear_dead_install_journals(journals_);
  EXPECT_TRUE(fs::exists(target_ / ".a.unpacking-2147483646-Ab12Cd"));
}

// An install still running keeps its record and its hidden files, and can still roll back.
TEST_F(JournalTest, ClearingLeavesALiveInstallAlone) {
  write_text(target_ / "SKILL.md", "mine");
  ExtractJournal live(journals_);
  ASSERT_EQ(extract({file("SKILL.md", "new")}, target_, live), "");
  ASSERT_EQ(hidden_files(target_).size(), 1u);
  ASSERT_EQ(names_in(journals_).size(), 1u);
  clear_dead_install_journals(journals_);
  EXPECT_EQ(hidden_files(target_).size(), 1u);
  EXPECT_EQ(names_in(journals_).size(), 1u);
  live.roll_back();
  EXPECT_EQ(read_text(target_ / "SKILL.md"), "mine");
  EXPECT_EQ(hidden_files(target_), std::vector<std::string>{});
  EXPECT_EQ(names_in(journals_), std::vector<std::string>{});
}

}  // namespace
}  // namespace corvel::platform
