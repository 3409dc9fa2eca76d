/*
 * Prepares web assets for embedding: it computes hash sources for a policy, finds the inline
 * scripts of a page, compresses bytes and writes text as C++ literal content. The functions keep
 * no state and do not call on each other, apart from the text form of hash_source, which forwards
 * to the byte form. The script texts are views into the page, so the page has to outlive them, and
 * each can be passed to hash_source as it is.
 */
#include "embed_lib.h"

#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace embed {

std::string hash_source(std::span<const std::uint8_t> bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(bytes.data(), bytes.size(), digest);
  // Base64 writes four characters for each started group of three bytes: 32 bytes make 11 groups
  // and 44 characters, plus one for the NUL that EVP_EncodeBlock adds. Its result `n` leaves the
  // NUL out.
  unsigned char b64[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
  const int n = EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<const char*>(b64), static_cast<std::size_t>(n)) +
         "'";
}

std::string hash_source(std::string_view text) {
  return hash_source(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

namespace {

// Only `text` is lowered, so `word` must be given in lower case. `at` may not exceed the text's
// size, or the subtraction would wrap.
bool starts_with_ci(std::string_view text, std::size_t at, std::string_view word) {
  if (text.size() - at < word.size())
    return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[at + i])) != word[i])
      return false;
  }
  return true;
}

// Keeps a longer name such as "<scripts" from being taken for a script element.
bool is_tag_name_end(char c) {
  return c == '>' || c == '/' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

// The position just after the '>' that closes the start tag opened at `at`, honouring quoted
// attribute values; npos when the tag never closes.
std::size_t end_of_start_tag(std::string_view html, std::size_t at) {
  // Holds the quote character that is open, or 0. In data-x="a>b" the ">" is skipped because the
  // quote is still open.
  char quote = 0;
  for (std::size_t i = at; i < html.size(); ++i) {
    const char c = html[i];
    if (quote) {
      if (c == quote)
        quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

} // namespace

std::vector<std::string_view> inline_script_texts(std::string_view html) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < html.size()) {
    const std::size_t lt = html.find('<', i);
    if (lt == std::string_view::npos)
      break;
    // A script inside a comment is not returned. A comment that never closes ends the search.
    if (html.substr(lt, 4) == "<!--") {
      const std::size_t end = html.find("-->", lt + 4);
      if (end == std::string_view::npos)
        break;
      i = end + 3;
      continue;
    }
    if (starts_with_ci(html, lt, "<script") && lt + 7 < html.size() &&
        is_tag_name_end(html[lt + 7])) {
      const std::size_t body = end_of_start_tag(html, lt + 7);
      if (body == std::string_view::npos)
        break;
      std::size_t close = body;
      // With no end tag, the text runs to the end of the page.
      while (close < html.size() && !starts_with_ci(html, close, "</script"))
        ++close;
      // An element without text, such as one with only a src, adds no entry.
      if (close > body)
        out.push_back(html.substr(body, close - body));
      // The next round finds the "<" of the end tag, which matches neither branch, and moves on by
      // one.
      i = close;
      continue;
    }
    i = lt + 1;
  }
  return out;
}

std::vector<std::uint8_t> brotli_encode(std::span<const std::uint8_t> bytes) {
  // The bound is 0 when it would not fit in size_t.
  std::size_t size = BrotliEncoderMaxCompressedSize(bytes.size());
  if (size == 0)
    size = bytes.size() + 1024;
  std::vector<std::uint8_t> out(size);
  // `size` goes in as the capacity of `out` and comes back as the length written, hence the resize
  // below.
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                             bytes.size(), bytes.data(), &size, out.data())) {
    throw std::runtime_error("brotli compression failed");
  }
  out.resize(size);
  return out;
}

std::string cpp_string_literal(std::string_view text) {
  std::string out;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      // A question mark is not copied as it is, so no trigraph can form in the literal.
      out += ch;
    } else if (c >= 0x20 && c < 0x7f && c != '?') {
      out += ch;
    } else {
      // Octal escapes are at most three digits, so a following digit cannot join them.
      const char oct[5] = {'\\', static_cast<char>('0' + (c >> 6)),
                           static_cast<char>('0' + ((c >> 3) & 7)),
                           static_cast<char>('0' + (c & 7)), 0};
      // The byte 0xE9 gives the digits 3, 5 and 1, so "\351". Small values are padded: a newline
      // is "\012".
      out += oct;
    }
  }
  return out;
}

} // namespace embed
