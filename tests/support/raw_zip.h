// Zip archives written byte by byte, for the layouts that archiving libraries will not write:
// names stored in a code page without the UTF-8 flag, a NUL byte inside a name, an entry whose
// compressed data is given as it stands (another tool's LZMA stream), sizes that lie.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvel::testing {

struct RawZipEntry {
  std::string name;  // stored bytes, unchanged
  std::string data;  // stored bytes: the compressed data for any method but 0
  uint16_t method = 0;
  uint16_t flags = 0;  // 0x0800: the name is UTF-8
  // The uncompressed size and CRC-32 to record; by default those of `data` (right for method 0).
  std::optional<uint32_t> size{};
  std::optional<uint32_t> crc{};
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

// A zip archive of the entries in order: local headers with their data, the central directory,
// the end record.
inline std::string make_raw_zip(const std::vector<RawZipEntry>& entries) {
  std::string out;
  const auto u16 = [](std::string& to, uint32_t v) {
    to.push_back(static_cast<char>(v & 0xFF));
    to.push_back(static_cast<char>((v >> 8) & 0xFF));
  };
  const auto u32 = [&](std::string& to, uint32_t v) {
    u16(to, v & 0xFFFF);
    u16(to, v >> 16);
  };
  std::string central;
  for (const RawZipEntry& e : entries) {
    const uint32_t offset = static_cast<uint32_t>(out.size());
    const uint32_t size = e.size.value_or(static_cast<uint32_t>(e.data.size()));
    const uint32_t crc = e.crc.value_or(crc32_of(e.data));
    const uint16_t version = e.method == 14 ? 63 : 20;
    // Local header.
    u32(out, 0x04034b50);
    u16(out, version);
    u16(out, e.flags);
    u16(out, e.method);
    u16(out, 0);       // time
    u16(out, 0x5A21);  // date: 2025-01-01
    u32(out, crc);
    u32(out, static_cast<uint32_t>(e.data.size()));
    u32(out, size);
    u16(out, static_cast<uint32_t>(e.name.size()));
    u16(out, 0);
    out += e.name;
    out += e.data;
    // Central directory record.
    u32(central, 0x02014b50);
    u16(central, 0x0300 | version);  // made on Unix
    u16(central, version);
    u16(central, e.flags);
    u16(central, e.method);
    u16(central, 0);
    u16(central, 0x5A21);
    u32(central, crc);
    u32(central, static_cast<uint32_t>(e.data.size()));
    u32(central, size);
    u16(central, static_cast<uint32_t>(e.name.size()));
    u16(central, 0);  // extra
    u16(central, 0);  // comment
    u16(central, 0);  // disk
    u16(central, 0);  // internal attributes
    u32(central, (e.name.ends_with('/') ? 040755u : 0100644u) << 16);
    u32(central, offset);
    central += e.name;
  }
  const uint32_t central_offset = static_cast<uint32_t>(out.size());
  out += central;
  u32(out, 0x06054b50);
  u16(out, 0);
  u16(out, 0);
  u16(out, static_cast<uint32_t>(entries.size()));
  u16(out, static_cast<uint32_t>(entries.size()));
  u32(out, static_cast<uint32_t>(central.size()));
  u32(out, central_offset);
  u16(out, 0);
  return out;
}

}  // namespace corvel::testing
