#pragma once
// The content security policy of the pages of the local asset origin. The asset serving builds
// each page's policy from it, and the manifest names it as the application's policy.
//
// connect-src is 'none': the command bridge is a script message handler of the web view, which
// the page reaches without any network connection, so no connection target needs to be open.
#include <string_view>

namespace assets {

inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "connect-src 'none'; object-src 'none'; base-uri 'none'; frame-src 'none'";

} // namespace assets
