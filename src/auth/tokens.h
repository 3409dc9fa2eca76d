#pragma once
// The token exchange, the checks of a token answer, and the credentials of a signed-in user:
// access tokens with refresh under the token lock, the session deadline, and revocation.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>

#include "auth/registration.h"
#include "core/clock.h"
#include "core/login_phase.h"
#include "core/secret.h"
#include "core/settings.h"
#include "http/client.h"
#include "runtime/async_mutex.h"

namespace auth {

// Seconds since 1970. A parameter so that tests can move time without sleeping.
using Clock = std::uint64_t (*)();

inline constexpr std::uint64_t kSessionLifetime = 86400;
inline constexpr std::uint64_t kRefreshMargin = 30;
inline constexpr std::size_t kMaxTokenBytes = 16384;
inline constexpr std::chrono::seconds kRevocationTimeout{10};

struct TokenResponse {
  core::Secret access_token;
  std::string token_type;
  std::uint64_t expires_in = 0;
  std::optional<core::Secret> refresh_token;
  std::optional<std::string> resource;
};

// The checked tokens. Both texts are wiped when the set is released.
struct TokenSet {
  core::Secret access_token;
  std::optional<core::Secret> refresh_token;
  std::uint64_t expires_at = 0;
};

using TokenLock = runtime::AsyncGuarded<TokenSet>;

struct Credentials {
  Credentials(RegisteredClient c, std::shared_ptr<http::Client> h, TokenSet t,
              std::uint64_t deadline, const core::Settings& s, Clock clk = &core::unix_now);

  const RegisteredClient client;
  const std::shared_ptr<http::Client> http;
  TokenLock tokens; // the token lock
  const std::uint64_t session_deadline;
  const core::Settings& settings; // the program's settings outlive every credentials
  const Clock clock;
};

// Strict reader of a token answer; token texts are wiped on failure.
std::optional<TokenResponse> parse_token_response(std::string_view body);

// Checks a token answer and turns it into a TokenSet (expires_at = now + expires_in). On any
// failure both tokens are wiped. Nothing is logged.
std::expected<TokenSet, core::LoginPhase> validate_token_response(TokenResponse response,
                                                                  const core::Settings& settings,
                                                                  Clock clock = &core::unix_now);

// POSTs the code to the token endpoint and builds the credentials (deadline: now +
// kSessionLifetime).
// `code` and `verifier` stay owned (and wiped) by the caller.
boost::asio::awaitable<std::expected<std::shared_ptr<Credentials>, core::LoginPhase>>
exchange_code(std::shared_ptr<http::Client> client, RegisteredClient registered,
              std::string_view code, std::string_view verifier, const core::Settings& settings,
              Clock clock = &core::unix_now);

// Exclusive access to the token set until the returned value is released.
boost::asio::awaitable<TokenLock::Locked> lock_tokens(Credentials& credentials);

// An access token that stays valid for more than kRefreshMargin seconds, refreshed when needed
// (one refresh at a time: callers that waited find the new token). `Expired` from the session
// deadline on.
boost::asio::awaitable<std::expected<core::Secret, core::LoginPhase>>
valid_access_token(std::shared_ptr<Credentials> credentials);

// Revokes the refresh token (or the access token when there is none); best effort, writes
// "desktop-auth revocation-status={}" (0 when no answer came).
boost::asio::awaitable<void> revoke_tokens(std::shared_ptr<Credentials> credentials);

// Spawns a detached revocation on `ex`; the task keeps `session` (the ended session, whatever
// its type) until the revocation is over, then releases it.
void revoke_tokens_task(boost::asio::any_io_executor ex, std::shared_ptr<const void> session,
                        std::shared_ptr<Credentials> credentials);

} // namespace auth
