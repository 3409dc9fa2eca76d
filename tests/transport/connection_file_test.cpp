/*
 * Feeds byte strings to parse_connection_file and checks which ones yield a connection. Two JSON
 * shapes pass: an object holding localToken and apiOrigin in either order, or an array of exactly
 * those two strings, token first. One table lists accepted texts with the decoded values expected,
 * the other lists texts that must give no value. Neither test touches the disk or shares state.
 */
#include <gtest/gtest.h>

#include "transport/connection_file.h"

namespace transport {
namespace {

TEST(ConnectionFile, AcceptedForms) {
  struct Case {
    std::string_view name;
    std::string_view bytes;
    std::string_view token;
    std::string_view origin;
  };
  // Unknown members are skipped whatever their type, so "Localtoken":5 is ignored rather than
  // taken for a badly typed token. Empty strings count as present.
  const Case cases[] = {
      {"object", R"({"localToken":"t1","apiOrigin":"https://api.example"})", "t1",
       "https://api.example"},
      {"reversed order and white space",
       " \r\n\t{ \"apiOrigin\" : \"o\" ,\n \"localToken\":\"t\" }\n", "t", "o"},
      {"unknown members of any type",
       R"({"x":[1,{"y":null}],"localToken":"t","Localtoken":5,"apiOrigin":"o","z":true})", "t",
       "o"},
      {"escapes decoded", R"({"localToken":"a\"b\u00e9","apiOrigin":"\/o"})", "a\"b\xC3\xA9", "/o"},
      {"array of two strings", R"(["t","o"])", "t", "o"},
      {"empty texts", R"({"localToken":"","apiOrigin":""})", "", ""},
  };
  for (const auto& c : cases) {
    auto conn = parse_connection_file(c.bytes);
    // ASSERT stops here because the next lines dereference conn.
    ASSERT_TRUE(conn.has_value()) << c.name;
    EXPECT_EQ(conn->localToken, c.token) << c.name;
    EXPECT_EQ(conn->apiOrigin, c.origin) << c.name;
  }
}

TEST(ConnectionFile, RejectedForms) {
  // A repeated known member is refused even when both values are equal, and so is anything but
  // white space after the closing bracket.
  const std::string_view cases[] = {
      "",
      "   \n",
      "{}",
      R"({"localToken":"t"})",
      R"({"apiOrigin":"o"})",
      R"({"localToken":"t","apiOrigin":"o","localToken":"t"})",
      R"({"localToken":"t","apiOrigin":"o","apiOrigin":"o"})",
      R"({"LocalToken":"t","apiOrigin":"o"})",
      R"({"localToken":"t","apiorigin":"o"})",
      R"({"localToken":null,"apiOrigin":"o"})",
      R"({"localToken":1,"apiOrigin":"o"})",
      R"({"localToken":{},"apiOrigin":"o"})",
      R"({"localToken":"t","apiOrigin":"o"} {})",
      R"({"localToken":"t","apiOrigin":"o"},)",
      R"({"localToken":"t","apiOrigin":"o"}x)",
      "\xEF\xBB\xBF{\"localToken\":\"t\",\"apiOrigin\":\"o\"}",
      R"(["t"])",
      R"(["t","o","x"])",
      R"([])",
      R"("t")",
      "null",
      "{\"localToken\":\"\xFF\",\"apiOrigin\":\"o\"}",
      R"({"localToken":"t","apiOrigin":"o")",
  };
  for (auto bytes : cases)
    EXPECT_FALSE(parse_connection_file(bytes).has_value()) << bytes;
}

} // namespace
} // namespace transport
