#pragma once
// Internals shared by the URL module's sources: the percent-encode sets and host parsing into
// a caller's buffer.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/ascii.h"

namespace url::detail {

// One bit per byte: set means the byte is written as "%XX". Bytes from 0x80 up are always in.
struct EncodeSet {
  std::array<std::uint64_t, 4> bits{};
  constexpr bool has(unsigned char c) const { return (bits[c >> 6] >> (c & 63)) & 1u; }
  constexpr EncodeSet with(std::string_view chars) const {
    EncodeSet s = *this;
    for (char ch : chars) {
      auto c = static_cast<unsigned char>(ch);
      s.bits[c >> 6] |= std::uint64_t{1} << (c & 63);
    }
    return s;
  }
};

constexpr EncodeSet make_c0_set() {
  EncodeSet s;
  s.bits[0] = 0xFFFFFFFFu;                     // 0x00-0x1F
  s.bits[1] = std::uint64_t{1} << (0x7F - 64); // DEL
  s.bits[2] = ~std::uint64_t{0};
  s.bits[3] = ~std::uint64_t{0};
  return s;
}

inline constexpr EncodeSet kC0Set = make_c0_set();
inline constexpr EncodeSet kFragmentSet = kC0Set.with(" \"<>`");
inline constexpr EncodeSet kQuerySet = kC0Set.with(" \"#<>");
inline constexpr EncodeSet kSpecialQuerySet = kQuerySet.with("'");
inline constexpr EncodeSet kPathSet = kQuerySet.with("?^`{}");
inline constexpr EncodeSet kUserinfoSet = kPathSet.with("/:;=@[\\]|");

inline constexpr char kHexUpper[] = "0123456789ABCDEF";

// Appends `in`, writing the bytes of `set` as "%XX".
inline void append_encoded(std::string& out, std::string_view in, const EncodeSet& set) {
  std::size_t run = 0; // start of the pending run of bytes that need no encoding
  for (std::size_t i = 0; i < in.size(); ++i) {
    auto c = static_cast<unsigned char>(in[i]);
    if (set.has(c)) {
      out.append(in.data() + run, i - run);
      const char esc[3] = {'%', kHexUpper[c >> 4], kHexUpper[c & 15]};
      out.append(esc, 3);
      run = i + 1;
    }
  }
  out.append(in.data() + run, in.size() - run);
}

inline int hex_value(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

using core::ascii_lower;
using core::is_ascii_alpha;
using core::is_ascii_digit;

// Host parsing: appends the serialized host to `out`. False (with `out` unspecified past its
// old size) when the host is not valid.
bool append_host(std::string& out, std::string_view input, bool is_opaque);

} // namespace url::detail
