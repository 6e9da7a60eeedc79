// Entry data as other tools lay it out: empty entries of a compression method that has nothing
// to decompress, sparse tar entries (GNU tar -S, pax sparse) with holes inside and at the end,
// sizes that do not match what the entry holds, and one entry read into memory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "common/unique_fd.h"
#include "platform/archive_extract.h"
#include "support/raw_zip.h"
#include "support/temp_home.h"

namespace corvel::platform {
namespace {
namespace fs = std::filesystem;
using corvel::testing::make_raw_zip;
using corvel::testing::make_temp_dir;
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
