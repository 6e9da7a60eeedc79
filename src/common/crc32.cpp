// CRC-32 through zlib's own (the archive library's, already in the process), which is faster than
// a table of our own.
#include "common/crc32.h"

#include <zlib.h>

namespace corvel {

uint32_t crc32_update(uint32_t crc, std::string_view bytes) {
  // zlib reads a null buffer as a request for the initial value, which would lose `crc`.
  if (bytes.empty()) return crc;
  return static_cast<uint32_t>(
      crc32_z(crc, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
}

}  // namespace corvel
