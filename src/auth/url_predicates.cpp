/*
 * Answers questions about where a URL points by comparing its parsed components, never raw text.
 * The web service checks build on one another: the path functions first need the origin to match,
 * and that shares its https test with the gateway check. Functions that take text parse it first
 * and answer false when parsing fails. No state is kept.
 */
#include "auth/url_predicates.h"

#include "core/local_origin.h"

namespace auth {
namespace {

constexpr std::string_view kDesktopPrefix = "/__desktop";
constexpr std::string_view kAccessPathPrefix = "/cdn-cgi/access/oauth/";
constexpr std::string_view kLoopbackHost = "127.0.0.1";

// The port the URL talks to: the written one, else the scheme's default.
std::optional<std::uint16_t> effective_port(const url::Url& u) {
  return u.port_number() ? u.port_number() : u.default_port();
}

bool is_https_on(const url::Url& u, std::string_view host) {
  return u.scheme() == "https" && u.has_host() && u.hostname() == host &&
         effective_port(u) == 443 && u.username().empty() && !u.has_password();
}

} // namespace

bool is_app_origin(const url::Url& u, const core::Settings& settings) {
  return is_https_on(u, settings.web_host);
}

bool is_transport_url(const url::Url& u, const core::Settings& settings) {
  if (!is_app_origin(u, settings))
    return false;
  std::string_view path = u.pathname();
  if (!path.starts_with(kDesktopPrefix))
    return false;
  // The prefix must end at a segment boundary: "/__desktopx" is refused. Testing the size first
  // keeps the index in range.
  return path.size() == kDesktopPrefix.size() || path[kDesktopPrefix.size()] == '/';
}

std::string_view transport_path_for(const url::Url& u, const core::Settings& settings) {
  if (!is_transport_url(u, settings))
    return u.pathname();
  // "/__desktop/a" gives "/a".
  std::string_view rest = u.pathname().substr(kDesktopPrefix.size());
  return rest.empty() ? std::string_view("/") : rest;
}

bool is_webview_origin(const url::Url& u) {
  if (!u.has_host())
    return false;
  if (u.scheme() == core::kLocalScheme && u.hostname() == core::kLocalHost)
    return true;
  return u.scheme() == "http" && u.hostname() == core::kLocalHttpHost;
}

bool is_access_endpoint(std::string_view text, std::string_view kind,
                        const core::Settings& settings) {
  auto u = url::parse(text);
  if (!u || !is_https_on(*u, settings.gateway_host))
    return false;
  std::string_view path = u->pathname();
  if (!path.starts_with(kAccessPathPrefix) || path.substr(kAccessPathPrefix.size()) != kind) {
    return false;
  }
  return !u->query() && !u->fragment();
}

bool is_loopback_redirect(std::string_view text) {
  auto u = url::parse(text);
  // An explicit port 80 is refused too, since parsing drops it as http's default.
  return u && u->scheme() == "http" && u->has_host() && u->hostname() == kLoopbackHost &&
         u->port_number() && u->username().empty() && !u->has_password() &&
         u->pathname() == kCallbackPath && !u->query() && !u->fragment();
}

bool matches_loopback_origin(std::string_view loopback_origin, const url::Url& u) {
  return u.origin() == loopback_origin && u.username().empty() && !u.has_password();
}

} // namespace auth
