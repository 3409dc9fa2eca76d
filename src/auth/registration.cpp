/*
 * Gets the program a client identity at the gateway, once per run. registered_client holds the
 * sign-in lock and either copies the cached registration or runs discover_metadata and then
 * register_client, storing the result only when both succeed. Metadata has to pass
 * validate_metadata before register_client posts to an endpoint taken from it. A failure comes
 * back as a LoginPhase and leaves the cache empty, so the next call starts again from discovery.
 */
#include "auth/registration.h"

#include <nlohmann/json.hpp>

#include "auth/request_util.h"
#include "auth/url_predicates.h"
#include "core/json_record.h"

namespace auth {

namespace {

using core::LoginPhase;
using core::json::Field;
using core::json::FieldKind;

// parse_metadata reads by position, so a field added or moved here needs the same change to its
// f[n] indexes.
constexpr Field kMetadataFields[] = {
    {"issuer", FieldKind::Text},
    {"authorization_endpoint", FieldKind::Text},
    {"token_endpoint", FieldKind::Text},
    {"registration_endpoint", FieldKind::Text},
    {"revocation_endpoint", FieldKind::Text},
    {"code_challenge_methods_supported", FieldKind::TextList},
    {"token_endpoint_auth_methods_supported", FieldKind::TextList},
};

// Position matters here too: parse_registered expects the id at 0, the URI list at 1 and the
// method at 2.
constexpr Field kRegisteredFields[] = {
    {"client_id", FieldKind::Text},
    {"redirect_uris", FieldKind::TextList},
    {"token_endpoint_auth_method", FieldKind::Text},
};

// Moves the value out of the record, so each field can be taken only once; std::get throws if T
// does not match what the field holds.
template <class T> T take(core::json::FieldValue& v) {
  return std::move(std::get<T>(v));
}

bool contains_exactly(const std::vector<std::string>& list, std::string_view item) {
  for (const auto& e : list)
    if (e == item)
      return true;
  return false;
}

} // namespace

std::optional<Metadata> parse_metadata(std::string_view body) {
  auto r = core::json::parse_json_record(body, kMetadataFields);
  if (!r)
    return std::nullopt;
  auto& f = *r;
  return Metadata{take<std::string>(f[0]),
                  take<std::string>(f[1]),
                  take<std::string>(f[2]),
                  take<std::string>(f[3]),
                  take<std::string>(f[4]),
                  take<std::vector<std::string>>(f[5]),
                  take<std::vector<std::string>>(f[6])};
}

std::optional<Registered> parse_registered(std::string_view body) {
  auto r = core::json::parse_json_record(body, kRegisteredFields);
  if (!r)
    return std::nullopt;
  auto& f = *r;
  return Registered{take<std::string>(f[0]), take<std::vector<std::string>>(f[1]),
                    take<std::string>(f[2])};
}

// The issuer must equal the configured origin byte for byte, so even an extra trailing "/" fails.
// Each endpoint is checked under its own role name, and the gateway must offer both S256
// challenges and clients without a secret ("none").
bool validate_metadata(const Metadata& m, const core::Settings& settings) {
  return m.issuer == settings.gateway_origin &&
         is_access_endpoint(m.authorization_endpoint, "authorization", settings) &&
         is_access_endpoint(m.token_endpoint, "token", settings) &&
         is_access_endpoint(m.registration_endpoint, "registration", settings) &&
         is_access_endpoint(m.revocation_endpoint, "revoke", settings) &&
         contains_exactly(m.code_challenge_methods_supported, "S256") &&
         contains_exactly(m.token_endpoint_auth_methods_supported, "none");
}

std::string registration_body(std::string_view redirect_uri, const core::Settings& settings) {
  // Members in ascending byte order of their keys, written compactly.
  nlohmann::ordered_json j;
  // ordered_json writes members in insertion order, so a new one has to be placed here at its
  // alphabetical position.
  j["client_name"] = "corvinostrIA Desktop";
  j["grant_types"] = {"authorization_code", "refresh_token"};
  j["redirect_uris"] = nlohmann::ordered_json::array({std::string(redirect_uri)});
  j["resource"] = settings.desktop_base_url;
  j["response_types"] = nlohmann::ordered_json::array({"code"});
  j["token_endpoint_auth_method"] = "none";
  return j.dump();
}

boost::asio::awaitable<std::expected<Metadata, LoginPhase>>
discover_metadata(http::Client& client, const core::Settings& settings) {
  http::Request req;
  // kMetadataPath brings its own leading "/", so the origin must not end in one.
  req.url = settings.gateway_origin + std::string(kMetadataPath);
  req.body_limit = http::kResponseBodyLimit;
  auto metadata = co_await detail::request_record(client, std::move(req), "discovery-status",
                                                  detail::FailUnread{LoginPhase::Failed},
                                                  &parse_metadata, LoginPhase::Failed);
  if (metadata && !validate_metadata(*metadata, settings))
    co_return std::unexpected(LoginPhase::Failed);
  co_return metadata;
}

boost::asio::awaitable<std::expected<RegisteredClient, LoginPhase>>
register_client(http::Client& client, Metadata metadata, std::string redirect_uri,
                const core::Settings& settings) {
  http::Request req;
  req.method = http::Method::Post;
  req.url = detail::endpoint_url(metadata.registration_endpoint);
  req.body_limit = http::kResponseBodyLimit;
  req.headers.push_back({"Content-Type", "application/json"});
  std::string json = registration_body(redirect_uri, settings);
  req.body.assign(json.data(), json.size());
  auto reg = co_await detail::request_record(client, std::move(req), "registration-status",
                                             detail::FailUnread{LoginPhase::Failed},
                                             &parse_registered, LoginPhase::Failed);
  if (!reg)
    co_return std::unexpected(reg.error());
  // The answer must describe the client that was asked for: an id of 1 to 1024 bytes, no secret,
  // and exactly the one redirect URI sent; a second URI fails even if the first matches.
  if (reg->client_id.empty() || reg->client_id.size() > 1024 ||
      reg->token_endpoint_auth_method != "none" || reg->redirect_uris.size() != 1 ||
      reg->redirect_uris[0] != redirect_uri)
    co_return std::unexpected(LoginPhase::Failed);
  std::expected<RegisteredClient, LoginPhase> out(
      RegisteredClient{std::move(reg->client_id), std::move(redirect_uri), std::move(metadata)});
  co_return out;
}

boost::asio::awaitable<std::expected<RegisteredClient, LoginPhase>>
registered_client(SignInLock& lock, std::string loopback_origin, http::Client& client,
                  const core::Settings& settings) {
  // Held across both requests; released on every way out, abandonment included (RAII guard).
  auto cache = co_await lock.lock();
  // On a cache hit loopback_origin is not looked at: the copy keeps the redirect URI of the first
  // registration, so callers have to use the one returned.
  if (cache->has_value()) {
    std::expected<RegisteredClient, LoginPhase> copy(**cache);
    co_return copy;
  }
  std::string redirect_uri = loopback_origin + std::string(kCallbackPath);
  // Checked before discovery, so an unusable origin ends the call without a request being sent.
  if (!is_loopback_redirect(redirect_uri))
    co_return std::unexpected(LoginPhase::Failed);
  auto metadata = co_await discover_metadata(client, settings);
  if (!metadata)
    co_return std::unexpected(metadata.error());
  auto registered =
      co_await register_client(client, std::move(*metadata), std::move(redirect_uri), settings);
  if (!registered)
    co_return std::unexpected(registered.error());
  *cache = *registered;
  co_return registered;
}

} // namespace auth
