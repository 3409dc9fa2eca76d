#pragma once
// The loopback HTTP/1.1 server: one coroutine per connection, each kept on the worker it was
// handed to (a worker runs its own io_context on one thread, so it needs no strand), keep-alive,
// the peer address handed to the handler. It answers malformed or oversized request heads itself
// (400, 431), as well as heads whose body has no trustworthy end, and drops connections that stay
// idle or send their head too slowly; those answers never reach the handler.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "transport/message.h"

namespace transport {

struct ServerLimits {
  // Request line plus header fields. The callback route accepts a 32 KiB query, so the line
  // alone may be a little over that. A chunked body's trailer section, and each of its chunk
  // lines, are held to it as well.
  std::size_t header_limit = 64 * 1024;
  // From the first byte of a request until its head is complete.
  std::chrono::steady_clock::duration header_timeout = std::chrono::seconds(20);
  // A connection without a request in progress.
  std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(60);
  // Reading a request body that a route asked for, as a whole.
  std::chrono::steady_clock::duration body_timeout = std::chrono::seconds(120);
  // Each write to the client (one piece of a streamed answer at a time). A window that stops
  // reading a relayed answer for a while (a paused video, say) must not lose it sooner than
  // the relay's own time-out (kRelayTimeout) would end it.
  std::chrono::steady_clock::duration write_timeout = std::chrono::seconds(300);
  // After an answer that left part of the request body unread: how long and how much of it
  // the server reads and discards before closing, so the client sees the answer.
  std::chrono::steady_clock::duration linger_timeout = std::chrono::seconds(5);
  std::size_t linger_bytes = 64 * 1024 * 1024;
};

using LoopbackHandler = std::function<boost::asio::awaitable<LoopbackResponse>(
    boost::asio::ip::address peer, LoopbackRequest)>;

// Accepts until the acceptor is closed; each connection runs as a detached task.
boost::asio::awaitable<void> serve_loopback(boost::asio::ip::tcp::acceptor acceptor,
                                            std::shared_ptr<const LoopbackHandler> handler,
                                            ServerLimits limits = {});

} // namespace transport
