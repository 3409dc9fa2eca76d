/*
 * Checks the Content-Security-Policy that goes out with each HTML page and the nonces written into
 * page and policy together. The base is the fixed policy constant; the page's script hashes are
 * added to script-src, and each nonce placeholder in the text is replaced by a random number that
 * also appears in the matching directive. The tests split the policy into directives and compare
 * source lists in order, so a reordered list fails too.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>

#include "../support/scripted_random.h"
#include "assets/policy.h"
#include "assets/serving.h"
#include "test_util.h"

namespace {

using assets::AssetSource;
using assets_test::text;
using Directives = std::map<std::string, std::vector<std::string>>;

// The digits of every nonce="N" attribute, in order.
std::vector<std::string> nonce_attributes(std::string_view page) {
  std::vector<std::string> out;
  constexpr std::string_view kAttr = "nonce=\"";
  for (std::size_t at = page.find(kAttr); at != std::string_view::npos;
       at = page.find(kAttr, at + 1)) {
    const std::size_t start = at + kAttr.size();
    const std::size_t end = page.find('"', start);
    out.emplace_back(page.substr(start, end - start));
  }
  return out;
}

// The empty text fails as well, so a nonce attribute left blank does not pass as a number.
bool all_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

Directives parse(std::string_view policy) {
  Directives out;
  std::string s(policy);
  std::size_t start = 0;
  // The last directive sets end to the size, so start becomes size + 2 and the loop stops. For "a
  // 1; b 2" start goes 0, 5, 10 against a size of 8.
  while (start <= s.size()) {
    std::size_t end = s.find("; ", start);
    if (end == std::string::npos)
      end = s.size();
    std::istringstream words(s.substr(start, end - start));
    std::string name, word;
    words >> name;
    // Browsers ignore a repeated directive, while the map below would merge both source lists and
    // hide the repeat.
    EXPECT_FALSE(out.contains(name)) << "directive twice: " << name;
    auto& sources = out[name];
    while (words >> word)
      sources.push_back(word);
    start = end + 2;
  }
  return out;
}

std::vector<std::string> with(std::vector<std::string> head,
                              std::span<const std::string_view> tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

TEST(PagePolicy, EveryPageGetsTheManifestPolicyWithTheScriptHashes) {
  const AssetSource s = AssetSource::embedded();
  const Directives manifest = parse(assets::kContentSecurityPolicy);
  for (const std::string_view page :
       {"/index.html", "/proposals/cloud-video/index.html", "/guia-de-estilos.html"}) {
    const auto loaded = assets::load_asset(s, page);
    ASSERT_TRUE(loaded.has_value());
    ASSERT_TRUE(loaded->is_page);
    Directives policy = parse(loaded->policy);
    const auto hashes = s.hashes_for_page(page);
    EXPECT_EQ(policy["script-src"], with({"'self'"}, hashes)) << page;
    // At least the hashes of the four embedded script files, even for a page with no inline
    // script.
    EXPECT_GE(hashes.size(), 4u);
    // Everything else passes unchanged, apart from the style guide's style nonce.
    Directives rest = policy, expected = manifest;
    // script-src was compared above, so it is taken out of both sides and the remaining directives
    // have to be equal as a whole.
    rest.erase("script-src");
    expected.erase("script-src");
    // The nonce in style-src differs from answer to answer, so it cannot equal the constant; the
    // next test checks that directive.
    if (page == "/guia-de-estilos.html") {
      rest.erase("style-src");
      expected.erase("style-src");
    } else {
      EXPECT_EQ(loaded->policy.find("'nonce-"), std::string::npos) << page;
    }
    EXPECT_EQ(rest, expected) << page;
  }
}

TEST(PagePolicy, StyleGuideGetsAFreshStyleNoncePerAnswerMatchingItsStyleElement) {
  const AssetSource s = AssetSource::embedded();
  std::set<std::string> seen;
  for (int i = 0; i < 2; ++i) {
    const auto a = assets::serve_local_asset(s, "corvinostria://app/guia-de-estilos");
    ASSERT_EQ(a.status, 200);
    const std::string page = text(a.body);
    const auto nonces = nonce_attributes(page);
    ASSERT_EQ(nonces.size(), 1u);
    const std::string nonce = nonces[0];
    EXPECT_TRUE(all_digits(nonce)) << nonce;
    EXPECT_NE(page.find("<style nonce=\"" + nonce + "\">"), std::string::npos);
    EXPECT_EQ(page.find("__CORV_"), std::string::npos);
    std::string policy;
    for (const auto& h : a.headers) {
      if (h.name == "Content-Security-Policy")
        policy = h.value;
    }
    Directives d = parse(policy);
    // The number in the header has to be the one in the page, or the browser would refuse the
    // style element. If the header is absent, the policy text stays empty and this comparison
    // fails.
    EXPECT_EQ(d["style-src"], (std::vector<std::string>{"'self'", "'nonce-" + nonce + "'"}));
    const auto hashes = s.hashes_for_page("/guia-de-estilos.html");
    // Both lists must hold something before back() is called on them.
    ASSERT_FALSE(d["script-src"].empty()) << policy;
    ASSERT_FALSE(hashes.empty());
    // The last hash is that of the style guide's own inline script.
    EXPECT_EQ(d["script-src"].back(), hashes.back());
    seen.insert(nonce);
  }
  // Two draws of 64 random bits are equal by chance about once in 2^64 runs.
  EXPECT_EQ(seen.size(), 2u) << "the two answers carried the same nonce";
}

// A nonce is one 64-bit number made of 8 random bytes, each of which counts.
TEST(PagePolicy, ANonceIsAll64BitsOfItsDrawInDecimal) {
  const AssetSource s = AssetSource::embedded();
  const std::string page =
      "<style nonce=\"" + std::string(assets::kStyleNoncePlaceholder) + "\"></style>";
  struct Case {
    std::uint8_t fill;
    // Eight bytes of 0xFF give 2^64 - 1, and eight of 0x01 give 0x0101010101010101, which is
    // 72340172838076673. Zero is written as one digit, not as empty text. As all eight bytes are
    // equal, the byte order plays no part.
    const char* nonce;
  } cases[] = {{0xFF, "18446744073709551615"}, {0x00, "0"}, {0x01, "72340172838076673"}};
  for (const auto& c : cases) {
    // Not passed to build_page_policy, yet it supplies and records the draw, so it has to exist
    // before the call.
    scripted_random::ScriptedRandom source({c.fill});
    const auto out = assets::build_page_policy(s, page, "/index.html");
    EXPECT_EQ(nonce_attributes(out.text), std::vector<std::string>{c.nonce}) << int(c.fill);
    EXPECT_EQ(source.draw_sizes(), std::vector<std::size_t>{8}) << int(c.fill);
  }
}

TEST(PagePolicy, EachPlaceholderGetsItsOwnNumberInOrderBeforeTheHashes) {
  const AssetSource s = AssetSource::embedded();
  const std::string page =
      std::string("<script nonce=\"") + std::string(assets::kScriptNoncePlaceholder) +
      "\"></script><script nonce=\"" + std::string(assets::kScriptNoncePlaceholder) +
      "\"></script><style nonce=\"" + std::string(assets::kStyleNoncePlaceholder) + "\"></style>";
  const auto out = assets::build_page_policy(s, page, "/index.html");
  const std::vector<std::string> numbers = nonce_attributes(out.text);
  ASSERT_EQ(numbers.size(), 3u) << out.text;
  for (const auto& n : numbers)
    EXPECT_TRUE(all_digits(n)) << n;
  EXPECT_NE(numbers[0], numbers[1]);
  Directives d = parse(out.policy);
  // Order within script-src: 'self', then the script nonces as they stand in the page, then the
  // hashes for the given path. The style number goes to style-src alone.
  EXPECT_EQ(d["script-src"],
            with({"'self'", "'nonce-" + numbers[0] + "'", "'nonce-" + numbers[1] + "'"},
                 s.hashes_for_page("/index.html")));
  EXPECT_EQ(d["style-src"], (std::vector<std::string>{"'self'", "'nonce-" + numbers[2] + "'"}));
}

} // namespace
