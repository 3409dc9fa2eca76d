#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "transport/handler.h"
#include "transport/relay.h"
#include "transport/transport.h"

namespace transport {

static_assert(ServerLimits{}.write_timeout >= kRelayTimeout,
              "a stalled window must not cut a relayed answer before the relay's time-out");

boost::asio::awaitable<std::expected<std::shared_ptr<Transport>, std::monostate>>
start_loopback_server(boost::asio::any_io_executor executor, const core::Settings& settings,
                      ServerLimits limits) {
  namespace asio = boost::asio;
  using tcp = asio::ip::tcp;
  // A literal socket address: no name lookup, never any interface but loopback.
  const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), 0);
  tcp::acceptor acceptor(executor);
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec)
    acceptor.bind(endpoint, ec);
  if (!ec)
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec)
    co_return std::unexpected(std::monostate{});
  const auto local = acceptor.local_endpoint(ec);
  if (ec)
    co_return std::unexpected(std::monostate{});

  auto transport =
      new_transport("http://127.0.0.1:" + std::to_string(local.port()), settings, executor);
  // The handler holds the transport for as long as the server runs, that is, for good.
  auto handler =
      std::make_shared<const LoopbackHandler>([transport](asio::ip::address peer, Request request) {
        return handle_loopback_request(peer, transport, std::move(request));
      });
  asio::co_spawn(executor, serve_loopback(std::move(acceptor), std::move(handler), limits),
                 asio::detached);
  co_return transport;
}

} // namespace transport
