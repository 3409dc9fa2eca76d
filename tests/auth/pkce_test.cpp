#include <gtest/gtest.h>
#include <set>

#include "../support/scripted_random.h"
#include "auth/pkce.h"
#include "auth_harness.h"

namespace {

using namespace auth_test;

TEST(Pkce, ChallengeOfTheRfc7636Example) {
  EXPECT_EQ(auth::pkce_challenge_s256("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(Pkce, PairsAreFreshAndTheirChallengeStartsWithALetterOrDigit) {
  auto is_b64url = [](std::string_view s) {
    for (char c : s)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_')
        return false;
    return true;
  };
  std::set<std::string> seen;
  for (int i = 0; i < 300; ++i) {
    auto p = auth::generate_pkce();
    ASSERT_EQ(p.code_verifier.size(), 43u);
    ASSERT_EQ(p.state.size(), 43u);
    ASSERT_TRUE(is_b64url(p.code_verifier.expose()));
    ASSERT_TRUE(is_b64url(p.state.expose()));
    const std::string ch = auth::pkce_challenge_s256(p);
    ASSERT_EQ(ch.size(), 43u);
    ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(ch[0]))) << ch;
    seen.insert(std::string(p.code_verifier.expose()));
    seen.insert(std::string(p.state.expose()));
  }
  EXPECT_EQ(seen.size(), 600u);
}

// The first fill byte in [from, to) whose 32-fold verifier has a challenge that begins with a
// hyphen or underscore (`rejected`) or with a letter or digit.
std::uint8_t verifier_fill(bool rejected, int from, int to) {
  for (int b = from; b < to; ++b) {
    const std::string verifier = core::base64url_nopad(std::vector<std::uint8_t>(32, b));
    const char first = auth::pkce_challenge_s256(verifier).front();
    if ((first == '-' || first == '_') == rejected)
      return static_cast<std::uint8_t>(b);
  }
  ADD_FAILURE() << "no such fill byte";
  return 0;
}

std::string encoded(std::uint8_t fill) {
  return core::base64url_nopad(std::vector<std::uint8_t>(32, fill));
}

// With the random source scripted, each draw is known: which bytes made the verifier and the
// state, and how many draws the pair took.
TEST(Pkce, ARejectedChallengeDrawsVerifierAndStateAnew) {
  // Below 0xF8 a 32-fold byte encodes to a text that begins with a letter or digit; from 0xF8 on
  // it begins with a hyphen or underscore.
  const std::uint8_t good = verifier_fill(false, 0, 0xF8);
  const std::uint8_t bad = verifier_fill(true, 0, 0xF8);
  const std::uint8_t good_but_dashed = verifier_fill(false, 0xF8, 0x100);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> fills;
    std::uint8_t verifier, state;
    std::size_t draws;
  } cases[] = {
      // Only the challenge is looked at: a state, or a verifier, that itself begins with an
      // underscore is kept.
      {"kept_at_once", {good, 0xFF}, good, 0xFF, 2},
      {"verifier_begins_with_a_dash", {good_but_dashed, 0x01}, good_but_dashed, 0x01, 2},
      {"both_drawn_anew", {bad, 0x01, good, 0x02}, good, 0x02, 4},
      {"twice_rejected", {bad, 0x01, bad, 0x02, good, 0x03}, good, 0x03, 6},
  };
  for (const auto& c : cases) {
    scripted_random::ScriptedRandom source(c.fills);
    const auth::PkcePair pair = auth::generate_pkce();
    EXPECT_EQ(pair.code_verifier.expose(), encoded(c.verifier)) << c.name;
    EXPECT_EQ(pair.state.expose(), encoded(c.state)) << c.name;
    EXPECT_EQ(source.draw_sizes(), std::vector<std::size_t>(c.draws, 32)) << c.name;
  }
}

TEST(Pkce, AuthorizationUrlCarriesExactlyTheSevenParameters) {
  auth::PkcePair pair{core::Secret("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
                      core::Secret("state-0123456789_abcdefghijklmnopqrstuvwxyzAB")};
  auto u = auth::build_authorization_url(pair, registered(), test_settings());
  EXPECT_EQ(u.href(), "https://gateway.test/cdn-cgi/access/oauth/authorization"
                      "?response_type=code"
                      "&client_id=client-1"
                      "&redirect_uri=http%3A%2F%2F127.0.0.1%3A40123%2F__desktop%2Foauth%2Fcallback"
                      "&resource=https%3A%2F%2Fweb.test%2F__desktop%2F"
                      "&state=state-0123456789_abcdefghijklmnopqrstuvwxyzAB"
                      "&code_challenge=E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"
                      "&code_challenge_method=S256");
  // A client id with characters outside the unreserved set is form-encoded.
  auto reg = registered();
  reg.client_id = "a b/c";
  auto u2 = auth::build_authorization_url(pair, reg, test_settings());
  EXPECT_NE(std::string(u2.href()).find("&client_id=a+b%2Fc&"), std::string::npos);
}

} // namespace
