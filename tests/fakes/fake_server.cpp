/*
 * Runs two loopback servers for tests: a scripted HTTP/1.1 server, with or without TLS, and a
 * CONNECT proxy that tunnels to local ports. Each has one thread running an io_context, with an
 * accept loop that spawns a coroutine per connection. In the HTTP server a request is parsed,
 * matched to a handler, recorded, then answered as the returned Reply dictates. The test thread
 * adds routes and reads results through the public methods, which share state with the coroutines
 * under one mutex; a condition variable wakes the wait methods whenever a counter they watch
 * moves.
 */
#include "fake_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <thread>

#include "heap_scan.h"
#include "test_ca.h"

namespace fakes {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using tcp = asio::ip::tcp;

namespace {

// The length check comes first so that b[i] stays in range. The casts matter because std::tolower
// is undefined for negative char values.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// Returns a view into the caller's characters, so it must not outlive them. Input of nothing but
// blanks gives an empty view.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

} // namespace

// With no '?' find gives npos and substr keeps the whole target; "/a?x=1" gives "/a".
std::string Received::path() const {
  return target.substr(0, target.find('?'));
}

// Gives the first match, ignoring case, or nullptr. The pointer aims into headers, so it lasts
// only as long as this Received and its header list stay unchanged.
const std::string* Received::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (iequals(n, name))
      return &v;
  return nullptr;
}

std::vector<std::string> Received::header_values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : headers)
    if (iequals(n, name))
      out.push_back(v);
  return out;
}

Reply Reply::json(int status, std::string body) {
  Reply r;
  r.status = status;
  r.reason = status == 200 ? "OK" : "Status";
  r.headers = {{"Content-Type", "application/json"}};
  r.body = std::move(body);
  return r;
}

struct FakeServer::Impl {
  // Declared ahead of the acceptor, which is built on it and must be destroyed before it.
  asio::io_context io;
  tcp::acceptor acceptor{io};
  // Empty means plain HTTP. It is set before the thread starts and not changed afterwards, so it
  // is read without the lock.
  std::optional<asio::ssl::context> tls;
  std::thread thread;

  // Guards the fields from routes to alpn_offers, which the server thread and the test thread both
  // use.
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  // Keyed by method, space and path without the query, such as "GET /a".
  std::map<std::string, Handler> routes;
  Handler fallback;
  std::vector<Received> received;
  std::size_t accepted = 0;
  // Counts the ends of the deliberate silences in serve(), not every closed connection.
  std::size_t hangups = 0;
  std::size_t pieces_written = 0;
  std::size_t ended = 0;   // connections over, whichever side ended them
  std::size_t resumed = 0; // TLS handshakes that resumed an earlier session
  std::vector<std::string> alpn_offers;

  // Notes the protocols a client offers and picks none, so every client speaks HTTP/1.1.
  static int on_alpn(SSL*, const unsigned char**, unsigned char*, const unsigned char* in,
                     unsigned int inlen, void* arg) {
    auto* self = static_cast<Impl*>(arg);
    std::lock_guard lk(self->mu);
    // The offer is kept in its wire form, each name preceded by a length byte, so "http/1.1" takes
    // 9 bytes. It has no terminator, hence the explicit length.
    self->alpn_offers.emplace_back(reinterpret_cast<const char*>(in), inlen);
    return SSL_TLSEXT_ERR_NOACK;
  }

  // The lock is released before notifying, so a woken waiter can take it straight away. The other
  // counters follow the same pattern.
  void note_hangup() {
    {
      std::lock_guard lk(mu);
      ++hangups;
    }
    cv.notify_all();
  }

  // Copies the handler under the lock but calls it outside, so a handler may itself call on() or
  // requests() without deadlocking. It runs on the server thread, so a handler that blocks holds
  // up every connection. An exact route wins over the fallback, and with neither the reply is a
  // 404.
  Reply answer(const Received& r) {
    Handler h;
    {
      std::lock_guard lk(mu);
      auto it = routes.find(r.method + " " + r.path());
      if (it != routes.end())
        h = it->second;
      else
        h = fallback;
    }
    if (h)
      return h(r);
    Reply none;
    none.status = 404;
    none.reason = "Not Found";
    return none;
  }

  void record(Received r) {
    {
      std::lock_guard lk(mu);
      received.push_back(std::move(r));
    }
    cv.notify_all();
  }

  // Serves requests on one connection until a reply ends it or a read or write throws, which
  // connection() catches. A client closing between requests leaves by that second way.
  template <class Stream> awaitable<void> serve(Stream& s, std::size_t conn) {
    std::string buf;
    for (;;) {
      Received r;
      r.connection = conn;
      // The read may take in more than the head. n counts up to and including the blank line, and
      // whatever follows stays in buf for the body or the next request.
      std::size_t n =
          co_await asio::async_read_until(s, asio::dynamic_buffer(buf), "\r\n\r\n", use_awaitable);
      r.head = buf.substr(0, n);
      buf.erase(0, n);
      r.raw = r.head;
      // Request line, then header lines.
      std::string_view head = r.head;
      auto eol = head.find("\r\n");
      std::string_view line = head.substr(0, eol);
      // The target lies between the first and last space: in "GET /a?x=1 HTTP/1.1" these are at 3
      // and 10, so six characters are taken from position 4.
      auto sp1 = line.find(' '), sp2 = line.rfind(' ');
      r.method = std::string(line.substr(0, sp1));
      r.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
      head.remove_prefix(eol + 2);
      while (!head.empty()) {
        eol = head.find("\r\n");
        line = head.substr(0, eol);
        head.remove_prefix(eol + 2);
        if (line.empty())
          break;
        // Splits at the first colon, so "Host: a:80" keeps "a:80" as its value.
        auto colon = line.find(':');
        r.headers.emplace_back(std::string(line.substr(0, colon)),
                               std::string(trim(line.substr(colon + 1))));
      }
      // Chunked framing is tried first, so a Content-Length sent beside it is ignored. With
      // neither header the request has no body.
      if (const std::string* te = r.header("transfer-encoding"); te && iequals(*te, "chunked")) {
        for (;;) {
          std::size_t m =
              co_await asio::async_read_until(s, asio::dynamic_buffer(buf), "\r\n", use_awaitable);
          // m includes the CRLF, so the size is parsed from m - 2 characters: "1a" gives 26. Text
          // that is not hex throws and ends the connection.
          std::size_t size = std::stoul(buf.substr(0, m - 2), nullptr, 16);
          r.raw += buf.substr(0, m);
          buf.erase(0, m);
          // The extra 2 covers the CRLF after the data. For a chunk of 5 with 3 bytes already
          // buffered, 4 more are read.
          if (buf.size() < size + 2)
            co_await asio::async_read(s, asio::dynamic_buffer(buf),
                                      asio::transfer_exactly(size + 2 - buf.size()), use_awaitable);
          r.body += buf.substr(0, size);
          r.raw += buf.substr(0, size + 2);
          buf.erase(0, size + 2);
          // Tested after the erase, so the CRLF closing the last chunk is already gone and buf
          // starts at the next request.
          if (size == 0)
            break;
        }
      } else if (const std::string* cl = r.header("content-length")) {
        std::size_t size = std::stoul(*cl);
        // Part or all of the body may have arrived with the head, so only the shortfall is read.
        if (buf.size() < size)
          co_await asio::async_read(s, asio::dynamic_buffer(buf),
                                    asio::transfer_exactly(size - buf.size()), use_awaitable);
        r.body = buf.substr(0, size);
        r.raw += r.body;
        buf.erase(0, size);
      }
      Reply reply = answer(r);
      // Recorded after the handler has run but before any reply byte is sent. A client that has
      // its answer can therefore rely on the request being in requests(), while the handler does
      // not yet see it there.
      record(r);

      asio::steady_timer timer(co_await asio::this_coro::executor);
      if (reply.never_answer) {
        // Silent until the client gives up and closes.
        char byte;
        // as_tuple hands back a read error as a value; otherwise the client's close would throw
        // past note_hangup().
        co_await s.async_read_some(asio::buffer(&byte, 1), asio::as_tuple(use_awaitable));
        note_hangup();
        co_return;
      }
      // Suspends this coroutine only, so other connections carry on meanwhile.
      if (reply.delay.count() > 0) {
        timer.expires_after(reply.delay);
        co_await timer.async_wait(use_awaitable);
      }
      // Raw bytes go out exactly as given, with no head or framing added. Unless end_after_raw is
      // set, the connection stays open for another request.
      if (reply.raw) {
        co_await asio::async_write(s, asio::buffer(*reply.raw), use_awaitable);
        if (!reply.end_after_raw)
          continue;
        // Only the TLS stream has async_shutdown, so a plain socket skips this. Its outcome is
        // ignored, as the connection is ending anyway.
        if constexpr (requires { s.async_shutdown(use_awaitable); })
          co_await s.async_shutdown(asio::as_tuple(use_awaitable));
        co_return;
      }
      // Pieces replace the whole response, so they must carry their own status line and headers.
      if (!reply.pieces.empty()) {
        // Each piece leaves at once, not held back until the client acknowledges the one
        // before (which it might only do with its next request).
        boost::system::error_code ec;
        s.lowest_layer().set_option(tcp::no_delay(true), ec);
        for (const auto& piece : reply.pieces) {
          if (piece.pause.count() > 0) {
            timer.expires_after(piece.pause);
            co_await timer.async_wait(use_awaitable);
          }
          // Runs on the server thread, after the pause and just before this piece is written.
          if (piece.before)
            piece.before();
          co_await asio::async_write(s, asio::buffer(piece.bytes), use_awaitable);
          {
            // Counted once the write completes, which means the bytes were handed to the socket,
            // not that the client has read them.
            std::lock_guard lk(mu);
            ++pieces_written;
          }
          cv.notify_all();
        }
        continue;
      }
      // Interim responses are heads without bodies, sent in order ahead of the final one on the
      // same connection.
      for (const auto& interim : reply.interim) {
        std::string head =
            "HTTP/1.1 " + std::to_string(interim.status) + " " + interim.reason + "\r\n";
        for (const auto& [n, v] : interim.headers)
          head += n + ": " + v + "\r\n";
        head += "\r\n";
        co_await asio::async_write(s, asio::buffer(head), use_awaitable);
      }
      std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reply.reason + "\r\n";
      for (const auto& [n, v] : reply.headers)
        out += n + ": " + v + "\r\n";
      using F = Reply::Framing;
      // content_length, when set, is sent as it stands, so the announced length can differ from
      // the real body size.
      if (reply.framing == F::Length)
        out +=
            "Content-Length: " + reply.content_length.value_or(std::to_string(reply.body.size())) +
            "\r\n";
      else if (reply.framing == F::Chunked)
        out += "Transfer-Encoding: chunked\r\n";
      else
        out += "Connection: close\r\n";
      out += "\r\n";
      co_await asio::async_write(s, asio::buffer(out), use_awaitable);
      // The head is already out, so the client is left waiting for a body until it gives up.
      if (reply.stall_after_head) {
        char byte;
        co_await s.async_read_some(asio::buffer(&byte, 1), asio::as_tuple(use_awaitable));
        note_hangup();
        co_return;
      }
      // The head still announces the framing of the body left out. Sending that body would make
      // the client take it for the start of the next response.
      if (r.method == "HEAD")
        continue;
      if (reply.framing == F::Chunked) {
        // A chunk_size of 0 sends the body as one chunk. Ten bytes with a chunk_size of 4 go out
        // as 4, 4 and 2. An empty body skips the loop, so a step of 0 does no harm, and only the
        // final zero chunk is sent.
        std::size_t step = reply.chunk_size ? reply.chunk_size : reply.body.size();
        for (std::size_t at = 0; at < reply.body.size(); at += step) {
          std::string piece = reply.body.substr(at, step);
          char hex[32];
          std::snprintf(hex, sizeof hex, "%zx\r\n", piece.size());
          std::string chunk = hex + piece + "\r\n";
          co_await asio::async_write(s, asio::buffer(chunk), use_awaitable);
          if (reply.chunk_delay.count() > 0) {
            timer.expires_after(reply.chunk_delay);
            co_await timer.async_wait(use_awaitable);
          }
        }
        co_await asio::async_write(s, asio::buffer(std::string_view("0\r\n\r\n")), use_awaitable);
      } else {
        co_await asio::async_write(s, asio::buffer(reply.body), use_awaitable);
        // With this framing the end of the connection marks the end of the body, so returning here
        // lets connection() shut the socket down.
        if (reply.framing == F::Close)
          co_return;
      }
    }
  }

  // Owns the socket for its whole life. Both a normal return and an exception reach the ended
  // count, so a failed TLS handshake is counted there too.
  awaitable<void> connection(tcp::socket sock, std::size_t conn) {
    try {
      if (tls) {
        asio::ssl::stream<tcp::socket> s(std::move(sock), *tls);
        co_await s.async_handshake(asio::ssl::stream_base::server, use_awaitable);
        // Whether the session was resumed is known only once the handshake has finished.
        if (SSL_session_reused(s.native_handle())) {
          std::lock_guard lk(mu);
          ++resumed;
        }
        co_await serve(s, conn);
        // The error_code overload keeps shutdown from throwing when the peer has already gone.
        boost::system::error_code ec;
        s.next_layer().shutdown(tcp::socket::shutdown_both, ec);
      } else {
        co_await serve(sock, conn);
        boost::system::error_code ec;
        sock.shutdown(tcp::socket::shutdown_both, ec);
      }
    } catch (const std::exception&) {
      // The client went away or spoke something else: the connection simply ends.
    }
    {
      std::lock_guard lk(mu);
      ++ended;
    }
    cv.notify_all();
  }

  awaitable<void> accept_loop() {
    try {
      for (;;) {
        tcp::socket sock = co_await acceptor.async_accept(use_awaitable);
        std::size_t conn;
        {
          std::lock_guard lk(mu);
          // Connections are numbered from 1, and the count rises before any TLS handshake or
          // request is handled.
          conn = ++accepted;
        }
        cv.notify_all();
        asio::co_spawn(io, connection(std::move(sock), conn), asio::detached);
      }
    } catch (const std::exception&) {
    }
  }
};

// Sets everything up before the thread starts. The socket is already listening when this returns,
// so a client may connect at once.
FakeServer::FakeServer(Tls tls, std::vector<std::string> dns_names)
    : impl_(std::make_unique<Impl>()) {
  if (tls == Tls::On) {
    ServerIdentity id = TestCa::shared().issue(dns_names);
    impl_->tls.emplace(asio::ssl::context::tls_server);
    impl_->tls->use_certificate_chain(asio::buffer(id.cert_pem));
    impl_->tls->use_private_key(asio::buffer(id.key_pem), asio::ssl::context::pem);
    // The callback gets a raw pointer to Impl, which lives on the heap and outlasts the server
    // thread.
    SSL_CTX_set_alpn_select_cb(impl_->tls->native_handle(), &Impl::on_alpn, impl_.get());
  }
  // Port 0 lets the system choose a free port, so port_ can be read only after bind.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  // Spawned before run(), which would return at once if it had no work.
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([i = impl_.get()] {
    heap_scan::ignore_this_thread(); // it holds what it was sent and answers with
    i->io.run();
  });
}

// The thread must be joined before impl_ is freed, since it uses Impl throughout. stop() makes
// run() return without waiting for open connections, but a handler already running has to finish
// first.
FakeServer::~FakeServer() {
  impl_->io.stop();
  impl_->thread.join();
}

std::string FakeServer::origin() const {
  return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

// Wraps the fixed reply in a handler that returns a fresh copy for each request.
void FakeServer::on(std::string method, std::string path, Reply reply) {
  on(std::move(method), std::move(path), [reply](const Received&) { return reply; });
}

// Registering the same method and path again replaces the earlier handler. The path must have no
// query, because answer() looks it up without one.
void FakeServer::on(std::string method, std::string path, Handler handler) {
  std::lock_guard lk(impl_->mu);
  impl_->routes[method + " " + path] = std::move(handler);
}

void FakeServer::otherwise(Handler handler) {
  std::lock_guard lk(impl_->mu);
  impl_->fallback = std::move(handler);
}

// Returns a copy, so the caller can go through it while more requests arrive.
std::vector<Received> FakeServer::requests() const {
  std::lock_guard lk(impl_->mu);
  return impl_->received;
}

std::size_t FakeServer::request_count() const {
  std::lock_guard lk(impl_->mu);
  return impl_->received.size();
}

std::vector<std::string> FakeServer::alpn_offers() const {
  std::lock_guard lk(impl_->mu);
  return impl_->alpn_offers;
}

std::size_t FakeServer::resumed_sessions() const {
  std::lock_guard lk(impl_->mu);
  return impl_->resumed;
}

std::size_t FakeServer::connections() const {
  std::lock_guard lk(impl_->mu);
  return impl_->accepted;
}

// n is a total since the server started, not a number of new requests. Returns true at once if it
// has been reached, and false if the limit passes first.
bool FakeServer::wait_for_requests(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lk(impl_->mu);
  return impl_->cv.wait_for(lk, limit, [&] { return impl_->received.size() >= n; });
}

// Only replies with never_answer or stall_after_head add to this count; for other closings use
// wait_for_ended_connections().
bool FakeServer::wait_for_hangups(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lk(impl_->mu);
  return impl_->cv.wait_for(lk, limit, [&] { return impl_->hangups >= n; });
}

std::size_t FakeServer::pieces_sent() const {
  std::lock_guard lk(impl_->mu);
  return impl_->pieces_written;
}

bool FakeServer::wait_for_pieces(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lk(impl_->mu);
  return impl_->cv.wait_for(lk, limit, [&] { return impl_->pieces_written >= n; });
}

bool FakeServer::wait_for_ended_connections(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lk(impl_->mu);
  return impl_->cv.wait_for(lk, limit, [&] { return impl_->ended >= n; });
}

bool FakeServer::wait_for_connections(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lk(impl_->mu);
  return impl_->cv.wait_for(lk, limit, [&] { return impl_->accepted >= n; });
}

// ---- CONNECT proxy ---------------------------------------------------------------------------

struct FakeConnectProxy::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;
  // Maps the exact text of a CONNECT target to a loopback port. It is filled before the thread
  // starts and only read afterwards, so it needs no lock, unlike seen.
  std::map<std::string, std::uint16_t> targets;
  mutable std::mutex mu;
  std::vector<std::string> seen;

  // Copies one direction of a tunnel. Each pump shares ownership of both sockets, so they stay
  // open until both directions are done.
  static awaitable<void> pump(std::shared_ptr<tcp::socket> from, std::shared_ptr<tcp::socket> to) {
    std::vector<char> data(16384);
    try {
      for (;;) {
        std::size_t n = co_await from->async_read_some(asio::buffer(data), use_awaitable);
        co_await asio::async_write(*to, asio::buffer(data.data(), n), use_awaitable);
      }
    } catch (const std::exception&) {
      boost::system::error_code ec;
      // Passes on the end of this direction alone, so the opposite pump can still deliver what
      // remains.
      to->shutdown(tcp::socket::shutdown_send, ec);
    }
  }

  // Handles one client: reads the CONNECT head, checks the target, connects, then leaves the two
  // pumps to carry the traffic.
  awaitable<void> tunnel(tcp::socket client) {
    try {
      std::string buf;
      std::size_t n = co_await asio::async_read_until(client, asio::dynamic_buffer(buf), "\r\n\r\n",
                                                      use_awaitable);
      std::string line = buf.substr(0, buf.find("\r\n"));
      // Drops the head but keeps any bytes the client sent behind it.
      buf.erase(0, n);
      auto sp1 = line.find(' '), sp2 = line.rfind(' ');
      std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
      {
        std::lock_guard lk(mu);
        // Noted before the lookup, so refused targets are listed too.
        seen.push_back(target);
      }
      auto it = targets.find(target);
      // rfind with position 0 tests only for a prefix. Another method or an unlisted target gets a
      // 403.
      if (line.rfind("CONNECT ", 0) != 0 || it == targets.end()) {
        co_await asio::async_write(
            client,
            asio::buffer(std::string_view("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")),
            use_awaitable);
        co_return;
      }
      tcp::socket upstream(io);
      // The host the client named is never resolved; the connection goes to the mapped port on
      // loopback.
      co_await upstream.async_connect(
          tcp::endpoint(asio::ip::make_address("127.0.0.1"), it->second), use_awaitable);
      co_await asio::async_write(
          client, asio::buffer(std::string_view("HTTP/1.1 200 Connection established\r\n\r\n")),
          use_awaitable);
      // Early bytes must go upstream before the pumps start, or later data would overtake them.
      if (!buf.empty())
        co_await asio::async_write(upstream, asio::buffer(buf), use_awaitable);
      auto ex = co_await asio::this_coro::executor;
      // The sockets move to shared ownership because this coroutine ends while the pumps still
      // need them.
      auto c = std::make_shared<tcp::socket>(std::move(client));
      auto u = std::make_shared<tcp::socket>(std::move(upstream));
      asio::co_spawn(ex, pump(c, u), asio::detached);
      asio::co_spawn(ex, pump(u, c), asio::detached);
    } catch (const std::exception&) {
    }
  }

  awaitable<void> accept_loop() {
    try {
      for (;;) {
        tcp::socket s = co_await acceptor.async_accept(use_awaitable);
        asio::co_spawn(io, tunnel(std::move(s)), asio::detached);
      }
    } catch (const std::exception&) {
    }
  }
};

FakeConnectProxy::FakeConnectProxy(std::map<std::string, std::uint16_t> targets)
    : impl_(std::make_unique<Impl>()) {
  // Must be set before the thread starts, as tunnel() reads it without the lock.
  impl_->targets = std::move(targets);
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([i = impl_.get()] {
    heap_scan::ignore_this_thread(); // it holds what it was sent and answers with
    i->io.run();
  });
}

// Stops and joins before Impl is freed; tunnels still open are dropped.
FakeConnectProxy::~FakeConnectProxy() {
  impl_->io.stop();
  impl_->thread.join();
}

std::vector<std::string> FakeConnectProxy::connect_targets() const {
  std::lock_guard lk(impl_->mu);
  return impl_->seen;
}

} // namespace fakes
