#include <gtest/gtest.h>
#include <set>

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
