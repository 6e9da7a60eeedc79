#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "common/fs.h"
#include "common/strings.h"

namespace corvel {
namespace {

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
  ASSERT_TRUE(write_file_atomic(file, "one", WriteOptions{.new_file_mode = 0600}));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ::chmod(file.c_str(), 0640);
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
  EXPECT_FALSE(read_file(dir->path()));
  EXPECT_FALSE(read_file(dir->path() / "missing"));
}

}  // namespace
}  // namespace corvel
