// A zip's stored names read from its central directory with their lengths, where the archive
// library would end a name at a NUL byte.
#include <algorithm>

#include "platform/archive_reader.h"

namespace corvel::platform::archive_detail {

namespace {

constexpr uint32_t kEndSignature = 0x06054b50;
constexpr uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr uint32_t kZip64EndSignature = 0x06064b50;
constexpr uint32_t kEntrySignature = 0x02014b50;
constexpr size_t kEndSize = 22;
constexpr size_t kMaxComment = 0xFFFF;
constexpr size_t kZip64LocatorSize = 20;
constexpr size_t kZip64EndSize = 56;
constexpr size_t kEntrySize = 46;
// A bigger directory (a million entries) is left to the library's own reading.
constexpr uint64_t kMaxDirectory = uint64_t{64} << 20;

uint64_t little_endian(std::string_view bytes, size_t at, size_t width) {
  uint64_t value = 0;
  for (size_t i = width; i-- > 0;) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

// A name as it may be shown: a NUL byte as "\0".
std::string shown(std::string name) {
  for (size_t at = name.find('\0'); at != std::string::npos; at = name.find('\0', at + 2)) {
    name.replace(at, 1, "\\0");
  }
  return name;
}

}  // namespace

std::optional<std::string> zip_name_with_nul(uint64_t size, const ReadAt& read_at) {
  if (size < kEndSize) return std::nullopt;
  const uint64_t tail_size = std::min<uint64_t>(size, kEndSize + kMaxComment);
  const uint64_t tail_start = size - tail_size;
  std::string tail;
  if (!read_at(tail_start, tail_size, tail) || tail.size() != tail_size) return std::nullopt;
  // The end record: the last signature that a whole record follows.
  size_t end = tail.size() - kEndSize + 1;
  do {
    if (end-- == 0) return std::nullopt;
  } while (little_endian(tail, end, 4) != kEndSignature);

  // The directory lies right before the end record, or before the zip64 end record that a
  // locator right before the end record points at.
  uint64_t directory_end = tail_start + end;
  uint64_t directory_size = little_endian(tail, end + 12, 4);
  std::string locator;
  if (directory_end >= kZip64LocatorSize &&
      read_at(directory_end - kZip64LocatorSize, kZip64LocatorSize, locator) &&
      locator.size() == kZip64LocatorSize &&
      little_endian(locator, 0, 4) == kZip64LocatorSignature) {
    const uint64_t record_at = little_endian(locator, 8, 8);
    std::string record;
    if (size < kZip64EndSize || record_at > size - kZip64EndSize ||
        !read_at(record_at, kZip64EndSize, record) || record.size() != kZip64EndSize ||
        little_endian(record, 0, 4) != kZip64EndSignature) {
      return std::nullopt;
    }
    directory_end = record_at;
    directory_size = little_endian(record, 40, 8);
  }
  if (directory_size > directory_end || directory_size > kMaxDirectory) return std::nullopt;
  std::string directory;
  if (!read_at(directory_end - directory_size, directory_size, directory) ||
      directory.size() != directory_size) {
    return std::nullopt;
  }
  for (size_t at = 0; at + kEntrySize <= directory.size();) {
    if (little_endian(directory, at, 4) != kEntrySignature) break;
    const size_t name_size = little_endian(directory, at + 28, 2);
    const size_t extra_size = little_endian(directory, at + 30, 2);
    const size_t comment_size = little_endian(directory, at + 32, 2);
    if (at + kEntrySize + name_size > directory.size()) break;
    const std::string_view name = std::string_view(directory).substr(at + kEntrySize, name_size);
    if (name.find('\0') != std::string_view::npos) return shown(decode_stored_name(name));
    at += kEntrySize + name_size + extra_size + comment_size;
  }
  return std::nullopt;
}

}  // namespace corvel::platform::archive_detail
