// CRC-32 eight bytes at a time ("slicing by 8"): one table per byte position.
#include "common/crc32.h"

#include <array>

namespace corvel {

namespace {

using Tables = std::array<std::array<uint32_t, 256>, 8>;

constexpr Tables make_tables() {
  Tables t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[0][i] = c;
  }
  for (size_t n = 1; n < t.size(); ++n) {
    for (uint32_t i = 0; i < 256; ++i) t[n][i] = (t[n - 1][i] >> 8) ^ t[0][t[n - 1][i] & 0xFF];
  }
  return t;
}

constexpr Tables kTables = make_tables();

uint32_t byte_at(std::string_view bytes, size_t i) {
  return static_cast<unsigned char>(bytes[i]);
}

}  // namespace

uint32_t crc32_update(uint32_t crc, std::string_view bytes) {
  const auto& t = kTables;
  uint32_t c = ~crc;
  size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    const uint32_t low = c ^ (byte_at(bytes, i) | byte_at(bytes, i + 1) << 8 |
                              byte_at(bytes, i + 2) << 16 | byte_at(bytes, i + 3) << 24);
    c = t[7][low & 0xFF] ^ t[6][(low >> 8) & 0xFF] ^ t[5][(low >> 16) & 0xFF] ^ t[4][low >> 24] ^
        t[3][byte_at(bytes, i + 4)] ^ t[2][byte_at(bytes, i + 5)] ^ t[1][byte_at(bytes, i + 6)] ^
        t[0][byte_at(bytes, i + 7)];
  }
  for (; i < bytes.size(); ++i) c = t[0][(c ^ byte_at(bytes, i)) & 0xFF] ^ (c >> 8);
  return ~c;
}

}  // namespace corvel
