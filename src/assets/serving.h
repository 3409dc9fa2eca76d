#pragma once
// How the window's local asset origin answers: path rules with their fallback to the start page,
// content types, and the content security policy of every HTML answer with fresh nonces.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "assets/asset_source.h"

namespace assets {

// Stand-ins that a stored page carries where a fresh nonce goes; each occurrence is replaced by
// its own random number when the page is served.
inline constexpr std::string_view kScriptNoncePlaceholder = "__CORV_SCRIPT_NONCE__";
inline constexpr std::string_view kStyleNoncePlaceholder = "__CORV_STYLE_NONCE__";

struct Header {
  std::string name;
  std::string value;
};

// One answer of the local asset origin. `headers` holds every header, Content-Type included
// (the web view drops the separately set type once headers are set).
struct AssetAnswer {
  int status = 200;
  std::string content_type;
  std::vector<Header> headers;
  std::vector<std::uint8_t> body;
};

struct LoadedAsset {
  std::vector<std::uint8_t> body;
  std::string content_type;
  std::string served_key;
  bool is_page = false;
  std::string policy; // the page's Content-Security-Policy; empty unless is_page
};

struct PagePolicy {
  std::string text;   // the page with its nonces in place
  std::string policy; // the Content-Security-Policy of this one answer
};

// Answers a request of the local asset origin, given its whole URL
// ("corvinostria://app/index.html?x#y"). Never fails: a load failure is a 500 answer.
AssetAnswer serve_local_asset(const AssetSource& source, std::string_view request_url);

// Path rules: trailing "/" dropped, percent-decoded (malformed UTF-8 -> U+FFFD), then the keys
// "/p", "/p.html", "/p/index.html", "/index.html" in that order. The error names the path.
std::expected<LoadedAsset, std::string> load_asset(const AssetSource& source,
                                                   std::string_view path);

// Replaces each nonce placeholder by a fresh random number and builds the answer's policy from
// kContentSecurityPolicy, the nonces and `source.hashes_for_page(served_key)`.
PagePolicy build_page_policy(const AssetSource& source, std::string_view page_text,
                             std::string_view served_key);

// Content type from the body's signature (never for a path ending in ".svg"), else from the
// path's last "."-separated part.
std::string mime_type_for(std::span<const std::uint8_t> body, std::string_view path);

// Percent-decodes `text` and reads the bytes as UTF-8, malformed sequences as U+FFFD.
std::string percent_decode_lossy(std::string_view text);

} // namespace assets
