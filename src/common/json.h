// JSON from outside the program (the page's messages, the user's files): a depth-checked reader
// and a pretty writer that work without recursion.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace corvel {

// The deepest nesting of arrays and objects that a JSON text may have (the outermost value is
// level 1). A deeper text is refused before any value is built, so nothing that copies, walks or
// writes a value recursively can run out of stack.
inline constexpr size_t kMaxJsonDepth = 512;
// The reader's error for a text nested deeper than that.
inline constexpr std::string_view kJsonTooDeep = "nested deeper than 512 levels";
static_assert(kMaxJsonDepth == 512, "kJsonTooDeep names the limit");

struct JsonReadOptions {
  // Keeps each number whose text the writer would not give back (an integer beyond 64 bits, a
  // fraction with more digits than a double holds, "1.50", "1E2") as its text, so that
  // write_json_pretty writes it exactly as it was read. Such a number is held as a binary value
  // with the subtype kJsonNumberTextSubtype: it is neither a number nor a string to the code
  // that looks at the value.
  bool keep_number_text = false;
};

inline constexpr std::uint8_t kJsonNumberTextSubtype = 'N';

// Parses one JSON text. Errors: the reader's message (which names line and column), or
// kJsonTooDeep.
template <class Json>
Result<Json> parse_json(std::string_view text, JsonReadOptions options = {});

// Whether an error of parse_json is the reader's refusal of a lone surrogate: a \u escape of a
// UTF-16 surrogate that is not half of a pair (a high one without a low one after it, or a low
// one alone), which no UTF-8 text can hold.
bool is_lone_surrogate_error(std::string_view error);

// Whether an error of parse_json is the text's end inside a string (before its closing quote).
bool is_unterminated_string_error(std::string_view error);

// The text of a number kept by keep_number_text; none for every other value.
template <class Json>
std::optional<std::string_view> json_number_text(const Json& value);

// Writes the value as dump(indent) would (members one per line, `indent` spaces per level, UTF-8
// kept raw), numbers kept as text written as they were read. Invalid UTF-8 in a string is an
// error, as is a binary value that is not a kept number.
template <class Json>
Result<std::string> write_json_pretty(const Json& value, int indent = 2);

extern template Result<nlohmann::json> parse_json(std::string_view, JsonReadOptions);
extern template Result<nlohmann::ordered_json> parse_json(std::string_view, JsonReadOptions);
extern template std::optional<std::string_view> json_number_text(const nlohmann::json&);
extern template std::optional<std::string_view> json_number_text(const nlohmann::ordered_json&);
extern template Result<std::string> write_json_pretty(const nlohmann::json&, int);
extern template Result<std::string> write_json_pretty(const nlohmann::ordered_json&, int);

}  // namespace corvel
