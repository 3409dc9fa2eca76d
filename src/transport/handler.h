#pragma once
// The loopback server's one request handler and the checks it is made of.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "transport/message.h"
#include "transport/transport.h"

namespace transport {

// Every request of the loopback server, whatever its method and path. Never fails.
boost::asio::awaitable<LoopbackResponse>
handle_loopback_request(boost::asio::ip::address peer, std::shared_ptr<Transport> transport,
                        LoopbackRequest request);

// IPv4 127.0.0.0/8 or exactly ::1 (an IPv4-mapped address is not loopback here).
bool is_loopback_peer(const boost::asio::ip::address& peer);

// The value when every byte is a tab or in 0x20..0x7E; otherwise (or when absent) nothing.
std::optional<std::string_view> header_text(std::optional<std::string_view> value);

// The value of the named cookie from the first Cookie header; nothing when it is absent or
// named twice.
std::optional<std::string_view> find_cookie(const Headers& headers, std::string_view name);

// Loopback Host, loopback Origin when there is one, and the session cookie equal to `token`.
bool authorize_transport_request(const Transport& transport, const Headers& headers,
                                 std::string_view token);

// `accept_language` when the first X-Requested-With is exactly "XMLHttpRequest".
std::optional<std::string_view> xhr_accept_language(std::optional<std::string_view> accept_language,
                                                    const Headers& headers);

// The callback route on its own (the handler's second step).
LoopbackResponse handle_oauth_callback(Transport& transport, const LoopbackRequest& request);

} // namespace transport
