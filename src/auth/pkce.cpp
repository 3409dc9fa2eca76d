#include "auth/pkce.h"

#include "core/ascii.h"
#include "core/fault.h"

namespace auth {

std::string pkce_challenge_s256(std::string_view code_verifier) {
  auto digest = core::sha256(code_verifier);
  return core::base64url_nopad(digest);
}

std::string pkce_challenge_s256(const PkcePair& pair) {
  return pkce_challenge_s256(pair.code_verifier.expose());
}

PkcePair generate_pkce() {
  for (;;) {
    PkcePair pair{core::random_token(), core::random_token()};
    // A challenge that starts with "-" or "_" is drawn again, verifier and state both; the
    // discarded pair is wiped as it goes out of scope.
    if (core::is_ascii_alnum(pkce_challenge_s256(pair).front()))
      return pair;
  }
}

url::Url build_authorization_url(const PkcePair& pair, const RegisteredClient& client,
                                 const core::Settings& settings) {
  auto parsed = url::parse(client.metadata.authorization_endpoint);
  if (!parsed) // it passed the metadata checks, which parse it the same way
    core::invariant_broken("authorization-endpoint-parses");
  url::Url u = std::move(*parsed);
  const std::string challenge = pkce_challenge_s256(pair);
  std::string query(u.query().value_or(""));
  const std::pair<std::string_view, std::string_view> params[] = {
      {"response_type", "code"},
      {"client_id", client.client_id},
      {"redirect_uri", client.redirect_uri},
      {"resource", settings.desktop_base_url},
      {"state", pair.state.expose()},
      {"code_challenge", challenge},
      {"code_challenge_method", "S256"},
  };
  for (const auto& [name, value] : params) {
    if (!query.empty())
      query.push_back('&');
    url::form_urlencode_append(query, name);
    query.push_back('=');
    url::form_urlencode_append(query, value);
  }
  u.set_query(query);
  return u;
}

} // namespace auth
