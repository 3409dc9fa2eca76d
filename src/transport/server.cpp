// The Beast side of the loopback server. Everything Beast-heavy stays in this unit.
#include "transport/server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "core/ascii.h"
#include "runtime/pool.h"

namespace transport {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kFirstRead = 4096;
constexpr std::size_t kReadMost = 65536; // per read while parsing, as Beast's own reads take
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

struct LoopbackConnection {
  beast::tcp_stream stream;
  beast::flat_buffer buffer;
  ServerLimits limits;
  std::shared_ptr<ClientPresence> client = std::make_shared<ClientPresence>();
};

// Tells the connection's ClientPresence when the client closes or resets its connection, while
// the server itself may be busy elsewhere (waiting for a route or for the next piece of a
// relayed body). It waits on a duplicate of the socket: a wait queued on the socket itself would
// stand before the server's own reads, and Asio does not try a read at once while another
// operation is queued, so bytes already received would wait for more to arrive.
class ClientWatch : public std::enable_shared_from_this<ClientWatch> {
public:
  ClientWatch(const asio::any_io_executor& ex, std::shared_ptr<ClientPresence> client)
      : dup_(ex), client_(std::move(client)) {}

  void start(int socket) {
    const int fd = ::fcntl(socket, F_DUPFD_CLOEXEC, 0);
    if (fd < 0)
      return; // unwatched: a client that leaves is noticed at the next write
    beast::error_code ec;
    dup_.assign(fd, ec);
    if (ec) {
      ::close(fd);
      return;
    }
    look();
  }
  void stop() {
    beast::error_code ec;
    dup_.close(ec);
  }

private:
  // A closed or reset connection shows as POLLRDHUP, POLLHUP or POLLERR even while unread bytes
  // (a pipelined request, say) are still waiting before the end.
  void look() {
    pollfd p{dup_.native_handle(), POLLRDHUP, 0};
    if (::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
      client_->gone = true;
      client_->signal.emit(asio::cancellation_type::terminal);
      return;
    }
    // Completes at the next change on the connection (bytes or its end), never for bytes that
    // were there already.
    dup_.async_wait(asio::posix::descriptor_base::wait_read,
                    [self = shared_from_this()](beast::error_code ec) {
                      if (!ec)
                        self->look();
                    });
  }

  asio::posix::stream_descriptor dup_;
  std::shared_ptr<ClientPresence> client_;
};

using HeadParser = beast::http::request_parser<beast::http::empty_body>;

// Reads the request into `parser` until its head is in, or with `whole` the whole message, as
// Beast's async_read_header and async_read do, but within two bounds that Beast 1.81 does not
// keep. It takes a chunk line, or a chunked body's whole trailer section, in only once that is
// complete, and until then holds it in the buffer however long it grows: here the bytes waiting
// for the parser never pass the head's limit. And its field store throws std::length_error for a
// name or value longer than its 16-bit offsets hold (65,533 bytes). Thrown inside Beast's own
// read operation, that would leave the worker's event loop from a completion handler and end
// the program; here it is thrown in the connection's coroutine, where an uncaught one would end
// only that connection, closed without an answer (the coroutine is started detached). Caught,
// it fails the read as a head over its limit, so the client gets its answer (431, or the
// relay's 413 for a trailer).
template <class Parser>
asio::awaitable<beast::error_code> read_into(LoopbackConnection& c, Parser& parser, bool whole) {
  parser.eager(whole);
  const std::size_t limit = c.limits.header_limit;
  for (;;) {
    if (whole ? parser.is_done() : parser.is_header_done())
      co_return beast::error_code{};
    beast::error_code ec;
    if (c.buffer.size() != 0) {
      std::size_t used = 0;
      try {
        used = parser.put(c.buffer.data(), ec);
      } catch (const std::length_error&) {
        co_return beast::http::error::header_limit;
      }
      c.buffer.consume(used);
      if (ec && ec != beast::http::error::need_more)
        co_return ec;
      if (!ec && used != 0)
        continue;
    }
    if (c.buffer.size() >= limit)
      co_return beast::http::error::header_limit;
    const std::size_t room =
        std::min(beast::read_size(c.buffer, kReadMost), limit - c.buffer.size());
    auto [rec, n] = co_await c.stream.async_read_some(c.buffer.prepare(room), kTuple);
    c.buffer.commit(n);
    if (rec == asio::error::eof) {
      if (!parser.got_some())
        co_return beast::http::error::end_of_stream;
      parser.put_eof(ec); // fails: a request never ends with its connection
      co_return ec;
    }
    if (rec)
      co_return rec;
  }
}

// The body of the request being served, read on demand by a route.
class ConnectionBody final : public BodySource {
public:
  ConnectionBody(LoopbackConnection& conn, HeadParser& head, bool expect_continue)
      : conn_(&conn), head_(&head), expect_continue_(expect_continue), complete_(head.is_done()) {}

  asio::awaitable<std::expected<std::string, RequestBodyError>>
  read_limited(std::size_t limit) override {
    if (conn_ == nullptr || used_)
      co_return std::unexpected(RequestBodyError::ReadFailed);
    used_ = true;
    if (head_->is_done())
      co_return std::string{};
    // A declared length over the limit is refused before a byte of it is read.
    if (auto declared = head_->content_length(); declared && *declared > limit)
      co_return std::unexpected(RequestBodyError::TooLarge);
    if (expect_continue_) {
      conn_->stream.expires_after(conn_->limits.write_timeout);
      auto [ec, n] = co_await asio::async_write(
          conn_->stream, asio::buffer(kContinue.data(), kContinue.size()), kTuple);
      if (ec)
        co_return std::unexpected(RequestBodyError::ReadFailed);
    }
    beast::http::request_parser<beast::http::string_body> parser{std::move(*head_)};
    head_ = nullptr; // moved from: only destroyable now
    parser.body_limit(limit);
    conn_->stream.expires_after(conn_->limits.body_timeout);
    const beast::error_code ec = co_await read_into(*conn_, parser, true);
    conn_->stream.expires_never();
    if (ec == beast::http::error::body_limit)
      co_return std::unexpected(RequestBodyError::TooLarge);
    if (ec)
      co_return std::unexpected(RequestBodyError::ReadFailed);
    complete_ = true;
    co_return std::move(parser.release().body());
  }

  // The connection goes on without this request: later calls fail.
  void detach() noexcept { conn_ = nullptr; }
  bool complete() const noexcept { return complete_; }

private:
  LoopbackConnection* conn_;
  HeadParser* head_;
  bool expect_continue_;
  bool used_ = false;
  bool complete_;
};

bool status_has_body(unsigned status) {
  return !(status < 200 || status == 204 || status == 304);
}

bool value_is_safe(std::string_view v) {
  return v.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool has_header(const Headers& headers, std::string_view name) {
  return first_header(headers, name).has_value();
}

// The body length an answer declares in its first Content-Length line, when that is a plain
// decimal number.
std::optional<std::uint64_t> declared_length(const Headers& headers) {
  const auto value = first_header(headers, "Content-Length");
  if (!value || value->empty())
    return std::nullopt;
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), n);
  if (ec != std::errc{} || end != value->data() + value->size())
    return std::nullopt;
  return n;
}

// The status line and header block, written by hand so that the header lines go out exactly in
// the order given (Beast's field list would group repeated names).
std::string head_block(unsigned status, const Headers& headers,
                       std::initializer_list<std::string_view> framing) {
  std::string out = "HTTP/1.1 ";
  out += std::to_string(status);
  out += ' ';
  if (beast::http::int_to_status(status) != beast::http::status::unknown)
    out += beast::http::obsolete_reason(static_cast<beast::http::status>(status));
  out += "\r\n";
  // A 1xx or 204 has no body and must not say otherwise (RFC 9110 8.6, RFC 9112 6.1): a reader
  // may wait for a body that never comes.
  const bool no_framing = status < 200 || status == 204;
  for (const auto& [name, value] : headers) {
    // Values come from our own builders or from an upstream answer that the HTTP client already
    // split into lines; a line break here would be a header injection, so it never goes out.
    if (name.empty() || !value_is_safe(name) || !value_is_safe(value))
      continue;
    if (no_framing &&
        (name_equals(name, "content-length") || name_equals(name, "transfer-encoding")))
      continue;
    out.append(name).append(": ").append(value).append("\r\n");
  }
  for (auto line : framing)
    if (!line.empty())
      out.append(line).append("\r\n");
  out += "\r\n";
  return out;
}

template <class Buffers>
asio::awaitable<bool> write_all(LoopbackConnection& c, const Buffers& buffers) {
  c.stream.expires_after(c.limits.write_timeout);
  auto [ec, n] = co_await asio::async_write(c.stream, buffers, kTuple);
  co_return !ec;
}

// Writes the answer; false when the connection can no longer be used.
asio::awaitable<bool> write_response(LoopbackConnection& c, LoopbackResponse& res,
                                     bool head_request, bool keep_alive, bool may_chunk) {
  const unsigned status = res.status;
  const bool body_allowed = status_has_body(status);
  const bool declared = has_header(res.headers, "Content-Length");
  const std::string_view close_line = keep_alive ? "" : "Connection: close";

  if (!res.stream) {
    const std::string length =
        body_allowed && !declared ? "Content-Length: " + std::to_string(res.body.size()) : "";
    const std::string head = head_block(status, res.headers, {length, close_line});
    if (head_request || !body_allowed || res.body.empty())
      co_return co_await write_all(c, asio::buffer(head));
    const std::array<asio::const_buffer, 2> parts{asio::buffer(head), asio::buffer(res.body)};
    co_return co_await write_all(c, parts);
  }

  if (head_request || !body_allowed) {
    const std::string head = head_block(status, res.headers, {close_line});
    co_return co_await write_all(c, asio::buffer(head));
  }
  // Streamed: one piece in flight at a time, so a slow reader slows the source down instead
  // of making us hold its whole body. A declared length is held to: exactly that many bytes go
  // out, and a source that gives more or fewer loses the connection, which is then the only
  // way left to tell the client that the body is not what its head announced.
  std::optional<std::uint64_t> remaining = declared ? declared_length(res.headers) : std::nullopt;
  const bool chunked = !declared && may_chunk;
  const bool delimited_by_close = (!declared && !may_chunk) || (declared && !remaining);
  const std::string head =
      head_block(status, res.headers,
                 {chunked ? "Transfer-Encoding: chunked" : "",
                  keep_alive && !delimited_by_close ? "" : "Connection: close"});
  // The head waits for a piece that is already at hand, so that a short answer leaves in
  // one write; it never waits for one that is not.
  std::string_view pending = head;
  for (;;) {
    BodyStream::Piece piece;
    if (auto at_hand = res.stream->ready()) {
      piece = std::move(*at_hand);
    } else {
      if (!pending.empty()) {
        if (!co_await write_all(c, asio::buffer(pending)))
          co_return false;
        pending = {};
      }
      if (c.client->gone)
        co_return false; // nobody is left to wait for
      piece = co_await res.stream->next();
    }
    if (piece.status == BodyStream::Status::Failed)
      co_return false; // cut the answer short
    if (piece.status == BodyStream::Status::End) {
      const std::string_view last = chunked ? std::string_view("0\r\n\r\n") : std::string_view();
      if (!pending.empty() || !last.empty()) {
        const std::array<asio::const_buffer, 2> parts{asio::buffer(pending), asio::buffer(last)};
        if (!co_await write_all(c, parts))
          co_return false;
      }
      co_return !delimited_by_close && (!remaining || *remaining == 0);
    }
    if (piece.data.empty())
      continue;
    std::string_view data = piece.data;
    const bool too_long = remaining && data.size() > *remaining;
    if (too_long)
      data = data.substr(0, static_cast<std::size_t>(*remaining));
    if (remaining)
      *remaining -= data.size();
    std::array<char, 24> size_line{};
    std::size_t size_len = 0;
    if (chunked)
      size_len = static_cast<std::size_t>(
          std::snprintf(size_line.data(), size_line.size(), "%zx\r\n", data.size()));
    const std::array<asio::const_buffer, 4> parts{
        asio::buffer(pending), asio::buffer(size_line.data(), size_len), asio::buffer(data),
        asio::buffer(chunked ? std::string_view("\r\n") : std::string_view())};
    if (!co_await write_all(c, parts))
      co_return false;
    pending = {};
    if (too_long)
      co_return false;
  }
}

// An answer of the server itself (the head was unreadable, or its framing refused); the
// connection closes after it.
asio::awaitable<void> write_own_answer(LoopbackConnection& c, unsigned status) {
  const Headers headers = {{"Content-Type", "text/plain"},
                           {"Cache-Control", "private, no-store"},
                           {"X-Content-Type-Options", "nosniff"},
                           {"Referrer-Policy", "no-referrer"}};
  const std::string head = head_block(status, headers, {"Content-Length: 0", "Connection: close"});
  co_await write_all(c, asio::buffer(head));
}

// Closes after reading and discarding what the client still sends, within bounds, so that an
// early answer (413, say) is not lost to a reset.
asio::awaitable<void> close_gracefully(LoopbackConnection& c, bool unread_body) {
  beast::error_code ec;
  c.stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  if (unread_body && !ec) {
    c.stream.expires_after(c.limits.linger_timeout);
    std::vector<char> sink(16384);
    std::size_t total = 0;
    while (total < c.limits.linger_bytes) {
      auto [rec, n] = co_await c.stream.async_read_some(asio::buffer(sink), kTuple);
      if (rec)
        break;
      total += n;
    }
  }
  c.stream.socket().close(ec);
}

// The status of the server's own answer to a head whose body has no trustworthy end, or whose
// authority is in doubt (RFC 9112, 3.2 and 6.1-6.3); 0 when the head may go to the handler.
// HTTP/1.0 has no transfer codings at all. Two Host lines name two authorities.
//
// A body is framed by its Content-Length or by chunked as the one and only transfer coding.
// This check mirrors the rule of Beast's parser (basic_parser::do_field, Boost 1.81), which
// decides chunked framing one Transfer-Encoding line at a time: a line is chunked when the
// first "chunked" token of its token list is also the list's last token; a line without
// "chunked" leaves the framing as it was; a Transfer-Encoding line after a chunked one, or
// after a Content-Length, and a Content-Length after a chunked line, fail the head. On any
// other list ("chunked, chunked", "gzip" or "chunked, gzip" beside a Content-Length, ...) the
// parser frames the body by the Content-Length or takes it for none, and its bytes are then
// read as the next request. So a Transfer-Encoding passes only when all its lines together
// name exactly one coding and that coding is "chunked": that single token is then the first
// and the last "chunked" of its line, which is the parser's condition for a chunked body (and
// the parser's own verdict is checked on top). A list element that is not exactly the word
// ("chunked;x=1", which the parser's token list would read as "chunked") counts as some other
// coding.
//   - chunked named more than once, or not the final coding: 400 (RFC 9112 6.1, 6.3);
//   - chunked after any other coding: 501 (6.1: a coding the server does not understand; the
//     relay could not pass it on either, so the body would reach the web service as plain
//     bytes).
// A Transfer-Encoding beside a Content-Length is the shape of request smuggling: 400 whatever
// the codings and whichever line came first (RFC 9112 6.3 allows the refusal).
unsigned framing_refusal(const HeadParser& parser) {
  const auto& msg = parser.get();
  bool host_seen = false;
  bool coded = false;
  bool length = false;
  // Across every Transfer-Encoding line, in order: how many codings, how many of them chunked,
  // and whether the last one is.
  std::size_t codings = 0;
  std::size_t chunked = 0;
  bool chunked_last = false;
  for (const auto& f : msg) {
    if (f.name() == beast::http::field::host) {
      if (host_seen)
        return 400;
      host_seen = true;
    } else if (f.name() == beast::http::field::content_length) {
      length = true;
    } else if (f.name() == beast::http::field::transfer_encoding) {
      coded = true;
      core::for_each_list_element(f.value(), [&](std::string_view coding) {
        if (coding.empty()) // empty list elements count for nothing (RFC 9110 5.6.1)
          return;
        ++codings;
        chunked_last = core::ascii_iequals(coding, "chunked");
        chunked += chunked_last ? 1 : 0;
      });
    }
  }
  if (!coded)
    return 0;
  if (msg.version() < 11 || length)
    return 400;
  if (chunked != 1 || !chunked_last)
    return 400;
  if (codings > 1)
    return 501;
  // Never false by the rule above; should a parser ever read the one "chunked" otherwise, the
  // body is refused rather than misframed.
  return parser.chunked() ? 0 : 400;
}

bool is_http_syntax_error(const beast::error_code& ec) {
  static const auto& http_category =
      beast::http::make_error_code(beast::http::error::bad_target).category();
  return ec.category() == http_category && ec != beast::http::error::end_of_stream &&
         ec != beast::http::error::partial_message;
}

asio::awaitable<void> run_connection(tcp::socket socket,
                                     std::shared_ptr<const LoopbackHandler> handler,
                                     ServerLimits limits) {
  beast::error_code ec;
  const auto peer = socket.remote_endpoint(ec).address();
  if (ec)
    co_return;
  // An answer goes out as a head and then body pieces, each its own write: with Nagle's
  // algorithm on, a piece behind an unacknowledged one waits for the client's delayed ACK
  // (40 ms on Linux) instead of leaving at once.
  socket.set_option(tcp::no_delay(true), ec);
  LoopbackConnection c{beast::tcp_stream(std::move(socket)), {}, limits};
  const auto watch = std::make_shared<ClientWatch>(c.stream.get_executor(), c.client);
  watch->start(c.stream.socket().native_handle());
  struct StopWatch {
    const std::shared_ptr<ClientWatch>& watch;
    ~StopWatch() { watch->stop(); }
  } stop_watch{watch};

  for (;;) {
    if (c.buffer.size() == 0) {
      c.stream.expires_after(limits.idle_timeout);
      auto [rec, n] = co_await c.stream.async_read_some(c.buffer.prepare(kFirstRead), kTuple);
      if (rec)
        break;
      c.buffer.commit(n);
    }
    HeadParser head;
    head.header_limit(static_cast<std::uint32_t>(limits.header_limit));
    head.body_limit(boost::none); // each route sets its own when it reads the body
    c.stream.expires_after(limits.header_timeout);
    const beast::error_code hec = co_await read_into(c, head, false);
    c.stream.expires_never();
    if (hec) {
      // The rest of what the client sent is read and dropped before closing, so that it sees
      // the answer instead of a reset.
      if (hec == beast::http::error::header_limit) {
        co_await write_own_answer(c, 431);
        co_await close_gracefully(c, true);
        co_return;
      }
      if (is_http_syntax_error(hec)) {
        co_await write_own_answer(c, 400);
        co_await close_gracefully(c, true);
        co_return;
      }
      break;
    }

    if (const unsigned refusal = framing_refusal(head); refusal != 0) {
      co_await write_own_answer(c, refusal);
      co_await close_gracefully(c, true);
      co_return;
    }
    const auto& msg = head.get();
    LoopbackRequest req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    for (const auto& f : msg)
      req.headers.emplace_back(f.name_string(), f.value());
    const bool head_request = msg.method() == beast::http::verb::head;
    const bool http11 = msg.version() >= 11;
    const bool client_keep_alive = msg.keep_alive();
    bool expect_continue = false;
    if (auto e = msg.find(beast::http::field::expect); e != msg.end())
      expect_continue = beast::iequals(e->value(), "100-continue");
    auto body = std::make_shared<ConnectionBody>(c, head, expect_continue);
    req.body = body;
    req.client = c.client;

    LoopbackResponse res;
    bool body_done = false;
    bool keep_alive = false;
    bool usable = false;
    try {
      res = co_await (*handler)(peer, std::move(req));
      body->detach();
      body_done = body->complete();
      keep_alive = client_keep_alive && body_done && http11;
      if (!c.client->gone)
        usable = co_await write_response(c, res, head_request, keep_alive, http11);
    } catch (const boost::system::system_error&) {
      // The client left, and what was being done for it was cancelled on the way. Any other
      // failure is a fault of ours and goes on.
      if (!c.client->gone)
        throw;
    }
    body->detach();
    res.stream.reset();
    if (c.client->gone)
      break; // nobody to answer
    if (!usable || !keep_alive) {
      co_await close_gracefully(c, usable && !body_done);
      co_return;
    }
  }
  beast::error_code cec;
  c.stream.socket().close(cec);
}

} // namespace

asio::awaitable<void> serve_loopback(tcp::acceptor acceptor,
                                     std::shared_ptr<const LoopbackHandler> handler,
                                     ServerLimits limits) {
  // Connections go to the runtime's workers in turn; each then lives on its worker alone.
  const std::vector<asio::any_io_executor> workers =
      runtime::worker_executors(acceptor.get_executor());
  std::size_t turn = 0;
  beast::error_code ec;
  const tcp protocol = acceptor.local_endpoint(ec).protocol();
  acceptor.non_blocking(true, ec);
  for (;;) {
    const asio::any_io_executor worker = workers[turn % workers.size()];
    // accept4 rather than Asio's accept: the connection is close-on-exec from its first
    // moment, so a program started meanwhile never holds it.
    const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      const int error = errno;
      if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR || error == ECONNABORTED) {
        auto [wec] = co_await acceptor.async_wait(tcp::acceptor::wait_read, kTuple);
        if (!wec)
          continue;
        if (!acceptor.is_open() || wec == asio::error::operation_aborted)
          co_return;
      } else if (!acceptor.is_open()) {
        co_return;
      }
      // Out of descriptors and the like: wait a moment instead of spinning.
      asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(50));
      co_await pause.async_wait(kTuple);
      continue;
    }
    ++turn;
    tcp::socket socket(runtime::serial_executor(worker));
    socket.assign(protocol, fd, ec);
    if (ec) {
      ::close(fd);
      continue;
    }
    auto ex = socket.get_executor();
    asio::co_spawn(ex, run_connection(std::move(socket), handler, limits), asio::detached);
  }
}

} // namespace transport
