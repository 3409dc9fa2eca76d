#pragma once
// Whole-buffer brotli decoding of the stored asset streams.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace assets {

// Decodes one complete brotli stream (RFC 7932). Nothing when the stream is malformed,
// truncated, or followed by extra bytes.
std::optional<std::vector<std::uint8_t>> brotli_decode(std::span<const std::uint8_t> stream);

} // namespace assets
