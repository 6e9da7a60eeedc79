// CRC-32 as zip and gzip use it (the reflected polynomial 0xEDB88320).
#pragma once

#include <cstdint>
#include <string_view>

namespace corvel {

// The CRC-32 of the bytes that `crc` was the CRC-32 of, followed by `bytes` (0 for no bytes).
uint32_t crc32_update(uint32_t crc, std::string_view bytes);

}  // namespace corvel
