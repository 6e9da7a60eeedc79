// Zip archives written byte by byte, for the layouts that archiving libraries will not write:
// names stored in a code page without the UTF-8 flag, a NUL byte inside a name, an entry whose
// compressed data is given as it stands (another tool's LZMA stream), sizes that lie, attributes
// that say something else than the name, and local headers that say something else than the
// central directory.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvel::testing {

// What an entry's local header says where it differs from its central directory record.
struct RawLocalHeader {
  std::optional<std::string> name{};
  std::optional<uint16_t> flags{};
  std::optional<uint16_t> method{};
  std::optional<uint32_t> crc{};
  std::optional<uint32_t> compressed_size{};
  std::optional<uint32_t> size{};
  std::string extra{};
};

struct RawZipEntry {
  std::string name;    // stored bytes, unchanged
  std::string data{};  // stored bytes: the compressed data for any method but 0
  uint16_t method = 0;
  uint16_t flags = 0;  // 0x0800: the name is UTF-8; 0x0008: a data descriptor follows the data
  // The uncompressed size and CRC-32 to record; by default those of `data` (right for method 0).
  std::optional<uint32_t> size{};
  std::optional<uint32_t> crc{};
  std::string extra{};  // the central directory record's extra field
  // The central directory record's host system (3: Unix, 0: MS-DOS) and external attributes; by
  // default Unix, with a folder's or a file's mode by the name's trailing "/".
  uint8_t host = 3;
  std::optional<uint32_t> attributes{};
  // With flag 0x0008: the local header holds zeros for the CRC and sizes (unless `local` gives
  // them) and a data descriptor with the central directory's values follows the data.
  RawLocalHeader local{};
  std::optional<uint32_t> descriptor_crc{};  // the data descriptor's CRC, where it differs
  // Where the central directory record points; by default at this entry's own local header.
  // An index into the entries: the record points at that entry's local header.
  std::optional<size_t> points_at{};
};

inline uint32_t crc32_of(std::string_view bytes) {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char b : bytes) crc = table[(crc ^ b) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

inline void put_u16(std::string& to, uint32_t v) {
  to.push_back(static_cast<char>(v & 0xFF));
  to.push_back(static_cast<char>((v >> 8) & 0xFF));
}

inline void put_u32(std::string& to, uint32_t v) {
  put_u16(to, v & 0xFFFF);
  put_u16(to, v >> 16);
}

inline void put_u64(std::string& to, uint64_t v) {
  put_u32(to, static_cast<uint32_t>(v));
  put_u32(to, static_cast<uint32_t>(v >> 32));
}

// An extra field block: its id, size and data.
inline std::string extra_field(uint16_t id, std::string_view data) {
  std::string out;
  put_u16(out, id);
  put_u16(out, static_cast<uint32_t>(data.size()));
  out += data;
  return out;
}

// Info-ZIP's Unicode Path field (0x7075): the UTF-8 name for the stored name `stored`.
inline std::string unicode_path_field(std::string_view stored, std::string_view utf8,
                                      std::optional<uint32_t> crc = std::nullopt) {
  std::string data(1, '\x01');
  put_u32(data, crc.value_or(crc32_of(stored)));
  data += utf8;
  return extra_field(0x7075, data);
}

// A zip archive of the entries in order: local headers with their data, the central directory
// (in `central_order` when given: indexes into the entries), the end record.
inline std::string make_raw_zip(const std::vector<RawZipEntry>& entries,
                                const std::vector<size_t>& central_order = {}) {
  std::string out;
  std::vector<std::string> records;
  std::vector<uint32_t> offsets;
  for (const RawZipEntry& e : entries) {
    const uint32_t offset = static_cast<uint32_t>(out.size());
    offsets.push_back(offset);
    const uint32_t size = e.size.value_or(static_cast<uint32_t>(e.data.size()));
    const uint32_t compressed = static_cast<uint32_t>(e.data.size());
    const uint32_t crc = e.crc.value_or(crc32_of(e.data));
    const bool descriptor = (e.flags & 0x0008) != 0;
    const uint16_t version = e.method == 14 ? 63 : 20;
    const std::string& local_name = e.local.name.value_or(e.name);
    // Local header.
    put_u32(out, 0x04034b50);
    put_u16(out, version);
    put_u16(out, e.local.flags.value_or(e.flags));
    put_u16(out, e.local.method.value_or(e.method));
    put_u16(out, 0);       // time
    put_u16(out, 0x5A21);  // date: 2025-01-01
    put_u32(out, e.local.crc.value_or(descriptor ? 0 : crc));
    put_u32(out, e.local.compressed_size.value_or(descriptor ? 0 : compressed));
    put_u32(out, e.local.size.value_or(descriptor ? 0 : size));
    put_u16(out, static_cast<uint32_t>(local_name.size()));
    put_u16(out, static_cast<uint32_t>(e.local.extra.size()));
    out += local_name;
    out += e.local.extra;
    out += e.data;
    if (descriptor) {
      put_u32(out, 0x08074b50);
      put_u32(out, e.descriptor_crc.value_or(crc));
      put_u32(out, compressed);
      put_u32(out, size);
    }
    // Central directory record.
    std::string& central = records.emplace_back();
    put_u32(central, 0x02014b50);
    put_u16(central, (e.host << 8) | version);  // made by
    put_u16(central, version);
    put_u16(central, e.flags);
    put_u16(central, e.method);
    put_u16(central, 0);
    put_u16(central, 0x5A21);
    put_u32(central, crc);
    put_u32(central, compressed);
    put_u32(central, size);
    put_u16(central, static_cast<uint32_t>(e.name.size()));
    put_u16(central, static_cast<uint32_t>(e.extra.size()));
    put_u16(central, 0);  // comment
    put_u16(central, 0);  // disk
    put_u16(central, 0);  // internal attributes
    put_u32(central, e.attributes.value_or((e.name.ends_with('/') ? 040755u : 0100644u) << 16));
    put_u32(central, 0);  // the local header's offset, below
    central += e.name;
    central += e.extra;
  }
  std::vector<size_t> order = central_order;
  if (order.empty()) {
    for (size_t i = 0; i < entries.size(); ++i) order.push_back(i);
  }
  const uint32_t central_offset = static_cast<uint32_t>(out.size());
  for (size_t i : order) {
    std::string record = records[i];
    const uint32_t offset = offsets[entries[i].points_at.value_or(i)];
    for (size_t k = 0; k < 4; ++k) record[42 + k] = static_cast<char>((offset >> (8 * k)) & 0xFF);
    out += record;
  }
  const uint32_t central_size = static_cast<uint32_t>(out.size()) - central_offset;
  put_u32(out, 0x06054b50);
  put_u16(out, 0);
  put_u16(out, 0);
  put_u16(out, static_cast<uint32_t>(order.size()));
  put_u16(out, static_cast<uint32_t>(order.size()));
  put_u32(out, central_size);
  put_u32(out, central_offset);
  put_u16(out, 0);
  return out;
}

}  // namespace corvel::testing
