// The URL record beyond the shared conformance data: absent versus empty parts, ports, the
// credential flags, the query setter the navigation code uses, and origins.
#include "url/url.h"

#include <gtest/gtest.h>

namespace {

// EXPECT is used because ASSERT can only stand in a function that returns void. After a failure
// the caller goes on with a default Url, so its later checks may fail as well.
url::Url must_parse(std::string_view text, const url::Url* base = nullptr) {
  auto u = url::parse(text, base);
  EXPECT_TRUE(u.has_value()) << text;
  return u ? *u : url::Url{};
}

TEST(Url, TellsAbsentFromEmptyQueryAndFragment) {
  struct Case {
    std::string_view in;
    std::optional<std::string_view> query;
    std::optional<std::string_view> fragment;
  };
  // The first "#" ends the query, and any "?" or "#" after it is plain fragment text, as in
  // "a#b?c#d". The last row shows that an opaque path follows the same rule.
  const Case cases[] = {
      {"https://h/p", std::nullopt, std::nullopt},
      {"https://h/p?", "", std::nullopt},
      {"https://h/p#", std::nullopt, ""},
      {"https://h/p?#", "", ""},
      {"https://h/p?a=1#x", "a=1", "x"},
      {"https://h/p?a#b?c#d", "a", "b?c#d"},
      {"mailto:x?#", "", ""},
  };
  for (const auto& c : cases) {
    auto u = must_parse(c.in);
    // These compare optionals, so an absent query and an empty one count as different.
    EXPECT_EQ(u.query(), c.query) << c.in;
    EXPECT_EQ(u.fragment(), c.fragment) << c.in;
    // A lone "?" or "#" must survive serialization, or absent and empty would look the same after
    // a round trip.
    EXPECT_EQ(u.href(), c.in);
  }
}

// Empty input, also as a view that points nowhere: no base fails, a hierarchical base gives
// itself without its fragment; the setters take it as an empty path and no query.
TEST(Url, TakesEmptyInput) {
  const auto base = must_parse("https://h/dir/file?q#f");
  const auto opaque = must_parse("mailto:x#f");
  struct Case {
    std::string_view in;
    const url::Url* base;
    std::optional<std::string_view> href;
  };
  // Spaces, tabs and newlines around the input are stripped, which makes " \t\n" another empty
  // input.
  const Case cases[] = {
      {std::string_view{}, nullptr, std::nullopt},
      {"", nullptr, std::nullopt},
      {" \t\n", nullptr, std::nullopt},
      {std::string_view{}, &base, "https://h/dir/file?q"},
      {"", &base, "https://h/dir/file?q"},
      {std::string_view{}, &opaque, std::nullopt}, // an opaque base takes only a fragment
  };
  for (const auto& c : cases) {
    auto u = url::parse(c.in, c.base);
    // Once this holds, a parsed `u` implies that the case has an href, so the dereference below is
    // valid.
    ASSERT_EQ(u.has_value(), c.href.has_value()) << c.in;
    if (u) {
      EXPECT_EQ(u->href(), *c.href);
    }
  }
  auto target = must_parse("https://h/a?b#c");
  // https is a special scheme, whose path cannot be empty, so the setter leaves "/". The query and
  // fragment are not touched.
  target.set_pathname(std::string_view{});
  EXPECT_EQ(target.href(), "https://h/?b#c");
  target.set_search(std::string_view{});
  EXPECT_EQ(target.href(), "https://h/#c");
  // foo is not a special scheme, so its path can vanish altogether, slash included.
  auto file = must_parse("foo://h/a");
  file.set_pathname(std::string_view{});
  EXPECT_EQ(file.href(), "foo://h");
}

TEST(Url, KeepsOnlyNonDefaultPorts) {
  struct Case {
    std::string_view in;
    std::optional<std::uint16_t> port;
    std::optional<std::uint16_t> default_port;
    std::string_view host;
  };
  // The port is compared as a number, which is why "0443" is dropped like "443". The default
  // belongs to the scheme: 443 stays on ws, whose default is 80, and foo has no default, so its 80
  // stays too. A colon with no digits means no port.
  const Case cases[] = {
      {"https://h:443/", std::nullopt, 443, "h"},
      {"https://h:0443/", std::nullopt, 443, "h"},
      {"https://h:8443/", 8443, 443, "h:8443"},
      {"http://h:80/", std::nullopt, 80, "h"},
      {"http://127.0.0.1:40123/x", 40123, 80, "127.0.0.1:40123"},
      {"ws://h:443/", 443, 80, "h:443"},
      {"ftp://h:21/", std::nullopt, 21, "h"},
      {"foo://h:80/", 80, std::nullopt, "h:80"},
      {"http://h:65535/", 65535, 80, "h:65535"},
      {"http://h:/", std::nullopt, 80, "h"},
  };
  for (const auto& c : cases) {
    auto u = must_parse(c.in);
    EXPECT_EQ(u.port_number(), c.port) << c.in;
    EXPECT_EQ(u.default_port(), c.default_port) << c.in;
    EXPECT_EQ(u.host(), c.host) << c.in;
  }
  // 65535 is the largest 16-bit value and parses above; one more fails instead of wrapping to 0. A
  // letter among the digits fails the parse as well.
  EXPECT_FALSE(url::parse("http://h:65536/"));
  EXPECT_FALSE(url::parse("http://h:1a/"));
}

TEST(Url, ReportsCredentials) {
  struct Case {
    std::string_view in;
    bool credentials;
    std::string_view user;
    bool password;
  };
  // Separators alone do not make credentials: "@" and ":@" leave both parts empty. A user name or
  // a password is enough by itself, and "u:" has a user name but no password.
  const Case cases[] = {
      {"https://h/", false, "", false},
      {"https://@h/", false, "", false},
      {"https://:@h/", false, "", false},
      {"https://u@h/", true, "u", false},
      {"https://u:@h/", true, "u", false},
      {"https://:p@h/", true, "", true},
      {"https://u:p@h/", true, "u", true},
      {"https://u:p:q@h/", true, "u", true},
      {"file:///x", false, "", false},
      {"mailto:u:p@h", false, "", false}, // an opaque path, not credentials
  };
  for (const auto& c : cases) {
    auto u = must_parse(c.in);
    EXPECT_EQ(u.has_credentials(), c.credentials) << c.in;
    EXPECT_EQ(u.username(), c.user) << c.in;
    EXPECT_EQ(u.has_password(), c.password) << c.in;
  }
  // Only the first colon separates the two parts. The second belongs to the password and is
  // escaped as "%3A".
  EXPECT_EQ(must_parse("https://u:p:q@h/").password(), "p%3Aq");
}

TEST(Url, SetQueryCopiesAbsentAndEmptyQueries) {
  // The target starts with a query of its own, so setting nullopt must remove "?gone" and not just
  // add nothing.
  auto target = must_parse("http://127.0.0.1:40123/old?gone#frag");
  target.set_pathname("/a/b");
  target.set_query(std::nullopt);
  EXPECT_EQ(target.href(), "http://127.0.0.1:40123/a/b#frag");
  target.set_query("");
  EXPECT_EQ(target.href(), "http://127.0.0.1:40123/a/b?#frag");
  EXPECT_EQ(target.query(), "");
  // An already escaped query is copied unchanged; what still needs escaping is escaped.
  target.set_query("q=1%20x&y=' #");
  // The space, the quote and the "#" become "%20", "%27" and "%23", while the "%20" already there
  // is not escaped again. An unescaped "#" would cut the query short and start a second fragment.
  EXPECT_EQ(target.href(), "http://127.0.0.1:40123/a/b?q=1%20x&y=%27%20%23#frag");
  EXPECT_EQ(target.fragment(), "frag");
  EXPECT_EQ(target.pathname(), "/a/b");
  auto again = url::parse(target.href());
  ASSERT_TRUE(again);
  // The URL changed by the setters must equal a fresh parse of its own text.
  EXPECT_EQ(*again, target);
}

TEST(Url, SerializesOrigins) {
  struct Case {
    std::string_view in;
    std::string_view origin;
  };
  // An origin is scheme, lower-case host and non-default port; credentials, path, query and
  // fragment drop out. A blob URL takes the origin of the URL in its path, but only when that one
  // is http or https, so a nested blob and an ftp URL give "null". So do the file, data and custom
  // schemes.
  const Case cases[] = {
      {"https://App.Example.com:443/x?y#z", "https://app.example.com"},
      {"http://u:p@127.0.0.1:40123/", "http://127.0.0.1:40123"},
      {"http://[::1]:8080/", "http://[::1]:8080"},
      {"wss://h:444/", "wss://h:444"},
      {"blob:https://h:8443/uuid", "https://h:8443"},
      {"blob:blob:https://h/", "null"},
      {"blob:ftp://h/", "null"},
      {"file:///etc/hosts", "null"},
      {"corvinostria://app/index.html", "null"},
      {"data:text/plain,x", "null"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(must_parse(c.in).origin(), c.origin) << c.in;
}

TEST(Url, EncodesBytesThatAreNotUtf8) {
  // Bytes that do not form UTF-8 are escaped one by one rather than dropped.
  auto u = must_parse("https://h/\xFF\xC3?\x80#\xFE");
  // The byte C3 announces a second byte, but "?" follows. It is escaped alone, and the "?" still
  // starts the query instead of being swallowed.
  EXPECT_EQ(u.href(), "https://h/%FF%C3?%80#%FE");
  // A host is stricter than a path: malformed bytes make the whole parse fail.
  EXPECT_FALSE(url::parse("https://\xFF/"));
  // An overlong form of a character the host mapping knows is still malformed, not that character.
  EXPECT_FALSE(url::parse("https://\xF0\x80\x93\x80.com/"));
  // Hosts are percent-decoded before they are checked, so the escaped spelling fails in the same
  // way.
  EXPECT_FALSE(url::parse("https://%F0%80%93%80.com/"));
  // D3 80 is the proper form of U+04C0: the lead byte gives 0x13, and 0x13 shifted left by six
  // bits is 0x4C0. The four bytes F0 80 93 80 above work out to the same number, but in an
  // overlong form.
  EXPECT_EQ(must_parse("https://\xD3\x80.com/").host(), "xn--s5a.com");
}

TEST(Url, ParsesLongInputs) {
  std::string path(100000, 'a');
  // The ".." removes the single long segment before it, so only "/b" is left.
  auto u = must_parse("https://h/" + path + "/../b");
  EXPECT_EQ(u.pathname(), "/b");
  std::string dots;
  // The first ".." removes "a". The other 9999 are already at the root, where they have no effect.
  for (int i = 0; i < 10000; ++i)
    dots += "/..";
  EXPECT_EQ(must_parse("https://h/a" + dots).pathname(), "/");
}

} // namespace

namespace {

// Random inputs made of the characters the parser treats specially: whatever parses must
// serialize to a URL that parses back to itself, and its components must be the matching
// slices of that serialization.
TEST(Url, RandomInputsRoundTrip) {
  // "%2e" and "%2E%2e" act as "." and ".." in a path, and "C:" and "c|" can be drive letters in
  // file URLs. These are the pieces where the written text and its parsed meaning differ most.
  static constexpr std::string_view kPieces[] = {"http:",    "https:",
                                                 "file:",    "foo:",
                                                 "blob:",    "/",
                                                 "//",       "\\",
                                                 "?",        "#",
                                                 "@",        ":",
                                                 ".",        "..",
                                                 "%2e",      "%2E%2e",
                                                 "[",        "]",
                                                 "::1",      "1.2.3.4",
                                                 "0x7f",     "a",
                                                 "B",        "xn--",
                                                 "\xC3\x9F", "\xE2\x80\xA0",
                                                 " ",        "\t",
                                                 "%",        "%41",
                                                 "|",        "C:",
                                                 "c|",       "80",
                                                 "443",      "localhost",
                                                 "'",        "^"};
  const auto base = url::parse("https://u:p@example.com:8443/dir/file?q#f");
  const auto file_base = url::parse("file:///C:/dir/file");
  ASSERT_TRUE(base && file_base);
  // The fixed seed gives the same inputs on each run, so a failure can be repeated.
  std::uint32_t state = 12345;
  auto next = [&] {
    state = state * 1664525u + 1013904223u;
    // Unsigned arithmetic wraps at 32 bits, which makes the low bits of such a sequence repeat
    // quickly; the lowest just alternates. The shift drops the lowest eight.
    return state >> 8;
  };
  int parsed = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string input;
    int n = static_cast<int>(next() % 8) + 1;
    for (int k = 0; k < n; ++k)
      input += kPieces[next() % std::size(kPieces)];
    // The rounds cycle through no base, the https base and the file base.
    const url::Url* b = i % 3 == 0 ? nullptr : i % 3 == 1 ? &*base : &*file_base;
    auto u = url::parse(input, b);
    // Many random inputs are not URLs, and failing to parse is a proper outcome.
    if (!u)
      continue;
    ++parsed;
    auto again = url::parse(u->href());
    ASSERT_TRUE(again) << input << " -> " << u->href();
    ASSERT_EQ(again->href(), u->href()) << input;
    const std::string_view href = u->href();
    ASSERT_TRUE(href.starts_with(u->protocol())) << input;
    // Path, query and fragment, joined by their marks, must be the exact end of the serialization.
    // Absent parts add no mark.
    std::string tail(u->pathname());
    if (u->query())
      tail += "?" + std::string(*u->query());
    if (u->fragment())
      tail += "#" + std::string(*u->fragment());
    ASSERT_TRUE(href.ends_with(tail)) << input << " -> " << href;
    // host() includes a non-default port, so the path follows it directly, as in
    // "example.com:8443/dir".
    if (u->has_host()) {
      ASSERT_NE(href.find(std::string(u->host()) + std::string(u->pathname())),
                std::string_view::npos)
          << input;
    }
    // Setting a path to its own serialized text must change nothing, so an escape such as "%41"
    // may not be escaped twice. Opaque paths are left out.
    if (!u->has_opaque_path()) {
      url::Url copy = *u;
      copy.set_pathname(u->pathname());
      ASSERT_EQ(copy.href(), u->href()) << input;
    }
  }
  // Without a lower bound, a parser that refused nearly everything would pass the loop.
  EXPECT_GT(parsed, 1000);
}

} // namespace
