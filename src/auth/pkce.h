#pragma once
// PKCE (S256) values, the OAuth state, and the authorization URL of one sign-in attempt.
#include <string>

#include "auth/registration.h"
#include "core/secret.h"
#include "core/settings.h"
#include "url/url.h"

namespace auth {

// Both texts are 43 characters of URL-safe base64 and are wiped when released.
struct PkcePair {
  core::Secret code_verifier;
  core::Secret state;
};

// A fresh pair whose challenge begins with an ASCII letter or digit (pairs whose challenge
// begins with "-" or "_" are wiped and drawn again, both values anew).
PkcePair generate_pkce();

// base64url(SHA-256(code_verifier)), 43 characters.
std::string pkce_challenge_s256(const PkcePair& pair);
std::string pkce_challenge_s256(std::string_view code_verifier);

url::Url build_authorization_url(const PkcePair& pair, const RegisteredClient& client,
                                 const core::Settings& settings);

} // namespace auth
