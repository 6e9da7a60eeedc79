// Entry names as archivers on users' machines store them: in the Windows code page of the
// machine that made the archive (GBK on Chinese Windows, Big5 on Windows in Taiwan and Hong Kong,
// Shift-JIS on Japanese Windows, CP437 by the zip format's default) without the UTF-8 flag,
// code-page bytes under the flag, as UTF-8 with or without the flag, names that the reading library
// would cut short, and local headers that name something else than the central directory lists.
#include <gtest/gtest.h>
#include <iconv.h>

#include <filesystem>
#include <optional>
#include <string>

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
using corvel::testing::RawZipEntry;
using corvel::testing::read_text;
using corvel::testing::unicode_path_field;
using corvel::testing::write_text;

TEST(DecodeStoredName, UnicodeElseALegacyCodePageElseCp437) {
  struct Case {
    std::string stored, name;
  };
  const Case cases[] = {
      {"plain/ascii.md", "plain/ascii.md"},
      {"zh/名字/ü.txt", "zh/名字/ü.txt"},  // valid UTF-8 stands as it is
      {"\xbc\xbc\xc4\xdc.md", "技能.md"},  // GBK
      {"\xc5\xe4\xd6\xc3/\xb9\xa4\xbe\xdf.md", "配置/工具.md"},
      // A GBK character whose second byte is "\", beside common hanzi; alone, Shift-JIS's dash
      // reads it better.
      {"\x81\x5c\xd6\xd0\xce\xc4.md", "乗中文.md"},
      {"\x81\x5c.md", "―.md"},
      {"\x80.txt", "€.txt"},  // CP936's one single-byte extra
      // Not GBK: Big5 (code page 950), whose second bytes may be "\" too.
      {"\xb3\x5c\xa5\x5c\xbb\x5c.txt", "許功蓋.txt"},
      {"\xbb\xa1\xa9\xfa.md", "說明.md"},
      // Not GBK: CP437, where every byte is a character of its own.
      {"\x8epfel/caf\x82.txt", "Äpfel/café.txt"},
      {"\xff\xfe", "\u00a0■"},
      {"a\xe0", "aα"},  // a lead byte at the end
      {"a\xb1", "aｱ"},  // a GBK lead byte at the end, Shift-JIS's half-width katakana
  };
  for (const Case& c : cases) EXPECT_EQ(decode_stored_name(c.stored), c.name) << c.name;

  // A byte alone is no GBK or Big5 character above 0x80: from 0xA1 to 0xDF it is Shift-JIS's
  // half-width character, else code page 437's, as the C library's own converters have them.
  const auto convert = [](const char* charset, char byte) -> std::optional<std::string> {
    const iconv_t converter = ::iconv_open("UTF-8", charset);
    if (converter == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    char in[1] = {byte};
    char out[8] = {};
    char* from = in;
    char* to = out;
    size_t from_left = 1, to_left = sizeof out;
    const size_t done = ::iconv(converter, &from, &from_left, &to, &to_left);
    ::iconv_close(converter);
    if (done == static_cast<size_t>(-1)) return std::nullopt;
    return std::string(out, to);
  };
  for (int b = 0x81; b <= 0xFF; ++b) {
    const char byte = static_cast<char>(b);
    const auto expected = convert(b >= 0xA1 && b <= 0xDF ? "CP932" : "CP437", byte);
    ASSERT_TRUE(expected) << b;
    EXPECT_EQ(decode_stored_name(std::string(1, byte)), *expected) << b;
  }
}

// The names of one archive that are not UTF-8 share one code page: one of GBK, Big5 and
// Shift-JIS in which every one of them decodes, else CP437.
TEST(DecodeStoredName, OneCodePageForAllLegacyNamesOfAnArchive) {
  const std::string gbk = "\xbc\xbc\xc4\xdc.md";  // 技能.md; decodes in Big5 too, as 撮夔.md
  const std::string gbk_only = "\x81\x40.md";     // 丂.md: no Big5 character
  const std::string big5_only = "\xbb\xa1\xa9\xfa.md";          // 說明.md: no GBK character
  const std::string big5_sep = "\xb3\x5c\xa5\x5c\xbb\x5c.txt";  // 許功蓋.txt
  struct Case {
    std::vector<std::string> names;
    CodePage page;
    std::vector<std::string> decoded;
  };
  const Case cases[] = {
      {{}, CodePage::Gbk, {}},
      {{"plain.md", "名字.md"}, CodePage::Gbk, {"plain.md", "名字.md"}},  // UTF-8 is no legacy name
      {{gbk, "\xb9\xa4\xbe\xdf.md"}, CodePage::Gbk, {"技能.md", "工具.md"}},
      {{big5_only, big5_sep}, CodePage::Big5, {"說明.md", "許功蓋.txt"}},
      // One Big5-only name makes the GBK name that Big5 also decodes a Big5 name.
      {{gbk, big5_only}, CodePage::Big5, {"撮夔.md", "說明.md"}},
      // GBK-only beside Big5-only: neither decodes all, so CP437 for every one.
      {{gbk_only, big5_only, "名字.md"}, CodePage::Cp437, {"ü@.md", "╗í⌐·.md", "名字.md"}},
      {{gbk, "\x8epfel/caf\x82.txt"}, CodePage::Cp437, {"╝╝─▄.md", "Äpfel/café.txt"}},
  };
  for (const Case& c : cases) {
    const std::vector<std::string_view> names(c.names.begin(), c.names.end());
    const CodePage page = choose_code_page(names);
    EXPECT_EQ(page, c.page) << ::testing::PrintToString(c.decoded);
    std::vector<std::string> decoded;
    for (const std::string& name : c.names) decoded.push_back(decode_stored_name(name, page));
    EXPECT_EQ(decoded, c.decoded);
  }
  // A name that does not decode in the archive's code page is read as CP437, never with a
  // replacement character.
  EXPECT_EQ(decode_stored_name(big5_only, CodePage::Gbk), "╗í⌐·.md");
  EXPECT_EQ(decode_stored_name(gbk_only, CodePage::Big5), "ü@.md");
}

// Legacy names in several code pages at once: where more than one code page decodes every name,
// the text most plausible as a name wins (each code page's common characters for it, its rare
// extension characters, symbols and private use against it, kana against GBK and Big5); ties go
// to GBK, then Big5, then Shift-JIS; CP437 when none decodes them all.
TEST(DecodeStoredName, TheCodePageWhoseTextIsMostPlausibleWins) {
  // Big5, each valid GBK too, as kana: 中文 いゅ, 文件 ゅヲ.
  const std::string big5_chinese = "\xa4\xa4\xa4\xe5.md";
  const std::string big5_file = "\xa4\xe5\xa5\xf3.md";
  // GBK; in Big5 技能 is 撮夔 and 配置 is 饜离 (the second a less frequent character), in
  // Shift-JIS 技能 is four half-width katakana (ｼｼﾄﾜ).
  const std::string gbk_skill = "\xbc\xbc\xc4\xdc.md";
  const std::string gbk_config = "\xc5\xe4\xd6\xc3.md";
  // Shift-JIS; GBK reads the first two as rare extension characters (擔杮岅, 僨乕僞).
  const std::string sjis_japanese = "\x93\xfa\x96\x7b\x8c\xea.md";   // 日本語.md
  const std::string sjis_data = "\x83\x66\x81\x5b\x83\x5e.md";       // データ.md
  const std::string sjis_so = "\x83\x5c\xb1.md";                     // ソｱ.md: 0x5C, half-width
  const std::string sjis_display = "\x95\x5c\x8e\xa6/\x83\x5c.txt";  // 表示/ソ.txt
  struct Case {
    const char* what;
    std::vector<std::string> names;
    CodePage page;
    std::vector<std::string> decoded;
  };
  const Case cases[] = {
      {"a short Big5 name", {big5_chinese}, CodePage::Big5, {"中文.md"}},
      {"short Big5 names", {big5_chinese, big5_file}, CodePage::Big5, {"中文.md", "文件.md"}},
      {"GBK names, Big5's too", {gbk_skill}, CodePage::Gbk, {"技能.md"}},
      {"GBK names", {gbk_skill, gbk_config}, CodePage::Gbk, {"技能.md", "配置.md"}},
      {"Shift-JIS kanji", {sjis_japanese}, CodePage::ShiftJis, {"日本語.md"}},
      {"Shift-JIS katakana", {sjis_data}, CodePage::ShiftJis, {"データ.md"}},
      {"Shift-JIS with 0x5C trail bytes",
       {sjis_so, sjis_display},
       CodePage::ShiftJis,
       {"ソｱ.md", "表示/ソ.txt"}},
      {"Shift-JIS beside UTF-8 and ASCII",
       {"readme.md", "名字.md", sjis_japanese, sjis_data},
       CodePage::ShiftJis,
       {"readme.md", "名字.md", "日本語.md", "データ.md"}},
      // A GBK name that Shift-JIS also decodes beside Shift-JIS names: one code page for all.
      {"Shift-JIS and GBK", {sjis_so, gbk_skill}, CodePage::ShiftJis, {"ソｱ.md", "ｼｼﾄﾜ.md"}},
      // A Big5 name that no other code page decodes beside GBK names that Big5 decodes.
      {"Big5 and GBK", {gbk_skill, "\xbb\xa1\xa9\xfa.md"}, CodePage::Big5, {"撮夔.md", "說明.md"}},
      {"Shift-JIS and Big5: none decodes both",
       {sjis_so, "\xbb\xa1\xa9\xfa.md"},
       CodePage::Cp437,
       {"â\\▒.md", "╗í⌐·.md"}},
      {"CP437", {"\x8epfel/caf\x82.txt"}, CodePage::Cp437, {"Äpfel/café.txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<std::string_view> names(c.names.begin(), c.names.end());
    const CodePage page = choose_code_page(names);
    EXPECT_EQ(page, c.page);
    std::vector<std::string> decoded;
    for (const std::string& name : c.names) decoded.push_back(decode_stored_name(name, page));
    EXPECT_EQ(decoded, c.decoded);
    // A name alone (a tar's) follows the same rule.
    if (c.names.size() == 1) {
      EXPECT_EQ(decode_stored_name(c.names[0]), c.decoded[0]);
    }
  }
  // Name by name, each in its own code page.
  EXPECT_EQ(decode_stored_name(big5_chinese), "中文.md");
  EXPECT_EQ(decode_stored_name(gbk_config), "配置.md");
  EXPECT_EQ(decode_stored_name(sjis_so), "ソｱ.md");
  EXPECT_EQ(decode_stored_name(sjis_display), "表示/ソ.txt");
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
  // GBK names beside UTF-8 ones, with and without the flag.
  auto names = extract(make_raw_zip({
      {.name = "\xbc\xbc\xc4\xdc.md", .data = "skill"},      // 技能 in GBK
      {.name = "\xc5\xe4\xd6\xc3.md", .data = "config"},     // 配置
      {.name = "\xb9\xa4\xbe\xdf.md", .data = "tools"},      // 工具
      {.name = "utf8/无标记.md", .data = "utf-8, no flag"},  // UTF-8 without the flag
      {.name = "utf8/有标记.md", .data = "flagged", .flags = 0x0800},
  }));
  ASSERT_TRUE(names) << names.error().text();
  EXPECT_EQ(*names, (std::vector<std::string>{"技能.md", "配置.md", "工具.md", "utf8/无标记.md",
                                              "utf8/有标记.md"}));
  // CP437 names (not GBK, not Big5) in an archive of their own.
  names = extract(make_raw_zip({
      {.name = "\x8epfel/caf\x82.txt", .data = "cp437"},  // Äpfel/café.txt in CP437
      {.name = "utf8/其他.md", .data = "utf-8"},
  }));
  ASSERT_TRUE(names) << names.error().text();
  EXPECT_EQ(*names, (std::vector<std::string>{"Äpfel/café.txt", "utf8/其他.md"}));
  EXPECT_EQ(files(), (std::vector<std::string>{"utf8/其他.md", "utf8/无标记.md", "utf8/有标记.md",
                                               "Äpfel/café.txt", "工具.md", "技能.md", "配置.md"}));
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

// Windows in Taiwan and Hong Kong stores names in Big5, where the second byte of a character
// may be "\": it stays part of the character and never splits the name into folders.
TEST_F(ArchiveNamesTest, Big5NamesBecomeFilesOfTheirOwnNames) {
  auto names = extract(make_raw_zip({
      {.name = "\xb3\x5c\xa5\x5c\xbb\x5c.txt", .data = "big5 with backslashes"},  // 許功蓋.txt
      {.name = "\xbb\xa1\xa9\xfa.md", .data = "big5"},                            // 說明.md
  }));
  ASSERT_TRUE(names) << names.error().text();
  EXPECT_EQ(*names, (std::vector<std::string>{"許功蓋.txt", "說明.md"}));
  EXPECT_EQ(files(), (std::vector<std::string>{"許功蓋.txt", "說明.md"}));
  EXPECT_EQ(read_text(target_ / "許功蓋.txt"), "big5 with backslashes");
}

// Made by Info-ZIP 3.0 in the C locale (zip -X -0) from two files whose names are the Big5 bytes
// of 許功蓋.txt and 說明.md: no UTF-8 flag, no Unicode path field.
TEST_F(ArchiveNamesTest, InfoZipArchiveOfBig5Names) {
  auto names = extract(read_text(fs::path(CORVEL_TEST_DATA_DIR) / "big5-names-infozip.zip"));
  ASSERT_TRUE(names) << names.error().text();
  EXPECT_EQ(*names, (std::vector<std::string>{"許功蓋.txt", "說明.md"}));
  EXPECT_EQ(read_text(target_ / "許功蓋.txt"), "# 許功蓋\n");
  EXPECT_EQ(read_text(target_ / "說明.md"), "# 說明\n");
}

// A tar's names are read one by one, each in the code page that reads it best.
TEST_F(ArchiveNamesTest, TarNamesAreReadNameByName) {
  write_text(archive_, make_raw_tar({
                           {.name = "\xa4\xa4\xa4\xe5.md", .data = "big5"},   // 中文.md
                           {.name = "\xbc\xbc\xc4\xdc.md", .data = "gbk"},    // 技能.md
                           {.name = "\x83\x5c\xb1.md", .data = "shift-jis"},  // ソｱ.md
                       }));
  auto done = extract_archive(archive_, target_, ExtractOptions{.format = ArchiveFormat::Tar});
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(files(), (std::vector<std::string>{"ソｱ.md", "中文.md", "技能.md"}));
  EXPECT_EQ(read_text(target_ / "ソｱ.md"), "shift-jis");
}

// Some archivers set the UTF-8 flag over names they stored in the machine's code page.
TEST_F(ArchiveNamesTest, CodePageBytesUnderTheUtf8FlagAreDecodedLikeUnflaggedOnes) {
  auto names = extract(make_raw_zip({
      {.name = "\xbc\xbc\xc4\xdc.md", .data = "gbk", .flags = 0x0800},  // 技能.md
      {.name = "docs/\xb9\xa4\xbe\xdf.md", .data = "unflagged gbk"},    // docs/工具.md
      {.name = "名字.md", .data = "utf-8", .flags = 0x0800},
  }));
  ASSERT_TRUE(names) << names.error().text();
  EXPECT_EQ(*names, (std::vector<std::string>{"技能.md", "docs/工具.md", "名字.md"}));
  EXPECT_EQ(read_text(target_ / "技能.md"), "gbk");
}

// The names of one archive are read in one code page; a GBK-only name beside a Big5-only one
// leaves CP437, which reads every byte, for both.
TEST_F(ArchiveNamesTest, LegacyNamesOfOneArchiveShareOneCodePage) {
  struct Case {
    std::vector<std::string> stored;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {{"\xbc\xbc\xc4\xdc.md", "\xbb\xa1\xa9\xfa.md"}, {"撮夔.md", "說明.md"}},
      {{"\x81\x40.md", "\xbb\xa1\xa9\xfa.md"}, {"ü@.md", "╗í⌐·.md"}},
  };
  for (const Case& c : cases) {
    fs::remove_all(target_);
    std::vector<RawZipEntry> entries;
    for (const std::string& name : c.stored) entries.push_back({.name = name, .data = name});
    auto names = extract(make_raw_zip(entries));
    ASSERT_TRUE(names) << names.error().text();
    EXPECT_EQ(*names, c.names);
  }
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

// The reading library takes an entry's name from its local header, listings take it from the
// central directory: the two must name the same file, or the archive is refused before anything
// is written.
TEST_F(ArchiveNamesTest, LocalHeaderMustNameWhatTheListingShows) {
  const RawZipEntry first{.name = "first.md", .data = "written before?"};
  struct Case {
    const char* what;
    std::vector<RawZipEntry> entries;
    ExtractError::Step step;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"another name",
       {first, {.name = "README.md", .data = "#!/bin/sh", .local = {.name = "evil.sh"}}},
       ExtractError::Step::Refused,
       "Refused archive entry README.md: its local header names evil.sh"},
      {"a NUL byte in the local name",
       {first,
        {.name = "evil.shX.txt",
         .data = "#!/bin/sh",
         .local = {.name = std::string("evil.sh\0.txt", 12)}}},
       ExtractError::Step::UnsafeName,
       "Refused archive entry evil.sh\\0.txt: name with a NUL byte"},
      {"a Unicode path field in the local header only",
       {first,
        {.name = "README.md",
         .data = "#!/bin/sh",
         .local = {.extra = unicode_path_field("README.md", "evil.sh")}}},
       ExtractError::Step::Refused,
       "Refused archive entry README.md: its local header names evil.sh"},
      {"a Unicode path field in the central directory only",
       {first,
        {.name = "README.md",
         .data = "#!/bin/sh",
         .extra = unicode_path_field("README.md", "說明.md")}},
       ExtractError::Step::Refused,
       "Refused archive entry 說明.md: its local header names README.md"},
      {"two records of one local header",
       {first, {.name = "README.md", .data = "# read me"}, {.name = "evil.sh", .points_at = 1}},
       ExtractError::Step::Refused,
       "Refused archive entry evil.sh: its local header names README.md"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(target_);
    auto names = extract(make_raw_zip(c.entries));
    if (names) {
      ADD_FAILURE() << "installed as " << ::testing::PrintToString(*names);
      continue;
    }
    EXPECT_EQ(names.error().step, c.step);
    EXPECT_EQ(names.error().text(), c.text);
    EXPECT_EQ(files(), std::vector<std::string>{});  // refused before anything is written
  }
}

TEST_F(ArchiveNamesTest, HeadersThatAgreeInstallUnderTheListedNames) {
  struct Case {
    const char* what;
    std::vector<RawZipEntry> entries;
    std::vector<size_t> central_order;
    std::vector<std::string> names;  // in the order of the local headers
  };
  const std::string unicode = unicode_path_field("\x8e.md", "說明.md");
  const std::vector<Case> cases = {
      {"a Unicode path field in both headers",
       {{.name = "\x8e.md", .data = "x", .extra = unicode, .local = {.extra = unicode}}},
       {},
       {"說明.md"}},
      {"a Unicode path field whose CRC is not the stored name's",
       {{.name = "a.md",
         .data = "x",
         .extra = unicode_path_field("a.md", "b.md", 1),
         .local = {.extra = unicode_path_field("a.md", "b.md", 1)}}},
       {},
       {"a.md"}},
      {"the UTF-8 flag in one header only",
       {{.name = "名字.md", .data = "x", .flags = 0x0800, .local = {.flags = 0}}},
       {},
       {"名字.md"}},
      {"a local extra field longer than the central one (read apart from the header)",
       {{.name = "long-extra.md",
         .data = "x",
         .local = {.extra = extra_field(0xCAFE, std::string(300, 'e'))}}},
       {},
       {"long-extra.md"}},
      {"a central directory in another order than the local headers",
       {{.name = "one.md", .data = "1"},
        {.name = "two.md", .data = "2"},
        {.name = "3.md", .data = "3"}},
       {2, 0, 1},
       {"one.md", "two.md", "3.md"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(target_);
    auto names = extract(make_raw_zip(c.entries, c.central_order));
    ASSERT_TRUE(names) << names.error().text();
    EXPECT_EQ(*names, c.names);
  }
  EXPECT_EQ(read_text(target_ / "3.md"), "3");
}

}  // namespace
}  // namespace corvel::platform
