/*
 * Exercises the shared helpers: Unicode-aware trimming, the atomic and create-only file writers
 * with their mode and temporary-file rules, a reader that refuses anything but regular files, and
 * a JSON pretty writer and reader built on nlohmann::json. Each file test makes its own TempDir,
 * so counting the folder's entries counts only what the test put there. Modes are read back with
 * stat, and the folder is listed with directory_iterator to show that no temporary file survives a
 * write.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>

#include "common/fs.h"
#include "common/json.h"
#include "common/strings.h"
#include "common/unique_fd.h"

namespace corvel {
namespace {

// Each row pairs an input with its expected trim. ASCII white space, the ideographic space and the
// no-break space are removed from both ends, and inner spaces stay. Bytes that are not valid UTF-8
// stop the trim, so the spaces just inside them are kept.
TEST(Strings, TrimRemovesUnicodeWhiteSpaceOnly) {
  const struct {
    const char* in;
    const char* out;
  } rows[] = {
      {"  a b  ", "a b"},
      {"\t\r\nx\n", "x"},
      {"\xE3\x80\x80全角\xE3\x80\x80", "全角"},  // ideographic space around CJK
      {"\xC2\xA0nbsp\xC2\xA0", "nbsp"},
      {"", ""},
      {"   ", ""},
      {"\xFF x \xFF", "\xFF x \xFF"},  // invalid bytes are not white space
  };
  for (const auto& row : rows) EXPECT_EQ(trim(row.in), row.out) << row.in;
}

TEST(Files, AtomicWriteKeepsTheModeAndReadRefusesWhatIsNoRegularFile) {
  auto dir = TempDir::create();
  ASSERT_TRUE(dir);
  const auto file = dir->path() / "settings.json";
  // A file that does not exist yet gets new_file_mode, 0600 here, instead of a default mode.
  ASSERT_TRUE(write_file_atomic(file, "one", WriteOptions{.new_file_mode = 0600}));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ::chmod(file.c_str(), 0640);
  // Default options on an existing file: the replacing file must carry over the 0640 set by chmod,
  // not fall back to 0600 or a default.
  ASSERT_TRUE(write_file_atomic(file, "two"));
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(read_file(file).value(), "two");
  // Nothing but the file is left in the folder.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir->path()), {}), 1);

  const auto fifo = dir->path() / "pipe.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto from_pipe = read_file(fifo);  // must not wait for a writer
  ASSERT_FALSE(from_pipe);
  EXPECT_EQ(from_pipe.error(), "not a regular file");
  // A folder and a missing path are refused too; only the FIFO case pins the error text.
  EXPECT_FALSE(read_file(dir->path()));
  EXPECT_FALSE(read_file(dir->path() / "missing"));
}

// Every name other than settings.json is planted first. The final write of settings.json must then
// remove only the two dot-prefixed "target.tmp-" entries with exactly six letters or digits that
// are regular files and are not locked. The held, five- and seven-character, other-target,
// undotted, directory and symlink entries all survive.
TEST(Files, AWriteRemovesTheStaleTemporaryFilesOfItsOwnTarget) {
  auto dir = TempDir::create();
  ASSERT_TRUE(dir);
  const auto in = [&](std::string_view name) { return dir->path() / name; };
  const auto put = [&](std::string_view name) { ASSERT_TRUE(write_file_atomic(in(name), "x")); };
  put(".settings.json.tmp-Ab3dE9");  // left by a writer that was killed: removed
  put(".settings.json.tmp-Zz0000");  // the same
  put(".settings.json.tmp-held01");  // a writer still holds it: stays
  put(".settings.json.tmp-short");   // not our naming: stays
  put(".settings.json.tmp-Ab3dE9x");
  put(".other.json.tmp-Ab3dE9");  // another file's
  put("settings.json.tmp-Ab3dE9");
  std::filesystem::create_directory(in(".settings.json.tmp-Dir123"));
  put("outside");
  std::filesystem::create_symlink(in("outside"), in(".settings.json.tmp-Lnk123"));
  // The exclusive flock stands in for a writer that is still running, so the cleanup has to leave
  // a temporary alone while another descriptor holds its lock.
  UniqueFd held(::open(in(".settings.json.tmp-held01").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);

  ASSERT_TRUE(write_file_atomic(in("settings.json"), "{}"));
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir->path())) {
    names.insert(entry.path().filename().string());
  }
  EXPECT_EQ(names,
            (std::set<std::string>{
                "settings.json", ".settings.json.tmp-held01", ".settings.json.tmp-short",
                ".settings.json.tmp-Ab3dE9x", ".other.json.tmp-Ab3dE9", "settings.json.tmp-Ab3dE9",
                ".settings.json.tmp-Dir123", "outside", ".settings.json.tmp-Lnk123"}));
}

// write_new_file yields true when it created the file and false when the name was taken, and
// leaves the earlier content and mode untouched. A missing parent folder is an error, not false.
TEST(Files, NewFileNeverReplacesATakenName) {
  auto dir = TempDir::create();
  ASSERT_TRUE(dir);
  const auto file = dir->path() / "config.toml.bak.20250102030405";
  EXPECT_EQ(write_new_file(file, "first", WriteOptions{.new_file_mode = 0600}), Result<bool>(true));
  EXPECT_EQ(write_new_file(file, "second"), Result<bool>(false));
  EXPECT_EQ(read_file(file).value(), "first");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir->path()), {}), 1);
  // The parent folder "missing" does not exist, so the call fails instead of reporting a taken
  // name.
  EXPECT_FALSE(write_new_file(dir->path() / "missing" / "f", "x"));
}

// Each text is parsed as the sorted nlohmann::json and as the insertion-ordered
// nlohmann::ordered_json. Output must equal dump with the same indent, space fill and ensure_ascii
// off, so key order, escapes, raw UTF-8 and the largest uint64 come out byte for byte alike.
TEST(Json, PrettyWriterMatchesTheLibrarysOwnOutput) {
  const char* texts[] = {
      R"({"b":[1,-2,2.5,true,null,"x"],"a":{},"c":[],"d":{"e":{"f":[[]]}},"u":"中文 \\ \"q\" \u0001"})",
      "[]",
      "\"just a string\"",
      "18446744073709551615",
  };
  for (const char* text : texts) {
    const auto sorted = nlohmann::json::parse(text);
    EXPECT_EQ(write_json_pretty(sorted).value(), sorted.dump(2, ' ', false)) << text;
    const auto ordered = nlohmann::ordered_json::parse(text);
    EXPECT_EQ(write_json_pretty(ordered, 4).value(), ordered.dump(4, ' ', false)) << text;
  }
}

TEST(Json, PrettyWriterRefusesWhatJsonCannotHoldAndWritesDeepValuesWithoutRecursion) {
  auto bad_utf8 = write_json_pretty(nlohmann::json{{"k", "\xFF"}});
  ASSERT_FALSE(bad_utf8);
  EXPECT_NE(bad_utf8.error().find("invalid UTF-8"), std::string::npos) << bad_utf8.error();
  // A binary value with a subtype has no JSON text form, so it is refused.
  EXPECT_FALSE(write_json_pretty(nlohmann::json::binary({1, 2}, 7)));

  // Built in memory, past what any reader accepts: the writer keeps its own stack.
  nlohmann::json deep = nlohmann::json::object();
  nlohmann::json* node = &deep;
  // Each step sets the current node's "a" member to an empty object and moves into it, giving
  // 100000 nested levels without any recursion in the test.
  for (int i = 0; i < 100000; ++i) node = &((*node)["a"] = nlohmann::json::object());
  // With indent 0, lines still break. The middle part "\n\"a\": " is six bytes, so each level
  // costs 9, and the total is 900002.
  auto written = write_json_pretty(deep, 0);
  ASSERT_TRUE(written);
  // Each object that holds "a" writes "{", "\n\"a\": " and "\n}"; the innermost one "{}".
  EXPECT_EQ(written->size(), 100000u * 9 + 2);
}

TEST(Json, ReaderKeepsNumberTextOnlyWhenAskedAndOnlyWhereItMatters) {
  const auto kept =
      parse_json<nlohmann::json>(R"([1.50, 2.5, 7, 1e400])", {.keep_number_text = true});
  ASSERT_FALSE(kept);  // a number no double can hold is refused, as the library refuses it
  EXPECT_NE(kept.error().find("number overflow"), std::string::npos) << kept.error();

  const auto doc = parse_json<nlohmann::json>(R"([1.50, 2.5, 7])", {.keep_number_text = true});
  ASSERT_TRUE(doc) << doc.error();
  // With the option on, 1.50 keeps its source spelling, while 2.5 and 7 keep their ordinary float
  // and unsigned types.
  EXPECT_EQ(json_number_text((*doc)[0]), std::optional<std::string_view>("1.50"));
  EXPECT_TRUE((*doc)[1].is_number_float());
  EXPECT_TRUE((*doc)[2].is_number_unsigned());
  // Without the option, the same text gives a plain float, and json_number_text finds no kept
  // spelling.
  const auto plain = parse_json<nlohmann::ordered_json>(R"([1.50])");
  ASSERT_TRUE(plain);
  EXPECT_TRUE((*plain)[0].is_number_float());
  EXPECT_EQ(json_number_text((*plain)[0]), std::nullopt);
}

}  // namespace
}  // namespace corvel
