/*
 * Inflates an embedded asset in one call, into a buffer sized from the length recorded for it.
 */
#include "framework/brotli.h"

#include <brotli/decode.h>

namespace corvel::framework {

Result<std::string> brotli_decompress(std::span<const unsigned char> packed, size_t size) {
  std::string out(size, '\0');
  size_t out_size = size;
  const auto status = BrotliDecoderDecompress(packed.size(), packed.data(), &out_size,
                                              reinterpret_cast<uint8_t*>(out.data()));
  // Output that stops short of the recorded size, or needs more room than it, counts as corrupt.
  if (status != BROTLI_DECODER_RESULT_SUCCESS || out_size != size) {
    return fail("corrupt embedded asset");
  }
  return out;
}

}  // namespace corvel::framework
