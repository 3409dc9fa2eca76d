#pragma once
// Build-time helpers of the asset embedding tool, kept apart from its main so they can be tested.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace embed {

// "'sha256-<standard base64 with padding>'": a hash source for a policy's source list.
std::string hash_source(std::span<const std::uint8_t> bytes);
std::string hash_source(std::string_view text);

// The text of every inline script of an HTML page (a script element with text content), in
// document order, exactly as written between its tags. Comments are skipped.
std::vector<std::string_view> inline_script_texts(std::string_view html);

// One complete brotli stream of `bytes` at the highest quality.
std::vector<std::uint8_t> brotli_encode(std::span<const std::uint8_t> bytes);

// `text` as the body of a C++ string literal (quotes not included).
std::string cpp_string_literal(std::string_view text);

} // namespace embed
