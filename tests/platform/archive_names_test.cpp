// Entry names as archivers on users' machines store them: in the Windows code page of the
// machine that made the archive (GBK on Chinese Windows, CP437 by the zip format's default)
// without the UTF-8 flag, as UTF-8 with or without the flag, and names that the reading library
// would cut short.
#include <gtest/gtest.h>
#include <iconv.h>

#include <filesystem>

#include "platform/archive_extract.h"
#include "support/raw_zip.h"
#include "support/temp_home.h"

namespace corvel::platform {
namespace {
namespace fs = std::filesystem;
using corvel::testing::make_raw_zip;
using corvel::testing::make_temp_dir;
using corvel::testing::RawZipEntry;
using corvel::testing::read_text;
using corvel::testing::write_text;

TEST(DecodeStoredName, UnicodeThenGbkThenCp437) {
  struct Case {
    std::string stored, name;
  };
  const Case cases[] = {
      {"plain/ascii.md", "plain/ascii.md"},
      {"zh/名字/ü.txt", "zh/名字/ü.txt"},  // valid UTF-8 stands as it is
      {"\xbc\xbc\xc4\xdc.md", "技能.md"},  // GBK
      {"\xc5\xe4\xd6\xc3/\xb9\xa4\xbe\xdf.md", "配置/工具.md"},
      {"\x81\x5c.md", "乗.md"},  // a GBK character whose second byte is "\"
      {"\x80.txt", "€.txt"},     // CP936's one single-byte extra
      // Not GBK: CP437, where every byte is a character of its own.
      {"\x8epfel/caf\x82.txt", "Äpfel/café.txt"},
      {"\xff\xfe", "\u00a0■"},
      {"a\xb1", "a▒"},  // a GBK lead byte at the end
  };
  for (const Case& c : cases) EXPECT_EQ(decode_stored_name(c.stored), c.name) << c.name;

  // A byte alone is no GBK character above 0x80: each one is code page 437's, as the C
  // library's own converter has it.
  const iconv_t cp437 = ::iconv_open("UTF-8", "CP437");
  ASSERT_NE(cp437, reinterpret_cast<iconv_t>(-1));
  for (int b = 0x81; b <= 0xFF; ++b) {
    char in[1] = {static_cast<char>(b)};
    char out[8] = {};
    char* from = in;
    char* to = out;
    size_t from_left = 1, to_left = sizeof out;
    ASSERT_NE(::iconv(cp437, &from, &from_left, &to, &to_left), static_cast<size_t>(-1)) << b;
    EXPECT_EQ(decode_stored_name(std::string(1, in[0])), std::string(out, to)) << b;
  }
  ::iconv_close(cp437);
}

class ArchiveNamesTest : public ::testing::Test {
 protected:
  // Extracts the zip (the skill packages' way) and gives the names of what it wrote.
  std::expected<std::vector<std::string>, ExtractError> extract(const std::string& zip) {
    write_text(archive_, zip);
    std::vector<std::string> names;
    const ExtractOptions options{.on_entry = [&](const ExtractedEntry& entry) {
      if (entry.kind == ExtractedEntry::Kind::File) names.push_back(entry.name);
    }};
    if (auto done = extract_archive(archive_, target_, options); !done) {
      return std::unexpected(done.error());
    }
    return names;
  }
  // Every file below the target, relative, sorted.
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    for (const auto& item : fs::recursive_directory_iterator(target_)) {
      if (item.is_regular_file()) out.push_back(item.path().lexically_relative(target_));
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  TempDir dir_ = make_temp_dir();
  fs::path archive_ = dir_.path() / "package.zip";
  fs::path target_ = dir_.path() / "target";
};

TEST_F(ArchiveNamesTest, CodePageNamesBecomeDistinctFiles) {
  auto names = extract(make_raw_zip({
      {.name = "\xbc\xbc\xc4\xdc.md", .data = "skill"},      // 技能 in GBK
      {.name = "\xc5\xe4\xd6\xc3.md", .data = "config"},     // 配置
      {.name = "\xb9\xa4\xbe\xdf.md", .data = "tools"},      // 工具
      {.name = "\x8epfel/caf\x82.txt", .data = "cp437"},     // Äpfel/café.txt in CP437
      {.name = "utf8/无标记.md", .data = "utf-8, no flag"},  // UTF-8 without the flag
      {.name = "utf8/有标记.md", .data = "flagged", .flags = 0x0800},
  }));
  ASSERT_TRUE(names) << names.error().text();
  const std::vector<std::string> expected = {"技能.md",        "配置.md",        "工具.md",
                                             "Äpfel/café.txt", "utf8/无标记.md", "utf8/有标记.md"};
  EXPECT_EQ(*names, expected);
  EXPECT_EQ(files(), (std::vector<std::string>{"utf8/无标记.md", "utf8/有标记.md", "Äpfel/café.txt",
                                               "工具.md", "技能.md", "配置.md"}));
  EXPECT_EQ(read_text(target_ / "技能.md"), "skill");
  EXPECT_EQ(read_text(target_ / "配置.md"), "config");
  EXPECT_EQ(read_text(target_ / "Äpfel" / "café.txt"), "cp437");
}

// Made by Info-ZIP 3.0 in the C locale from three files with GBK names, as a zip made on
// Chinese Windows stores them: no UTF-8 flag, no Unicode path field.
TEST_F(ArchiveNamesTest, InfoZipArchiveOfGbkNames) {
  auto names = extract(read_text(fs::path(CORVEL_TEST_DATA_DIR) / "gbk-names-infozip.zip"));
  ASSERT_TRUE(names) << names.error().text();
  EXPECT_EQ(*names, (std::vector<std::string>{"工具.md", "技能.md", "配置.md"}));
  EXPECT_EQ(read_text(target_ / "技能.md"), "# 技能\n");
  EXPECT_EQ(read_text(target_ / "配置.md"), "# 配置\n");
  EXPECT_EQ(read_text(target_ / "工具.md"), "# 工具\n");
}

TEST_F(ArchiveNamesTest, NameWithANulByteIsRefusedNotCutShort) {
  auto names = extract(make_raw_zip({
      {.name = "SKILL.md", .data = "kept apart"},
      {.name = std::string("SKILL.md\0.bak", 13), .data = "would replace SKILL.md"},
  }));
  ASSERT_FALSE(names);
  EXPECT_EQ(names.error().step, ExtractError::Step::UnsafeName);
  EXPECT_EQ(names.error().detail, "name with a NUL byte");
  EXPECT_EQ(names.error().text(), "Refused archive entry SKILL.md\\0.bak: name with a NUL byte");
  EXPECT_EQ(files(), std::vector<std::string>{});  // refused before anything is written
}

}  // namespace
}  // namespace corvel::platform
