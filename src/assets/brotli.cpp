#include "assets/brotli.h"

#include <brotli/decode.h>

#include <memory>

namespace assets {

std::optional<std::vector<std::uint8_t>> brotli_decode(std::span<const std::uint8_t> stream) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state)
    return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(stream.size() * 3 + 64);
  const std::uint8_t* next_in = stream.data();
  std::size_t avail_in = stream.size();
  std::uint8_t chunk[16384];
  for (;;) {
    std::uint8_t* next_out = chunk;
    std::size_t avail_out = sizeof chunk;
    const BrotliDecoderResult r = BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in,
                                                                &avail_out, &next_out, nullptr);
    out.insert(out.end(), chunk, next_out);
    if (r == BROTLI_DECODER_RESULT_SUCCESS) {
      // Bytes after the end of the stream mean the stored value is not one clean stream.
      if (avail_in != 0)
        return std::nullopt;
      return out;
    }
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT)
      continue;
    return std::nullopt; // error, or input ended before the stream did
  }
}

} // namespace assets
