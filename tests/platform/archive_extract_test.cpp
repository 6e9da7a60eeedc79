/*
 * Tests the extractor's path rules and the tar unpacking the installer relies on. clean_entry_name
 * and check_link_target are checked as plain functions over tables of names. UnpackTest packs a
 * tarball from TarEntry lists, runs extract_archive with links and modes allowed, and records one
 * log line per entry through on_entry. The refusal cases compare the exact error text and the tree
 * left on disk.
 */
#include "platform/archive_extract.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "downloader/installer_test_support.h"
#include "support/temp_home.h"

namespace corvel::platform {
namespace {
namespace fs = std::filesystem;
using corvel::testing::make_tarball;
using corvel::testing::make_temp_dir;
using corvel::testing::read_text;
using corvel::testing::TarEntry;

TEST(CleanEntryName, CleanRelativeNamesOnly) {
  struct Case {
    std::string name;
    std::optional<std::string> clean;  // none: refused
  };
  // Cleaning drops "." and empty components and a trailing slash, so "./" becomes the empty name.
  // Only a component that is exactly ".." is refused, so "..." and "..b" pass, while "node/.." is
  // refused although it would stay inside.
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
      // gtest builds this message only when the expectation fails, that is when clean holds a
      // value, so *clean is never read from an error.
      EXPECT_FALSE(clean) << c.name << " gave " << *clean;
    }
  }
  // The error is a bare reason; the refusal cases below show it after "Refused archive entry
  // <name>: ".
  EXPECT_EQ(clean_entry_name("/x").error(), "absolute name");
  EXPECT_EQ(clean_entry_name("a/../b").error(), "name with a \"..\" component");
}

TEST(CheckLinkTarget, LinksMustResolveInsideTheFolder) {
  struct Case {
    std::string entry, target;
    bool inside;
  };
  // A target is read from the link's own folder. For "a/b/c", "../../x" climbs from a/b to the top
  // and stays inside, and one more ".." leaves. Leading ".." steps are allowed, but a ".." after a
  // name is refused even where it would land inside.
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
    make_tarball(archive_, entries, xz);
    // Cleared on each call, so lines_ holds only the last archive's entries.
    lines_.clear();
    return unpack_tar_safely(archive_, dest_,
                             [&](std::string_view line) { lines_.emplace_back(line); });
  }
  static Status unpack_tar_safely(const fs::path& archive, const fs::path& dest,
                                  const std::function<void(std::string_view)>& log) {
    // on_entry captures log by reference; it runs only during extract_archive, while log is still
    // alive.
    const ExtractOptions options{.format = ArchiveFormat::Tar,
                                 .allow_links = true,
                                 .keep_modes = true,
                                 .on_entry = [&](const ExtractedEntry& entry) {
                                   // An empty std::function means no logging, as DamagedArchive
                                   // passes {}.
                                   if (log) log(describe(entry));
                                 }};
    if (auto done = extract_archive(archive, dest, options); !done)
      return fail(done.error().text());
    return {};
  }
  // Everything below the temporary folder except the archive.
  std::vector<std::string> tree() const {
    std::vector<std::string> names;
    for (const auto& item : fs::recursive_directory_iterator(dir_.path())) {
      if (item.path() != archive_) names.push_back(item.path().lexically_relative(dir_.path()));
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // Members initialize in declaration order, so dir_ exists before archive_ and dest_ are built
  // from its path. dest_ is canonical, and the expected error text in NothingIsWrittenThroughALink
  // is built from it.
  corvel::TempDir dir_ = make_temp_dir();
  fs::path archive_ = dir_.path() / "archive.tar.xz";
  fs::path dest_ = fs::canonical(dir_.path()) / "dest";
  std::vector<std::string> lines_;
  // The refusal cases remove and recreate this folder before each archive.
  void SetUp() override { fs::create_directories(dest_); }
};

TEST_F(UnpackTest, FilesFoldersAndInsideLinks) {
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
  // Mode 06755 keeps its permission bits but loses set-user-ID and set-group-ID, even with
  // keep_modes.
  EXPECT_EQ(st.st_mode & (S_ISUID | S_ISGID), 0u);
  // Log lines use the cleaned names: "./pkg/" is logged as "dir pkg". A hard link's target is
  // another entry's name, not a path relative to the link.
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
    // The first entry is written, and the refused one stops extraction, so every case leaves
    // exactly pkg/ok.
    EXPECT_EQ(tree(), (std::vector<std::string>{"dest", "dest/pkg", "dest/pkg/ok"})) << c.error;
  }
  // The absolute name must not reach its absolute place either.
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
  // The link itself passes check_link_target; it is the file below it that is refused when
  // written, and the message gives the full destination path.
  EXPECT_EQ(done.error(), "Failed to unpack pkg/via/file: Cannot extract through symlink " +
                              (dest_ / "pkg/via/file").string());
  EXPECT_FALSE(fs::exists(dest_ / "pkg/sub/file"));
}

TEST_F(UnpackTest, DamagedArchive) {
  corvel::testing::write_text(archive_, "this is not a tar archive at all");
  auto done = unpack_tar_safely(archive_, dest_, {});
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(),
            "Failed to open archive " + archive_.string() + ": Unrecognized archive format");
  // A missing archive fails too; only the failure is checked, not its text.
  EXPECT_FALSE(unpack_tar_safely(dir_.path() / "missing.tar.xz", dest_, {}));

  // Cut short: the archive ends inside a file's data.
  std::string big;
  for (int i = 0; big.size() < 300000; ++i) big += std::to_string(i * 7919) + "\n";
  make_tarball(archive_, {{TarEntry::File, "pkg/big", big}});
  fs::resize_file(archive_, fs::file_size(archive_) / 2);
  auto cut = unpack_tar_safely(archive_, dest_, {});
  ASSERT_FALSE(cut);
  // Only the start of the message is fixed, and it must name pkg/big, so the cut has to leave that
  // entry's header readable.
  EXPECT_TRUE(cut.error().starts_with("Failed to unpack pkg/big: ")) << cut.error();
}

}  // namespace
}  // namespace corvel::platform
