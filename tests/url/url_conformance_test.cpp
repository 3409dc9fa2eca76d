// Runs the shared URL conformance data (parse cases, host cases, pathname and search setters)
// against the parser. The data lives beside the project, not in it; without it the tests skip.
#include "url/url.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

using nlohmann::json;

// The path is tried from the working directory first, then from the source tree. The second one is
// returned unchecked, so absent data is only noticed when load opens a file.
std::filesystem::path data_dir() {
  std::filesystem::path relative = "../shared/conformance/url";
  if (std::filesystem::exists(relative))
    return relative;
  return std::filesystem::path(CORV_SOURCE_DIR) / relative;
}

// Only a file that cannot be opened gives nullopt. Malformed JSON makes json::parse throw, which
// fails the test rather than skipping it.
std::optional<json> load(const char* name) {
  std::ifstream in(data_dir() / name);
  if (!in)
    return std::nullopt;
  return json::parse(in);
}

// This has to be a macro: GTEST_SKIP returns from the function it stands in, so from a helper it
// would not leave the test. It declares `var` as an optional, which the tests then dereference.
#define LOAD_OR_SKIP(var, name)                                                                    \
  auto var = load(name);                                                                           \
  if (!var)                                                                                        \
  GTEST_SKIP() << "conformance data not found at " << (data_dir() / name).string()

// The whole case is printed, since the data has no case names to search for.
std::string describe(const json& c) {
  return c.dump();
}

// `c` is const, and reading a missing key of a const json object is undefined. Hence "origin",
// which some cases leave out, is looked up first, while the other keys must be present in each
// case that is expected to parse.
void expect_components(const url::Url& u, const json& c) {
  EXPECT_EQ(u.href(), c["href"].get<std::string>()) << describe(c);
  if (c.contains("origin")) {
    EXPECT_EQ(u.origin(), c["origin"].get<std::string>()) << describe(c);
  }
  EXPECT_EQ(u.protocol(), c["protocol"].get<std::string>()) << describe(c);
  EXPECT_EQ(u.username(), c["username"].get<std::string>()) << describe(c);
  EXPECT_EQ(u.password(), c["password"].get<std::string>()) << describe(c);
  EXPECT_EQ(u.host(), c["host"].get<std::string>()) << describe(c);
  EXPECT_EQ(u.hostname(), c["hostname"].get<std::string>()) << describe(c);
  EXPECT_EQ(u.port(), c["port"].get<std::string>()) << describe(c);
  EXPECT_EQ(u.pathname(), c["pathname"].get<std::string>()) << describe(c);
  EXPECT_EQ(u.search(), c["search"].get<std::string>()) << describe(c);
  EXPECT_EQ(u.hash(), c["hash"].get<std::string>()) << describe(c);
}

TEST(UrlConformance, ParsesEveryCaseOfTheParseData) {
  LOAD_OR_SKIP(data, "urltestdata.json");
  int ran = 0;
  for (const json& c : *data) {
    if (!c.is_object())
      continue; // comments
    ++ran;
    const std::string input = c["input"].get<std::string>();
    std::optional<url::Url> base;
    // A missing base and a null base both mean that the input is parsed on its own.
    if (c.contains("base") && !c["base"].is_null()) {
      base = url::parse(c["base"].get<std::string>());
      if (!base) {
        // A base that does not parse fails the whole case; it must be an expected failure.
        EXPECT_TRUE(c.value("failure", false)) << "base failed: " << describe(c);
        continue;
      }
    }
    // The pointer refers into `base`, which lives until the end of this round.
    auto u = url::parse(input, base ? &*base : nullptr);
    // The key is present only where a failure is expected, so its absence counts as false.
    if (c.value("failure", false)) {
      EXPECT_FALSE(u.has_value()) << "parsed to " << (u ? std::string(u->href()) : "") << ": "
                                  << describe(c);
      continue;
    }
    // ASSERT leaves the test, so the first case that wrongly fails to parse also ends the run over
    // the data. The EXPECT checks let it go on.
    ASSERT_TRUE(u.has_value()) << describe(c);
    expect_components(*u, c);
    // The serialization parses back to itself.
    auto again = url::parse(u->href());
    ASSERT_TRUE(again.has_value()) << describe(c);
    EXPECT_EQ(again->href(), u->href()) << describe(c);
  }
  std::printf("urltestdata.json: %d cases ran\n", ran);
}

TEST(UrlConformance, ParsesEveryHostOfTheIdnaData) {
  LOAD_OR_SKIP(data, "toascii.json");
  int ran = 0;
  for (const json& c : *data) {
    if (!c.is_object())
      continue;
    ++ran;
    const std::string input = c["input"].get<std::string>();
    // Each host is tested twice, inside a URL and through parse_host directly, and both ways must
    // agree with the data. A null output means that both must refuse it.
    auto u = url::parse("https://" + input + "/x");
    auto bare = url::parse_host(input);
    if (c["output"].is_null()) {
      EXPECT_FALSE(u.has_value()) << describe(c);
      EXPECT_FALSE(bare.has_value()) << describe(c);
      continue;
    }
    const std::string output = c["output"].get<std::string>();
    // Recording the failure and going on, instead of asserting, keeps the remaining hosts running.
    if (!u) {
      ADD_FAILURE() << "did not parse: " << describe(c);
      continue;
    }
    EXPECT_EQ(u->host(), output) << describe(c);
    EXPECT_EQ(u->hostname(), output) << describe(c);
    EXPECT_EQ(u->pathname(), "/x") << describe(c);
    // With no port, credentials or query in the input, the serialization is exactly scheme, mapped
    // host and path.
    EXPECT_EQ(u->href(), "https://" + output + "/x") << describe(c);
    ASSERT_TRUE(bare.has_value()) << describe(c);
    EXPECT_EQ(*bare, output) << describe(c);
  }
  std::printf("toascii.json: %d cases ran\n", ran);
}

TEST(UrlConformance, RunsThePathnameAndSearchSetters) {
  LOAD_OR_SKIP(data, "setters_tests.json");
  int ran = 0;
  for (const char* setter : {"pathname", "search"}) {
    // The data is an object with one array of cases per setter name. A name it lacks yields null
    // here, which loops zero times.
    for (const json& c : (*data)[setter]) {
      ++ran;
      auto u = url::parse(c["href"].get<std::string>());
      ASSERT_TRUE(u.has_value()) << describe(c);
      const std::string value = c["new_value"].get<std::string>();
      if (std::string_view(setter) == "pathname") {
        u->set_pathname(value);
      } else {
        u->set_search(value);
      }
      // A case lists just the components it cares about, so the keys decide what is compared. A
      // key that the chain does not name is compared with the hash.
      for (const auto& [key, expected] : c["expected"].items()) {
        std::string_view got = key == "href"       ? u->href()
                               : key == "protocol" ? u->protocol()
                               : key == "username" ? u->username()
                               : key == "password" ? u->password()
                               : key == "host"     ? u->host()
                               : key == "hostname" ? u->hostname()
                               : key == "port"     ? u->port()
                               : key == "pathname" ? u->pathname()
                               : key == "search"   ? u->search()
                                                   : u->hash();
        EXPECT_EQ(got, expected.get<std::string>()) << setter << " " << key << ": " << describe(c);
      }
      // The result reads back the same way.
      auto again = url::parse(u->href());
      ASSERT_TRUE(again.has_value()) << describe(c);
      EXPECT_EQ(again->href(), u->href()) << describe(c);
    }
  }
  std::printf("setters_tests.json (pathname, search): %d cases ran\n", ran);
}

TEST(UrlConformance, PercentEncodesTheUtf8RowsOfTheEncodingData) {
  LOAD_OR_SKIP(data, "percent-encoding.json");
  int ran = 0;
  for (const json& c : *data) {
    // "output" maps encoding names to results. Rows without a UTF-8 result are passed over, as the
    // parser is given no other encoding.
    if (!c.is_object() || !c["output"].contains("utf-8"))
      continue;
    ++ran;
    const std::string input = c["input"].get<std::string>();
    const std::string output = c["output"]["utf-8"].get<std::string>();
    // The same text goes into the query and the fragment, and both must escape it alike. This
    // relies on rows without a "#", which would end the query early. Nothing is fetched, and
    // .invalid is a reserved name.
    auto u = url::parse("https://doesnotmatter.invalid/?" + input + "#" + input);
    ASSERT_TRUE(u.has_value()) << describe(c);
    EXPECT_EQ(u->search(), "?" + output) << describe(c);
    EXPECT_EQ(u->hash(), "#" + output) << describe(c);
  }
  std::printf("percent-encoding.json (utf-8 rows): %d cases ran\n", ran);
}

} // namespace
