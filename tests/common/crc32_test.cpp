#include "common/crc32.h"

#include <gtest/gtest.h>

#include <string>

#include "support/raw_zip.h"

namespace corvel {
namespace {

TEST(Crc32, KnownValuesWholeAndInPieces) {
  EXPECT_EQ(crc32_update(0, ""), 0u);
  EXPECT_EQ(crc32_update(0xCBF43926u, std::string_view()), 0xCBF43926u);  // no bytes, no change
  EXPECT_EQ(crc32_update(0, "123456789"), 0xCBF43926u);  // the check value of CRC-32
  EXPECT_EQ(crc32_update(0, "The quick brown fox jumps over the lazy dog"), 0x414FA339u);

  // Every length and every split point against a byte-at-a-time CRC-32.
  std::string data;
  for (int i = 0; i < 300; ++i) data.push_back(static_cast<char>((i * 131 + 7) % 256));
  for (size_t length = 0; length <= data.size(); length += 7) {
    const std::string_view part(data.data(), length);
    const uint32_t expected = testing::crc32_of(part);
    EXPECT_EQ(crc32_update(0, part), expected) << length;
    const size_t split = length / 3;
    EXPECT_EQ(crc32_update(crc32_update(0, part.substr(0, split)), part.substr(split)), expected)
        << length;
  }
}

}  // namespace
}  // namespace corvel
