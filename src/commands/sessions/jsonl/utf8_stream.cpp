#include "commands/sessions/jsonl/utf8_stream.h"

#include <simdjson.h>

#include <algorithm>
#include <cstring>

#include "common/strings.h"

namespace corvel::sessions {

size_t utf8_whole_prefix(std::string_view text) {
  // Such a character can only begin in the last three bytes.
  const size_t n = text.size();
  for (size_t back = std::min<size_t>(3, n); back > 0; --back) {
    if (utf8_step(text, n - back).kind == Utf8Step::Kind::Incomplete) return n - back;
  }
  return n;
}

void Utf8Stream::feed(std::string_view piece) {
  if (!valid_ || piece.empty()) return;
  if (pending_size_ > 0) {
    // Complete the sequence cut at the end of the last piece.
    char seq[4];
    std::memcpy(seq, pending_, pending_size_);
    const size_t take = std::min(piece.size(), 4 - pending_size_);
    std::memcpy(seq + pending_size_, piece.data(), take);
    const Utf8Step step = utf8_step(std::string_view(seq, pending_size_ + take), 0);
    if (step.kind == Utf8Step::Kind::Invalid) {
      valid_ = false;
      return;
    }
    if (step.kind == Utf8Step::Kind::Incomplete) {
      // Still not complete: the piece was shorter than what is missing.
      std::memcpy(pending_ + pending_size_, piece.data(), take);
      pending_size_ += take;
      return;
    }
    piece.remove_prefix(step.length - pending_size_);
    pending_size_ = 0;
  }
  // The whole characters at once; a character cut by the end of the piece waits for the next.
  const size_t cut = utf8_whole_prefix(piece);
  if (!simdjson::validate_utf8(piece.data(), cut)) {
    valid_ = false;
  } else if (cut < piece.size()) {
    pending_size_ = piece.size() - cut;
    std::memcpy(pending_, piece.data() + cut, pending_size_);
  }
}

}  // namespace corvel::sessions
