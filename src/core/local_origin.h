#pragma once
// The window's own local asset origin, in its two forms: the custom URI scheme that the web view
// serves the embedded start page from, and the http form (a host under ".localhost").
#include <string_view>

namespace core {

inline constexpr std::string_view kLocalScheme = "corvinostria";
inline constexpr std::string_view kLocalHost = "app";
inline constexpr std::string_view kLocalHttpHost = "app.corvinostria.localhost";
// "corvinostria://app/index.html": the start page.
inline constexpr std::string_view kStartPageUrl = "corvinostria://app/index.html";

} // namespace core
