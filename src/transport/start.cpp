#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "transport/handler.h"
#include "transport/relay.h"
#include "transport/transport.h"

namespace transport {

static_assert(ServerLimits{}.write_timeout >= kRelayTimeout,
              "a stalled window must not cut a relayed answer before the relay's time-out");

std::expected<boost::asio::ip::tcp::acceptor, ListenStep>
listen_on(boost::asio::any_io_executor executor, const boost::asio::ip::tcp::endpoint& endpoint) {
  boost::asio::ip::tcp::acceptor acceptor(executor);
  boost::system::error_code ec;
  // Close-on-exec from the start: a program started meanwhile (the browser, which may outlive
  // us) must never hold our port and accept connections meant for us.
  const int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0)
    return std::unexpected(ListenStep::Open);
  if (acceptor.assign(endpoint.protocol(), fd, ec); ec) {
    ::close(fd);
    return std::unexpected(ListenStep::Open);
  }
  if (acceptor.bind(endpoint, ec); ec)
    return std::unexpected(ListenStep::Bind);
  if (acceptor.listen(boost::asio::socket_base::max_listen_connections, ec); ec)
    return std::unexpected(ListenStep::Listen);
  return acceptor;
}

boost::asio::awaitable<std::expected<std::shared_ptr<Transport>, ListenStep>>
start_loopback_server(boost::asio::any_io_executor executor, const core::Settings& settings,
                      ServerLimits limits) {
  namespace asio = boost::asio;
  using tcp = asio::ip::tcp;
  // A literal socket address: no name lookup, never any interface but loopback.
  auto listening = listen_on(executor, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  if (!listening)
    co_return std::unexpected(listening.error());
  tcp::acceptor acceptor = std::move(*listening);
  boost::system::error_code ec;
  const auto local = acceptor.local_endpoint(ec);
  if (ec)
    co_return std::unexpected(ListenStep::LocalAddress);

  auto transport =
      new_transport("http://127.0.0.1:" + std::to_string(local.port()), settings, executor);
  // The handler holds the transport for as long as the server runs, that is, for good.
  auto handler = std::make_shared<const LoopbackHandler>(
      [transport](asio::ip::address peer, LoopbackRequest request) {
        return handle_loopback_request(peer, transport, std::move(request));
      });
  asio::co_spawn(executor, serve_loopback(std::move(acceptor), std::move(handler), limits),
                 asio::detached);
  co_return transport;
}

} // namespace transport
