#pragma once
// The authenticated relay: the window's requests on the loopback origin go to the same path
// under the web service's /__desktop tree with the session's bearer token, and the answer comes
// back streamed, with cookies and connection handling stripped and redirects mapped back.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "transport/message.h"
#include "transport/transport.h"

namespace http {
struct Header;
}
namespace url {
class Url;
}

namespace transport {

inline constexpr std::size_t kRelayBodyLimit = 12582912; // 12 MiB
inline constexpr std::chrono::seconds kRelayTimeout{300};

// The desktop base URL without its trailing "/": the web origin followed by "/__desktop".
std::string relay_base_url(const core::Settings& settings);

// One of the 14 request headers that go to the web service (lower-case name).
bool is_forwarded_header(std::string_view lower_name);

// "?" and the query when there is one (also an empty one), else "".
std::string query_suffix(std::optional<std::string_view> query);

// The answer's header lines as the window gets them, in their order. Dropped: Set-Cookie;
// Connection and every field its lines name, Keep-Alive, Proxy-Connection, TE, Trailer,
// Upgrade and Transfer-Encoding; Access-Control-Allow-Origin and -Credentials;
// Content-Security-Policy-Report-Only; and Content-Length beside a Transfer-Encoding. A
// Content-Length repeated with one value goes on once. The web service's Cache-Control and
// Referrer-Policy are replaced by "private, no-store" and "no-referrer" at the end.
Headers map_answer_headers(const std::vector<http::Header>& upstream);

// The device context that the answer's Set-Cookie lines set: the last well-formed one, if any.
std::optional<std::string_view> device_context_from(const std::vector<http::Header>& upstream);

// Where a redirect of the web service sends the window: the Location resolved against `target`
// must stay on the web service's origin; its path (without the /__desktop prefix) and query then
// go onto `loopback_origin`. Nothing when it is absent, does not parse or leaves the service.
std::optional<std::string> map_location(std::optional<std::string_view> location,
                                        const url::Url& target, std::string_view loopback_origin,
                                        const core::Settings& settings);

// The Cookie header for the web service: the device context first, then the window's language
// when it is exactly "es" or "en", joined by "; "; empty when there is neither.
std::string compose_relay_cookie(const std::optional<core::Secret>& device_context,
                                 std::optional<std::string_view> locale);

// The whole request body when it is at most `limit` bytes.
boost::asio::awaitable<std::expected<std::string, RequestBodyError>>
read_body_limited(LoopbackRequest& request, std::size_t limit);

// The relay itself: the handler's last step.
boost::asio::awaitable<LoopbackResponse> relay_request(Transport& transport,
                                                       LoopbackRequest request,
                                                       std::shared_ptr<Session> session,
                                                       std::string language);

} // namespace transport
