// Percent-decoding and application/x-www-form-urlencoded.
#include "url/detail.h"
#include "url/url.h"

namespace url {

void append_percent_decoded(std::string& out, std::string_view text, bool plus_as_space) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Both digits must lie inside the text, so a cut or invalid escape such as "%4" or "%zz" is
    // copied unchanged, not rejected.
    if (c == '%' && i + 2 < text.size() && detail::hex_value(text[i + 1]) >= 0 &&
        detail::hex_value(text[i + 2]) >= 0) {
      // "%41" gives 4 * 16 + 1 = 65, which is 'A'. The output is not scanned again, so "%2541"
      // becomes "%41".
      out.push_back(
          static_cast<char>(detail::hex_value(text[i + 1]) * 16 + detail::hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(plus_as_space && c == '+' ? ' ' : c);
    }
  }
}

std::string percent_decode(std::string_view text) {
  std::string out;
  // Decoding never lengthens the text, so this one reservation is enough.
  out.reserve(text.size());
  append_percent_decoded(out, text);
  return out;
}

void form_urlencode_append(std::string& out, std::string_view bytes) {
  for (char ch : bytes) {
    // Unsigned, because a negative char would give a negative index into the hex digits below.
    auto c = static_cast<unsigned char>(ch);
    if (core::is_ascii_alnum(ch) || c == '*' || c == '-' || c == '.' || c == '_') {
      out.push_back(ch);
    } else if (c == ' ') {
      // A literal '+' falls to the escape branch as "%2B", so the two stay distinct when decoded.
      out.push_back('+');
    } else {
      const char esc[3] = {'%', detail::kHexUpper[c >> 4], detail::kHexUpper[c & 15]};
      out.append(esc, 3);
    }
  }
}

std::string form_urlencode(const FormPairs& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    // Works as a "not the first pair" test because even an empty name and value leave a '='
    // behind.
    if (!out.empty())
      out.push_back('&');
    form_urlencode_append(out, name);
    out.push_back('=');
    form_urlencode_append(out, value);
  }
  return out;
}

namespace {
std::string decode_form_part(std::string_view part) {
  std::string out;
  out.reserve(part.size());
  append_percent_decoded(out, part, /*plus_as_space=*/true);
  return out;
}
} // namespace

FormPairs form_urldecode(std::string_view text) {
  FormPairs pairs;
  std::size_t start = 0;
  // `start` may equal the size after a trailing '&'; the piece is then empty and the loop ends.
  while (start <= text.size()) {
    auto amp = text.find('&', start);
    std::string_view piece =
        text.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    if (!piece.empty()) {
      // Split at the first '=' and before decoding: "a=b=c" gives "a" and "b=c", and an escaped
      // "%26" or "%3D" stays data. Without '=', the whole piece is the name.
      auto eq = piece.find('=');
      std::string_view name = piece.substr(0, eq);
      std::string_view value =
          eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
      pairs.emplace_back(decode_form_part(name), decode_form_part(value));
    }
    if (amp == std::string_view::npos)
      break;
    start = amp + 1;
  }
  return pairs;
}

} // namespace url
