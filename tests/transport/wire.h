#pragma once
// A plain blocking HTTP/1.1 client for the tests: raw bytes out, one parsed answer in. Every
// read gives up after kSilence without a byte and fails the running test with a message, so a
// server that never answers costs seconds, not the server's idle close or the test run's limit.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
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

// Far longer than any answer in these tests takes to start flowing, even under a sanitizer.
inline constexpr std::chrono::seconds kSilence{15};

class WireClient {
public:
  explicit WireClient(std::uint16_t port);
  void send(std::string_view bytes);
  // One answer; nullopt when the connection ended (or failed) first. `on_head` runs once its head
  // is in, before its body is read.
  std::optional<WireResponse> read(bool head_request = false,
                                   const std::function<void()>& on_head = {});
  // The raw bytes up to and including `end` (an interim answer, say); nullopt when the
  // connection ended first.
  std::optional<std::string> read_through(std::string_view end);
  // Every raw byte until the server closes.
  std::string read_to_end();
  // Reads until the server closes: true on a clean close or reset, false when data came.
  bool wait_closed();
  // Reads at most `n` raw bytes (0: the connection ended).
  std::size_t read_some(std::size_t n);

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
