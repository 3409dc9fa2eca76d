#include "core/ascii.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace core {
namespace {

const std::string kHex = "0123456789abcdefABCDEF0123456789abcdef0123456789ABCDEF0123456789";

TEST(Ascii, SixtyFourHexDigits) {
  ASSERT_EQ(kHex.size(), 64u);
  EXPECT_TRUE(is_hex64(kHex));
  EXPECT_FALSE(is_hex64(kHex.substr(1)));
  EXPECT_FALSE(is_hex64(kHex + "0"));
  EXPECT_FALSE(is_hex64(kHex.substr(1) + "g"));
  EXPECT_FALSE(is_hex64(kHex.substr(1) + "G"));
  EXPECT_FALSE(is_hex64(kHex.substr(1) + " "));
  EXPECT_FALSE(is_hex64(kHex.substr(2) + "\xC3\xA9"));
}

// Only A-Z fold: a byte from 0x80 up stays as it is, whatever the C locale says.
TEST(Ascii, CaseFoldsOnlyAsciiLetters) {
  EXPECT_TRUE(ascii_iequals("Content-Length", "content-LENGTH"));
  EXPECT_TRUE(ascii_iequals("", ""));
  EXPECT_FALSE(ascii_iequals("bearer", "bearer "));
  EXPECT_FALSE(ascii_iequals("[", "{")); // 0x5B and 0x7B differ by 0x20 but are no letters
  EXPECT_FALSE(ascii_iequals("\xC3\x89", "\xC3\xA9"));
  EXPECT_EQ(ascii_lowered("X-Requested-With \xC3\x89@[Z]"), "x-requested-with \xC3\x89@[z]");
}

// The neighbours of each range are the bytes a sloppy test lets through.
TEST(Ascii, LettersAndDigitsAreTheAsciiRangesOnly) {
  for (char c : std::string_view("azAZ09"))
    EXPECT_TRUE(is_ascii_alnum(c)) << c;
  for (char c : std::string_view("@[`{/:\xC1\xE1\xFA"))
    EXPECT_FALSE(is_ascii_alnum(c)) << static_cast<int>(static_cast<unsigned char>(c));
  EXPECT_FALSE(is_ascii_alpha('0'));
  EXPECT_FALSE(is_ascii_digit('a'));
}

// A field name or method is a token: one or more letters, digits and "!#$%&'*+-.^_`|~". A digit
// is as good as a letter ("Content-MD5", "X-B3-TraceId"); separators, blanks, control bytes,
// DEL and bytes from 0x80 up are never part of one.
TEST(Ascii, TokensAreTheTokenCharactersOnly) {
  using namespace std::string_literals;
  struct Case {
    std::string text;
    bool token;
  };
  std::vector<Case> cases = {
      {"Content-Type", true},
      {"Content-MD5", true},
      {"X-B3-TraceId", true},
      {"azAZ", true},
      {"0", true},
      {"09", true},
      {"", false},
      {"X A", false},
      {"X-A:", false},
      {"X\x7f", false},
      {"X\x80", false},
      {"X\xff", false},
      {"X\xc3\xa9", false},
      {"X\0"s, false},
      {"X\x01", false},
      {"X\x1f", false},
      {"X\r\n", false},
  };
  for (char c : "!#$%&'*+-.^_`|~"s)
    cases.push_back({std::string(1, c), true});
  for (char c : "()<>@,;:\\\"/[]?={} \t"s)
    cases.push_back({std::string(1, c), false});
  for (const auto& c : cases)
    EXPECT_EQ(is_token(c.text), c.token) << testing::PrintToString(c.text);
}

TEST(Ascii, TrimsSpacesAndTabsOnly) {
  EXPECT_EQ(trim_blanks(" \t a b \t "), "a b");
  EXPECT_EQ(trim_blanks(" \t "), "");
  EXPECT_EQ(trim_blanks("\r\nv\r\n"), "\r\nv\r\n");
}

} // namespace
} // namespace core
