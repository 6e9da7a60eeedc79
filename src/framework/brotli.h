#pragma once

#include <span>
#include <string>

#include "common/result.h"

namespace corvel::framework {

// Decompresses a Brotli stream whose decompressed size is known.
Result<std::string> brotli_decompress(std::span<const unsigned char> packed, size_t size);

}  // namespace corvel::framework
