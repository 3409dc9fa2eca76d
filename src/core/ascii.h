#pragma once
// ASCII character helpers. Protocol text (header names, schemes, hex tokens) is compared and
// lower-cased byte by byte, never through the C locale: a byte from 0x80 up is never a letter.
#include <cstddef>
#include <string>
#include <string_view>

namespace core {

constexpr char ascii_lower(char c) noexcept {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

inline std::string ascii_lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    c = ascii_lower(c);
  return out;
}

// Equal when lower-cased as ASCII.
constexpr bool ascii_iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size())
    return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i]))
      return false;
  return true;
}

constexpr bool is_ascii_digit(char c) noexcept {
  return c >= '0' && c <= '9';
}
constexpr bool is_ascii_alpha(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
constexpr bool is_ascii_alnum(char c) noexcept {
  return is_ascii_alpha(c) || is_ascii_digit(c);
}
constexpr bool is_hex_digit(char c) noexcept {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A token's character (RFC 9110 5.6.2): letters, digits and "!#$%&'*+-.^_`|~".
constexpr bool is_token_char(char c) noexcept {
  return is_ascii_alnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// A token: one or more token characters (a method, a field name).
constexpr bool is_token(std::string_view text) noexcept {
  if (text.empty())
    return false;
  for (char c : text)
    if (!is_token_char(c))
      return false;
  return true;
}

// Exactly 64 hexadecimal digits, either case: the form of a 32-byte token on the wire.
constexpr bool is_hex64(std::string_view text) noexcept {
  if (text.size() != 64)
    return false;
  for (char c : text)
    if (!is_hex_digit(c))
      return false;
  return true;
}

// Text a header value may hold as it is: tabs and the visible ASCII range with the space.
constexpr bool is_header_text(std::string_view text) noexcept {
  for (unsigned char c : text)
    if (c != '\t' && (c < 0x20 || c > 0x7E))
      return false;
  return true;
}

// Without the spaces and tabs at either end.
constexpr std::string_view trim_blanks(std::string_view s) noexcept {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

// Calls `f` with each element of a comma-separated field value (RFC 9110 5.6.1), blanks
// trimmed; empty elements are passed too, for the caller to skip.
template <class F> constexpr void for_each_list_element(std::string_view value, F&& f) {
  for (;;) {
    const auto comma = value.find(',');
    f(trim_blanks(value.substr(0, comma)));
    if (comma == std::string_view::npos)
      return;
    value.remove_prefix(comma + 1);
  }
}

// The first element of a comma-separated field value, blanks trimmed.
constexpr std::string_view first_list_element(std::string_view value) noexcept {
  return trim_blanks(value.substr(0, value.find(',')));
}

} // namespace core
