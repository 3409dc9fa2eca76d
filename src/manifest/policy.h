#pragma once
// The content security policy of the pages of the local asset origin. Header-only so that the
// asset serving can build page policies from it without linking the manifest.
//
// connect-src is 'none': the command bridge is a script message handler of the web view, which
// the page reaches without any network connection, so no connection target needs to be open.
#include <string_view>

namespace manifest {

inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "connect-src 'none'; object-src 'none'; base-uri 'none'; frame-src 'none'";

} // namespace manifest
