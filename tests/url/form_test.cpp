// application/x-www-form-urlencoded and percent-decoding.
#include "url/url.h"

#include <gtest/gtest.h>

namespace {

TEST(FormEncode, KeepsOnlyAlphanumericsAndFourMarks) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // A space turns into "+", so a real plus has to become "%2B" to survive decoding. The row with a
  // NUL byte gives its length, as the view would otherwise stop before the first byte.
  const Case cases[] = {
      {"", ""},
      {"AZaz09*-._", "AZaz09*-._"},
      {"a b", "a+b"},
      {"+", "%2B"},
      {"~!'()", "%7E%21%27%28%29"},
      {"a=b&c", "a%3Db%26c"},
      {"%", "%25"},
      {"http://127.0.0.1:1/__desktop/oauth/callback",
       "http%3A%2F%2F127.0.0.1%3A1%2F__desktop%2Foauth%2Fcallback"},
      {"\xC3\xA9", "%C3%A9"}, // é as UTF-8 bytes, upper-case hex
      {std::string_view("\0\x7F\xFF", 3), "%00%7F%FF"},
  };
  for (const auto& c : cases) {
    // Starting from a non-empty string shows that the function appends and leaves the existing
    // text alone.
    std::string out = "prefix";
    url::form_urlencode_append(out, c.in);
    EXPECT_EQ(out, "prefix" + std::string(c.out)) << c.in;
  }
}

TEST(FormEncode, JoinsPairsInOrder) {
  EXPECT_EQ(url::form_urlencode({}), "");
  // Empty names and values keep their "=", and the repeated "b" is neither merged nor sorted.
  EXPECT_EQ(url::form_urlencode({{"b", "2"}, {"a", ""}, {"", "x y"}, {"b", "1"}}),
            "b=2&a=&=x+y&b=1");
}

TEST(FormDecode, SplitsDecodesAndKeepsOrder) {
  struct Case {
    std::string_view in;
    url::FormPairs out;
  };
  // Pieces are split at "&" and "=" before they are decoded, so the "%3D%3D" in the code value
  // ends up as data and not as a separator.
  const Case cases[] = {
      {"", {}},
      {"&&&", {}},
      {"a=1&b=2&a=3", {{"a", "1"}, {"b", "2"}, {"a", "3"}}},
      {"a", {{"a", ""}}}, // no "=": empty value
      {"=v", {{"", "v"}}},
      {"a==b", {{"a", "=b"}}},               // split at the first "=" only
      {"&a=1&&b&", {{"a", "1"}, {"b", ""}}}, // empty pieces skipped
      {"a+b=c+d%2B", {{"a b", "c d+"}}},     // "+" is a space, "%2B" a plus
      {"code=abc%3D%3D&state=%E2%82%AC", {{"code", "abc=="}, {"state", "\xE2\x82\xAC"}}},
      {"bad=%zz%4&x=%", {{"bad", "%zz%4"}, {"x", "%"}}}, // broken escapes stay literal
  };
  for (const auto& c : cases)
    EXPECT_EQ(url::form_urldecode(c.in), c.out) << c.in;
}

TEST(FormDecode, RoundTripsArbitraryBytes) {
  std::string all;
  for (int i = 0; i < 256; ++i)
    all.push_back(static_cast<char>(i));
  // The second pair holds the characters that have a meaning in the format itself.
  url::FormPairs pairs{{all, all}, {"k", " &=+%"}};
  EXPECT_EQ(url::form_urldecode(url::form_urlencode(pairs)), pairs);
}

TEST(PercentDecode, DecodesOnlyCompleteEscapes) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // In "%%41" the first "%" has no two hex digits after it and stays. Decoding resumes at the very
  // next character, so "%41" still becomes "A".
  const Case cases[] = {
      {"", ""},
      {"plain+text", "plain+text"}, // "+" is only a space in forms
      {"%41%62%7e", "Ab~"},
      {"%00", std::string_view("\0", 1)},
      {"%FF%fe", "\xFF\xFE"},
      {"%", "%"},
      {"%4", "%4"},
      {"%G1", "%G1"},
      {"%%41", "%A"},
      {"100%", "100%"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(url::percent_decode(c.in), c.out) << c.in;
}

} // namespace
