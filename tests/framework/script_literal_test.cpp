#include "framework/script_literal.h"

#include <gtest/gtest.h>

namespace corvel::framework {
namespace {

std::string literal(const Json& value) {
  std::string out;
  append_script_literal(out, value);
  return out;
}

// Whatever the library writes for valid text, the fast writer writes byte for byte.
TEST(ScriptLiteralTest, WritesWhatTheLibraryWritesInAscii) {
  const std::vector<Json> values = {
      "",
      "plain text",
      "quote \" backslash \\ slash /",
      "\b\f\n\r\t \x01\x1f \x7f",
      "中文输出，",     // three-byte characters
      "é ß",            // two bytes
      "emoji 😀 and 𝄞",  // four bytes: surrogate pairs
      "\xef\xbf\xbd",   // U+FFFD itself
      Json::object({{"seq", 7}, {"data", "a\r\nb 中"}}),
      Json::array({1, -2.5, true, false, nullptr, "x", Json::array(), Json::object()}),
      Json::object(
          {{"nested", Json::object({{"list", Json::array({"é", 18446744073709551615ULL})}})}}),
      42,
      nullptr,
  };
  for (const Json& value : values) {
    EXPECT_EQ(literal(value), value.dump(-1, ' ', true)) << value.dump();
  }
}

TEST(ScriptLiteralTest, BytesThatAreNotUtf8BecomeOneReplacementPerSubpart) {
  const struct {
    std::string text;
    std::string expected;
  } cases[] = {
      {"a\xff"
       "b",
       "\"a\\ufffdb\""},
      {"\xe4\xb8", "\"\\ufffd\""},  // a character cut short at the end
      {"\xe4\xb8"
       "x",
       "\"\\ufffdx\""},                               // ... and in the middle
      {"\xc0\xaf", "\"\\ufffd\\ufffd\""},             // an overlong form: two subparts
      {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},  // a surrogate encoded in UTF-8
  };
  for (const auto& c : cases) {
    EXPECT_EQ(literal(Json(c.text)), c.expected);
    EXPECT_TRUE(Json::accept(literal(Json(c.text))));
  }
}

}  // namespace
}  // namespace corvel::framework
