// Text helpers shared by every module: trimming, UTF-8 repair, line splitting.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvel {

// Removes Unicode white space (as UTF-8) from both ends.
std::string_view trim(std::string_view text);
std::string trim_copy(std::string_view text);

// Decodes bytes as UTF-8, replacing each invalid sequence with U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// What begins at text[i] (i < text.size()) when the text is read as UTF-8.
struct Utf8Step {
  enum class Kind {
    Char,        // a whole character
    Invalid,     // an ill-formed maximal subpart: one U+FFFD stands for it
    Incomplete,  // the start of a character cut off by the end of the text
  };
  Kind kind;
  size_t length;                 // bytes it takes
  char32_t code_point = 0xFFFD;  // the character; U+FFFD for the other kinds
};
Utf8Step utf8_step(std::string_view text, size_t i);

// True when the text is valid UTF-8.
bool is_valid_utf8(std::string_view bytes);

// Splits on "\n"; a "\r" before the "\n" is kept in the line. No empty last line for a
// trailing newline.
std::vector<std::string> split_lines(std::string_view text);

bool starts_with(std::string_view text, std::string_view prefix);
bool ends_with(std::string_view text, std::string_view suffix);

// ASCII lower-casing; other bytes unchanged.
std::string ascii_lower(std::string_view text);

// True when the text holds an ASCII control character (below 0x20, or 0x7F).
bool has_control_chars(std::string_view text);

// The 64-bit FNV-1a hash of the bytes: a short, stable name for a longer text (not a defence
// against anyone choosing texts that collide).
uint64_t fnv1a_64(std::string_view bytes);

}  // namespace corvel
