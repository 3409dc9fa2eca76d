#pragma once
// Where a URL points: the web service's origin and its desktop tree, the window's own local
// pages, the access gateway's endpoints, the loopback redirect URI and the loopback origin.
// All of them look at a URL after WHATWG parsing, so they see its normalized form (lower-case
// scheme and host, default port dropped, dot segments resolved).
//
// Three origins meet here, and the names keep them apart: "app" is the web service
// (https), "webview" the window's own start page, "loopback" the local transport's
// http://127.0.0.1:<port>. In `is_transport_url` and `transport_path_for`, "transport" means
// the web service's /__desktop tree that the relay forwards to, not the loopback module.
#include "core/settings.h"
#include "url/url.h"

#include <string_view>

namespace auth {

// The loopback route the gateway sends the browser back to after sign-in.
inline constexpr std::string_view kCallbackPath = "/__desktop/oauth/callback";

// The web service's origin: https, its host, port 443 (written or default), no user name, no
// password.
bool is_app_origin(const url::Url& u, const core::Settings& settings);

// In the web service's desktop tree (what the relay may reach): `is_app_origin` and a path of
// exactly "/__desktop" or starting with "/__desktop/".
bool is_transport_url(const url::Url& u, const core::Settings& settings);

// The loopback path that shows a web service URL: for a URL in the desktop tree, its path
// without "/__desktop" ("/" when nothing is left); for any other URL, its path unchanged. A view
// into `u` or a static text.
std::string_view transport_path_for(const url::Url& u, const core::Settings& settings);

// The window's own start page (not the web service, not the loopback origin), in the
// custom-scheme or the http form of the local origin.
bool is_webview_origin(const url::Url& u);

// `text` is an https URL on the gateway host, port 443, without credentials, query or
// fragment, whose path is "/cdn-cgi/access/oauth/" followed by `kind`.
bool is_access_endpoint(std::string_view text, std::string_view kind,
                        const core::Settings& settings);

// `text` is http://127.0.0.1:<port> with an explicit port, then kCallbackPath and nothing else.
bool is_loopback_redirect(std::string_view text);

// The URL's origin serializes to `loopback_origin` exactly and it carries no user name or
// password. The transport's `is_loopback_url` passes its own origin here.
bool matches_loopback_origin(std::string_view loopback_origin, const url::Url& u);

} // namespace auth
