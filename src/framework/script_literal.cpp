#include "framework/script_literal.h"

#include <algorithm>
#include <iterator>
#include <string_view>
#include <utility>

#include "common/strings.h"

namespace corvel::framework {
namespace {

constexpr char kHex[] = "0123456789abcdef";
// The characters that JSON writes as a backslash and one more character.
constexpr std::pair<unsigned char, std::string_view> kShortEscapes[] = {
    {'"', "\\\""}, {'\\', "\\\\"}, {'\b', "\\b"}, {'\f', "\\f"},
    {'\n', "\\n"}, {'\r', "\\r"},  {'\t', "\\t"},
};

void append_u_escape(std::string& out, char32_t unit) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(unit >> shift) & 0xF];
}

bool passes_as_is(unsigned char c) {
  // Printable ASCII from space through '~', minus the two characters JSON must escape.
  return c >= 0x20 && c < 0x7F && c != '"' && c != '\\';
}

}  // namespace

void append_script_string(std::string& out, std::string_view text) {
  // The reserve covers text that needs no escapes; each escape grows the string beyond it.
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  size_t i = 0;
  while (i < text.size()) {
    size_t run = i;
    while (run < text.size() && passes_as_is(static_cast<unsigned char>(text[run]))) ++run;
    out.append(text, i, run - i);
    // The rest of the text needed no escapes.
    if (run == text.size()) break;
    i = run;
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      const auto* escape = std::find_if(std::begin(kShortEscapes), std::end(kShortEscapes),
                                        [c](const auto& e) { return e.first == c; });
      if (escape != std::end(kShortEscapes)) {
        out += escape->second;
      } else {
        append_u_escape(out, c);  // other control characters and DEL
      }
      ++i;
      continue;
    }
    const Utf8Step step = utf8_step(text, i);
    const char32_t cp = step.code_point;
    if (cp >= 0x10000) {
      append_u_escape(out, 0xD800 + ((cp - 0x10000) >> 10));
      append_u_escape(out, 0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      append_u_escape(out, cp);
    }
    // utf8_step reports how many bytes it consumed, including for ill-formed input.
    i += step.length;
  }
  out += '"';
}

void append_script_literal(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::string:
      append_script_string(out, value.get_ref<const std::string&>());
      return;
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      // Keys take the same escaping as string values, in the order items() yields them.
      for (const auto& [key, member] : value.items()) {
        if (!first) out += ',';
        first = false;
        append_script_string(out, key);
        out += ':';
        append_script_literal(out, member);
      }
      out += '}';
      return;
    }
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const Json& element : value) {
        if (!first) out += ',';
        first = false;
        append_script_literal(out, element);
      }
      out += ']';
      return;
    }
    default:
      // Numbers, booleans and null go through dump with ASCII output turned on.
      out += value.dump(-1, ' ', true, Json::error_handler_t::replace);
  }
}

}  // namespace corvel::framework
