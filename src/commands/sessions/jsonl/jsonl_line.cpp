// What the reader tells of one line: whether it may hold some needles, and its members. A line
// too long to hold is searched, trimmed and parsed from the file in pieces.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <istream>
#include <streambuf>
#include <string>

#include "commands/sessions/jsonl/jsonl_reader.h"
#include "commands/sessions/jsonl/needle_search.h"
#include "commands/sessions/jsonl/utf8_stream.h"
#include "common/strings.h"

namespace corvel::sessions {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Offset of the first byte after the leading white space of the text, or text.size() when the
// text is all white space.
size_t leading_space(std::string_view text) {
  const std::string_view kept = trim(text);
  return kept.empty() ? text.size() : static_cast<size_t>(kept.data() - text.data());
}

// A stream over [begin, end) of a file, read in pieces of `piece` bytes.
class FileRangeBuf : public std::streambuf {
 public:
  FileRangeBuf(int fd, uint64_t begin, uint64_t end, size_t piece)
      : fd_(fd), pos_(begin), end_(end), piece_size_(piece), piece_(new char[piece]) {}
  bool failed() const { return failed_; }

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    if (pos_ >= end_) return traits_type::eof();
    const size_t want = static_cast<size_t>(std::min<uint64_t>(piece_size_, end_ - pos_));
    ssize_t got;
    do {
      got = ::pread(fd_, piece_.get(), want, static_cast<off_t>(pos_));
    } while (got < 0 && errno == EINTR);
    if (got <= 0) {
      failed_ = true;
      return traits_type::eof();
    }
    pos_ += static_cast<uint64_t>(got);
    setg(piece_.get(), piece_.get(), piece_.get() + got);
    return traits_type::to_int_type(*gptr());
  }

 private:
  int fd_;
  uint64_t pos_;
  uint64_t end_;
  size_t piece_size_;
  std::unique_ptr<char[]> piece_;
  bool failed_ = false;
};

}  // namespace

std::pair<uint64_t, uint64_t> JsonlReader::trimmed_range(const JsonlLine& line) {
  // The range is cut into windows at character boundaries, so that trim sees whole characters.
  constexpr size_t kWindow = 4096;
  std::string window;
  uint64_t begin = line.offset;
  uint64_t end = line.offset + line.size;
  while (begin < end) {
    const size_t size = static_cast<size_t>(std::min<uint64_t>(kWindow, end - begin));
    window.resize(size);
    if (!read_at(begin, window.data(), size)) return {begin, begin};
    // A character cut at the window's end is left to the next window.
    const size_t usable = begin + size < end ? utf8_whole_prefix(window) : size;
    const size_t skip = leading_space(std::string_view(window.data(), usable));
    begin += skip;
    if (skip < usable || usable == 0) break;
  }
  while (end > begin) {
    const size_t size = static_cast<size_t>(std::min<uint64_t>(kWindow, end - begin));
    window.resize(size);
    if (!read_at(end - size, window.data(), size)) return {begin, begin};
    size_t from = 0;
    if (end - size > begin) {
      // The bytes of a character cut at the window's start (at most three, none of which begins
      // a character) are left to the window before, which ends with them.
      while (from < std::min<size_t>(size, 3) &&
             utf8_step(window, from).kind == Utf8Step::Kind::Invalid) {
        ++from;
      }
    }
    const std::string_view usable(window.data() + from, size - from);
    const std::string_view kept = trim(usable);
    if (!kept.empty()) {
      end = end - size + static_cast<size_t>(kept.data() + kept.size() - window.data());
      break;
    }
    end -= usable.size();
    if (usable.empty()) break;
  }
  return {begin, end};
}

std::optional<std::vector<bool>> JsonlReader::needles_in(
    const JsonlLine& line, std::initializer_list<std::string_view> needles) {
  std::vector<bool> found;
  if (line.held) {
    if (has_ascii_escape(line.text)) return std::nullopt;
    for (const auto n : needles) found.push_back(contains_needle(line.text, n));
    return found;
  }
  // Search the line piece by piece; each piece starts with the end of the one before, so a
  // needle across the cut is found.
  found.assign(needles.size(), false);
  size_t longest = 6;  // an escape "\u00XX"
  for (const auto n : needles) longest = std::max(longest, n.size());
  std::string piece;
  uint64_t pos = line.offset;
  const uint64_t end = line.offset + line.size;
  size_t carried = 0;
  while (pos < end) {
    const size_t size = static_cast<size_t>(std::min<uint64_t>(kPiece, end - pos));
    piece.resize(carried + size);
    if (!read_at(pos, piece.data() + carried, size)) break;
    pos += size;
    if (has_ascii_escape(piece)) return std::nullopt;
    size_t i = 0;
    for (const auto n : needles) {
      if (!found[i] && contains_needle(piece, n)) found[i] = true;
      ++i;
    }
    carried = std::min(piece.size(), longest - 1);
    piece.erase(0, piece.size() - carried);
  }
  return found;
}

bool JsonlReader::may_hold_all(const JsonlLine& line,
                               std::initializer_list<std::string_view> needles) {
  const auto found = needles_in(line, needles);
  return !found || std::all_of(found->begin(), found->end(), [](bool f) { return f; });
}

bool JsonlReader::may_hold_any(const JsonlLine& line,
                               std::initializer_list<std::string_view> needles) {
  const auto found = needles_in(line, needles);
  return !found || std::any_of(found->begin(), found->end(), [](bool f) { return f; });
}

bool JsonlReader::parse(const JsonlLine& line, LineMembers& members) {
  if (line.held) {
    if (line.text.empty() || starts_with(line.text, kByteOrderMark)) return false;
    return members.parse(line.text);
  }
  const auto [begin, end] = trimmed_range(line);
  if (end - begin < kByteOrderMark.size()) {
    // Too short to be anything but a blank line or a bit of a number: parse it as held.
    std::string text(static_cast<size_t>(end - begin), '\0');
    if (text.empty() || !read_at(begin, text.data(), text.size())) return false;
    return !starts_with(text, kByteOrderMark) && members.parse(text);
  }
  char head[3];
  if (!read_at(begin, head, sizeof head) || std::string_view(head, sizeof head) == kByteOrderMark) {
    return false;
  }
  FileRangeBuf buf(fd_->get(), begin, end, kPiece);
  std::istream stream(&buf);
  const bool parsed = members.parse(stream);
  return parsed && !buf.failed();
}

}  // namespace corvel::sessions
