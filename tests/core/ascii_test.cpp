#include "core/ascii.h"

#include <gtest/gtest.h>

#include <string>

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

TEST(Ascii, TrimsSpacesAndTabsOnly) {
  EXPECT_EQ(trim_blanks(" \t a b \t "), "a b");
  EXPECT_EQ(trim_blanks(" \t "), "");
  EXPECT_EQ(trim_blanks("\r\nv\r\n"), "\r\nv\r\n");
}

} // namespace
} // namespace core
