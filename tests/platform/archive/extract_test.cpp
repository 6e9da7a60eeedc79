/*
 * Checks the archive extractor's guards and results, first on single entry names and link targets,
 * then on whole archives. UnpackTest unpacks tar archives the installer's way, with links allowed,
 * modes kept and one log line per entry. HostileArchiveTest packs the same hostile entries both as
 * tar and as zip and shows that nothing lands outside the target. Each fixture builds its archive
 * in a fresh temporary folder, extracts it, and compares the tree from everything_below with what
 * should be there. Limits on entry count and unpacked bytes, journal roll-back and commit, and the
 * search for the first link that leads out of a base folder come last.
 */
#include "platform/archive/extract.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "commands/env/installers/installer_test_support.h"
#include "commands/skills/skill_test_support.h"
#include "platform/install/journal.h"
#include "support/temp_home.h"

namespace corvel::platform {
namespace {
namespace fs = std::filesystem;
using corvel::testing::make_tarball;
using corvel::testing::make_temp_dir;
using corvel::testing::read_text;
using corvel::testing::TarEntry;

// Every file, folder and link below `dir` but `archive` (links not followed), relative, sorted.
std::vector<std::string> everything_below(const fs::path& dir, const fs::path& archive) {
  std::vector<std::string> names;
  // recursive_directory_iterator does not follow directory links by default, so a planted link to
  // another folder is listed by its own name and its target's contents are not walked.
  for (const auto& item : fs::recursive_directory_iterator(dir)) {
    // The archive lies inside dir, so it is skipped; lexically_relative turns dir/dest/pkg/ok into
    // "dest/pkg/ok".
    if (item.path() != archive) names.push_back(item.path().lexically_relative(dir));
  }
  // Sorting removes the dependence on iteration order, so the result can be compared with a
  // literal vector.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(CleanEntryName, CleanRelativeNamesOnly) {
  struct Case {
    std::string name;
    std::optional<std::string> clean;  // none: refused
  };
  // "./" cleans to the empty name, the folder itself; names made of dots other than ".." stay as
  // they are. Any ".." component is refused, even one that would stay inside, as "a/../b" shows
  // below.
  const Case cases[] = {
      {"node/bin/node", "node/bin/node"},
      {"./node//bin/", "node/bin"},
      {"./", ""},
      {"...", "..."},
      {"a/.../b", "a/.../b"},
      {"a/..b/c..", "a/..b/c.."},
      {"zh/名字/ü.txt", "zh/名字/ü.txt"},
      {"/etc/passwd", std::nullopt},
      {"//etc/passwd", std::nullopt},
      {"../escape", std::nullopt},
      {"node/../../escape", std::nullopt},
      {"node/..", std::nullopt},
      {"./..", std::nullopt},
  };
  for (const Case& c : cases) {
    auto clean = clean_entry_name(c.name);
    if (c.clean) {
      ASSERT_TRUE(clean) << c.name << ": " << clean.error();
      EXPECT_EQ(*clean, *c.clean) << c.name;
    } else {
      // The text after << is built only when the expectation fails, so *clean is read only when a
      // cleaned name came back.
      EXPECT_FALSE(clean) << c.name << " gave " << *clean;
    }
  }
  EXPECT_EQ(clean_entry_name("/x").error(), "absolute name");
  EXPECT_EQ(clean_entry_name("a/../b").error(), "name with a \"..\" component");
}

TEST(CheckLinkTarget, LinksMustResolveInsideTheFolder) {
  struct Case {
    std::string entry, target;
    bool inside;
  };
  // Targets resolve from the link's own folder. For a/b/c, "../../x" climbs from a/b to a and then
  // to the top, giving x, which is inside; "../../../x" climbs one level past the top and is
  // refused.
  const Case cases[] = {
      {"node/bin/npm", "../lib/node_modules/npm/bin/npm-cli.js", true},
      {"node/bin/node18", "node", true},
      {"node/bin/x", "./../../node/bin/node", true},
      {"a/b/c", "../../x", true},
      {"a/b/c", "../../../x", false},
      {"top", "../x", false},
      {"top", "..", false},
      {"a/link", "/usr/bin/node", false},
      {"a/link", "", false},
      // A ".." after a name could climb out of another link's target.
      {"a/link", "b/../x", false},
      {"a/link", "up/../..", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(check_link_target(c.entry, c.target).has_value(), c.inside)
        << c.entry << " -> " << c.target;
  }
}

class UnpackTest : public ::testing::Test {
 protected:
  // The installer's use: a tar archive, links allowed, modes kept, a log line per entry.
  Status unpack(const std::vector<TarEntry>& entries, bool xz = true) {
    // Each call rewrites the same archive path, xz-compressed unless xz is false.
    make_tarball(archive_, entries, xz);
    // Cleared so lines_ holds only the entries of this extraction.
    lines_.clear();
    return unpack_tar_safely(archive_, dest_,
                             [&](std::string_view line) { lines_.emplace_back(line); });
  }
  static Status unpack_tar_safely(const fs::path& archive, const fs::path& dest,
                                  const std::function<void(std::string_view)>& log) {
    const ExtractOptions options{.format = ArchiveFormat::Tar,
                                 .allow_links = true,
                                 .keep_modes = true,
                                 .on_entry = [&](const ExtractedEntry& entry) {
                                   // DamagedArchive passes an empty log, so describe is called
                                   // only when there is somewhere to send its line.
                                   if (log) log(describe(entry));
                                 }};
    // The structured error is flattened to its text, so these tests compare whole messages.
    if (auto done = extract_archive(archive, dest, options); !done)
      return fail(done.error().text());
    return {};
  }
  // Everything below the temporary folder except the archive.
  std::vector<std::string> tree() const { return everything_below(dir_.path(), archive_); }

  corvel::TempDir dir_ = make_temp_dir();
  fs::path archive_ = dir_.path() / "archive.tar.xz";
  // Canonical, so paths built from dest_ have no linked component and can be compared with the
  // paths that appear in error messages.
  fs::path dest_ = fs::canonical(dir_.path()) / "dest";
  std::vector<std::string> lines_;
  void SetUp() override { fs::create_directories(dest_); }
};

TEST_F(UnpackTest, FilesFoldersAndInsideLinks) {
  // "./pkg/" is logged below as "dir pkg", so names are cleaned before they are logged; the hard
  // link names its target by its archive path.
  auto done = unpack({
      {TarEntry::Dir, "./pkg/", "", 0755},
      {TarEntry::Dir, "pkg/bin", "", 0755},
      {TarEntry::File, "pkg/bin/tool", "#!/bin/sh\necho hi\n", 0755},
      {TarEntry::File, "pkg/lib/main.js", "main", 06755},
      {TarEntry::Symlink, "pkg/bin/main", "../lib/main.js"},
      {TarEntry::Hardlink, "pkg/bin/tool2", "pkg/bin/tool"},
  });
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(read_text(dest_ / "pkg/bin/tool"), "#!/bin/sh\necho hi\n");
  EXPECT_EQ(fs::read_symlink(dest_ / "pkg/bin/main"), "../lib/main.js");
  EXPECT_EQ(read_text(dest_ / "pkg/bin/main"), "main");
  EXPECT_TRUE(fs::equivalent(dest_ / "pkg/bin/tool2", dest_ / "pkg/bin/tool"));
  struct stat st {};
  ASSERT_EQ(::stat((dest_ / "pkg/bin/tool").c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & S_IXUSR);
  ASSERT_EQ(::stat((dest_ / "pkg/lib/main.js").c_str(), &st), 0);
  // The entry's mode 06755 carries setuid and setgid. The execute bit survives (checked above),
  // but neither of those two bits does.
  EXPECT_EQ(st.st_mode & (S_ISUID | S_ISGID), 0u);
  // Log lines follow archive order, one per entry, links with their targets.
  EXPECT_EQ(lines_,
            (std::vector<std::string>{"dir pkg", "dir pkg/bin", "file pkg/bin/tool",
                                      "file pkg/lib/main.js", "link pkg/bin/main -> ../lib/main.js",
                                      "hardlink pkg/bin/tool2 -> pkg/bin/tool"}));
}

TEST_F(UnpackTest, UncompressedTarToo) {
  auto done = unpack({{TarEntry::File, "a.txt", "plain"}}, /*xz=*/false);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(read_text(dest_ / "a.txt"), "plain");
}

TEST_F(UnpackTest, EntriesThatWouldReachOutsideAreRefused) {
  struct Case {
    std::vector<TarEntry> entries;
    std::string error;
  };
  const TarEntry first{TarEntry::File, "pkg/ok", "ok"};
  // Every case starts with a good entry. The refused second entry must leave pkg/ok written and
  // nothing else behind.
  const std::vector<Case> cases = {
      {{first, {TarEntry::File, "../escape", "x"}},
       "Refused archive entry ../escape: name with a \"..\" component"},
      {{first, {TarEntry::File, "pkg/../../escape", "x"}},
       "Refused archive entry pkg/../../escape: name with a \"..\" component"},
      {{first, {TarEntry::File, "/tmp/corvel-absolute-escape", "x"}},
       "Refused archive entry /tmp/corvel-absolute-escape: absolute name"},
      {{first, {TarEntry::Symlink, "pkg/out", "../../outside"}},
       "Refused archive entry pkg/out: link target ../../outside leaves the install folder"},
      {{first, {TarEntry::Symlink, "pkg/abs", "/etc"}},
       "Refused archive entry pkg/abs: absolute link target /etc"},
      {{first, {TarEntry::Hardlink, "pkg/hard", "../outside"}},
       "Refused archive entry pkg/hard: hard link target: name with a \"..\" component"},
      {{first, {TarEntry::Hardlink, "pkg/hard", "pkg/missing"}},
       "Refused archive entry pkg/hard: hard link target pkg/missing is not a file unpacked "
       "before it"},
      {{first, {TarEntry::Fifo, "pkg/fifo", ""}},
       "Refused archive entry pkg/fifo: not a file, folder or link"},
  };
  for (const Case& c : cases) {
    fs::remove_all(dest_);
    fs::create_directories(dest_);
    auto done = unpack(c.entries);
    ASSERT_FALSE(done) << c.error;
    EXPECT_EQ(done.error(), c.error);
    // tree lists all of dir_ except the archive, so anything that escaped dest into the temporary
    // folder would show up here.
    EXPECT_EQ(tree(), (std::vector<std::string>{"dest", "dest/pkg", "dest/pkg/ok"})) << c.error;
  }
  // The absolute name would land outside dir_, so it is checked at its real place.
  EXPECT_FALSE(fs::exists("/tmp/corvel-absolute-escape"));
}

TEST_F(UnpackTest, NothingIsWrittenThroughALink) {
  // The link itself stays inside, but a later entry must not be written through it.
  auto done = unpack({
      {TarEntry::Dir, "pkg/sub", "", 0755},
      {TarEntry::Symlink, "pkg/via", "sub"},
      {TarEntry::File, "pkg/via/file", "x"},
  });
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "Failed to unpack pkg/via/file: Cannot extract through symlink " +
                              (dest_ / "pkg/via/file").string());
  // The link's own folder receives nothing either.
  EXPECT_FALSE(fs::exists(dest_ / "pkg/sub/file"));
}

TEST_F(UnpackTest, DamagedArchive) {
  corvel::testing::write_text(archive_, "this is not a tar archive at all");
  auto done = unpack_tar_safely(archive_, dest_, {});
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(),
            "Failed to open archive " + archive_.string() + ": Unrecognized archive format");
  // A missing archive must fail too; its message is not checked.
  EXPECT_FALSE(unpack_tar_safely(dir_.path() / "missing.tar.xz", dest_, {}));

  // Cut short: the archive ends inside a file's data.
  std::string big;
  for (int i = 0; big.size() < 300000; ++i) big += std::to_string(i * 7919) + "\n";
  make_tarball(archive_, {{TarEntry::File, "pkg/big", big}});
  // Halving the compressed file cuts the stream inside pkg/big's data, which is over 300000 bytes
  // unpacked. The failure is reported at the unpack step and names that entry.
  fs::resize_file(archive_, fs::file_size(archive_) / 2);
  auto cut = unpack_tar_safely(archive_, dest_, {});
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().starts_with("Failed to unpack pkg/big: ")) << cut.error();
}

// The same hostile entries as a tar archive unpacked the installer's way (links allowed, modes
// kept) and as a zip archive unpacked the skill packages' way (no links): neither writes
// anything outside the target.
class HostileArchiveTest : public ::testing::TestWithParam<ArchiveFormat> {
 protected:
  struct Entry {
    TarEntry::Kind kind;
    std::string name;
    std::string data;  // contents, or a link's target
  };

  void SetUp() override {
    fs::create_directories(target_);
    fs::create_directories(outside_);
  }

  std::expected<void, ExtractError> extract(const std::vector<Entry>& entries,
                                            ExtractOptions options = {}) {
    // Tar is unpacked like the installer (links, modes), zip like skill packages (neither), so the
    // same cases test both policies.
    const bool tar = GetParam() == ArchiveFormat::Tar;
    if (tar) {
      std::vector<TarEntry> items;
      // Every tar entry gets mode 0644, whatever its kind.
      for (const Entry& e : entries) items.push_back({e.kind, e.name, e.data, 0644});
      make_tarball(archive_, items);
    } else {
      std::vector<skills::testing::ZipEntry> items;
      for (const Entry& e : entries) {
        if (e.kind == TarEntry::Symlink) {
          items.push_back(skills::testing::symlink(e.name, e.data));
        } else if (e.kind == TarEntry::Dir) {
          items.push_back(skills::testing::dir(e.name));
        } else {
          items.push_back(skills::testing::file(e.name, e.data));
        }
      }
      corvel::testing::write_text(archive_, skills::testing::make_zip(items));
    }
    // The parameter's format and its link and mode policy override whatever the caller put in
    // options.
    options.format = GetParam();
    options.allow_links = tar;
    options.keep_modes = tar;
    return extract_archive(archive_, target_, options);
  }

  std::vector<std::string> tree() const { return everything_below(dir_.path(), archive_); }

  corvel::TempDir dir_ = make_temp_dir();
  fs::path archive_ = dir_.path() / "archive";
  // Canonical paths keep link targets and tree names free of any linked component of the temporary
  // folder.
  fs::path target_ = fs::canonical(dir_.path()) / "target";
  fs::path outside_ = fs::canonical(dir_.path()) / "outside";
};

TEST_P(HostileArchiveTest, NothingLandsOutsideTheTarget) {
  struct Case {
    const char* what;
    std::vector<Entry> entries;
    std::function<void(const fs::path& target, const fs::path& outside)> prepare{};
  };
  const Entry first{TarEntry::File, "ok", "ok"};
  const std::vector<Case> cases = {
      {"climbs out", {first, {TarEntry::File, "../escape", "x"}}},
      {"climbs out later", {first, {TarEntry::File, "a/../../escape", "x"}}},
      {"climbs out with backslashes", {first, {TarEntry::File, "a\\..\\..\\escape", "x"}}},
      {"absolute", {first, {TarEntry::File, (dir_.path() / "outside/abs").string(), "x"}}},
      {"drive prefix", {first, {TarEntry::File, "C:/escape", "x"}}},
      {"share prefix", {first, {TarEntry::File, "//server/share/escape", "x"}}},
      {"link out", {first, {TarEntry::Symlink, "out", "../outside"}}},
      {"absolute link", {first, {TarEntry::Symlink, "abs", outside_.string()}}},
      {"through a link already there",
       {first, {TarEntry::File, "out/planted", "x"}},
       [](const fs::path& target, const fs::path& outside) {
         // prepare plants links in the target before extraction, so the extractor must not write
         // through a link that was already there.
         fs::create_directory_symlink(outside, target / "out");
       }},
      {"folder through a link already there",
       {first, {TarEntry::Dir, "out/new/", ""}},
       [](const fs::path& target, const fs::path& outside) {
         fs::create_directory_symlink(outside, target / "out");
       }},
      {"file at a link's name",
       {first, {TarEntry::File, "planted", "x"}},
       [](const fs::path& target, const fs::path& outside) {
         corvel::testing::write_text(outside / "kept", "kept");
         fs::create_symlink(outside / "kept", target / "planted");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(target_);
    fs::remove_all(outside_);
    fs::create_directories(target_);
    fs::create_directories(outside_);
    if (c.prepare) c.prepare(target_, outside_);
    // outside/kept, planted by one case, is the only file allowed outside the target.
    const bool had_kept = fs::exists(outside_ / "kept");
    auto done = extract(c.entries);
    // Every case is hostile, so every extraction must fail.
    ASSERT_FALSE(done);
    for (const std::string& name : tree()) {
      // "outside" itself exists from SetUp; anything else outside the target means an entry
      // escaped.
      EXPECT_TRUE(name.starts_with("target") || name == "outside" ||
                  (had_kept && name == "outside/kept"))
          << name;
    }
    if (had_kept) {
      // Unchanged content shows that the file entry "planted" did not write through the link into
      // kept.
      EXPECT_EQ(corvel::testing::read_text(outside_ / "kept"), "kept");
    }
  }
}

// The target folder is swapped for a link to another folder while the archive is unpacked (by
// another program of the user's, or one that means harm): the rest lands nowhere.
TEST_P(HostileArchiveTest, TargetSwappedForALinkMidwayTakesNothingMore) {
  bool swapped = false;
  // The swap runs at the first on_entry call, after "ok": the real target moves aside and a link
  // to outside_ takes its name. swapped keeps it to one swap.
  const ExtractOptions options{.on_entry = [&](const ExtractedEntry&) {
    if (swapped) return;
    fs::rename(target_, dir_.path() / "target.before");
    fs::create_directory_symlink(outside_, target_);
    swapped = true;
  }};
  auto done = extract({{TarEntry::File, "ok", "ok"}, {TarEntry::File, "planted", "x"}}, options);
  ASSERT_TRUE(swapped);
  ASSERT_FALSE(done);
  // The next entry is refused at the Escapes step rather than written through the new link.
  EXPECT_EQ(done.error().step, ExtractError::Step::Escapes) << done.error().text();
  EXPECT_FALSE(fs::exists(outside_ / "planted"));
}

TEST_P(HostileArchiveTest, LimitsOnEntriesAndUnpackedBytes) {
  // 4 MiB of zeros compresses to very little, so only the unpacked-byte limit can stop it.
  const std::string bomb(4 << 20, '\0');  // packs into a few kilobytes
  struct Case {
    const char* what;
    std::vector<Entry> entries;
    std::optional<uint64_t> max_entries, max_bytes;
    std::optional<std::string> detail;  // none: unpacked
  };
  // Limit 2 allows the folder plus one file and refuses a third entry. For bytes, 5 + 3 = 8 meets
  // the limit of 8, while 5 + 4 = 9 passes it; the bomb's 1 << 20 limit is shown as "1 MiB".
  const std::vector<Case> cases = {
      {"entries at the limit",
       {{TarEntry::Dir, "d/", ""}, {TarEntry::File, "d/a", "1"}},
       2,
       std::nullopt,
       std::nullopt},
      {"an entry past the limit",
       {{TarEntry::Dir, "d/", ""}, {TarEntry::File, "d/a", "1"}, {TarEntry::File, "b", "2"}},
       2,
       std::nullopt,
       "holds more than 2 entries"},
      {"bytes at the limit",
       {{TarEntry::File, "a", "12345"}, {TarEntry::File, "b", "678"}},
       std::nullopt,
       8,
       std::nullopt},
      {"bytes past the limit",
       {{TarEntry::File, "a", "12345"}, {TarEntry::File, "b", "6789"}},
       std::nullopt,
       8,
       "unpacks to more than 8 bytes"},
      {"bomb",
       {{TarEntry::File, "bomb", bomb}},
       std::nullopt,
       1 << 20,
       "unpacks to more than 1 MiB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(target_);
    auto done = extract(
        c.entries, ExtractOptions{.max_entries = c.max_entries, .max_unpacked_bytes = c.max_bytes});
    if (!c.detail) {
      EXPECT_TRUE(done) << done.error().text();
      continue;
    }
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().detail, *c.detail);
    // The archive stays under 100000 bytes, so the failure comes from unpacked size, not from
    // archive size.
    EXPECT_LT(fs::file_size(archive_), 100000u);
  }
}

TEST_P(HostileArchiveTest, JournalTakesBackOrKeepsWhatWasWritten) {
  // Files the user already has, one of which the archive overwrites and one beside which it adds a
  // file.
  corvel::testing::write_text(target_ / "mine.md", "the user's own");
  corvel::testing::write_text(target_ / "old" / "keep.md", "keep");
  const std::vector<Entry> entries = {{TarEntry::File, "mine.md", "from the archive"},
                                      {TarEntry::File, "new/deep/file.md", "new"},
                                      {TarEntry::File, "old/added.md", "added"}};
  const std::vector<std::string> before = tree();
  const TempDir journals = make_temp_dir();
  {
    ExtractJournal journal(journals.path());
    ASSERT_TRUE(extract(entries, ExtractOptions{.journal = &journal}));
    EXPECT_EQ(corvel::testing::read_text(target_ / "mine.md"), "from the archive");
    // roll_back must restore mine.md's old content and remove new/ and old/added.md, while
    // old/keep.md stays.
    journal.roll_back();
  }
  EXPECT_EQ(tree(), before);
  EXPECT_EQ(corvel::testing::read_text(target_ / "mine.md"), "the user's own");

  {
    ExtractJournal journal(journals.path());
    ASSERT_TRUE(extract(entries, ExtractOptions{.journal = &journal}));
    // commit keeps what was written, including the overwrite of mine.md.
    journal.commit();
  }
  EXPECT_EQ(corvel::testing::read_text(target_ / "mine.md"), "from the archive");
  // "outside" appears because the fixture's SetUp created it.
  EXPECT_EQ(tree(),
            (std::vector<std::string>{"outside", "target", "target/mine.md", "target/new",
                                      "target/new/deep", "target/new/deep/file.md", "target/old",
                                      "target/old/added.md", "target/old/keep.md"}));
}

INSTANTIATE_TEST_SUITE_P(TarAndZip, HostileArchiveTest,
                         ::testing::Values(ArchiveFormat::Tar, ArchiveFormat::Zip),
                         [](const auto& info) {
                           // Names the instances Tar and Zip instead of numbered parameters.
                           return info.param == ArchiveFormat::Tar ? "Tar" : "Zip";
                         });

TEST(LinkLeadingOutside, FirstLinkOnTheWayThatLeaves) {
  corvel::TempDir dir = make_temp_dir();
  const fs::path base = fs::canonical(dir.path()) / "project";
  const fs::path outside = fs::canonical(dir.path()) / "outside";
  fs::create_directories(base / "real" / "inner");
  fs::create_directories(outside);
  // inside points to real within base, real/away points to outside, up is ".." (base's parent),
  // and dangling points to a path under base that does not exist.
  fs::create_directory_symlink(base / "real", base / "inside");
  fs::create_directory_symlink(outside, base / "real" / "away");
  fs::create_directory_symlink("..", base / "up");
  fs::create_symlink(base / "nowhere", base / "dangling");
  struct Case {
    fs::path path;
    std::optional<fs::path> link;
  };
  // Paths with no link, or with a missing part, give none; a link whose target stays inside, like
  // inside, is passed through. The link that leaves is reported as reached on the path, so
  // inside/away is named through inside, not as real/away. A dangling link is reported even though
  // its target would lie under base.
  const Case cases[] = {
      {base / "real" / "inner" / "skills", std::nullopt},
      {base / "missing" / "skills", std::nullopt},
      {base / "inside" / "inner", std::nullopt},
      {base / "real" / "away" / "skills", base / "real" / "away"},
      {base / "inside" / "away", base / "inside" / "away"},
      {base / "up" / "project", base / "up"},
      {base / "dangling" / "skills", base / "dangling"},
  };
  for (const Case& c : cases) EXPECT_EQ(link_leading_outside(base, c.path), c.link) << c.path;
}

}  // namespace
}  // namespace corvel::platform
