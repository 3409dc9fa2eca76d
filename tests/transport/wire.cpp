/*
 * Sends raw bytes over one loopback connection and blocks for the answer, with a bounded wait in
 * front of each socket read. Bytes taken off the socket beyond what a call returns stay in
 * buffered_, and read, read_through and read_to_end start from those before they ask the socket
 * for more. wait_closed looks at the same store first, while read_some goes straight to the
 * socket. Apart from read_to_end, which returns whatever arrived, a failed or timed-out read shows
 * up as an empty result, zero or false.
 */
#include "wire.h"

#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <poll.h>
#include <utility>

namespace transport::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

// The socket as the reads below see it. A receive time-out on the socket would not do: Asio's
// blocking read polls the socket itself and, on EAGAIN, simply waits again. So each read first
// waits here for something to read, at most kSilence, and a silent server ends it with
// `timed_out` and a failure of the running test that says what was awaited.
class BoundedReads {
public:
  BoundedReads(asio::ip::tcp::socket& socket, const char* awaiting)
      : socket_(socket), awaiting_(awaiting) {}

  // Asio's and Beast's composed reads call this form again and again, so the time limit applies to
  // each wait for more bytes and not to the whole answer. Setting `ec` is what ends their loop.
  template <class Buffers> std::size_t read_some(const Buffers& buffers, beast::error_code& ec) {
    pollfd p{socket_.native_handle(), POLLIN, 0};
    const int ms = static_cast<int>(std::chrono::milliseconds(kSilence).count());
    int ready;
    // A signal can interrupt poll with EINTR. The retry waits the full time again.
    do {
      ready = ::poll(&p, 1, ms);
    } while (ready < 0 && errno == EINTR);
    // Zero means that the time ran out. A hang-up makes poll return a positive count, so the read
    // below gets to report the end of the stream.
    if (ready == 0) {
      ADD_FAILURE() << "the server sent nothing for " << kSilence.count() << " s while the test "
                    << "waited for " << awaiting_;
      ec = asio::error::timed_out;
      return 0;
    }
    return socket_.read_some(buffers, ec);
  }

  // The throwing form completes what Asio asks of a synchronous read stream.
  template <class Buffers> std::size_t read_some(const Buffers& buffers) {
    beast::error_code ec;
    const std::size_t n = read_some(buffers, ec);
    if (ec)
      throw beast::system_error(ec);
    return n;
  }

private:
  asio::ip::tcp::socket& socket_;
  const char* awaiting_;
};

} // namespace

// io_ is declared before socket_ and so is constructed first, which the socket needs.
WireClient::WireClient(std::uint16_t port) : socket_(io_) {
  socket_.connect({asio::ip::address_v4::loopback(), port});
}

// asio::write loops until all bytes are out and throws on an error.
void WireClient::send(std::string_view bytes) {
  asio::write(socket_, asio::buffer(bytes));
}

std::optional<WireResponse> WireClient::read(bool head_request,
                                             const std::function<void()>& on_head) {
  // The head is read and split by hand to see the header lines in wire order; Beast's parser
  // (which groups repeated names) then takes the framing and the body.
  BoundedReads stream(socket_, "an answer");
  beast::error_code ec;
  // This may take in more than the head: whatever came in the same segments, body bytes included,
  // lands in buffered_ behind the blank line.
  asio::read_until(stream, asio::dynamic_buffer(buffered_), "\r\n\r\n", ec);
  if (ec)
    return std::nullopt;
  if (on_head)
    on_head();
  Headers wire_headers;
  {
    std::string_view head(buffered_);
    // Keeping the CRLF of the last header line lets the loop treat all lines alike. A head of only
    // "HTTP/1.1 200 OK" shrinks to nothing once the status line is removed.
    head = head.substr(0, head.find("\r\n\r\n") + 2);
    head.remove_prefix(head.find("\r\n") + 2);
    while (!head.empty()) {
      std::string_view line = head.substr(0, head.find("\r\n"));
      head.remove_prefix(line.size() + 2);
      const auto colon = line.find(':');
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ')
        value.remove_prefix(1);
      wire_headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
  }
  beast::flat_buffer buffer;
  // The parser has to see the message from its status line on, so the bytes already read go in
  // front of what http::read fetches.
  if (!buffered_.empty()) {
    auto out = buffer.prepare(buffered_.size());
    std::memcpy(out.data(), buffered_.data(), buffered_.size());
    buffer.commit(buffered_.size());
    buffered_.clear();
  }
  http::response_parser<http::string_body> parser;
  // Beast limits body size by default, and a larger answer would end in an error and come back as
  // nullopt.
  parser.body_limit(boost::none);
  // An answer to HEAD can announce a Content-Length without sending a body, and the parser would
  // wait for it.
  parser.skip(head_request);
  http::read(stream, buffer, parser, ec);
  if (ec)
    return std::nullopt;
  // What follows this message belongs to the next answer and is kept for the next call.
  if (buffer.size() > 0)
    buffered_.assign(static_cast<const char*>(buffer.data().data()), buffer.size());
  WireResponse r;
  const auto& m = parser.get();
  r.status = m.result_int();
  r.headers = std::move(wire_headers);
  r.body = m.body();
  r.chunked = parser.chunked();
  r.keep_alive = m.keep_alive();
  return r;
}

std::optional<std::string> WireClient::read_through(std::string_view end) {
  BoundedReads stream(socket_, "the end of an interim answer");
  beast::error_code ec;
  // `n` counts up to and including `end`, not all that was read. For "HTTP/1.1 100 Continue" and
  // its blank line it is 25, and the final answer behind it stays for read().
  const std::size_t n = asio::read_until(stream, asio::dynamic_buffer(buffered_), end, ec);
  if (ec)
    return std::nullopt;
  std::string bytes = buffered_.substr(0, n);
  buffered_.erase(0, n);
  return bytes;
}

std::string WireClient::read_to_end() {
  BoundedReads stream(socket_, "the server to close the connection");
  beast::error_code ec;
  // With no completion condition this runs until an error, normally eof. The code is not checked,
  // so bytes that came before a reset or a time-out are returned too.
  asio::read(stream, asio::dynamic_buffer(buffered_), ec);
  return std::exchange(buffered_, {});
}

bool WireClient::wait_closed() {
  // Unread bytes from an earlier call count as data that came.
  if (!buffered_.empty())
    return false;
  char buf[4096];
  beast::error_code ec;
  BoundedReads(socket_, "the server to close the connection").read_some(asio::buffer(buf), ec);
  // A time-out also gives false, after BoundedReads has recorded the failure.
  return ec == asio::error::eof || ec == asio::error::connection_reset;
}

std::size_t WireClient::read_some(std::size_t n) {
  std::string buf(n, '\0');
  beast::error_code ec;
  std::size_t got = BoundedReads(socket_, "a byte").read_some(asio::buffer(buf), ec);
  return ec ? 0 : got;
}

std::string make_request(std::string_view method, std::string_view target, const Headers& headers,
                         std::string_view body) {
  std::string r;
  r.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
  // Framing given by the caller wins, so a test can send a length that disagrees with its body. A
  // POST of "ab" to /x without headers gets "Content-Length: 2" and no other header.
  bool framed = false;
  for (const auto& [n, v] : headers) {
    r.append(n).append(": ").append(v).append("\r\n");
    if (name_equals(n, "Content-Length") || name_equals(n, "Transfer-Encoding"))
      framed = true;
  }
  if (!body.empty() && !framed)
    r.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  r.append("\r\n").append(body);
  return r;
}

} // namespace transport::test
