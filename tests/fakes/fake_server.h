#pragma once
// Scriptable HTTP/1.1 servers on 127.0.0.1 (port chosen by the OS) for tests: the fake access
// gateway, the fake web service (TLS with a certificate of the test CA) and the fake agent
// (plain). Each records the requests it received, byte for byte, so tests assert on the wire.
// The servers run on their own thread and io_context, apart from the code under test.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fakes {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Received {
  std::string raw;  // the request as received: head and body, framing included
  std::string head; // request line and header lines, up to and including the blank line
  std::string method;
  std::string target;
  HeaderList headers;
  std::string body;           // the body, chunked framing removed
  std::size_t connection = 0; // 1-based number of the connection it arrived on

  std::string path() const;                               // the target without its query
  const std::string* header(std::string_view name) const; // first value, any case of the name
  std::vector<std::string> header_values(std::string_view name) const;
};

struct Reply {
  int status = 200;
  std::string reason = "OK";
  HeaderList headers;
  std::string body;
  enum class Framing { Length, Chunked, Close } framing = Framing::Length;
  // Length framing: the Content-Length value to send instead of the body's size.
  std::optional<std::string> content_length;
  std::size_t chunk_size = 0;               // Chunked: pieces of this size (0: one piece)
  std::chrono::milliseconds delay{0};       // before the head
  std::chrono::milliseconds chunk_delay{0}; // between two pieces of a chunked body
  // Interim (1xx) answers written before this one, each in its own write: 103 Early Hints,
  // say, or a 100 Continue nobody asked for.
  struct Interim {
    int status = 103;
    std::string reason = "Early Hints";
    HeaderList headers;
  };
  std::vector<Interim> interim;
  bool never_answer = false;     // read the request, then stay silent with the connection open
  bool stall_after_head = false; // send the head, then stay silent
  // Bytes written as they are in place of the whole answer (status line, headers and body),
  // for answers the other fields cannot describe; the connection then waits for the next
  // request as after any answer, unless the client closes it.
  std::optional<std::string> raw;
  // After `raw`, the server ends the connection instead (TLS close_notify first, a clean end):
  // an answer cut short where it stands.
  bool end_after_raw = false;
  // The same in several writes (TLS records) of their own, each after its pause: an answer and
  // what follows it (a second answer, bytes after the end) as the client receives them.
  struct Piece {
    std::string bytes;
    std::chrono::milliseconds pause{0};
    // Runs on the server's thread right before the piece is written, after its pause: a test
    // holds the piece back there until the client is where the test wants it (the whole server
    // waits meanwhile, so the wait must be bounded).
    std::function<void()> before = {};
  };
  std::vector<Piece> pieces;

  static Reply json(int status, std::string body);
};

using Handler = std::function<Reply(const Received&)>;

class FakeServer {
public:
  enum class Tls { On, Off };
  // The certificate (TLS) names these hosts and 127.0.0.1.
  explicit FakeServer(Tls tls = Tls::On,
                      std::vector<std::string> dns_names = {"gateway.test", "web.test"});
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "https://127.0.0.1:<port>" or "http://..."
  std::string origin() const;

  // Answers requests whose method and path (query ignored) match; later calls replace earlier.
  void on(std::string method, std::string path, Reply reply);
  void on(std::string method, std::string path, Handler handler);
  // Answers everything else (default: 404 with an empty body).
  void otherwise(Handler handler);

  std::vector<Received> requests() const;
  std::size_t request_count() const;
  std::size_t connections() const;
  // TLS handshakes that resumed a session of an earlier connection.
  std::size_t resumed_sessions() const;
  // The protocol lists (ALPN, in their wire form) offered in each TLS handshake so far.
  std::vector<std::string> alpn_offers() const;
  // Waits (bounded by `limit`) until at least `n` requests have arrived; false if they did not.
  bool wait_for_requests(std::size_t n,
                         std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  // Waits until clients have closed `n` connections on which a request waited for its answer
  // or its body (`never_answer`, `stall_after_head`).
  bool wait_for_hangups(std::size_t n,
                        std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  // Pieces of `Reply::pieces` written so far, and a wait (bounded by `limit`) for at least `n`.
  std::size_t pieces_sent() const;
  bool wait_for_pieces(std::size_t n,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  // Waits until at least `n` connections are over (the client ended them, or they failed).
  bool wait_for_ended_connections(std::size_t n,
                                  std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  // Waits until at least `n` connections were accepted.
  bool wait_for_connections(std::size_t n,
                            std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

  struct Impl;

private:
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
};

// A minimal HTTP CONNECT proxy (plain TCP): it records each CONNECT target and tunnels to
// 127.0.0.1 on the port mapped for that target.
class FakeConnectProxy {
public:
  explicit FakeConnectProxy(std::map<std::string, std::uint16_t> targets);
  ~FakeConnectProxy();
  std::uint16_t port() const { return port_; }
  std::vector<std::string> connect_targets() const;

  struct Impl;

private:
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
};

} // namespace fakes
