// Host parsing: IPv6 literals, opaque hosts of non-special schemes, and domains, which go
// through IDNA (ICU's UTS #46 processing) and may turn out to be IPv4 addresses.
#include "url/detail.h"
#include "url/url.h"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

namespace url::detail {
namespace {

bool is_forbidden_host_byte(unsigned char c) {
  switch (c) {
  case 0x00:
  case '\t':
  case '\n':
  case '\r':
  case ' ':
  case '#':
  case '/':
  case ':':
  case '<':
  case '>':
  case '?':
  case '@':
  case '[':
  case '\\':
  case ']':
  case '^':
  case '|':
    return true;
  default:
    return false;
  }
}

bool is_forbidden_domain_byte(unsigned char c) {
  return is_forbidden_host_byte(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// ---- IPv6 ----

std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> address{};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  const std::size_t n = in.size();
  auto at = [&](std::size_t i) -> int { return i < n ? static_cast<unsigned char>(in[i]) : -1; };

  if (at(p) == ':') {
    if (at(p + 1) != ':')
      return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (at(p) != -1) {
    if (piece == 8)
      return std::nullopt;
    if (at(p) == ':') {
      if (compress != -1)
        return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && p < n && hex_value(in[p]) >= 0) {
      value = value * 16 + static_cast<unsigned>(hex_value(in[p]));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0)
        return std::nullopt;
      p -= static_cast<std::size_t>(length);
      if (piece > 6)
        return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != -1) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (p >= n || !is_ascii_digit(in[p]))
          return std::nullopt;
        while (p < n && is_ascii_digit(in[p])) {
          int number = in[p] - '0';
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            return std::nullopt;
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255)
            return std::nullopt;
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4)
          ++piece;
      }
      if (numbers_seen != 4)
        return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      if (at(p) == -1)
        return std::nullopt;
    } else if (at(p) != -1) {
      return std::nullopt;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress != -1) {
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

void append_ipv6(std::string& out, const std::array<std::uint16_t, 8>& a) {
  // The first longest run of two or more zero pieces is written as "::".
  int compress = -1;
  int best = 1;
  for (int i = 0; i < 8;) {
    if (a[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && a[j] == 0)
      ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j;
  }
  out.push_back('[');
  for (int i = 0; i < 8; ++i) {
    if (i == compress) {
      out.append(i == 0 ? "::" : ":");
      i += best - 1;
      continue;
    }
    char buf[4];
    int len = 0;
    unsigned v = a[i];
    do {
      buf[len++] = "0123456789abcdef"[v & 15];
      v >>= 4;
    } while (v != 0);
    while (len > 0)
      out.push_back(buf[--len]);
    if (i != 7)
      out.push_back(':');
  }
  out.push_back(']');
}

// ---- IPv4 ----

// One dotted part: decimal, "0x"/"0X" hex or "0"-prefixed octal. Values above 2^32 saturate,
// which every caller rejects anyway.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view in) {
  if (in.empty())
    return std::nullopt;
  unsigned radix = 10;
  if (in.size() >= 2 && in[0] == '0' && (in[1] == 'x' || in[1] == 'X')) {
    in.remove_prefix(2);
    radix = 16;
  } else if (in.size() >= 2 && in[0] == '0') {
    in.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char c : in) {
    int d = hex_value(c);
    if (d < 0 || static_cast<unsigned>(d) >= radix)
      return std::nullopt;
    value = value * radix + static_cast<unsigned>(d);
    if (value > (std::uint64_t{1} << 40))
      value = std::uint64_t{1} << 40;
  }
  return value;
}

bool ends_in_a_number(std::string_view in) {
  if (!in.empty() && in.back() == '.') {
    in.remove_suffix(1);
    if (in.empty())
      return false; // the input was a single "." only
  }
  auto dot = in.rfind('.');
  std::string_view last = dot == std::string_view::npos ? in : in.substr(dot + 1);
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_ascii_digit))
    return true;
  return parse_ipv4_number(last).has_value();
}

bool append_ipv4(std::string& out, std::string_view in) {
  if (!in.empty() && in.back() == '.')
    in.remove_suffix(1);
  std::uint64_t numbers[4];
  int count = 0;
  std::size_t start = 0;
  while (true) {
    auto dot = in.find('.', start);
    std::string_view part = in.substr(start, dot == std::string_view::npos ? in.npos : dot - start);
    if (count == 4)
      return false;
    auto v = parse_ipv4_number(part);
    if (!v)
      return false;
    numbers[count++] = *v;
    if (dot == std::string_view::npos)
      break;
    start = dot + 1;
  }
  for (int i = 0; i + 1 < count; ++i) {
    if (numbers[i] > 255)
      return false;
  }
  if (numbers[count - 1] >= (std::uint64_t{1} << (8 * (5 - count))))
    return false;
  std::uint64_t ipv4 = numbers[count - 1];
  for (int i = 0; i + 1 < count; ++i)
    ipv4 += numbers[i] << (8 * (3 - i));
  for (int shift = 24; shift >= 0; shift -= 8) {
    out.append(std::to_string((ipv4 >> shift) & 0xFF));
    if (shift != 0)
      out.push_back('.');
  }
  return true;
}

// ---- domains ----

const UIDNA* uts46() {
  // Nontransitional processing, bidi and joiner checks; no STD3 rules. Built once; ICU's
  // UTS #46 object is immutable and safe to share between threads.
  static const UIDNA* idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* p = uidna_openUTS46(
        UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
    return U_SUCCESS(status) ? p : nullptr;
  }();
  return idna;
}

// Errors that the URL rules leave unchecked: hyphen placement and DNS lengths.
constexpr std::uint32_t kIgnoredIdnaErrors =
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
    UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

// The IDNA mapping table changed after the one built into the ICU we link (Unicode 15.0): a few
// characters that it still refuses are now mapped or ignored, as current browsers do. They are
// rewritten before ICU sees the name. Returns the UTF-8 replacement (possibly empty: ignored),
// or nullopt when the code point keeps its ICU treatment.
std::optional<std::string_view> newer_idna_mapping(char32_t cp) {
  switch (cp) {
  case 0x04C0:
    return "\xD3\x8F"; // CYRILLIC LETTER PALOCHKA -> U+04CF
  case 0x180E:
    return ""; // MONGOLIAN VOWEL SEPARATOR: ignored
  case 0x1E9E:
    return "\xC3\x9F"; // CAPITAL SHARP S -> U+00DF
  case 0x2183:
    return "\xE2\x86\x84"; // ROMAN NUMERAL REVERSED ONE HUNDRED -> U+2184
  case 0x2F868:
    return "\xE3\x9B\xBC"; // CJK compatibility ideographs -> their
  case 0x2F874:
    return "\xE5\xBD\x93"; // canonical equivalents
  case 0x2F91F:
    return "\xF0\xA4\x8E\xAB";
  case 0x2F95F:
    return "\xE7\xAB\xAE";
  case 0x2F9BF:
    return "\xE4\x97\x97";
  default:
    if (cp >= 0x206A && cp <= 0x206F)
      return ""; // deprecated format characters: ignored
    return std::nullopt;
  }
}

// Decodes one UTF-8 sequence at `i`; anything malformed comes back as 0xFFFD with length 1,
// which ICU then refuses on its own.
char32_t decode_utf8(std::string_view s, std::size_t i, std::size_t& len) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  len = 1;
  if (c < 0x80)
    return c;
  int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : -1;
  if (extra < 0 || i + static_cast<std::size_t>(extra) >= s.size())
    return 0xFFFD;
  char32_t cp = c & (0x3F >> extra);
  for (int k = 1; k <= extra; ++k) {
    if ((b(i + k) & 0xC0) != 0x80)
      return 0xFFFD;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are malformed too: they must not reach
  // ICU as the character they imitate.
  constexpr char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
  if (c >= 0xF5 || cp < kMin[extra] || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
    return 0xFFFD;
  }
  len = static_cast<std::size_t>(extra) + 1;
  return cp;
}

// `domain` with the newer mappings applied; empty `storage` and `domain` itself when none apply.
std::string_view apply_newer_idna_mappings(std::string_view domain, std::string& storage) {
  bool changed = false;
  for (std::size_t i = 0; i < domain.size();) {
    std::size_t len;
    char32_t cp = decode_utf8(domain, i, len);
    auto mapped = cp >= 0x80 ? newer_idna_mapping(cp) : std::nullopt;
    if (mapped && !changed) {
      storage.assign(domain.data(), i);
      changed = true;
    }
    if (changed) {
      if (mapped) {
        storage.append(*mapped);
      } else {
        storage.append(domain.data() + i, len);
      }
    }
    i += len;
  }
  return changed ? std::string_view(storage) : domain;
}

bool domain_to_ascii(std::string& out, std::string_view domain) {
  const std::size_t mark = out.size();
  bool ascii = true;
  for (char c : domain) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) {
    // For ASCII input the mapping is lower-casing; labels already in "xn--" form pass as they
    // are, as browsers do.
    out.resize(mark + domain.size());
    char* dst = out.data() + mark;
    for (char c : domain)
      *dst++ = ascii_lower(c);
  } else {
    const UIDNA* idna = uts46();
    if (idna == nullptr)
      return false;
    std::string mapped;
    domain = apply_newer_idna_mappings(domain, mapped);
    char buf[256];
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    UErrorCode status = U_ZERO_ERROR;
    int32_t len = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()),
                                         buf, sizeof buf, &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      std::string big(static_cast<std::size_t>(len), '\0');
      info = UIDNA_INFO_INITIALIZER;
      status = U_ZERO_ERROR;
      len = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()),
                                   big.data(), len, &info, &status);
      if (U_FAILURE(status) || (info.errors & ~kIgnoredIdnaErrors) != 0)
        return false;
      out.append(big.data(), static_cast<std::size_t>(len));
    } else {
      if (U_FAILURE(status) || (info.errors & ~kIgnoredIdnaErrors) != 0)
        return false;
      out.append(buf, static_cast<std::size_t>(len));
    }
  }
  std::string_view result(out.data() + mark, out.size() - mark);
  if (result.empty())
    return false;
  for (char c : result) {
    if (is_forbidden_domain_byte(static_cast<unsigned char>(c)))
      return false;
  }
  return true;
}

} // namespace

bool append_host(std::string& out, std::string_view input, bool is_opaque) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']')
      return false;
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address)
      return false;
    append_ipv6(out, *address);
    return true;
  }
  if (is_opaque) {
    for (char c : input) {
      if (is_forbidden_host_byte(static_cast<unsigned char>(c)))
        return false;
    }
    append_encoded(out, input, kC0Set);
    return true;
  }
  if (input.empty())
    return false;

  const std::size_t mark = out.size();
  bool ok;
  if (input.find('%') == std::string_view::npos) {
    ok = domain_to_ascii(out, input);
  } else {
    ok = domain_to_ascii(out, percent_decode(input));
  }
  if (!ok)
    return false;
  std::string_view ascii(out.data() + mark, out.size() - mark);
  if (ends_in_a_number(ascii)) {
    std::string copy(ascii);
    out.resize(mark);
    return append_ipv4(out, copy);
  }
  return true;
}

} // namespace url::detail

namespace url {

std::optional<std::string> parse_host(std::string_view input, bool is_opaque) {
  std::string out;
  if (!detail::append_host(out, input, is_opaque))
    return std::nullopt;
  return out;
}

} // namespace url
