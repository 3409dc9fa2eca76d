#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/secret.h"

namespace assets_test {

inline std::vector<std::uint8_t> bytes(std::string_view s) {
  return {s.begin(), s.end()};
}
inline std::string text(std::span<const std::uint8_t> b) {
  return {b.begin(), b.end()};
}

// A hash source computed independently of the embedding tool.
inline std::string expected_hash_source(std::string_view content) {
  const auto digest = core::sha256(content);
  return "'sha256-" + core::base64_std(digest) + "'";
}

} // namespace assets_test
