#pragma once
// The loopback server's own answers, the callback page and the text catalog. Every answer built
// here carries the same protective headers right after its Content-Type.
#include <cstdint>
#include <string>
#include <string_view>

#include "transport/message.h"

namespace transport {

// The raw catalog document for a language ("en" exactly: English, anything else: Spanish),
// embedded at build time from locales/*.json.
std::string_view catalog_document(std::string_view locale);

// The text of `key` in that language's catalog, parsed afresh on every call; "corvinostrIA"
// when the document does not parse, the key is missing or its value is not a string.
std::string localized_text(std::string_view locale, std::string_view key);

std::string escape_html(std::string_view text);

LoopbackResponse build_response(std::uint16_t status, std::string body,
                                std::string_view content_type);
LoopbackResponse empty_response(std::uint16_t status);
LoopbackResponse json_error_response(std::uint16_t status, std::string_view locale,
                                     std::string_view key);
LoopbackResponse render_callback_page(std::string_view locale, bool success);

// Adds Cache-Control, X-Content-Type-Options and Referrer-Policy in that order.
void add_standard_headers(Headers& headers);

} // namespace transport
