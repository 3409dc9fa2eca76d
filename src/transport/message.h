#pragma once
// The loopback server's view of one request and one answer. Kept free of Beast so that the
// handler, the relay and their tests compile quickly; only the server's own units see Beast.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace transport {

// Header lines in the order they were received or are to be sent; names keep their spelling.
using Headers = std::vector<std::pair<std::string, std::string>>;

// ASCII case-insensitive comparison of header names.
bool name_equals(std::string_view a, std::string_view b) noexcept;
// The first value of the named header, or nothing.
std::optional<std::string_view> first_header(const Headers& headers, std::string_view name);

enum class RequestBodyError : std::uint8_t { TooLarge, ReadFailed };

// The request body, read only when a route asks for it and only as far as its limit.
class BodySource {
public:
  virtual ~BodySource() = default;
  // All of the body when it is at most `limit` bytes; TooLarge as soon as it is known to be
  // longer, ReadFailed when the connection fails. Call at most once.
  virtual boost::asio::awaitable<std::expected<std::string, RequestBodyError>>
  read_limited(std::size_t limit) = 0;
};

// Whether the client of a request is still there. The server sets `gone` and emits a terminal
// cancellation on `signal` as soon as the client closes or resets its connection; work done
// only for that client binds to the signal's slot, and looks at `gone` before it starts, since
// an emit reaches only what is bound at that moment. Touched on the connection's executor only.
struct ClientPresence {
  bool gone = false;
  boost::asio::cancellation_signal signal;
};

struct LoopbackRequest {
  std::string method;
  std::string target; // path and optional query, as received
  Headers headers;
  std::shared_ptr<BodySource> body;       // null: no body
  std::shared_ptr<ClientPresence> client; // null: nobody watches the connection
};

// An answer body that arrives piece by piece (the relay). The server asks for the next piece
// only after the previous one was written to the client, which is the back-pressure.
class BodyStream {
public:
  enum class Status : std::uint8_t { Data, End, Failed };
  struct Piece {
    Status status = Status::End;
    std::string data;
  };
  virtual ~BodyStream() = default;
  virtual boost::asio::awaitable<Piece> next() = 0;
  // The next piece if it is already at hand (data or the end, never a failure), without
  // waiting; none when it must be waited for. Lets the server send a short answer in one write.
  virtual std::optional<Piece> ready() { return std::nullopt; }
};

struct LoopbackResponse {
  std::uint16_t status = 200;
  Headers headers;
  std::string body;
  // When set, the body comes from here instead of `body`. Without a Content-Length header the
  // server frames it itself (chunked).
  std::unique_ptr<BodyStream> stream;
};

// The request path: the target up to the first "?", "/" when that is empty.
std::string_view request_path(std::string_view target);

} // namespace transport
