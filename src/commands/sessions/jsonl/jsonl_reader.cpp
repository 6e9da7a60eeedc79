#include "commands/sessions/jsonl/jsonl_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <string>

#include "commands/sessions/jsonl/needle_search.h"
#include "common/fs.h"
#include "common/strings.h"

namespace corvel::sessions {
namespace {

constexpr uint64_t kNoEnd = std::numeric_limits<uint64_t>::max();
// The buffer of the last reader that ended on this thread, kept for the next one.
thread_local std::unique_ptr<char[]> spare_buffer;
thread_local size_t spare_capacity = 0;

}  // namespace

Result<JsonlReader> JsonlReader::open(const std::filesystem::path& file, ReaderLimits limits) {
  // Opened without blocking: a pipe in a file's place would otherwise wait for a writer forever.
  auto fd = std::make_shared<UniqueFd>(
      ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!*fd) return fail(errno_text(errno));
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return fail(errno_text(errno));
  if (S_ISDIR(st.st_mode)) return fail(errno_text(EISDIR));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  return JsonlReader(std::move(fd), 0, kNoEnd, limits, true);
}

JsonlReader::JsonlReader(std::shared_ptr<UniqueFd> fd, uint64_t begin, uint64_t end,
                         ReaderLimits limits, bool check_encoding)
    : fd_(std::move(fd)),
      end_limit_(end),
      limits_(limits),
      check_encoding_(check_encoding),
      capacity_(limits.line + limits.block),
      buffer_offset_(begin),
      file_pos_(begin) {}

void JsonlReader::acquire_buffer() {
  if (buffer_) return;
  // Taken when the reading starts, on the thread that reads. A thread reading many files in a
  // row reuses one buffer: a fresh one each time would cost page faults on every file.
  if (spare_buffer && spare_capacity == capacity_) {
    buffer_ = std::move(spare_buffer);
  } else {
    buffer_.reset(new char[capacity_]);
  }
}

JsonlReader::JsonlReader(JsonlReader&&) noexcept = default;
JsonlReader& JsonlReader::operator=(JsonlReader&&) noexcept = default;

JsonlReader::~JsonlReader() {
  if (buffer_) {
    spare_buffer = std::move(buffer_);
    spare_capacity = capacity_;
  }
}

JsonlReader JsonlReader::lines_between(uint64_t begin, uint64_t end) const {
  return JsonlReader(fd_, begin, end, limits_, false);
}

Result<std::vector<JsonlReader>> JsonlReader::split(size_t parts) const {
  struct stat st {};
  if (::fstat(fd_->get(), &st) != 0) return fail(errno_text(errno));
  const auto size = static_cast<uint64_t>(st.st_size);
  const uint64_t step = std::max<uint64_t>(size / std::max<size_t>(parts, 1), limits_.part);
  std::vector<JsonlReader> readers;
  uint64_t begin = buffer_offset_;
  std::string window;
  while (readers.size() + 1 < parts && size - std::min(size, begin) > step + limits_.part / 2) {
    // The part ends after the first line break at or after the step: lines are never cut.
    uint64_t end = begin + step;
    for (bool found = false; !found && end < size;) {
      window.resize(static_cast<size_t>(std::min<uint64_t>(kPiece, size - end)));
      ssize_t got;
      do {
        got = ::pread(fd_->get(), window.data(), window.size(), static_cast<off_t>(end));
      } while (got < 0 && errno == EINTR);
      if (got < 0) return fail(errno_text(errno));
      if (got == 0) break;
      const void* nl = std::memchr(window.data(), '\n', static_cast<size_t>(got));
      found = nl != nullptr;
      end += found ? static_cast<uint64_t>(static_cast<const char*>(nl) - window.data()) + 1
                   : static_cast<uint64_t>(got);
    }
    if (end >= size) break;
    readers.push_back(JsonlReader(fd_, begin, end, limits_, check_encoding_));
    begin = end;
  }
  readers.push_back(JsonlReader(fd_, begin, end_limit_, limits_, check_encoding_));
  return readers;
}

bool JsonlReader::read_at(uint64_t offset, char* out, size_t size) {
  while (size > 0) {
    const ssize_t got = ::pread(fd_->get(), out, size, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out += got;
    size -= static_cast<size_t>(got);
    offset += static_cast<uint64_t>(got);
  }
  return true;
}

bool JsonlReader::fill() {
  if (eof_ || read_error_) return false;
  acquire_buffer();
  // Room for one block at the end of the buffer: move the unread part to the front.
  if (capacity_ - filled_ < limits_.block) {
    std::memmove(buffer_.get(), buffer_.get() + start_, filled_ - start_);
    buffer_offset_ += start_;
    filled_ -= start_;
    start_ = 0;
  }
  size_t want = std::min(limits_.block, capacity_ - filled_);
  if (end_limit_ != kNoEnd)
    want = static_cast<size_t>(std::min<uint64_t>(want, end_limit_ - file_pos_));
  if (want == 0) {
    eof_ = true;
    return false;
  }
  ssize_t got;
  do {
    got = ::pread(fd_->get(), buffer_.get() + filled_, want, static_cast<off_t>(file_pos_));
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    read_error_ = true;
    return false;
  }
  if (got == 0) {
    eof_ = true;
    return false;
  }
  if (check_encoding_)
    utf8_.feed(std::string_view(buffer_.get() + filled_, static_cast<size_t>(got)));
  filled_ += static_cast<size_t>(got);
  file_pos_ += static_cast<uint64_t>(got);
  return true;
}

std::optional<JsonlLine> JsonlReader::next() {
  acquire_buffer();
  bool too_long = false;
  uint64_t long_offset = 0;
  for (;;) {
    const char* data = buffer_.get();
    const void* nl = std::memchr(data + start_ + scanned_, '\n', filled_ - start_ - scanned_);
    if (nl != nullptr || ((eof_ || read_error_) && (filled_ > start_ || too_long))) {
      const size_t end = nl ? static_cast<size_t>(static_cast<const char*>(nl) - data) : filled_;
      JsonlLine line;
      if (!too_long && end - start_ > limits_.line) {
        too_long = true;
        long_offset = buffer_offset_ + start_;
      }
      if (too_long) {
        line.offset = long_offset;
        line.size = buffer_offset_ + end - long_offset;
        line.held = false;
      } else {
        line.offset = buffer_offset_ + start_;
        line.size = end - start_;
        line.text = trim(std::string_view(data + start_, end - start_));
      }
      start_ = nl ? end + 1 : end;
      scanned_ = 0;
      return line;
    }
    if (eof_ || read_error_) return std::nullopt;
    scanned_ = filled_ - start_;
    if (scanned_ > limits_.line) {
      // Too long to hold: remember where it began and keep only the search for its end.
      if (!too_long) long_offset = buffer_offset_ + start_;
      too_long = true;
      start_ = filled_;
      scanned_ = 0;
    }
    fill();
  }
}

std::optional<JsonlLine> JsonlReader::next_holding(std::initializer_list<std::string_view> needles,
                                                   const std::function<bool()>& enough) {
  acquire_buffer();
  const NeedleSearch search(needles);
  size_t searched = 0;  // bytes from start_ where no needle begins
  for (;;) {
    char* const data = buffer_.get();
    const size_t hit = search.first(std::string_view(data, filled_), start_ + searched);
    if (hit != std::string_view::npos) {
      // The line holding it begins after the last line break before it.
      if (const void* nl = ::memrchr(data + start_, '\n', hit - start_)) {
        start_ = static_cast<size_t>(static_cast<const char*>(nl) - data) + 1;
      }
      scanned_ = hit - start_;
      return next();
    }
    if (eof_ || read_error_) {
      start_ = filled_;
      scanned_ = 0;
      return std::nullopt;
    }
    // Nothing in the buffer but maybe a needle cut by its end: the whole lines are passed over,
    // the unfinished last one is kept.
    const size_t unsure = std::min(filled_ - start_, search.longest() - 1);
    searched = std::max(searched, filled_ - start_ - unsure);
    if (const void* nl = ::memrchr(data + start_ + scanned_, '\n', filled_ - start_ - scanned_)) {
      const size_t line_start = static_cast<size_t>(static_cast<const char*>(nl) - data) + 1;
      searched -= std::min(searched, line_start - start_);
      start_ = line_start;
    }
    scanned_ = filled_ - start_;
    // A line too long to hold is handed over as next() hands it, to be searched from the file.
    if (scanned_ > limits_.line) return next();
    if (enough && enough()) return std::nullopt;
    fill();
  }
}

void JsonlReader::finish() {
  start_ = filled_ = scanned_ = 0;
  while (fill()) start_ = filled_ = 0;
}

bool JsonlReader::read_whole_valid() const {
  return eof_ && !read_error_ && (!check_encoding_ || utf8_.valid_at_end());
}

}  // namespace corvel::sessions
