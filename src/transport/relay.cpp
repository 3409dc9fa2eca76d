#include "transport/relay.h"

#include <algorithm>
#include <array>
#include <vector>

#include "auth/tokens.h"
#include "auth/url_predicates.h"
#include "core/ascii.h"
#include "core/log.h"
#include "http/client.h"
#include "transport/handler.h"
#include "transport/responses.h"
#include "url/url.h"

namespace transport {

namespace {

constexpr std::string_view kFailedKey = "desktop.transport_failed";
constexpr std::string_view kExpiredKey = "desktop.expired";
constexpr std::string_view kDeviceCookiePrefix = "corvinostria_device_context=";

constexpr std::array<std::string_view, 11> kDroppedAnswerHeaders = {
    "set-cookie",
    "connection",
    "keep-alive",
    "transfer-encoding",
    "access-control-allow-origin",
    "access-control-allow-credentials",
    "content-security-policy-report-only",
    // The other hop-by-hop fields (RFC 9110 7.6.1): they concern our connection to the web
    // service, not the window's to us.
    "proxy-connection",
    "te",
    "trailer",
    "upgrade",
};

bool is_dropped_answer_header(std::string_view name) {
  for (auto d : kDroppedAnswerHeaders)
    if (name_equals(name, d))
      return true;
  return false;
}

// The field names that the answer's Connection lines declare hop-by-hop (comma lists, any case).
std::vector<std::string_view> connection_options(const std::vector<http::Header>& upstream) {
  std::vector<std::string_view> names;
  for (const auto& h : upstream) {
    if (!name_equals(h.name, "connection"))
      continue;
    core::for_each_list_element(h.value, [&](std::string_view name) {
      if (!name.empty())
        names.push_back(name);
    });
  }
  return names;
}

// The device-context value a Set-Cookie line carries, if it is a well-formed one.
std::optional<std::string_view> device_context_of(std::string_view set_cookie) {
  auto text = header_text(set_cookie);
  if (!text || !text->starts_with(kDeviceCookiePrefix))
    return std::nullopt;
  std::string_view value = text->substr(kDeviceCookiePrefix.size());
  value = value.substr(0, value.find(';'));
  if (!core::is_hex64(value))
    return std::nullopt;
  return value;
}

// Where the upstream request listens for the window leaving (nothing when nobody watches).
boost::asio::cancellation_slot client_slot(const std::shared_ptr<ClientPresence>& client) {
  return client ? client->signal.slot() : boost::asio::cancellation_slot();
}

// Every line of the named header gives way to one with `value`, where the first stood.
void replace_header(Headers& headers, std::string_view name, std::string value) {
  bool placed = false;
  std::erase_if(headers, [&](auto& h) {
    if (!name_equals(h.first, name))
      return false;
    if (placed)
      return true;
    h.second = std::move(value);
    placed = true;
    return false;
  });
}

// The request to the web service, without its body: the window's method and forwarded headers,
// the bearer token, our Origin, the relay's time-out, and the cookie with the device context and
// the window's language.
http::Request upstream_request(const LoopbackRequest& request, const url::Url& target,
                               const core::Secret& token,
                               const std::optional<core::Secret>& device_context,
                               const core::Settings& settings) {
  http::Request out;
  out.method = *http::method_from_text(request.method); // the handler allowed only these
  out.url = std::string(target.href());
  std::string authorization;
  authorization.reserve(7 + token.size()); // one block, wiped with the request
  authorization.append("Bearer ");
  authorization.append(token.expose());
  out.headers.push_back({"Authorization", std::move(authorization)});
  for (const auto& [name, value] : request.headers)
    if (is_forwarded_header(core::ascii_lowered(name)))
      out.headers.push_back({name, value});
  out.headers.push_back({"Origin", settings.web_origin});
  out.total_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kRelayTimeout);
  // The answer goes to the window as it is: its body carries nothing of ours to wipe.
  out.secret_answer = false;
  std::string cookie =
      compose_relay_cookie(device_context, find_cookie(request.headers, kLocaleCookie));
  if (!cookie.empty())
    out.headers.push_back({"Cookie", std::move(cookie)});
  return out;
}

bool is_redirect(int status) {
  // A 304 is no redirect: it answers the conditional headers we forward and carries no
  // Location, so it goes to the window as it is instead of looking like an ended session.
  return status >= 300 && status <= 399 && status != 304;
}

// The answer body, pulled from the web service one piece at a time. It keeps the session (and
// with it the HTTP client) alive until the window has the whole body or the answer is dropped.
class UpstreamBody final : public BodyStream {
public:
  UpstreamBody(http::Response answer, std::shared_ptr<Session> session,
               std::shared_ptr<ClientPresence> client)
      : answer_(std::move(answer)), session_(std::move(session)), client_(std::move(client)) {}

  boost::asio::awaitable<Piece> next() override {
    auto piece = co_await answer_.read_text(client_slot(client_));
    if (!piece)
      co_return Piece{Status::Failed, {}};
    if (piece->empty())
      co_return Piece{Status::End, {}};
    co_return Piece{Status::Data, std::move(*piece)};
  }

  std::optional<Piece> ready() override {
    auto piece = answer_.read_ready_text();
    if (!piece)
      return std::nullopt;
    if (piece->empty())
      return Piece{Status::End, {}};
    return Piece{Status::Data, std::move(*piece)};
  }

private:
  http::Response answer_;
  std::shared_ptr<Session> session_;
  std::shared_ptr<ClientPresence> client_;
};

} // namespace

std::string relay_base_url(const core::Settings& settings) {
  std::string base = settings.desktop_base_url;
  while (!base.empty() && base.back() == '/')
    base.pop_back();
  return base;
}

bool is_forwarded_header(std::string_view n) {
  static constexpr std::array<std::string_view, 14> kForwarded = {
      "range",
      "accept",
      "if-range",
      "content-type",
      "if-none-match",
      "accept-language",
      "idempotency-key",
      "x-requested-with",
      "if-modified-since",
      "x-corvinostria-draft-owner",
      "x-corvinostria-device-context",
      "x-corvinostria-recheck-device",
      "x-corvinostria-browser-platform",
      "x-corvinostria-expected-account",
  };
  for (auto f : kForwarded)
    if (f.size() == n.size() && f == n)
      return true;
  return false;
}

std::string query_suffix(std::optional<std::string_view> query) {
  if (!query)
    return {};
  // Appended rather than `"?" + std::string(...)`, which GCC 12 flags at -O3 (-Wrestrict).
  std::string out = "?";
  out.append(*query);
  return out;
}

Headers map_answer_headers(const std::vector<http::Header>& upstream) {
  // A length goes on only when it is what frames the body: next to a Transfer-Encoding (which
  // is dropped) it says nothing about the bytes the window will get, and the server frames
  // them itself.
  const bool coded = std::any_of(upstream.begin(), upstream.end(), [](const http::Header& h) {
    return name_equals(h.name, "transfer-encoding");
  });
  const std::vector<std::string_view> hop_by_hop = connection_options(upstream);
  const auto named_by_connection = [&](std::string_view name) {
    return std::any_of(hop_by_hop.begin(), hop_by_hop.end(),
                       [&](std::string_view n) { return name_equals(name, n); });
  };
  Headers out;
  out.reserve(upstream.size() + 2);
  bool length_placed = false;
  for (const auto& h : upstream) {
    if (is_dropped_answer_header(h.name) || name_equals(h.name, "cache-control") ||
        name_equals(h.name, "referrer-policy") || named_by_connection(h.name))
      continue;
    if (name_equals(h.name, "content-length")) {
      // The client let through only lengths that all agree ("5, 5", or the same line twice):
      // the window gets that length once.
      if (coded || length_placed)
        continue;
      length_placed = true;
      out.emplace_back(h.name, std::string(core::first_list_element(h.value)));
      continue;
    }
    out.emplace_back(h.name, h.value);
  }
  out.emplace_back("Cache-Control", "private, no-store");
  out.emplace_back("Referrer-Policy", "no-referrer");
  return out;
}

std::optional<std::string_view> device_context_from(const std::vector<http::Header>& upstream) {
  std::optional<std::string_view> found;
  for (const auto& h : upstream)
    if (name_equals(h.name, "set-cookie"))
      if (auto value = device_context_of(h.value))
        found = value;
  return found;
}

std::optional<std::string> map_location(std::optional<std::string_view> location,
                                        const url::Url& target, std::string_view loopback_origin,
                                        const core::Settings& settings) {
  if (!location)
    return std::nullopt;
  std::optional<url::Url> resolved = url::parse(*location, &target);
  if (!resolved || !auth::is_app_origin(*resolved, settings))
    return std::nullopt;
  std::string mapped(loopback_origin);
  mapped.append(auth::transport_path_for(*resolved, settings));
  mapped.append(query_suffix(resolved->query()));
  return mapped;
}

std::string compose_relay_cookie(const std::optional<core::Secret>& device_context,
                                 std::optional<std::string_view> locale) {
  // A plain view rather than a reset optional: GCC 12 at -O3 sees the reset one as maybe
  // uninitialised (-Wmaybe-uninitialized) and the Release build stops.
  const std::string_view lang =
      locale && (*locale == "es" || *locale == "en") ? *locale : std::string_view();
  // Sized once: a text that grew would give back a block still holding the device context
  // unwiped. The outgoing request wipes its header values when it is released.
  std::string cookie;
  cookie.reserve((device_context ? kDeviceCookiePrefix.size() + device_context->size() : 0) + 2 +
                 (lang.empty() ? 0 : kLocaleCookie.size() + 1 + lang.size()));
  if (device_context) {
    cookie.append(kDeviceCookiePrefix);
    cookie.append(device_context->expose());
  }
  if (!lang.empty()) {
    if (!cookie.empty())
      cookie.append("; ");
    cookie.append(kLocaleCookie).append("=").append(lang);
  }
  return cookie;
}

boost::asio::awaitable<std::expected<std::string, RequestBodyError>>
read_body_limited(LoopbackRequest& request, std::size_t limit) {
  if (!request.body)
    co_return std::string{};
  co_return co_await request.body->read_limited(limit);
}

boost::asio::awaitable<LoopbackResponse> relay_request(Transport& t, LoopbackRequest request,
                                                       std::shared_ptr<Session> session,
                                                       std::string language) {
  // The target, which must stay inside the web service's /__desktop tree.
  const std::string_view path_and_query =
      request.target.empty() ? std::string_view("/") : std::string_view(request.target);
  std::optional<url::Url> target =
      url::parse(relay_base_url(t.settings) + std::string(path_and_query));
  if (!target || !auth::is_transport_url(*target, t.settings))
    co_return json_error_response(403, language, kFailedKey);

  // The bearer token.
  std::expected<core::Secret, core::LoginPhase> token = std::unexpected(core::LoginPhase::Expired);
  if (session->credentials())
    token = co_await auth::valid_access_token(session->credentials());
  if (!token) {
    clear_session(t);
    co_return json_error_response(401, language, kExpiredKey);
  }

  http::Request out =
      upstream_request(request, *target, *token, session->device_context(), t.settings);
  token->clear();

  // The body, bounded.
  auto body = co_await read_body_limited(request, kRelayBodyLimit);
  if (!body)
    co_return json_error_response(413, language, kFailedKey);
  out.body.assign(body->begin(), body->end());
  core::wipe(*body);

  // Send, unless the window has left already; a window that leaves later cancels the request.
  if (request.client && request.client->gone)
    co_return json_error_response(502, language, kFailedKey); // nobody reads it
  auto answer =
      co_await session->credentials()->http->send(std::move(out), client_slot(request.client));
  if (!answer)
    co_return json_error_response(502, language, kFailedKey);
  const int status = answer->status();

  // The web service refused the token.
  if (status == 401) {
    clear_session(t);
    co_return json_error_response(401, language, kExpiredKey);
  }

  // The device context from the cookies the window never sees, then the headers it does see.
  if (auto device = device_context_from(answer->headers()))
    session->set_device_context(*device);
  LoopbackResponse res;
  res.status = static_cast<std::uint16_t>(status);
  res.headers = map_answer_headers(answer->headers());

  // Redirects stay on the web service and come back onto the loopback origin.
  if (is_redirect(status)) {
    auto mapped = map_location(header_text(first_header(res.headers, "Location")), *target,
                               t.origin, t.settings);
    if (!mapped)
      co_return json_error_response(401, language, kExpiredKey);
    replace_header(res.headers, "Location", std::move(*mapped));
  }

  // The two requests worth a line.
  const std::string_view p = auth::transport_path_for(*target, t.settings);
  if (p == "/" || p == "/api/me") {
    core::log_line("desktop-transport resource=" + std::string(p == "/" ? "document" : "account") +
                   " status=" + std::to_string(status));
  }

  // The body, streamed as it arrives.
  res.stream = std::make_unique<UpstreamBody>(std::move(*answer), std::move(session),
                                              std::move(request.client));
  co_return res;
}

} // namespace transport
