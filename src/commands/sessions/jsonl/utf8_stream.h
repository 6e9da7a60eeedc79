// UTF-8 checked while a file is read in blocks.
#pragma once

#include <cstddef>
#include <string_view>

namespace corvel::sessions {

// The bytes of the text before a character that the end of the text cuts off (what utf8_step
// calls incomplete); the whole text when there is none.
size_t utf8_whole_prefix(std::string_view text);

// Checks UTF-8 handed over in pieces: a sequence cut between two pieces is completed by the
// next one. Accepts exactly what is_valid_utf8 accepts for the whole text.
class Utf8Stream {
 public:
  void feed(std::string_view piece);
  // True when everything fed so far is valid and no sequence is left unfinished.
  bool valid_at_end() const { return valid_ && pending_size_ == 0; }

 private:
  bool valid_ = true;
  char pending_[4] = {};
  size_t pending_size_ = 0;
};

}  // namespace corvel::sessions
