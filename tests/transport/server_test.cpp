// The loopback server on real sockets, with a small handler of the test's own.
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>
#include <thread>

#include "../support/bounded_wait.h"
#include "runtime/pool.h"
#include "transport/server.h"
#include "wire.h"

namespace transport {
namespace {

namespace asio = boost::asio;
using test::make_request;
using test::WireClient;

// Produces `total` bytes in 64 KiB pieces, counting what it handed out.
class CountingStream final : public BodyStream {
public:
  // The counter is shared with the fixture, because the server owns the stream and a test still
  // reads the count while the answer is being sent or after it is done.
  CountingStream(std::size_t total, std::shared_ptr<std::atomic<std::size_t>> produced)
      : left_(total), produced_(std::move(produced)) {}
  // Nothing is produced ahead of a call, so the counter shows how often the server came back for
  // more. A total of 70000 comes out as pieces of 65536 and 4464 bytes, then End; a total of 0
  // gives End at once.
  asio::awaitable<Piece> next() override {
    if (left_ == 0)
      co_return Piece{Status::End, {}};
    const std::size_t n = std::min<std::size_t>(left_, 64 * 1024);
    left_ -= n;
    *produced_ += n;
    co_return Piece{Status::Data, std::string(n, 'x')};
  }

private:
  std::size_t left_;
  std::shared_ptr<std::atomic<std::size_t>> produced_;
};

// Runs a real server on the fixture's pool and answers with handle(), whose behaviour the request
// picks by its path and its X- headers. A test calls start() once, then connects to port_. The
// handler runs on pool threads while the test reads the counters from its own, hence the atomics.
class ServerTest : public ::testing::Test {
protected:
  // Port 0 lets the system pick a free port. The acceptor is already listening once constructed,
  // so a client may connect as soon as start() returns, even if the server's coroutine has not run
  // yet.
  void start(ServerLimits limits = {}) {
    asio::ip::tcp::acceptor acceptor(pool_.executor(), {asio::ip::address_v4::loopback(), 0});
    // Read before the acceptor is moved into the server below.
    port_ = acceptor.local_endpoint().port();
    // The lambda is no coroutine itself: it passes its arguments on to handle(), whose own frame
    // then keeps the request alive across suspension.
    auto handler = std::make_shared<const LoopbackHandler>(
        [this](asio::ip::address peer, LoopbackRequest req) {
          return handle(peer, std::move(req));
        });
    asio::co_spawn(pool_.executor(), serve_loopback(std::move(acceptor), handler, limits),
                   asio::detached);
  }

  asio::awaitable<LoopbackResponse> handle(asio::ip::address peer, LoopbackRequest req) {
    // Counted before anything else, so a test can tell an answer made by the server itself from
    // one that passed through here.
    ++calls_;
    LoopbackResponse r;
    // A view into req.target, valid across the co_await below because req lives in this
    // coroutine's frame.
    const std::string_view path = request_path(req.target);
    if (path == "/info") {
      r.body = req.method + " " + req.target + " " + peer.to_string();
      // A repeated name, out of alphabetical order, shows whether the server keeps both duplicates
      // and their order.
      r.headers = {{"B-Second", "1"}, {"A-First", "2"}, {"B-Second", "3"}};
    } else if (path == "/body") {
      // Without an X-Limit header the limit is 0, so a request has to name the size it wants
      // allowed.
      const auto limit =
          std::stoul(std::string(first_header(req.headers, "X-Limit").value_or("0")));
      auto body = co_await req.body->read_limited(limit);
      if (body) {
        r.body = "len=" + std::to_string(body->size());
      } else {
        // A body error other than TooLarge becomes 400, which is what a trailer that cannot be
        // stored ends in.
        r.status = body.error() == RequestBodyError::TooLarge ? 413 : 400;
      }
    } else if (path == "/stream") {
      const auto total =
          std::stoul(std::string(first_header(req.headers, "X-Total").value_or("0")));
      // The declared length is taken from the request and not compared with the total, so a test
      // can make the two disagree. Without X-Declare the answer has no Content-Length and the
      // server has to frame it in chunks.
      if (auto declared = first_header(req.headers, "X-Declare"))
        r.headers = {{"Content-Length", std::string(*declared)}};
      r.stream = std::make_unique<CountingStream>(total, produced_);
    } else if (path == "/nocontent") {
      r.status = 204;
    }
    co_return r;
  }

  runtime::Pool pool_{2};
  std::uint16_t port_ = 0;
  std::atomic<int> calls_{0};
  std::shared_ptr<std::atomic<std::size_t>> produced_ =
      std::make_shared<std::atomic<std::size_t>>(0);
};

const Headers kHost = {{"Host", "127.0.0.1"}};

TEST_F(ServerTest, KeepsTheConnectionAndHandsOverPeerAndHeaders) {
  start();
  WireClient c(port_);
  // Both requests go out in one write, so the second is already waiting while the first is
  // answered; the answers must come back in the same order.
  c.send(make_request("GET", "/info?a=1", kHost) + make_request("DELETE", "/info", kHost));
  auto first = c.read();
  auto second = c.read();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->body, "GET /info?a=1 127.0.0.1");
  EXPECT_EQ(second->body, "DELETE /info 127.0.0.1");
  Headers expected = {
      {"B-Second", "1"}, {"A-First", "2"}, {"B-Second", "3"}, {"Content-Length", "23"}};
  EXPECT_EQ(first->headers, expected);
  EXPECT_TRUE(first->keep_alive);
  EXPECT_EQ(calls_, 2);
}

// A request whose body is a second, smuggled request; `more` are further header lines, each
// ending in CRLF.
const std::string kSmuggled = "GET /info?smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
// Builds a head with the given coding and puts kSmuggled where the body belongs. A server that
// took the body for empty would read kSmuggled as the next request, which shows up as one more
// handler call.
std::string smuggling(std::string_view coding, std::string_view method = "POST",
                      std::string_view more = "") {
  return std::string(method) +
         " /info HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: " + std::string(coding) + "\r\n" +
         std::string(more) + "\r\n" + kSmuggled;
}

// The server must answer these heads without calling the handler and then close, because after a
// head it cannot frame it does not know where the next request begins. A coding list that does not
// end in one plain chunked gives 400, a different coding ahead of a single final chunked gives
// 501, and a Content-Length beside any of them brings it back to 400.
TEST_F(ServerTest, AnswersBadHeadsItself) {
  start();
  struct Case {
    std::string name;
    std::string bytes;
    unsigned status; // 0: handed to the handler
  };
  // Long, yet below the head limit that the 70 KB cases exceed, so it shows that the limit is not
  // set too tight.
  const std::string long_query(40000, 'q');
  const Case cases[] = {
      {"header block over the limit",
       make_request("GET", "/info", {{"Host", "x"}, {"X-Big", std::string(70 * 1024, 'a')}}), 431},
      {"request line over the limit",
       make_request("GET", "/info?" + std::string(70 * 1024, 'a'), kHost), 431},
      {"a megabyte of header",
       make_request("GET", "/info", {{"Host", "x"}, {"X-Big", std::string(1024 * 1024, 'a')}}),
       431},
      {"not a request line", "GARBAGE\r\n\r\n", 400},
      {"header line without a colon", "GET /info HTTP/1.1\r\nHost x\r\n\r\n", 400},
      {"unknown version", "GET /info HTTP/2.7\r\nHost: x\r\n\r\n", 400},
      {"a 40 KB query still fits", make_request("GET", "/info?" + long_query, kHost), 0},
      // A body whose end the parser cannot know: read as none, it would be taken for the next
      // request on the connection.
      {"gzip as the only coding", smuggling("gzip"), 400},
      {"identity as the only coding", smuggling("identity"), 400},
      {"a coding that merely contains chunked", smuggling("xchunked"), 400},
      {"chunked not the final coding", smuggling("chunked, gzip"), 400},
      {"chunked, then gzip on a second line",
       smuggling("chunked", "POST", "Transfer-Encoding: gzip\r\n"), 400},
      // chunked more than once: the parser frames chunked only when the first chunked of the
      // list is also the last, so it would take the body for none.
      {"chunked twice", smuggling("chunked, chunked"), 400},
      {"chunked twice, in two cases", smuggling("CHUNKED, chunked", "PUT"), 400},
      {"chunked around gzip", smuggling("chunked, gzip, chunked", "GET"), 400},
      {"chunked twice after gzip", smuggling("gzip, chunked, chunked", "DELETE"), 400},
      {"chunked on two lines", smuggling("chunked", "PATCH", "Transfer-Encoding: chunked\r\n"),
       400},
      // Another coding before the final chunked: one the server does not implement, and the
      // relay could not pass on.
      {"gzip, chunked", smuggling("gzip, chunked"), 501},
      {"gzip, then chunked on a second line",
       smuggling("gzip", "PUT", "Transfer-Encoding: chunked\r\n"), 501},
      {"identity before chunked", smuggling("identity ,chunked", "PATCH"), 501},
      {"an unknown coding before chunked", smuggling("x-unknown,\tCHUNKED", "DELETE"), 501},
      {"deflate before chunked", smuggling("deflate, chunked", "GET"), 501},
      {"compress before chunked", smuggling("compress, chunked", "HEAD"), 501},
      {"chunked with a parameter", smuggling("chunked;q=1"), 400},
      // The parser's token list ends at the ";", so it sees gzip alone and no chunked at all.
      {"gzip with a parameter before chunked", smuggling("gzip;q=1, chunked"), 501},
      {"an empty coding list", smuggling(""), 400},
      // Beside a Content-Length (the parser then frames by the length, or refuses the head
      // itself): refused whatever the codings and whichever line comes first.
      {"chunked twice with a length",
       smuggling("chunked, chunked", "POST", "Content-Length: 0\r\n"), 400},
      {"chunked around gzip with a length",
       smuggling("chunked, gzip, chunked", "PUT", "Content-Length: 0\r\n"), 400},
      {"gzip, chunked with a length", smuggling("gzip, chunked", "POST", "Content-Length: 0\r\n"),
       400},
      {"identity with a length", smuggling("identity", "PATCH", "Content-Length: 0\r\n"), 400},
      {"chunked with a length", smuggling("chunked", "POST", "Content-Length: 0\r\n"), 400},
      {"gzip with a parameter before chunked, with a length",
       smuggling("gzip;q=1, chunked", "POST", "Content-Length: 0\r\n"), 400},
      {"a length, then chunked twice",
       "POST /info HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n"
       "Transfer-Encoding: chunked, chunked\r\n\r\n" +
           kSmuggled,
       400},
      {"a coding in HTTP/1.0",
       "POST /info HTTP/1.0\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
       "0\r\n\r\n",
       400},
      {"two Host lines", "GET /info HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    // The server and its counter are shared by all the cases, so each one compares with the count
    // at its own start.
    const int before = calls_;
    WireClient client(port_);
    client.send(c.bytes);
    auto r = client.read();
    ASSERT_TRUE(r) << c.name;
    // A head that should be accepted must reach the handler exactly once; the checks on refusals
    // below do not apply to it.
    if (c.status == 0) {
      EXPECT_EQ(r->status, 200u) << c.name;
      EXPECT_EQ(calls_, before + 1) << c.name;
      continue;
    }
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_EQ(r->header("Content-Type"), "text/plain") << c.name;
    EXPECT_EQ(r->header("Cache-Control"), "private, no-store") << c.name;
    EXPECT_EQ(r->body, "") << c.name;
    // The answer has to announce the close as well as carry it out, so that a client does not send
    // another request on this connection.
    EXPECT_FALSE(r->keep_alive) << c.name;
    EXPECT_TRUE(client.wait_closed()) << c.name;
    // Checked once the connection is closed, when the smuggled request can no longer be read from
    // it. An unchanged count means that neither the refused head nor the bytes after it reached
    // the handler.
    EXPECT_EQ(calls_, before) << c.name;
  }
}

// Covers three ways to hold a connection without using it: sending nothing, stopping in the middle
// of a head, and staying on after an answer. The server has to close each of them by its own
// timers.
TEST_F(ServerTest, DropsIdleAndSlowClients) {
  ServerLimits limits;
  limits.idle_timeout = std::chrono::milliseconds(200);
  limits.header_timeout = std::chrono::milliseconds(200);
  start(limits);
  WireClient silent(port_);
  WireClient slow(port_);
  // The blank line that ends the head is missing, so the request never becomes complete.
  slow.send("GET /info HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  WireClient idle_after_answer(port_);
  idle_after_answer.send(make_request("GET", "/info", kHost));
  // The answer is read first, so the close awaited below is the one that follows an idle spell
  // between requests.
  ASSERT_TRUE(idle_after_answer.read());
  EXPECT_TRUE(silent.wait_closed());
  EXPECT_TRUE(slow.wait_closed());
  EXPECT_TRUE(idle_after_answer.wait_closed());
  // The one call comes from the client that sent a whole request; the unfinished head was not
  // handed over.
  EXPECT_EQ(calls_, 1);
}

TEST_F(ServerTest, ReadsBodiesOnlyAsFarAsTheRouteAllows) {
  start();
  struct Case {
    std::string name;
    std::string bytes;
    unsigned status;
    std::string body;
    bool reusable;
  };
  // Puts Host first and leaves the rest to the case. The X-Limit header sets how much handle()
  // agrees to read.
  auto req = [](Headers h, std::string body) {
    h.insert(h.begin(), {"Host", "127.0.0.1"});
    return make_request("POST", "/body", h, body);
  };
  // The limit applies to the decoded bytes, not to the chunk framing: chunks of 4 and 6 make 10
  // and pass, chunks of 4 and 7 make 11 and give 413.
  const Case cases[] = {
      {"declared, at the limit", req({{"X-Limit", "10"}}, std::string(10, 'a')), 200, "len=10",
       true},
      {"declared, one over", req({{"X-Limit", "10"}}, std::string(11, 'a')), 413, "", false},
      {"no body", req({{"X-Limit", "10"}}, ""), 200, "len=0", true},
      {"chunked, at the limit",
       req({{"X-Limit", "10"}, {"Transfer-Encoding", "chunked"}},
           "4\r\naaaa\r\n6\r\nbbbbbb\r\n0\r\n\r\n"),
       200, "len=10", true},
      {"chunked, one over",
       req({{"X-Limit", "10"}, {"Transfer-Encoding", "chunked"}},
           "4\r\naaaa\r\n7\r\nbbbbbbb\r\n0\r\n\r\n"),
       413, "", false},
      // The one coding the server takes, however it is written.
      {"chunked in capitals, white space around it",
       req({{"X-Limit", "10"}, {"Transfer-Encoding", "\tCHUNKED "}}, "4\r\naaaa\r\n0\r\n\r\n"), 200,
       "len=4", true},
      {"chunked among empty list elements",
       req({{"X-Limit", "10"}, {"Transfer-Encoding", ", chunked ,"}}, "4\r\naaaa\r\n0\r\n\r\n"),
       200, "len=4", true},
      {"chunked after an empty line",
       req({{"X-Limit", "10"}, {"Transfer-Encoding", ""}, {"Transfer-Encoding", "chunked"}},
           "4\r\naaaa\r\n0\r\n\r\n"),
       200, "len=4", true},
  };
  for (const auto& c : cases) {
    WireClient client(port_);
    client.send(c.bytes);
    auto r = client.read();
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_EQ(r->body, c.body) << c.name;
    // A body read to its end leaves the connection at the start of the next request, which a
    // second request proves. After a refusal unread body bytes may still be on the way, so the
    // connection must close.
    if (c.reusable) {
      client.send(make_request("GET", "/info", kHost));
      auto again = client.read();
      ASSERT_TRUE(again) << c.name;
      EXPECT_EQ(again->status, 200u) << c.name;
    } else {
      EXPECT_TRUE(client.wait_closed()) << c.name;
    }
  }
}

// Under a head limit larger than Beast's field store holds (a name or value of 65,533 bytes at
// most; past that it throws), a field past that fails its own head or body, and nothing else.
TEST_F(ServerTest, AFieldTooLongForBeastFailsOnlyItsRequest) {
  ServerLimits limits;
  // Far above the 65,533 bytes a field can hold, so that the field's own length decides and not
  // the limit on the whole head.
  limits.header_limit = 256 * 1024;
  start(limits);
  struct Case {
    std::string name;
    std::string bytes;
    unsigned status;
  };
  // The body is 5 bytes against a limit of 10, so a failure can come from the trailer alone.
  auto trailed = [](std::string trailer) {
    return "POST /body HTTP/1.1\r\nHost: x\r\nX-Limit: 10\r\nTransfer-Encoding: chunked\r\n\r\n"
           "5\r\nhello\r\n0\r\n" +
           trailer;
  };
  // One byte separates success from failure: 65,533 passes and 65,534 does not. In the head the
  // server refuses with 431; in a trailer the handler is already reading the body, and its error
  // turns into 400.
  const Case cases[] = {
      {"the longest head value it holds",
       make_request("GET", "/info", {{"Host", "x"}, {"X-Big", std::string(65533, 'a')}}), 200},
      {"a longer head value",
       make_request("GET", "/info", {{"Host", "x"}, {"X-Big", std::string(65534, 'a')}}), 431},
      {"a longer head name",
       make_request("GET", "/info", {{"Host", "x"}, {std::string(65534, 'n'), "v"}}), 431},
      {"the longest trailer value it holds",
       trailed("X-T: " + std::string(65533, 'a') + "\r\n\r\n"), 200},
      {"a longer trailer value", trailed("X-T: " + std::string(65534, 'a') + "\r\n\r\n"), 400},
      {"a longer trailer name", trailed(std::string(65534, 'n') + ": v\r\n\r\n"), 400},
  };
  for (const auto& c : cases) {
    WireClient client(port_);
    client.send(c.bytes);
    auto r = client.read();
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    if (c.status != 200) {
      EXPECT_TRUE(client.wait_closed()) << c.name;
    }
    // A fresh connection shows that the failure ended neither the accept loop nor the server.
    WireClient next(port_);
    next.send(make_request("GET", "/info", kHost));
    auto again = next.read();
    ASSERT_TRUE(again) << c.name;
    EXPECT_EQ(again->status, 200u) << c.name;
  }
}

// The body is 4 MiB against a limit of 1024 bytes, so the refusal is due long before the client
// has finished writing. Closing at once with unread data could reset the connection and cost the
// client its answer.
TEST_F(ServerTest, AnEarlyRefusalReachesAClientStillSendingItsBody) {
  start();
  WireClient client(port_);
  const std::string body(4 * 1024 * 1024, 'z');
  // Sending needs its own thread, since it can block once the socket buffers are full while this
  // thread waits for the answer.
  bounded::Thread writer([&] {
    // The server may close while the body is still being sent, so a failed send is an accepted
    // outcome here; the answer is what counts.
    try {
      client.send(
          make_request("POST", "/body", {{"Host", "127.0.0.1"}, {"X-Limit", "1024"}}, body));
    } catch (...) {
    }
  });
  // Read before the join, so the answer is taken in while the writer may still be busy.
  auto r = client.read();
  writer.join("the client to be done sending a body refused early");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413u);
}

TEST_F(ServerTest, AnswersExpectContinueBeforeReadingTheBody) {
  start();
  WireClient client(port_);
  client.send("POST /body HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Limit: 5\r\nContent-Length: 5\r\n"
              "Expect: 100-continue\r\n\r\n");
  // The client holds its body back until this interim answer arrives. A server that waited for the
  // body first would leave both sides waiting.
  EXPECT_EQ(client.read_through("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  client.send("hello");
  auto r = client.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "len=5");
}

// Sends chunked, declared, HEAD and bodiless answers over one connection. A stray or missing byte
// in one of them would spoil the reading of the next.
TEST_F(ServerTest, FramesStreamedBodies) {
  start();
  WireClient client(port_);
  client.send(make_request("GET", "/stream", {{"Host", "127.0.0.1"}, {"X-Total", "200000"}}));
  auto chunked = client.read();
  ASSERT_TRUE(chunked);
  EXPECT_TRUE(chunked->chunked);
  EXPECT_EQ(chunked->body, std::string(200000, 'x'));

  client.send(make_request("GET", "/stream",
                           {{"Host", "127.0.0.1"}, {"X-Total", "70000"}, {"X-Declare", "70000"}}));
  auto declared = client.read();
  ASSERT_TRUE(declared);
  EXPECT_FALSE(declared->chunked);
  EXPECT_EQ(declared->header("Content-Length"), "70000");
  EXPECT_EQ(declared->body.size(), 70000u);

  client.send(make_request("HEAD", "/stream",
                           {{"Host", "127.0.0.1"}, {"X-Total", "70000"}, {"X-Declare", "70000"}}));
  // The argument tells the client that no body follows, although the head declares 70000 bytes as
  // it would for GET.
  auto head = client.read(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->header("Content-Length"), "70000");
  EXPECT_FALSE(head->header("Transfer-Encoding"));

  client.send(make_request("GET", "/nocontent", kHost));
  auto none = client.read();
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 204u);
  // A 204 has no body, so even the chunked framing of an empty one would be wrong.
  EXPECT_FALSE(none->header("Transfer-Encoding"));

  client.send(make_request("GET", "/info", kHost)); // still the same connection
  auto after = client.read();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200u);
}

TEST_F(ServerTest, HoldsAStreamedBodyToItsDeclaredLength) {
  ServerLimits limits;
  limits.idle_timeout = std::chrono::milliseconds(500); // ends the connections that stay open
  start(limits);
  struct Case {
    std::size_t given;    // what the source gives
    std::size_t declared; // what the answer's head says
    bool goes_on;         // the connection stays usable
  };
  const Case cases[] = {
      {70000, 70000, true},
      {0, 0, true},
      // Only the declared bytes go out, then the connection ends: a client would otherwise
      // read the rest as the next answer, or the next answer as the rest.
      {70000, 10, false},
      {70000, 0, false},
      {10, 70000, false},
  };
  for (const auto& c : cases) {
    const std::string name =
        std::to_string(c.given) + " given, " + std::to_string(c.declared) + " declared";
    WireClient client(port_);
    // The second request is sent along with the first, so its answer follows directly if the
    // connection survives the streamed body.
    client.send(make_request("GET", "/stream",
                             {{"Host", "127.0.0.1"},
                              {"X-Total", std::to_string(c.given)},
                              {"X-Declare", std::to_string(c.declared)}}) +
                make_request("GET", "/info", kHost));
    // Reads raw bytes up to the close, because a client that parsed the answer would hide surplus
    // or missing bytes. Where the connection stays usable, the idle timeout above brings the
    // close.
    const std::string raw = client.read_to_end();
    const std::size_t head_end = raw.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos) << name;
    const std::string rest = raw.substr(head_end + 4);
    // The smaller number bounds what may go out: 70000 given and 10 declared leave 10 bytes, and
    // so do 10 given and 70000 declared.
    const std::size_t body = std::min(c.given, c.declared);
    EXPECT_EQ(rest.substr(0, body), std::string(body, 'x')) << name;
    EXPECT_EQ(rest.size() > body, c.goes_on) << name; // the second request's answer
  }
}

// Waits until the producer has stopped moving (the client reads nothing meanwhile).
std::size_t settled(const std::atomic<std::size_t>& counter) {
  std::size_t last = counter.load();
  // Ends after five equal readings in a row, about 250 ms without movement; a change starts the
  // count again. The cap of 600 rounds stops the wait after about 30 seconds if the counter never
  // rests.
  for (int still = 0, rounds = 0; still < 5 && rounds < 600; ++rounds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::size_t now = counter.load();
    still = now == last ? still + 1 : 0;
    last = now;
  }
  return last;
}

// The server should pull the next piece when the socket has taken the last one, so a client that
// does not read must bring the stream to a halt instead of filling the server's memory.
TEST_F(ServerTest, ASlowReaderHoldsTheProducerBack) {
  start();
  constexpr std::size_t kTotal = 64u * 1024 * 1024;
  WireClient client(port_);
  client.send(
      make_request("GET", "/stream", {{"Host", "127.0.0.1"}, {"X-Total", std::to_string(kTotal)}}));
  // Measured before the first read, since reading empties the buffers and sets the producer going
  // again.
  const std::size_t before_reading = settled(*produced_);
  // Only what fits in the two sockets' buffers has been pulled, far less than the body.
  EXPECT_LT(before_reading, kTotal / 4) << before_reading;
  RecordProperty("bytes_pulled_while_the_client_read_nothing", std::to_string(before_reading));
  auto r = client.read();
  ASSERT_TRUE(r);
  // Once the client reads, the whole 64 MiB must arrive, so the pause neither lost nor repeated a
  // piece.
  EXPECT_EQ(r->body.size(), kTotal);
  EXPECT_EQ(produced_->load(), kTotal);
}

} // namespace
} // namespace transport
