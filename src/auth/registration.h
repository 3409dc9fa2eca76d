#pragma once
// The access gateway's authorization server metadata and the dynamic registration of this
// program as a public OAuth client. The registration is cached for the whole run behind the
// sign-in lock, which the transport holds (`SignInLock`).
#include <boost/asio/awaitable.hpp>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/login_phase.h"
#include "core/secret.h"
#include "core/settings.h"
#include "http/client.h"
#include "runtime/async_mutex.h"

namespace auth {

struct Metadata {
  std::string issuer;
  std::string authorization_endpoint;
  std::string token_endpoint;
  std::string registration_endpoint;
  std::string revocation_endpoint;
  std::vector<std::string> code_challenge_methods_supported;
  std::vector<std::string> token_endpoint_auth_methods_supported;
};

struct Registered {
  std::string client_id;
  std::vector<std::string> redirect_uris;
  std::string token_endpoint_auth_method;
};

struct RegisteredClient {
  std::string client_id;
  std::string redirect_uri;
  Metadata metadata;
};

// The sign-in lock with the cached registration: empty at start, filled once by the first
// successful `registered_client` of the run, never emptied. The transport owns one.
using SignInLock = runtime::AsyncGuarded<std::optional<RegisteredClient>>;

inline constexpr std::string_view kMetadataPath = "/.well-known/oauth-authorization-server";

// Strict readers of the two answers (unknown members skipped).
std::optional<Metadata> parse_metadata(std::string_view body);
std::optional<Registered> parse_registered(std::string_view body);

bool validate_metadata(const Metadata& m, const core::Settings& settings);

// The registration request body for a redirect URI (compact JSON, members in key order).
std::string registration_body(std::string_view redirect_uri, const core::Settings& settings);

// The cached registration (a copy), or discovery and registration under the sign-in lock.
// `loopback_origin` is "http://127.0.0.1:<port>". Abandoning it releases the lock and leaves
// the cache as it was.
boost::asio::awaitable<std::expected<RegisteredClient, core::LoginPhase>>
registered_client(SignInLock& lock, std::string loopback_origin, http::Client& client,
                  const core::Settings& settings);

boost::asio::awaitable<std::expected<Metadata, core::LoginPhase>>
discover_metadata(http::Client& client, const core::Settings& settings);

boost::asio::awaitable<std::expected<RegisteredClient, core::LoginPhase>>
register_client(http::Client& client, Metadata metadata, std::string redirect_uri,
                const core::Settings& settings);

} // namespace auth
