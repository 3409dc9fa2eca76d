#pragma once
// Where a URL points: the web service's origin and its desktop tree, the window's own local
// pages, the access gateway's endpoints, the loopback redirect URI and the loopback origin.
// All of them look at a URL after WHATWG parsing, so they see its normalized form (lower-case
// scheme and host, default port dropped, dot segments resolved).
#include "core/settings.h"
#include "url/url.h"

#include <string_view>

namespace auth {

// The loopback route the gateway sends the browser back to after sign-in.
inline constexpr std::string_view kCallbackPath = "/__desktop/oauth/callback";

// https, the web service host, port 443 (written or default), no user name, no password.
bool is_app_origin(const url::Url& u, const core::Settings& settings);

// `is_app_origin` and a path of exactly "/__desktop" or starting with "/__desktop/".
bool is_transport_url(const url::Url& u, const core::Settings& settings);

// For a URL in the desktop tree, its path without "/__desktop" ("/" when nothing is left);
// for any other URL, its path unchanged. A view into `u` or a static text.
std::string_view transport_path_for(const url::Url& u, const core::Settings& settings);

// The window's own start page, in the custom-scheme or the http form of the local origin.
bool is_webview_origin(const url::Url& u);

// `text` is an https URL on the gateway host, port 443, without credentials, query or
// fragment, whose path is "/cdn-cgi/access/oauth/" followed by `kind`.
bool is_access_endpoint(std::string_view text, std::string_view kind,
                        const core::Settings& settings);

// `text` is http://127.0.0.1:<port> with an explicit port, then kCallbackPath and nothing else.
bool is_loopback_redirect(std::string_view text);

// The URL's origin serializes to `transport_origin` exactly and it carries no user name or
// password. The transport's `is_loopback_url` passes its own origin here.
bool matches_loopback_origin(std::string_view transport_origin, const url::Url& u);

} // namespace auth
