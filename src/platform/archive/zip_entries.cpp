// A zip's entries as its central directory lists them, each record checked against the local
// header it points at: the archive library takes an entry's name, method and sizes from the local
// header, listings take them from the central directory, and the two must agree.
#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "common/crc32.h"
#include "common/strings.h"
#include "platform/archive/reader.h"

namespace corvel::platform::archive_detail {

namespace {

using Step = ExtractError::Step;

constexpr uint32_t kEndSignature = 0x06054b50;
constexpr uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr uint32_t kZip64EndSignature = 0x06064b50;
constexpr uint32_t kEntrySignature = 0x02014b50;
constexpr uint32_t kLocalSignature = 0x04034b50;
constexpr size_t kEndSize = 22;
constexpr size_t kMaxComment = 0xFFFF;
constexpr size_t kZip64LocatorSize = 20;
constexpr size_t kZip64EndSize = 56;
constexpr size_t kEntrySize = 46;
constexpr size_t kLocalSize = 30;
// What a local header's extra field usually takes (times, owners, zip64 sizes): read with its name.
constexpr size_t kExtraMargin = 64;
// A bigger directory (a million entries) is refused rather than held in memory.
constexpr uint64_t kMaxDirectory = uint64_t{64} << 20;
// A size or offset that lives in the zip64 extra field.
constexpr uint64_t kInZip64 = 0xFFFFFFFF;
// General purpose flags: the data is encrypted; the CRC and sizes follow the data (the local
// header may hold zeros); the name is UTF-8.
constexpr uint16_t kEncrypted = 0x0001;
constexpr uint16_t kDataDescriptor = 0x0008;
constexpr uint16_t kUtf8Name = 0x0800;
constexpr uint16_t kZip64Field = 0x0001;
constexpr uint16_t kUnicodePathField = 0x7075;
// External attributes that make a folder: the MS-DOS directory bit, or a Unix mode (the high 16
// bits) of type S_IFDIR; a file's Unix type is S_IFREG.
constexpr uint32_t kDosFolder = 0x10;
constexpr uint32_t kUnixType = 0170000u << 16;
constexpr uint32_t kUnixFolder = 0040000u << 16;
constexpr uint32_t kUnixFile = 0100000u << 16;
// Python's zipfile writes an empty file compressed with LZMA as a stream of its header and end
// mark that the library cannot read; such an entry is written empty unread.
constexpr uint16_t kLzma = 14;
constexpr uint64_t kMaxEmptyLzmaStream = 32;

uint64_t little_endian(std::string_view bytes, size_t at, size_t width) {
  uint64_t value = 0;
  for (size_t i = width; i-- > 0;) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

// What a central directory record or a local header says about an entry.
struct Header {
  std::string name;                         // as stored
  std::optional<std::string> unicode_name;  // a Unicode path field of this name, valid UTF-8
  uint16_t flags = 0;
  uint16_t method = 0;
  uint32_t crc = 0;
  uint64_t compressed = 0;
  uint64_t size = 0;
  uint64_t offset = 0;         // a record's: where its local header is
  uint32_t attributes = 0;     // a record's external attributes
  uint64_t attributes_at = 0;  // and where in the archive they are
  uint64_t end = 0;            // a local header's: where it ends and the data begins

  bool has_nul() const {
    return name.find('\0') != std::string::npos ||
           (unicode_name && unicode_name->find('\0') != std::string::npos);
  }
  // A name with a NUL byte as it is shown.
  std::string nul_name(CodePage page) const {
    if (name.find('\0') == std::string::npos && unicode_name) return *unicode_name;
    return decode_stored_name(name, page);
  }
  // The name it gives: its Unicode path field's, else the stored name decoded.
  std::string decoded_name(CodePage page) const {
    return unicode_name ? *unicode_name : decode_stored_name(name, page);
  }
};

// Reads the extra field the way the library does: zip64 values for the fields that hold
// 0xFFFFFFFF (the size, the compressed size, then a record's offset), and a Unicode path field
// whose CRC is that of the stored name. False when a block runs past the field's end or a zip64
// value is missing.
bool read_extra(std::string_view extra, bool record, Header& header) {
  for (size_t at = 0; at + 4 <= extra.size();) {
    const uint16_t id = static_cast<uint16_t>(little_endian(extra, at, 2));
    const size_t length = little_endian(extra, at + 2, 2);
    at += 4;
    if (length > extra.size() - at) return false;
    const std::string_view data = extra.substr(at, length);
    at += length;
    if (id == kZip64Field) {
      size_t used = 0;
      for (uint64_t* field :
           {&header.size, &header.compressed, record ? &header.offset : nullptr}) {
        if (field == nullptr || *field != kInZip64) continue;
        if (used + 8 > data.size()) return false;
        *field = little_endian(data, used, 8);
        used += 8;
      }
    } else if (id == kUnicodePathField && data.size() >= 5 && !header.unicode_name &&
               little_endian(data, 1, 4) == crc32_update(0, header.name) &&
               is_valid_utf8(data.substr(5))) {
      header.unicode_name = std::string(data.substr(5));
    }
  }
  return true;
}

// The central directory's bytes, where they are in the archive, and the amount to add to the
// offsets it records (the bytes before the archive of a self-extracting one).
struct Directory {
  std::string bytes;
  uint64_t start = 0;
  int64_t correction = 0;
};

std::expected<Directory, ReadFault> read_directory(uint64_t size, const ReadAt& read_at) {
  const auto damaged = [](std::string detail) {
    return std::unexpected(ReadFault{Step::ReadArchive, {}, std::move(detail)});
  };
  const uint64_t tail_size = std::min<uint64_t>(size, kEndSize + kMaxComment);
  const uint64_t tail_start = size - tail_size;
  std::string tail;
  if (size < kEndSize || !read_at(tail_start, tail_size, tail) || tail.size() != tail_size) {
    return damaged("no central directory found");
  }
  // The end record: the last signature that a whole record follows.
  size_t end = tail.size() - kEndSize + 1;
  do {
    if (end-- == 0) return damaged("no central directory found");
  } while (little_endian(tail, end, 4) != kEndSignature);

  // The directory lies right before the end record, or before the zip64 end record that a
  // locator right before the end record points at.
  uint64_t directory_end = tail_start + end;
  uint64_t directory_size = little_endian(tail, end + 12, 4);
  uint64_t recorded_start = little_endian(tail, end + 16, 4);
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
      return damaged("its zip64 end record is not where its locator says");
    }
    directory_end = record_at;
    directory_size = little_endian(record, 40, 8);
    recorded_start = little_endian(record, 48, 8);
  }
  if (directory_size > directory_end) return damaged("its central directory is damaged");
  if (directory_size > kMaxDirectory) {
    return damaged("its central directory is larger than 64 MiB");
  }
  Directory directory;
  const uint64_t start = directory_end - directory_size;
  if (!read_at(start, directory_size, directory.bytes) ||
      directory.bytes.size() != directory_size) {
    return damaged("its central directory cannot be read");
  }
  directory.start = start;
  directory.correction = static_cast<int64_t>(start) - static_cast<int64_t>(recorded_start);
  return directory;
}

// The records of the directory, which they must fill.
std::optional<std::vector<Header>> read_records(const Directory& directory) {
  const std::string_view bytes = directory.bytes;
  std::vector<Header> records;
  for (size_t at = 0; at < bytes.size();) {
    if (bytes.size() - at < kEntrySize || little_endian(bytes, at, 4) != kEntrySignature) {
      return std::nullopt;
    }
    const size_t name_size = little_endian(bytes, at + 28, 2);
    const size_t extra_size = little_endian(bytes, at + 30, 2);
    const size_t comment_size = little_endian(bytes, at + 32, 2);
    if (bytes.size() - at - kEntrySize < name_size + extra_size + comment_size) {
      return std::nullopt;
    }
    Header& record = records.emplace_back();
    record.flags = static_cast<uint16_t>(little_endian(bytes, at + 8, 2));
    record.method = static_cast<uint16_t>(little_endian(bytes, at + 10, 2));
    record.crc = static_cast<uint32_t>(little_endian(bytes, at + 16, 4));
    record.compressed = little_endian(bytes, at + 20, 4);
    record.size = little_endian(bytes, at + 24, 4);
    record.attributes = static_cast<uint32_t>(little_endian(bytes, at + 38, 4));
    record.attributes_at = directory.start + at + 38;
    record.offset = little_endian(bytes, at + 42, 4);
    record.name = bytes.substr(at + kEntrySize, name_size);
    // As the library does: the correction applies to the 32-bit offset only.
    if (record.offset != kInZip64) record.offset += directory.correction;
    if (!read_extra(bytes.substr(at + kEntrySize + name_size, extra_size), true, record)) {
      return std::nullopt;
    }
    at += kEntrySize + name_size + extra_size + comment_size;
  }
  return records;
}

// The local header at `offset`. One read takes the fixed part and as much of the name and extra
// field as `expected` (the record's name and a margin) leads to expect; a longer rest takes a
// second.
std::optional<Header> read_local_header(uint64_t size, uint64_t offset, size_t expected,
                                        const ReadAt& read_at) {
  if (offset > size || size - offset < kLocalSize) return std::nullopt;
  const size_t first =
      static_cast<size_t>(std::min<uint64_t>(size - offset, kLocalSize + expected));
  std::string bytes;
  if (!read_at(offset, first, bytes) || bytes.size() != first ||
      little_endian(bytes, 0, 4) != kLocalSignature) {
    return std::nullopt;
  }
  Header local;
  local.flags = static_cast<uint16_t>(little_endian(bytes, 6, 2));
  local.method = static_cast<uint16_t>(little_endian(bytes, 8, 2));
  local.crc = static_cast<uint32_t>(little_endian(bytes, 14, 4));
  local.compressed = little_endian(bytes, 18, 4);
  local.size = little_endian(bytes, 22, 4);
  const size_t name_size = little_endian(bytes, 26, 2);
  const size_t extra_size = little_endian(bytes, 28, 2);
  local.end = offset + kLocalSize + name_size + extra_size;
  if (local.end > size) return std::nullopt;
  const size_t whole = kLocalSize + name_size + extra_size;
  if (bytes.size() < whole) {
    std::string more;
    const size_t missing = whole - bytes.size();
    if (!read_at(offset + bytes.size(), missing, more) || more.size() != missing) {
      return std::nullopt;
    }
    bytes += more;
  }
  const std::string_view rest = std::string_view(bytes).substr(kLocalSize, name_size + extra_size);
  local.name = rest.substr(0, name_size);
  if (!read_extra(rest.substr(name_size), false, local)) return std::nullopt;
  return local;
}

// The reason a record (its name decoded: `name`) and its local header do not describe the same
// entry; none when they do.
std::optional<ReadFault> compare(const Header& record, const std::string& name, const Header& local,
                                 CodePage page) {
  const auto refused = [&](std::string detail) {
    return ReadFault{Step::Refused, name, std::move(detail)};
  };
  if (local.has_nul()) {
    return ReadFault{Step::UnsafeName, local.nul_name(page), "name with a NUL byte"};
  }
  // The same stored bytes give the same name; other bytes may too (a Unicode path field in one).
  const bool same_bytes = local.name == record.name && local.unicode_name == record.unicode_name;
  if (const std::string local_name = same_bytes ? name : local.decoded_name(page);
      local_name != name) {
    return refused(fmt::format("its local header names {}", local_name));
  }
  if (local.method != record.method) {
    return refused("compression methods differ between its headers");
  }
  // The library goes by the local header's flag, listings by the record's.
  if ((local.flags & kEncrypted) != (record.flags & kEncrypted)) {
    return refused("encryption flags differ between its headers");
  }
  // With a data descriptor the local header may leave the values to it, as zeros.
  const bool descriptor = (local.flags & kDataDescriptor) != 0;
  const auto agree = [descriptor](uint64_t in_local, uint64_t in_record) {
    return in_local == in_record || (descriptor && in_local == 0);
  };
  if (!agree(local.size, record.size) || !agree(local.compressed, record.compressed)) {
    return refused("sizes differ between its headers");
  }
  if (!agree(local.crc, record.crc)) return refused("CRCs differ between its headers");
  return std::nullopt;
}

// A file's attributes to lay over those of an entry that is a file but whose record gives a
// folder's; none for any other entry.
std::optional<Overlay> file_attributes(const Header& record, const std::string& name) {
  const bool folder_attributes =
      (record.attributes & kDosFolder) != 0 || (record.attributes & kUnixType) == kUnixFolder;
  if (!folder_attributes || record.size == 0 || name.ends_with('/') || name.ends_with('\\')) {
    return std::nullopt;
  }
  uint32_t attributes = record.attributes & ~kDosFolder;
  if ((attributes & kUnixType) == kUnixFolder) attributes = (attributes & ~kUnixType) | kUnixFile;
  Overlay overlay{.offset = record.attributes_at, .bytes = std::string(4, '\0')};
  for (size_t i = 0; i < 4; ++i) overlay.bytes[i] = static_cast<char>(attributes >> (8 * i));
  return overlay;
}

}  // namespace

std::expected<std::vector<ZipEntry>, ReadFault> read_zip_entries(uint64_t size,
                                                                 const ReadAt& read_at) {
  auto directory = read_directory(size, read_at);
  if (!directory) return std::unexpected(directory.error());
  auto records = read_records(*directory);
  if (!records) {
    return std::unexpected(ReadFault{Step::ReadArchive, {}, "its central directory is damaged"});
  }

  // One code page for the archive, chosen from the names the listing shows.
  std::vector<std::string_view> stored;
  for (const Header& record : *records) {
    if (!record.unicode_name) stored.push_back(record.name);
  }
  const CodePage page = choose_code_page(stored);

  std::vector<ZipEntry> entries;
  std::map<uint64_t, std::string> by_offset;  // local header offsets, and the names there
  for (const Header& record : *records) {
    if (record.has_nul()) {
      return std::unexpected(
          ReadFault{Step::UnsafeName, record.nul_name(page), "name with a NUL byte"});
    }
    const std::string name = record.decoded_name(page);
    const auto local =
        read_local_header(size, record.offset, record.name.size() + kExtraMargin, read_at);
    if (!local) {
      return std::unexpected(
          ReadFault{Step::ReadEntry, name, "no local header where the central directory says"});
    }
    if (auto fault = compare(record, name, *local, page)) return std::unexpected(std::move(*fault));
    if (auto [at, added] = by_offset.emplace(record.offset, name); !added) {
      return std::unexpected(ReadFault{
          Step::Refused, name, fmt::format("its local header is also that of {}", at->second)});
    }
    entries.push_back(ZipEntry{
        .name = name,
        .local_header = record.offset,
        .header_end = local->end,
        .compressed = record.compressed,
        .size = record.size,
        .crc = record.crc,
        .read_data = !(record.method == kLzma && record.size == 0 && local->size == 0 &&
                       record.crc == 0 && record.compressed <= kMaxEmptyLzmaStream),
        .bad_utf8_flag = (local->flags & kUtf8Name) != 0 && !is_valid_utf8(local->name),
        .file_attributes = file_attributes(record, name),
    });
  }
  // The library reads the entries in the order of their local headers.
  std::stable_sort(entries.begin(), entries.end(), [](const ZipEntry& a, const ZipEntry& b) {
    return a.local_header < b.local_header;
  });
  return entries;
}

}  // namespace corvel::platform::archive_detail
