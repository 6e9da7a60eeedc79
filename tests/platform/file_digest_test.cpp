/*
 * Checks that file_sha256_hex gives the lowercase hex SHA-256 of a file's bytes and fails at the
 * Open step for anything but a regular file. Contents of different sizes are written in turn to
 * one path, and a symlink, a directory and a FIFO are each refused.
 */
#include "platform/file_digest.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/temp_home.h"

namespace corvel::platform {
namespace {
namespace fs = std::filesystem;
using corvel::testing::make_temp_dir;
using corvel::testing::write_text;

TEST(FileSha256, KnownDigests) {
  const auto dir = make_temp_dir();
  struct Case {
    std::string content, digest;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // More than one read of the file.
      {std::string(200000, 'a'),
       "2287d207f24a941ff3b56c04c8a25ad56b63e3023207b3bb5b4ac0c9869d74be"},
  };
  for (const Case& c : cases) {
    // Every case overwrites the same path, so the digest must come from the current content alone.
    write_text(dir.path() / "f", c.content);
    auto digest = file_sha256_hex(dir.path() / "f");
    ASSERT_TRUE(digest) << digest.error().detail;
    EXPECT_EQ(*digest, c.digest) << c.content.size();
  }
  // A path that does not exist gives an error, not a digest.
  EXPECT_FALSE(file_sha256_hex(dir.path() / "missing"));
}

TEST(FileSha256, OnlyARegularFileAtThePathIsRead) {
  const auto dir = make_temp_dir();
  write_text(dir.path() / "real", "abc");
  // The link points at a readable regular file with known content, so its refusal must come from
  // the link itself.
  fs::create_symlink(dir.path() / "real", dir.path() / "link");
  fs::create_directories(dir.path() / "folder");
  // mkfifo returns 0 on success, so the assert checks that the pipe exists before it is tested.
  ASSERT_EQ(::mkfifo((dir.path() / "pipe").c_str(), 0644), 0);  // would block a plain read
  for (const char* name : {"link", "folder", "pipe"}) {
    auto digest = file_sha256_hex(dir.path() / name);
    ASSERT_FALSE(digest) << name;
    EXPECT_EQ(digest.error().step, FileDigestError::Step::Open) << name;
  }
}

}  // namespace
}  // namespace corvel::platform
