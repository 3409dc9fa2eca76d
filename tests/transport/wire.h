#pragma once
// A plain blocking HTTP/1.1 client for the tests: raw bytes out, one parsed answer in.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "transport/message.h"

namespace transport::test {

struct WireResponse {
  unsigned status = 0;
  Headers headers; // in wire order
  std::string body;
  bool chunked = false;
  bool keep_alive = false;
  std::optional<std::string_view> header(std::string_view name) const {
    return first_header(headers, name);
  }
};

class WireClient {
public:
  explicit WireClient(std::uint16_t port);
  void send(std::string_view bytes);
  // One answer; nullopt when the connection ended (or failed) first.
  std::optional<WireResponse> read(bool head_request = false);
  // Reads until the server closes: true on a clean close or reset, false when data came.
  bool wait_closed();
  // Reads at most `n` raw bytes (0: the connection ended).
  std::size_t read_some(std::size_t n);
  boost::asio::ip::tcp::socket& socket() { return socket_; }

private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  std::string buffered_;
};

// "METHOD target HTTP/1.1\r\n" + the header lines + "\r\n" + body. A Content-Length is added
// for a non-empty body unless the headers carry their own framing.
std::string make_request(std::string_view method, std::string_view target, const Headers& headers,
                         std::string_view body = {});

} // namespace transport::test
