// Entry data as other tools lay it out: empty entries of a compression method that has nothing
// to decompress, sparse tar entries (GNU tar -S, pax sparse) with holes inside and at the end,
// sizes, CRCs and flags that do not match what the entry holds or differ between a zip's two
// headers, data descriptors, zip64 sizes, data under a folder's attributes, and one entry read
// into memory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "common/unique_fd.h"
#include "platform/archive/extract.h"
#include "support/raw_tar.h"
#include "support/raw_zip.h"
#include "support/temp_home.h"

namespace corvel::platform {
namespace {
namespace fs = std::filesystem;
using corvel::testing::extra_field;
using corvel::testing::make_raw_tar;
using corvel::testing::make_raw_zip;
using corvel::testing::make_temp_dir;
using corvel::testing::put_u64;
using corvel::testing::RawZipEntry;
using corvel::testing::read_text;
using corvel::testing::write_text;

constexpr size_t kMiB = size_t{1} << 20;

class ArchiveDataTest : public ::testing::Test {
 protected:
  std::expected<void, ExtractError> extract(ArchiveFormat format) {
    return extract_archive(archive_, target_, ExtractOptions{.format = format});
  }
  TempDir dir_ = make_temp_dir();
  fs::path archive_ = dir_.path() / "archive";
  fs::path target_ = dir_.path() / "target";
};

// Python's zipfile with ZIP_LZMA writes an empty file as method 14 with an LZMA stream that
// holds only its header and end mark.
TEST_F(ArchiveDataTest, EmptyEntryIsWrittenWithoutReadingItsData) {
  const std::string empty_lzma(
      "\x09\x04\x05\x00\x5d\x00\x00\x80\x00\x00\x83\xff\xfb\xff\xff\xc0"
      "\x00\x00\x00",
      19);
  write_text(archive_,
             make_raw_zip({
                 {.name = "pkg/__init__.py", .data = empty_lzma, .method = 14, .size = 0, .crc = 0},
                 {.name = "pkg/main.py", .data = "print('hello')\n"},
             }));
  auto done = extract(ArchiveFormat::Zip);
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_TRUE(fs::is_regular_file(target_ / "pkg" / "__init__.py"));
  EXPECT_EQ(fs::file_size(target_ / "pkg" / "__init__.py"), 0u);
  EXPECT_EQ(read_text(target_ / "pkg" / "main.py"), "print('hello')\n");
}

TEST_F(ArchiveDataTest, SizeThatDoesNotMatchFailsNamingTheEntry) {
  write_text(archive_, make_raw_zip({{.name = "docs/short.md", .data = "12345", .size = 7}}));
  auto done = extract(ArchiveFormat::Zip);
  ASSERT_FALSE(done);
  const std::string text = done.error().text();
  EXPECT_NE(text.find("docs/short.md"), std::string::npos) << text;
  EXPECT_FALSE(text.ends_with('\n') || text.ends_with(' ')) << text;
}

// "HIDDEN-CONTENT" deflated (raw deflate, as zip stores it).
const std::string kHiddenDeflated(
    "\xf3\xf0\x74\x71\x71\xf5\xd3\x75\xf6\xf7\x0b\x71\xf5\x0b\x01\x00", 16);

// A zip64 extra field (0x0001) with the uncompressed and compressed sizes, as a local header
// carries it.
std::string zip64_sizes(uint64_t size, uint64_t compressed) {
  std::string data;
  put_u64(data, size);
  put_u64(data, compressed);
  return extra_field(0x0001, data);
}

// Whatever size a header gives, an entry is read, and its data must match the sizes and CRC of
// both its headers.
TEST_F(ArchiveDataTest, ZipEntryWhoseHeadersDoNotMatchItsDataFailsNamingIt) {
  const RawZipEntry first{.name = "first.md", .data = "fine"};
  struct Case {
    const char* what;
    RawZipEntry entry;
    std::string text;  // after "Failed to read archive <path>: " or as it stands
  };
  const std::vector<Case> cases = {
      {"deflated data under size 0",
       {.name = "hidden.txt", .data = kHiddenDeflated, .method = 8, .size = 0, .crc = 0},
       "hidden.txt: ZIP uncompressed data is wrong size (read 14, expected 0)"},
      {"an empty entry with a CRC",
       {.name = "empty.txt", .data = "", .crc = 0xdeadbeef},
       "Failed to unpack empty.txt: its data does not match the CRC in its headers"},
      {"central size 0, local size 14",
       {.name = "sized.txt", .data = "HIDDEN-CONTENT", .size = 0, .local = {.size = 14}},
       "Refused archive entry sized.txt: sizes differ between its headers"},
      {"another CRC in the central directory",
       {.name = "crc.txt",
        .data = "HIDDEN-CONTENT",
        .crc = 0x12345678,
        .local = {.crc = corvel::testing::crc32_of("HIDDEN-CONTENT")}},
       "Refused archive entry crc.txt: CRCs differ between its headers"},
      {"another compression method in the local header",
       {.name = "method.txt", .data = "HIDDEN-CONTENT", .method = 8, .local = {.method = 0}},
       "Refused archive entry method.txt: compression methods differ between its headers"},
      {"the encryption flag in the central directory only",
       {.name = "encrypted.txt", .data = "HIDDEN-CONTENT", .flags = 0x0001, .local = {.flags = 0}},
       "Refused archive entry encrypted.txt: encryption flags differ between its headers"},
      {"the encryption flag in the local header only",
       {.name = "encrypted.txt", .data = "HIDDEN-CONTENT", .local = {.flags = 0x0001}},
       "Refused archive entry encrypted.txt: encryption flags differ between its headers"},
      {"another zip64 size in the local header",
       {.name = "zip64.txt",
        .data = "HIDDEN-CONTENT",
        .local = {.compressed_size = 0xFFFFFFFF,
                  .size = 0xFFFFFFFF,
                  .extra = zip64_sizes(1400, 14)}},
       "Refused archive entry zip64.txt: sizes differ between its headers"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(target_);
    write_text(archive_, make_raw_zip({first, c.entry}));
    auto done = extract(ArchiveFormat::Zip);
    if (done) {
      ADD_FAILURE() << "installed";
      continue;
    }
    const std::string text = done.error().text();
    EXPECT_TRUE(text == c.text ||
                text == "Failed to read archive " + archive_.string() + ": " + c.text)
        << text << " (" << c.what << ")";
    EXPECT_EQ(done.error().name, c.entry.name);
    const fs::path out = target_ / c.entry.name;
    EXPECT_TRUE(!fs::exists(out) || fs::file_size(out) == 0) << out;
    // Headers that differ are refused before anything is written.
    if (c.text.starts_with("Refused")) {
      EXPECT_FALSE(fs::exists(target_ / first.name));
    }
  }
}

TEST_F(ArchiveDataTest, ZipEntriesWithDataDescriptorsOrZip64SizesInstall) {
  write_text(archive_,
             make_raw_zip({
                 {.name = "stored.txt", .data = "stored, sizes after the data", .flags = 0x0008},
                 {.name = "deflated.txt",
                  .data = kHiddenDeflated,
                  .method = 8,
                  .flags = 0x0008,
                  .size = 14,
                  .crc = corvel::testing::crc32_of("HIDDEN-CONTENT")},
                 {.name = "zip64.txt",
                  .data = "zip64 sizes",
                  .local = {.compressed_size = 0xFFFFFFFF,
                            .size = 0xFFFFFFFF,
                            .extra = zip64_sizes(11, 11)}},
             }));
  auto done = extract(ArchiveFormat::Zip);
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(read_text(target_ / "stored.txt"), "stored, sizes after the data");
  EXPECT_EQ(read_text(target_ / "deflated.txt"), "HIDDEN-CONTENT");
  EXPECT_EQ(read_text(target_ / "zip64.txt"), "zip64 sizes");
}

// Archivers set a folder's attributes (the MS-DOS directory bit 0x10, or S_IFDIR in the Unix
// mode of the high 16 bits) on entries that are files: an entry whose name does not end in "/"
// and that holds data is a file, read and checked like any other; an empty one stays a folder.
TEST_F(ArchiveDataTest, ZipEntryWithDataIsAFileWhateverItsAttributesSay) {
  const std::string data = "twelve bytes";
  constexpr uint32_t kDosFolder = 0x10;
  constexpr uint32_t kUnixFolder = 040755u << 16;
  struct Case {
    const char* what;
    RawZipEntry entry;
    std::optional<std::string> file;  // the file's content; none: a folder
    std::string failure{};            // else the start of the failure
  };
  const std::vector<Case> cases = {
      {"MS-DOS folder bit",
       {.name = "skill/f", .data = data, .host = 0, .attributes = kDosFolder},
       data},
      {"Unix folder mode", {.name = "skill/f", .data = data, .attributes = kUnixFolder}, data},
      {"both", {.name = "skill/f", .data = data, .attributes = kUnixFolder | kDosFolder}, data},
      {"deflated",
       {.name = "skill/f",
        .data = kHiddenDeflated,
        .method = 8,
        .size = 14,
        .crc = corvel::testing::crc32_of("HIDDEN-CONTENT"),
        .host = 0,
        .attributes = kDosFolder},
       "HIDDEN-CONTENT"},
      {"a CRC that is not its data's",
       {.name = "skill/f", .data = data, .crc = 0x12345678, .attributes = kUnixFolder},
       std::nullopt,
       "Failed to unpack skill/f: ZIP bad CRC"},
      {"empty, MS-DOS folder bit",
       {.name = "skill/f", .host = 0, .attributes = kDosFolder},
       std::nullopt},
      {"empty, Unix folder mode", {.name = "skill/f", .attributes = kUnixFolder}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(target_);
    write_text(archive_, make_raw_zip({{.name = "skill/SKILL.md", .data = "# skill"}, c.entry}));
    auto done = extract(ArchiveFormat::Zip);
    if (!c.failure.empty()) {
      ASSERT_FALSE(done);
      EXPECT_TRUE(done.error().text().starts_with(c.failure)) << done.error().text();
      continue;
    }
    ASSERT_TRUE(done) << done.error().text();
    const fs::path out = target_ / "skill" / "f";
    if (c.file) {
      ASSERT_TRUE(fs::is_regular_file(out));
      EXPECT_EQ(read_text(out), *c.file);
    } else {
      EXPECT_TRUE(fs::is_directory(out));
    }
    // The reader of one entry into memory takes it as a file too.
    auto read = read_archive_entry(read_text(archive_), "skill/f",
                                   ReadEntryOptions{.format = ArchiveFormat::Zip});
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(*read, c.file);
  }
}

// A zip comment longer than the 16 KiB in which the reading library looks for the end record
// leaves it reading the local headers one after the other, without the central directory. What
// it reads must still be what the central directory lists.
TEST_F(ArchiveDataTest, ZipReadWithoutItsCentralDirectoryIsStillWhatItLists) {
  const auto with_long_comment = [](std::string zip) {
    const std::string comment(20000, 'c');
    zip[zip.size() - 2] = static_cast<char>(comment.size() & 0xFF);
    zip[zip.size() - 1] = static_cast<char>(comment.size() >> 8);
    return zip + comment;
  };
  const RawZipEntry listed{.name = "listed.md", .data = "listed"};
  const RawZipEntry described{.name = "described.md", .data = "sizes after the data", .flags = 8};
  const RawZipEntry unlisted{.name = "unlisted.sh", .data = "#!/bin/sh"};

  write_text(archive_, with_long_comment(make_raw_zip({listed, described})));
  auto done = extract(ArchiveFormat::Zip);
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(read_text(target_ / "described.md"), "sizes after the data");

  struct Case {
    const char* what;
    std::string zip;
    std::string text;
  };
  RawZipEntry lying = described;
  lying.crc = corvel::testing::crc32_of("other data");
  lying.descriptor_crc = corvel::testing::crc32_of(described.data);
  const std::vector<Case> cases = {
      {"a CRC in the central directory that is not the data descriptor's",
       make_raw_zip({listed, lying}),
       "Failed to unpack described.md: its data does not match the CRC in its headers"},
      {"a local entry the central directory does not list",
       make_raw_zip({listed, unlisted, described}, {0, 2}),
       "Failed to read archive " + archive_.string() +
           ": described.md: not read where the central directory says"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(target_);
    write_text(archive_, with_long_comment(c.zip));
    done = extract(ArchiveFormat::Zip);
    if (done) {
      ADD_FAILURE() << "installed";
      continue;
    }
    EXPECT_EQ(done.error().text(), c.text);
    EXPECT_FALSE(fs::exists(target_ / "unlisted.sh"));
  }
}

// A pax size smaller than the data that follows: the next header is looked for inside the data,
// which the reading library reports as a damaged archive. Both readers name the entry, and the
// one that reads a single entry reads on to the end to see it.
TEST_F(ArchiveDataTest, TarEntryLongerThanItsDeclaredSizeFailsNamingIt) {
  std::string program;
  for (int i = 0; program.size() < 10240; ++i)
    program += "program line " + std::to_string(i) + "\n";
  program.resize(10240);
  write_text(archive_,
             make_raw_tar({{.name = "corvel-agent", .data = program, .pax = {{"size", "100"}}}}));
  const std::string text = "corvel-agent: Damaged tar archive after this entry";

  // An archive in memory has no path: the text names it as the caller does.
  auto read = read_archive_entry(
      read_text(archive_), "corvel-agent",
      ReadEntryOptions{.format = ArchiveFormat::Tar, .archive_name = "update-0.3.2.tar.gz"});
  ASSERT_FALSE(read) << (*read ? (*read)->size() : 0) << " bytes read";
  EXPECT_EQ(read.error().step, ExtractError::Step::ReadEntry);
  EXPECT_EQ(read.error().name, "corvel-agent");
  EXPECT_EQ(read.error().detail, "Damaged tar archive after this entry");
  EXPECT_EQ(read.error().text(), "Failed to read archive update-0.3.2.tar.gz: " + text);

  // The installer's way: links allowed, modes kept.
  auto done = extract_archive(
      archive_, target_,
      ExtractOptions{.format = ArchiveFormat::Tar, .allow_links = true, .keep_modes = true});
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().text(), "Failed to read archive " + archive_.string() + ": " + text);
}

// A file of `size` bytes with data at the given offsets and holes elsewhere.
struct SparseLayout {
  std::string name;
  size_t size;
  std::vector<std::pair<size_t, size_t>> data;  // offset, length
};

std::string sparse_contents(const SparseLayout& layout) {
  std::string out(layout.size, '\0');
  for (const auto& [offset, length] : layout.data) {
    for (size_t i = 0; i < length; ++i) out[offset + i] = static_cast<char>('a' + (i * 7) % 26);
  }
  return out;
}

// Packs `name` (a sparse file made from the layout) with GNU tar -S in the format given.
void make_sparse_tar(const fs::path& dir, const SparseLayout& layout, const std::string& format,
                     const std::string& name, const fs::path& archive, bool gzip) {
  const fs::path source = dir / "source";
  fs::create_directories(source);
  const fs::path file = source / name;
  {
    UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755));
    ASSERT_TRUE(fd);
    const std::string contents = sparse_contents(layout);
    for (const auto& [offset, length] : layout.data) {
      ASSERT_EQ(::pwrite(fd.get(), contents.data() + offset, length, static_cast<off_t>(offset)),
                static_cast<ssize_t>(length));
    }
    ASSERT_EQ(::ftruncate(fd.get(), static_cast<off_t>(layout.size)), 0);
  }
  const std::string command = "tar --format=" + format + " -S -" + (gzip ? "z" : "") + "cf '" +
                              archive.string() + "' -C '" + source.string() + "' '" + name + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  fs::remove_all(source);
}

const SparseLayout kLayouts[] = {
    {"trailing-hole", 6 * kMiB, {{0, kMiB}}},
    {"holes-between-and-after", 6 * kMiB, {{0, 64 * 1024}, {3 * kMiB, 100000}}},
    {"leading-hole", 2 * kMiB, {{kMiB, 4096}, {2 * kMiB - 512, 512}}},
};

class SparseTarTest : public ArchiveDataTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(SparseTarTest, FilesHaveTheirDeclaredSizeWithHolesAsZeros) {
  for (const SparseLayout& layout : kLayouts) {
    make_sparse_tar(dir_.path(), layout, GetParam(), layout.name, archive_, false);
    // The archive holds the data only: the holes are not stored.
    ASSERT_LT(fs::file_size(archive_), kMiB + 256 * 1024) << layout.name;
    auto done = extract(ArchiveFormat::Tar);
    ASSERT_TRUE(done) << layout.name << ": " << done.error().text();
    const fs::path out = target_ / layout.name;
    EXPECT_EQ(fs::file_size(out), layout.size) << layout.name;
    EXPECT_TRUE(read_text(out) == sparse_contents(layout)) << layout.name;
  }
}

TEST_P(SparseTarTest, EntryReadIntoMemoryHasItsDeclaredSize) {
  const SparseLayout& layout = kLayouts[0];
  make_sparse_tar(dir_.path(), layout, GetParam(), "program", archive_, true);
  auto bytes = read_archive_entry(read_text(archive_), "program",
                                  ReadEntryOptions{.format = ArchiveFormat::Tar});
  ASSERT_TRUE(bytes) << bytes.error().text();
  ASSERT_TRUE(*bytes);
  EXPECT_EQ((*bytes)->size(), layout.size);
  EXPECT_TRUE(**bytes == sparse_contents(layout));
}

INSTANTIATE_TEST_SUITE_P(GnuTar, SparseTarTest, ::testing::Values("gnu", "pax"));

TEST_F(ArchiveDataTest, EntryReadIntoMemoryByItsCleanName) {
  write_text(archive_, make_raw_zip({{.name = "sub/program", .data = "not this one"},
                                     {.name = "./program", .data = "the program"},
                                     {.name = "big", .data = std::string(5000, 'x')}}));
  const std::string zip = read_text(archive_);
  const ReadEntryOptions options{.format = ArchiveFormat::Zip, .max_unpacked_bytes = 4096};
  auto found = read_archive_entry(zip, "program", options);
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_EQ(*found, std::optional<std::string>("the program"));
  auto missing = read_archive_entry(zip, "other", options);
  ASSERT_TRUE(missing) << missing.error().text();
  EXPECT_FALSE(*missing);
  auto big = read_archive_entry(zip, "big", options);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().step, ExtractError::Step::TooLarge);
  auto damaged = read_archive_entry("not an archive", "program", options);
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().step, ExtractError::Step::ReadArchive);
}

}  // namespace
}  // namespace corvel::platform
