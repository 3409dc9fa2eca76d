/*
 * Serves a single TLS client one chunked answer of a set size, using blocking calls on a thread of
 * its own. The constructor prepares the certificate and the port, then starts the thread, which
 * accepts, reads a request head and writes piece after piece while counting what was taken. The
 * destructor breaks off a blocked call from outside, through the stop flag and the descriptor the
 * thread has published.
 */
#include "streaming_upstream.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <sys/socket.h>

#include "test_ca.h"

namespace transport::test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct StreamingUpstream::Impl {
  asio::io_context io;
  asio::ssl::context tls{asio::ssl::context::tls_server};
  tcp::acceptor acceptor{io, {asio::ip::address_v4::loopback(), 0}};
  std::atomic<int> active_fd{-1};
  std::atomic<bool> stopping{false};
};

StreamingUpstream::StreamingUpstream(std::size_t total, std::size_t piece)
    : impl_(std::make_unique<Impl>()) {
  auto id = fakes::TestCa::shared().issue({"web.test"});
  impl_->tls.use_certificate_chain(asio::buffer(id.cert_pem));
  impl_->tls.use_private_key(asio::buffer(id.key_pem), asio::ssl::context::pem);
  port_ = impl_->acceptor.local_endpoint().port();
  thread_ = std::thread([this, total, piece] {
    boost::system::error_code ec;
    tcp::socket socket(impl_->io);
    impl_->acceptor.accept(socket, ec);
    // A connection accepted just as the destructor begins is dropped here.
    if (ec || impl_->stopping)
      return;
    impl_->active_fd = socket.native_handle();
    asio::ssl::stream<tcp::socket&> stream(socket, impl_->tls);
    stream.handshake(asio::ssl::stream_base::server, ec);
    if (ec)
      return;
    std::string head;
    asio::read_until(stream, asio::dynamic_buffer(head), "\r\n\r\n", ec);
    if (ec)
      return;
    ++requests_;
    const std::string answer_head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                                    "Transfer-Encoding: chunked\r\n\r\n";
    asio::write(stream, asio::buffer(answer_head), ec);
    const std::string data(piece, 'd');
    char size_line[32];
    // Chunk sizes are written in hex: a piece of 65536 bytes gives 10000 and a CRLF.
    const int n = std::snprintf(size_line, sizeof size_line, "%zx\r\n", piece);
    // The total must be a multiple of piece, since left is unsigned and has to land on exactly
    // zero.
    for (std::size_t left = total; left > 0 && !ec; left -= piece) {
      std::array<asio::const_buffer, 3> parts{asio::buffer(size_line, static_cast<std::size_t>(n)),
                                              asio::buffer(data), asio::buffer("\r\n", 2)};
      // Blocks while the reader is behind, so sent_ stands still along with it.
      asio::write(stream, parts, ec);
      if (!ec)
        sent_ += piece;
    }
    if (!ec)
      asio::write(stream, asio::buffer("0\r\n\r\n", 5), ec);
    stream.shutdown(ec);
  });
}

StreamingUpstream::~StreamingUpstream() {
  impl_->stopping = true;
  boost::system::error_code ec;
  // Unblocks an accept or a write that waits on a reader that went away.
  if (int fd = impl_->active_fd.load(); fd >= 0)
    ::shutdown(fd, SHUT_RDWR);
  ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
  impl_->acceptor.close(ec);
  // The thread uses impl_ and the counters, so it must end before they are destroyed.
  if (thread_.joinable())
    thread_.join();
}

} // namespace transport::test
