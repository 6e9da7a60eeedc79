/*
 * Checks the readable texts for durations and byte sizes. A duration shows in seconds only when
 * its milliseconds divide evenly by 1000, so 1500 stays "1500 ms". A size takes the largest binary
 * unit that divides it exactly, so 1536 MiB is not shown in GiB, and zero stays in bytes.
 */
#include "common/quantities.h"

#include <gtest/gtest.h>

namespace corvel {
namespace {

TEST(Quantities, DurationsAndSizesAsTextsShowThem) {
  using std::chrono::milliseconds;
  EXPECT_EQ(describe_duration(milliseconds(30000)), "30 s");
  EXPECT_EQ(describe_duration(milliseconds(300)), "300 ms");
  EXPECT_EQ(describe_duration(milliseconds(1500)), "1500 ms");

  struct Case {
    uint64_t bytes;
    const char* text;
  };
  const Case cases[] = {
      {uint64_t{1} << 30, "1 GiB"},
      {uint64_t{256} << 20, "256 MiB"},
      {uint64_t{1536} << 20, "1536 MiB"},
      {2048, "2 KiB"},
      {1000, "1000 bytes"},
      {0, "0 bytes"},
  };
  for (const Case& c : cases) EXPECT_EQ(describe_size(c.bytes), c.text) << c.bytes;
}

}  // namespace
}  // namespace corvel
