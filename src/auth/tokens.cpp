/*
 * Obtains, hands out, renews and revokes the tokens of one signed-in session. exchange_code trades
 * the authorization code for a first TokenSet and wraps it in a shared Credentials;
 * valid_access_token then gives out copies of the access token and refreshes the set when it is
 * close to expiry. Both token requests go through request_tokens, so their sets have passed
 * validate_token_response before they are stored. Refresh and revocation hold the token lock
 * across their request and so do not overlap, and a refresh does not move the session deadline set
 * at the exchange.
 */
#include "auth/tokens.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "auth/request_util.h"
#include "core/ascii.h"
#include "core/json_record.h"
#include "url/url.h"

namespace auth {

namespace {

using core::LoginPhase;
using core::json::Field;
using core::json::FieldKind;

// parse_token_response reads these by index; the last two may be missing from the answer.
constexpr Field kTokenFields[] = {
    {"access_token", FieldKind::Text},     {"token_type", FieldKind::Text},
    {"expires_in", FieldKind::U64},        {"refresh_token", FieldKind::OptionalText},
    {"resource", FieldKind::OptionalText},
};

http::Request form_post(std::string_view endpoint, core::SecretString body) {
  http::Request req;
  req.method = http::Method::Post;
  req.url = detail::endpoint_url(endpoint);
  req.body_limit = http::kResponseBodyLimit;
  req.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
  req.body = std::move(body);
  return req;
}

// Both pointers are held in the coroutine frame; `session` is let go only after the revocation has
// finished.
boost::asio::awaitable<void> revoke_and_release(std::shared_ptr<const void> session,
                                                std::shared_ptr<Credentials> credentials) {
  co_await revoke_tokens(std::move(credentials));
  session.reset();
}

} // namespace

// `tokens` takes its executor from the member `http`, as `h` has been moved from, so `http` must
// be declared before `tokens` in the class.
Credentials::Credentials(RegisteredClient c, std::shared_ptr<http::Client> h, TokenSet t,
                         std::uint64_t deadline, const core::Settings& s, Clock clk)
    : client(std::move(c)), http(std::move(h)), tokens(http->executor(), std::move(t)),
      session_deadline(deadline), settings(s), clock(clk) {}

std::optional<TokenResponse> parse_token_response(std::string_view body) {
  // The reader wipes every text it had read when it fails.
  auto r = core::json::parse_json_record(body, kTokenFields);
  if (!r)
    return std::nullopt;
  auto& f = *r;
  TokenResponse out;
  out.access_token = core::Secret::take(std::get<std::string>(f[0]));
  out.token_type = std::move(std::get<std::string>(f[1]));
  out.expires_in = std::get<std::uint64_t>(f[2]);
  // When the field is absent, get_if gives null and the member stays unset; an empty refresh token
  // that was sent is still set, and validate_token_response refuses it.
  if (auto* s = std::get_if<std::string>(&f[3]))
    out.refresh_token = core::Secret::take(*s);
  if (auto* s = std::get_if<std::string>(&f[4]))
    out.resource = std::move(*s);
  return out;
}

std::expected<TokenSet, LoginPhase>
validate_token_response(TokenResponse response, const core::Settings& settings, Clock clock) {
  // On every failure `response` goes out of scope here and both tokens are wiped with it.
  if (response.resource) {
    // Compared in serialized form, so another spelling of the same address passes, provided
    // desktop_base_url is itself written as the parser serializes it.
    auto u = url::parse(*response.resource);
    if (!u || u->href() != settings.desktop_base_url)
      return std::unexpected(LoginPhase::Failed);
  }
  // Case is ignored: "Bearer" and "BEARER" both pass.
  if (!core::ascii_iequals(response.token_type, "bearer"))
    return std::unexpected(LoginPhase::Failed);
  const std::string_view access = response.access_token.expose();
  const std::string_view prefix = settings.access_token_prefix;
  if (access.size() < prefix.size() || access.substr(0, prefix.size()) != prefix)
    return std::unexpected(LoginPhase::Failed);
  // The upper limit on expires_in also bounds the sum formed below, where it is added to the clock
  // and so must share its unit.
  if (access.size() > kMaxTokenBytes || response.expires_in < 1 ||
      response.expires_in > kSessionLifetime)
    return std::unexpected(LoginPhase::Failed);
  if (response.refresh_token &&
      (response.refresh_token->empty() || response.refresh_token->size() > kMaxTokenBytes))
    return std::unexpected(LoginPhase::Failed);
  TokenSet set;
  set.access_token = std::move(response.access_token);
  set.refresh_token = std::move(response.refresh_token);
  set.expires_at = clock() + response.expires_in;
  return set;
}

namespace {

// Sends one token request and takes the checked token set from its answer. The status is logged
// under `status_name`; a refused status or an unreadable answer is `refused`. The body is wiped
// as soon as it is parsed.
boost::asio::awaitable<std::expected<TokenSet, LoginPhase>>
request_tokens(http::Client& client, http::Request req, std::string_view status_name,
               LoginPhase refused, const core::Settings& settings, Clock clock) {
  auto parsed =
      co_await detail::request_record(client, std::move(req), status_name,
                                      detail::FailUnread{refused}, &parse_token_response, refused);
  if (!parsed)
    co_return std::unexpected(parsed.error());
  // A readable answer that breaks a rule is Failed, whatever `refused` is: a refresh turned down
  // by its status gives Expired, one with a wrong token type gives Failed.
  co_return validate_token_response(std::move(*parsed), settings, clock);
}

} // namespace

boost::asio::awaitable<std::expected<std::shared_ptr<Credentials>, LoginPhase>>
exchange_code(std::shared_ptr<http::Client> client, RegisteredClient registered,
              std::string_view code, std::string_view verifier, const core::Settings& settings,
              Clock clock) {
  // `code` and `verifier` are views: they are copied into the body before the first wait, and must
  // still be alive when the coroutine starts running.
  http::Request req = form_post(registered.metadata.token_endpoint,
                                detail::form_body({{"grant_type", "authorization_code"},
                                                   {"code", code},
                                                   {"redirect_uri", registered.redirect_uri},
                                                   {"client_id", registered.client_id},
                                                   {"code_verifier", verifier}}));
  auto tokens = co_await request_tokens(*client, std::move(req), "token-status", LoginPhase::Failed,
                                        settings, clock);
  if (!tokens)
    co_return std::unexpected(tokens.error());
  const std::uint64_t deadline = clock() + kSessionLifetime;
  auto credentials = std::make_shared<Credentials>(std::move(registered), std::move(client),
                                                   std::move(*tokens), deadline, settings, clock);
  std::expected<std::shared_ptr<Credentials>, LoginPhase> out(std::move(credentials));
  co_return out;
}

// The lock lasts as long as the returned guard lives, so callers keep it in a named variable.
boost::asio::awaitable<TokenLock::Locked> lock_tokens(Credentials& credentials) {
  auto locked = co_await credentials.tokens.lock();
  co_return locked;
}

boost::asio::awaitable<std::expected<core::Secret, LoginPhase>>
valid_access_token(std::shared_ptr<Credentials> credentials) {
  Credentials& c = *credentials;
  // Most calls find a token that is still good: that check runs as a step under the lock and
  // never holds it across a wait, so the relay's many requests do not queue up behind each
  // other's hand-over of the lock.
  enum class Due : std::uint8_t { Expired, Refresh };
  auto quick_wait =
      c.tokens.read_locked([&c](TokenSet& stored) -> std::expected<core::Secret, Due> {
        if (c.clock() >= c.session_deadline)
          return std::unexpected(Due::Expired);
        // With a margin of 60 and expires_at at 1000, the token is given out up to clock 939; at
        // 940 the sum is no longer below 1000 and a refresh is due.
        if (c.clock() + kRefreshMargin < stored.expires_at)
          return stored.access_token.copy();
        return std::unexpected(Due::Refresh);
      });
  auto quick = co_await std::move(quick_wait);
  if (quick) {
    std::expected<core::Secret, LoginPhase> copy(std::move(*quick));
    co_return copy;
  }
  if (quick.error() == Due::Expired)
    co_return std::unexpected(LoginPhase::Expired);

  // A refresh is due: the lock is held across it. One holder at a time: a caller that waited
  // here while another refreshed finds the new token and sends no second refresh.
  auto locked = co_await lock_tokens(c);
  TokenSet& stored = *locked;
  // Time may have passed while waiting for the lock, so both checks are made again on the current
  // set.
  if (c.clock() >= c.session_deadline)
    co_return std::unexpected(LoginPhase::Expired);
  if (c.clock() + kRefreshMargin < stored.expires_at) {
    std::expected<core::Secret, LoginPhase> copy(stored.access_token.copy());
    co_return copy;
  }
  if (!stored.refresh_token)
    co_return std::unexpected(LoginPhase::Expired);

  http::Request req =
      form_post(c.client.metadata.token_endpoint,
                detail::form_body({{"grant_type", "refresh_token"},
                                   {"refresh_token", stored.refresh_token->expose()},
                                   {"client_id", c.client.client_id}}));
  auto fresh = co_await request_tokens(*c.http, std::move(req), "refresh-status",
                                       LoginPhase::Expired, c.settings, c.clock);
  if (!fresh)
    co_return std::unexpected(fresh.error());
  // An answer may leave out the refresh token, and the old one then stays in use; it has to be
  // carried over before the assignment replaces the set.
  if (!fresh->refresh_token)
    fresh->refresh_token = std::move(stored.refresh_token);
  stored = std::move(*fresh); // the old set is wiped as it is replaced
  std::expected<core::Secret, LoginPhase> copy(stored.access_token.copy());
  co_return copy;
}

boost::asio::awaitable<void> revoke_tokens(std::shared_ptr<Credentials> credentials) {
  Credentials& c = *credentials;
  auto locked = co_await lock_tokens(c);
  const TokenSet& stored = *locked;
  // The refresh token is preferred, since revoking only the access token could leave it able to
  // fetch new ones; the hint must name the same choice. `token` is a view into the locked set.
  const bool refresh = stored.refresh_token.has_value();
  const std::string_view token =
      refresh ? stored.refresh_token->expose() : stored.access_token.expose();
  http::Request req =
      form_post(c.client.metadata.revocation_endpoint,
                detail::form_body({{"token", token},
                                   {"token_type_hint", refresh ? "refresh_token" : "access_token"},
                                   {"client_id", c.client.client_id}}));
  // Limits how long the request can keep the token lock; an unanswered one is logged as status 0.
  req.total_timeout = kRevocationTimeout;
  auto answer = co_await c.http->send(std::move(req));
  // Best effort: no request-failed line, the body is not read, nothing is retried.
  detail::log_status("revocation-status", answer ? answer->status() : 0);
}

void revoke_tokens_task(boost::asio::any_io_executor ex, std::shared_ptr<const void> session,
                        std::shared_ptr<Credentials> credentials) {
  // Does not wait for the revocation: the coroutine's own pointers keep both objects alive, and
  // detached drops the result and any exception.
  boost::asio::co_spawn(ex, revoke_and_release(std::move(session), std::move(credentials)),
                        boost::asio::detached);
}

} // namespace auth
