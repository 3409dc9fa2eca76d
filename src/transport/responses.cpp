#include "transport/responses.h"

#include <nlohmann/json.hpp>

namespace transport {

namespace {
constexpr std::string_view kProductName = "corvinostrIA";
constexpr std::string_view kCallbackCsp =
    "default-src 'none'; style-src 'unsafe-inline'; frame-ancestors 'none'; base-uri 'none'";
} // namespace

std::string localized_text(std::string_view locale, std::string_view key) {
  std::string_view doc = catalog_document(locale);
  nlohmann::json parsed = nlohmann::json::parse(doc.begin(), doc.end(), nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object())
    return std::string(kProductName);
  auto it = parsed.find(key);
  if (it == parsed.end() || !it->is_string())
    return std::string(kProductName);
  return it->get<std::string>();
}

std::string escape_html(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // One pass is the same as the five replacements in turn, "&" first: no inserted entity is
  // looked at again, while an entity already in the input gets its "&" escaped.
  for (char c : text) {
    switch (c) {
    case '&':
      out += "&amp;";
      break;
    case '<':
      out += "&lt;";
      break;
    case '>':
      out += "&gt;";
      break;
    case '"':
      out += "&quot;";
      break;
    case '\'':
      out += "&#39;";
      break;
    default:
      out += c;
    }
  }
  return out;
}

void add_standard_headers(Headers& headers) {
  headers.emplace_back("Cache-Control", "private, no-store");
  headers.emplace_back("X-Content-Type-Options", "nosniff");
  headers.emplace_back("Referrer-Policy", "no-referrer");
}

LoopbackResponse build_response(std::uint16_t status, std::string body,
                                std::string_view content_type) {
  LoopbackResponse r;
  r.status = status;
  r.body = std::move(body);
  r.headers.emplace_back("Content-Type", std::string(content_type));
  add_standard_headers(r.headers);
  return r;
}

LoopbackResponse empty_response(std::uint16_t status) {
  return build_response(status, {}, "text/plain");
}

LoopbackResponse json_error_response(std::uint16_t status, std::string_view locale,
                                     std::string_view key) {
  // nlohmann's object keeps its keys sorted: "code" before "message".
  nlohmann::json body = {{"error",
                          {{"code", status == 401 ? "UNAUTHORIZED" : "DESKTOP_TRANSPORT"},
                           {"message", localized_text(locale, key)}}}};
  return build_response(status, body.dump(), "application/json");
}

LoopbackResponse render_callback_page(std::string_view locale, bool success) {
  const std::string title = escape_html(
      localized_text(locale, success ? "desktop.callback_title" : "desktop.callback_failed_title"));
  const std::string text = escape_html(
      localized_text(locale, success ? "desktop.callback_body" : "desktop.callback_failed_body"));
  const std::string_view lang = locale == "en" ? "en" : "es";
  std::string page;
  page += "<!doctype html><html lang=\"";
  page += lang;
  page += "\"><meta charset=\"utf-8\"><meta name=\"viewport\" "
          "content=\"width=device-width,initial-scale=1\"><title>";
  page += title;
  page += " \u00b7 corvinostrIA</title><style>body{background:#0b121a;color:#edf4fc;font:17px "
          "system-ui;display:grid;min-height:95vh;place-items:center;margin:0}main{max-width:"
          "520px;padding:36px}small{color:#88b4d5}h1{font-size:32px}p{color:#aabcca;line-height:"
          "1.7}</style><main><small>corvinostrIA</small><h1>";
  page += title;
  page += "</h1><p>";
  page += text;
  page += "</p></main></html>";
  LoopbackResponse r =
      build_response(success ? 200 : 400, std::move(page), "text/html; charset=utf-8");
  r.headers.emplace_back("Content-Security-Policy", std::string(kCallbackCsp));
  return r;
}

} // namespace transport
