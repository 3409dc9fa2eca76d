#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <poll.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <optional>
#include <tuple>

#include "../support/bounded_block_on.h"
#include "../support/time_divisor.h"
#include "harness.h"
#include "runtime/race.h"

namespace {

using namespace http_test;
using fakes::FakeServer;
using fakes::Reply;
namespace asio = boost::asio;
using asio::awaitable;

// Whether bytes (or the peer's end) come to wait in the socket, asked with the tests' bound.
bool becomes_readable(int socket) {
  pollfd p{socket, POLLIN, 0};
  const auto bound = std::chrono::duration_cast<std::chrono::milliseconds>(bounded::kWaitBound);
  return ::poll(&p, 1, static_cast<int>(bound.count())) > 0;
}

// A time-out that must not fire before a connection to a fake server is set up, TLS handshake
// included, nor before a failure that needs no wait (a refusal, a certificate for another name):
// far more than either takes however loaded the machine, so that the time-out, when it fires,
// comes after them.
constexpr std::chrono::milliseconds kAfterSetUp{2000};

class ClientTest : public ::testing::Test {
protected:
  void SetUp() override {
    route_to(gateway);
    client = *http::build_http_client(pool.executor(), settings);
  }
  void TearDown() override {
    client.reset();
    http::testing::clear_overrides();
  }

  // Runs `a` on the runtime and waits, bounded, for its end.
  template <class T>
  T run(awaitable<T> a, std::string_view awaited = "the operation run at this line",
        std::source_location where = std::source_location::current()) {
    return bounded::block_on(pool.executor(), std::move(a), awaited, where);
  }

  // Sends and collects the whole answer: status, headers, body (or the error).
  struct Outcome {
    std::expected<int, http::Error> status;
    std::vector<http::Header> headers;
    std::expected<std::string, core::LoginPhase> body;
  };
  Outcome exchange(http::Request req) {
    auto c = client;
    return run([](std::shared_ptr<http::Client> c, http::Request r) -> awaitable<Outcome> {
      auto answer = co_await c->send(std::move(r));
      if (!answer)
        co_return Outcome{
            std::unexpected(answer.error()), {}, std::unexpected(core::LoginPhase::Failed)};
      Outcome o{answer->status(), answer->headers(), std::unexpected(core::LoginPhase::Failed)};
      auto body = co_await http::read_response_body(std::move(*answer));
      if (body)
        o.body = text(*body);
      co_return o;
    }(c, std::move(req)));
  }

  // The body of the answer to `method url`, as text, sent from one worker of the runtime for
  // every call: one lane, whose connections the calls share. An error: libcurl's code when no
  // answer came, -1 when its body could not be read.
  std::expected<std::string, int> fetch(std::string url, http::Method method = http::Method::Get) {
    http::Request r;
    r.method = method;
    r.url = std::move(url);
    r.body_limit = http::kResponseBodyLimit;
    return fetch_text(one_worker, client, std::move(r));
  }

  // As the sign-in steps send: with the body limit that read_response_body requires.
  static http::Request get(std::string path) {
    http::Request r;
    r.url = "https://gateway.test" + path;
    r.body_limit = http::kResponseBodyLimit;
    return r;
  }
  // As the relay sends: a body of any size, streamed.
  static http::Request streamed(std::string path) {
    http::Request r = get(std::move(path));
    r.body_limit.reset();
    return r;
  }

  runtime::Pool pool{2};
  const asio::any_io_executor one_worker = pool.executor();
  core::Settings settings = test_settings();
  FakeServer gateway;
  LogCapture log;
  std::shared_ptr<http::Client> client;
};

TEST_F(ClientTest, SignInClientHasTheFixedSettings) {
  const auto& s = client->settings();
  EXPECT_EQ(s.user_agent, "corvinostria-desktop/1.0.0");
  EXPECT_EQ(s.protocols, "https");
  EXPECT_TRUE(s.environment_proxy);
  EXPECT_EQ(s.connect_timeout, std::chrono::seconds(10));
  EXPECT_EQ(s.total_timeout, std::chrono::seconds(30));
  EXPECT_EQ(s.ca_file, settings.ca_file);
  EXPECT_TRUE(http::sign_in_client_settings(core::production_settings()).ca_file.empty());
}

TEST_F(ClientTest, AClientThatCannotBeBuiltIsLogged) {
  core::Settings broken = settings;
  broken.ca_file = "/nonexistent/corv-test-ca.pem";
  auto c = http::build_http_client(pool.executor(), broken);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), core::LoginPhase::Failed);
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"desktop-auth request-failed timeout=false connect=false"});
}

// The client offers HTTP/1.1 alone.
TEST_F(ClientTest, GetCarriesOnlyTheClientsOwnHeaders) {
  gateway.on("GET", "/a", Reply::json(200, "{}"));
  auto o = exchange(get("/a?x=1"));
  ASSERT_TRUE(o.status) << o.status.error().curl_code;
  EXPECT_EQ(*o.status, 200);
  auto reqs = gateway.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].head, "GET /a?x=1 HTTP/1.1\r\n"
                          "Host: gateway.test\r\n"
                          "User-Agent: corvinostria-desktop/1.0.0\r\n"
                          "Accept: */*\r\n\r\n");
  const auto offers = gateway.alpn_offers();
  ASSERT_FALSE(offers.empty());
  for (const auto& offer : offers)
    EXPECT_EQ(offer, std::string("\x08http/1.1"));
}

TEST_F(ClientTest, PostSendsTheBodyAndHeadersAsGivenInOrder) {
  gateway.on("POST", "/p", Reply::json(201, "{\"ok\":true}"));
  http::Request r = get("/p");
  r.method = http::Method::Post;
  r.headers = {{"Content-Type", "application/json"},
               {"Accept", "text/a"},
               {"accept", "text/b"},
               {"X-Empty", ""}};
  r.body = "{\"a\":\"b/c\"}";
  auto o = exchange(std::move(r));
  ASSERT_TRUE(o.status);
  EXPECT_EQ(*o.status, 201);
  ASSERT_TRUE(o.body);
  EXPECT_EQ(*o.body, "{\"ok\":true}");
  auto req = gateway.requests().at(0);
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.body, "{\"a\":\"b/c\"}");
  EXPECT_EQ(req.header_values("content-type"), std::vector<std::string>{"application/json"});
  EXPECT_EQ(req.header_values("accept"), (std::vector<std::string>{"text/a", "text/b"}));
  EXPECT_EQ(req.header_values("x-empty"), std::vector<std::string>{""});
  EXPECT_EQ(*req.header("content-length"), "11");
  EXPECT_EQ(req.header("expect"), nullptr);
  EXPECT_EQ(req.header("accept-encoding"), nullptr);
  EXPECT_EQ(req.header("cookie"), nullptr);
}

// No content coding is decoded: a gzip body (of "hello") reaches the caller byte for byte.
TEST_F(ClientTest, EncodedBodiesArriveAsTheyAre) {
  const std::string gzipped("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xcb\x48\xcd\xc9\xc9\x07\x00"
                            "\x86\xa6\x10\x36\x05\x00\x00\x00",
                            25);
  Reply r = Reply::json(200, gzipped);
  r.headers = {{"Content-Type", "text/plain"}, {"Content-Encoding", "gzip"}};
  gateway.on("GET", "/z", r);
  auto o = exchange(get("/z"));
  ASSERT_TRUE(o.body);
  EXPECT_EQ(*o.body, gzipped);
}

// libcurl would add "Expect: 100-continue" to a body over 1 MiB and then hold the body back for a
// second, waiting for a 100 that servers such as the fake never send. A caller's own goes out.
TEST_F(ClientTest, LargeBodiesCarryOnlyTheCallersExpect) {
  gateway.on("POST", "/big", Reply::json(200, "ok"));
  const std::string body(2 * 1024 * 1024, 'b');
  struct Case {
    const char* name;
    std::vector<http::Header> headers;
    std::vector<std::string> expect; // the Expect values that arrive
  };
  const Case cases[] = {
      {"none set", {}, {}},
      {"the caller's", {{"Expect", "100-continue"}}, {"100-continue"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::Request r = get("/big");
    r.method = http::Method::Post;
    r.headers = c.headers;
    r.body = body;
    auto o = exchange(std::move(r));
    ASSERT_TRUE(o.status) << o.status.error().curl_code;
    const auto got = gateway.requests().back();
    EXPECT_TRUE(got.body == body);
    EXPECT_EQ(got.header_values("expect"), c.expect);
  }
}

TEST_F(ClientTest, PostWithoutBodyOrTypeGetsNoFormType) {
  gateway.on("POST", "/p", Reply::json(200, ""));
  http::Request r = get("/p");
  r.method = http::Method::Post;
  ASSERT_TRUE(exchange(std::move(r)).status);
  auto req = gateway.requests().at(0);
  EXPECT_EQ(req.header("content-type"), nullptr);
  EXPECT_TRUE(req.body.empty());
}

TEST_F(ClientTest, AnswerHeadersArriveInOrderAndRedirectsAreNotFollowed) {
  Reply moved;
  moved.status = 302;
  moved.reason = "Found";
  moved.headers = {{"Location", "https://gateway.test/elsewhere"},
                   {"Set-Cookie", "a=1"},
                   {"set-cookie", "b=2"},
                   {"X-Raw", "caf\xc3\xa9"}};
  gateway.on("GET", "/r", moved);
  auto o = exchange(get("/r"));
  ASSERT_TRUE(o.status);
  EXPECT_EQ(*o.status, 302);
  ASSERT_GE(o.headers.size(), 4u);
  EXPECT_EQ(o.headers[0].name, "Location");
  EXPECT_EQ(o.headers[1].value, "a=1");
  EXPECT_EQ(o.headers[2].name, "set-cookie");
  EXPECT_EQ(o.headers[3].value, "caf\xc3\xa9");
  EXPECT_EQ(gateway.request_count(), 1u);
}

// Interim answers (1xx) before the final one are skipped: the caller gets the final status,
// headers and body, and none of the interim answers' headers.
TEST_F(ClientTest, InterimAnswersGiveWayToTheFinalOne) {
  const Reply::Interim early_hints{103, "Early Hints", {{"Link", "</a.css>; rel=preload"}}};
  const Reply::Interim unasked_continue{100, "Continue", {}};
  struct Case {
    const char* name;
    std::vector<Reply::Interim> interim;
    Reply reply;
    std::vector<std::pair<std::string, std::string>> headers; // as the caller gets them
  };
  Reply chunked{201, "Created", {{"X-Final", "1"}}, "{\"a\":1}"};
  chunked.framing = Reply::Framing::Chunked;
  const Case cases[] = {
      {"103 Early Hints",
       {early_hints},
       Reply::json(200, "{}"),
       {{"Content-Type", "application/json"}, {"Content-Length", "2"}}},
      {"an unasked 100 Continue",
       {unasked_continue},
       chunked,
       {{"X-Final", "1"}, {"Transfer-Encoding", "chunked"}}},
      {"a 100 and two 103s before an error",
       {unasked_continue, early_hints, early_hints},
       Reply::json(404, "{}"),
       {{"Content-Type", "application/json"}, {"Content-Length", "2"}}},
  };
  for (const auto& c : cases) {
    Reply reply = c.reply;
    reply.interim = c.interim;
    gateway.on("GET", "/i", reply);
    auto o = exchange(get("/i"));
    ASSERT_TRUE(o.status) << c.name;
    EXPECT_EQ(*o.status, c.reply.status) << c.name;
    std::vector<std::pair<std::string, std::string>> headers;
    for (const auto& h : o.headers)
      headers.emplace_back(h.name, h.value);
    EXPECT_EQ(headers, c.headers) << c.name;
    ASSERT_TRUE(o.body) << c.name;
    EXPECT_EQ(*o.body, c.reply.body) << c.name;
  }
}

TEST_F(ClientTest, OneClientReusesItsConnection) {
  gateway.on("GET", "/a", Reply::json(200, "{}"));
  // Requests one after another from one task go out on one connection.
  auto c = client;
  int ok = run([](std::shared_ptr<http::Client> c) -> awaitable<int> {
    int n = 0;
    for (int i = 0; i < 3; ++i) {
      auto a = co_await c->send(get("/a"));
      if (!a)
        co_return n;
      auto b = co_await http::read_response_body(std::move(*a));
      n += b ? 1 : 0;
    }
    co_return n;
  }(c));
  EXPECT_EQ(ok, 3);
  EXPECT_EQ(gateway.request_count(), 3u);
  EXPECT_EQ(gateway.connections(), 1u);
  // Tasks on the runtime's other worker have a lane (and connections) of their own, reused in
  // the same way: two more requests from each worker open at most one more connection.
  for (int i = 0; i < 4; ++i)
    ASSERT_TRUE(exchange(get("/a")).status);
  EXPECT_LE(gateway.connections(), 2u);
}

// What reaches a connection after its answer, while it waits for the next request (a second
// answer, bytes after a 204 or a HEAD answer), belongs to no request: the next request goes out
// on a fresh connection. Well-behaved answers leave the connection to the next request.
TEST_F(ClientTest, BytesOnAnIdleConnectionAreNoAnswer) {
  using namespace std::chrono_literals;
  const std::string stray = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nstolen";
  const std::string hello = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n";
  struct Case {
    std::string name;
    http::Method method;
    std::vector<Reply::Piece> pieces;
  };
  const Case cases[] = {
      {"a second answer", http::Method::Get, {{hello}, {stray, 50ms}}},
      {"a second answer after a 204",
       http::Method::Get,
       {{"HTTP/1.1 204 No Content\r\n\r\n"}, {stray, 50ms}}},
      {"body bytes after a HEAD answer", http::Method::Head, {{head}, {"hello", 50ms}}},
      {"a well-behaved answer", http::Method::Get, {{hello}}},
      {"a well-behaved HEAD answer", http::Method::Head, {{head}}},
  };
  for (const auto& c : cases) {
    FakeServer web;
    Reply first;
    first.pieces = c.pieces;
    web.on(std::string(http::method_text(c.method)), "/first", first);
    web.on("GET", "/second", Reply::json(200, "{\"own\":true}"));
    // The connection the first request went out on.
    std::atomic<int> first_socket{-1};
    http::testing::Overrides o;
    o.lane_hook = [&](http::testing::LaneMoment moment, int socket) {
      if (moment == http::testing::LaneMoment::RequestSent && first_socket < 0)
        first_socket = socket;
    };
    route_to(gateway, &web, std::move(o));
    // Both requests from one worker: one lane, whose connections they would share.
    EXPECT_TRUE(fetch("https://web.test/first", c.method)) << c.name;
    ASSERT_TRUE(web.wait_for_pieces(c.pieces.size())) << c.name << ": the stray bytes";
    if (c.pieces.size() > 1) {
      ASSERT_GE(first_socket.load(), 0) << c.name << ": the first request's connection";
      ASSERT_TRUE(becomes_readable(first_socket))
          << c.name << ": the stray bytes never reached the idle connection";
    }
    auto second = fetch("https://web.test/second");
    ASSERT_TRUE(second) << c.name << ": " << second.error();
    EXPECT_EQ(*second, "{\"own\":true}") << c.name;
    const auto got = web.requests();
    ASSERT_EQ(got.size(), 2u) << c.name;
    EXPECT_EQ(got[1].connection, c.pieces.size() > 1 ? 2u : 1u) << c.name;
  }
}

// The same when the bytes come while the worker is busy: they reach the idle connection right
// before the next request is given to libcurl, with no turn of the worker in between. libcurl
// must find them there when it looks for a connection to reuse, and never hand this one out.
TEST_F(ClientTest, BytesThatReachAnIdleConnectionWhileItsWorkerIsBusyAreNoAnswer) {
  FakeServer web;
  std::promise<void> release_stray; // declared after `web`: gone first, it frees a held piece
  std::shared_future<void> stray_released = release_stray.get_future().share();
  Reply first;
  first.pieces = {{"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"},
                  {"HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nstolen", {}, [stray_released] {
                     if (stray_released.wait_for(bounded::kWaitBound) != std::future_status::ready)
                       ADD_FAILURE() << "the second request never reached the lane";
                   }}};
  web.on("GET", "/first", first);
  web.on("GET", "/second", Reply::json(200, "{\"own\":true}"));
  std::atomic<int> held{0};
  std::atomic<int> first_socket{-1}; // the connection the first request went out on
  http::testing::Overrides o;
  o.lane_hook = [&](http::testing::LaneMoment moment, int socket) {
    if (moment == http::testing::LaneMoment::RequestSent && first_socket < 0)
      first_socket = socket;
    if (moment != http::testing::LaneMoment::NextRequest || first_socket < 0 || held++ > 0)
      return;
    // The worker is held here, right before the second request goes to libcurl, until the stray
    // answer has reached the connection the first answer left idle.
    release_stray.set_value();
    if (!web.wait_for_pieces(2))
      ADD_FAILURE() << "the stray answer was never sent";
    else if (!becomes_readable(first_socket))
      ADD_FAILURE() << "the stray answer never reached the idle connection";
  };
  route_to(gateway, &web, std::move(o));
  // Both requests from one worker: one lane, whose connections they would share.
  auto one = fetch("https://web.test/first");
  ASSERT_TRUE(one) << one.error();
  EXPECT_EQ(*one, "hello");
  auto two = fetch("https://web.test/second");
  ASSERT_TRUE(two) << two.error();
  EXPECT_EQ(*two, "{\"own\":true}");
  EXPECT_EQ(held.load(), 1) << "the worker was not held before the second request";
  const auto got = web.requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].connection, 2u);
}

// The whole body of an answer, read through the wiping buffers (read_some) or the ordinary ones
// (read_text). An error: libcurl's code.
awaitable<std::expected<std::string, int>> read_all(http::Response& answer, bool secret) {
  std::string all;
  for (;;) {
    if (secret) {
      auto piece = co_await answer.read_some();
      if (!piece)
        co_return std::unexpected(piece.error().curl_code);
      if (piece->empty())
        co_return all;
      all.append(piece->begin(), piece->end());
    } else {
      auto piece = co_await answer.read_text();
      if (!piece)
        co_return std::unexpected(piece.error().curl_code);
      if (piece->empty())
        co_return all;
      all.append(*piece);
    }
  }
}

// Waits (on the caller's worker, bounded) until the client has held libcurl back since the
// count of pauses was `before`; false when the bound ran out first.
awaitable<bool> held_back_since(std::uint64_t before) {
  const auto until = std::chrono::steady_clock::now() + bounded::kWaitBound;
  while (http::testing::pause_count() == before) {
    if (std::chrono::steady_clock::now() > until)
      co_return false;
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(5));
    co_await t.async_wait(asio::use_awaitable);
  }
  co_return true;
}

// Sends `r` and says so through `head_in` once its answer's head is in; then, when given the
// count of pauses from before, reads nothing until the client has held libcurl back (bounded);
// then reads the whole body. An error: libcurl's code.
awaitable<std::expected<std::string, int>>
answer_after_head(std::shared_ptr<http::Client> c, http::Request r, std::promise<void>& head_in,
                  std::optional<std::uint64_t> pauses_before, bool secret) {
  auto answer = co_await c->send(std::move(r));
  head_in.set_value();
  if (!answer)
    co_return std::unexpected(answer.error().curl_code);
  if (pauses_before && !co_await held_back_since(*pauses_before))
    ADD_FAILURE() << "the client never held libcurl back";
  auto body = co_await read_all(*answer, secret);
  co_return body;
}

// An answer that sends more than its Content-Length, the rest in the TLS record that ends its
// body: libcurl reads a body only up to its length, so the rest stays in OpenSSL's buffer, where
// libcurl's check of a kept connection (a poll of its socket) never looks. The caller gets the
// declared body, whether it came at once, after the caller had the head, or to a reader that was
// behind (libcurl held back with its last piece), in either kind of buffer; the connection is
// closed, and the next request of the lane gets its own answer on a fresh one. Where libcurl
// itself reads more than the answer frames, nothing of it reaches the next request either: it
// closes the connection after a HEAD answer and drops what follows a chunked body's last chunk.
TEST_F(ClientTest, AnAnswerThatRunsPastItsLengthLosesItsConnection) {
  const std::string stray = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nstolen";
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n";
  // What fills the client's body buffer while nobody reads it: the piece after it holds libcurl
  // back, and reaches the reader only from inside libcurl's resumption once it catches up.
  const std::string filling(std::size_t{256} * 1024, 'b');
  enum class Timing : std::uint8_t {
    Together,  // the whole answer has reached the connection before libcurl first reads
    AfterHead, // the records after the first leave once the caller has the head
    Behind,    // the same, and the caller reads nothing until libcurl is held back
  };
  struct Case {
    std::string name;
    http::Method method;
    std::vector<std::string> records; // each in a write (a TLS record) of its own
    Timing timing;
    std::string body;
    // The connection is closed. libcurl reads a chunked body whole records at a time and drops
    // what follows its last chunk in the same read, keeping the connection: nothing of it is
    // left for the next request.
    bool closes = true;
  };
  const Case cases[] = {
      {"the body and more in one record after the head",
       http::Method::Get,
       {head, "hello" + stray},
       Timing::Together,
       "hello"},
      {"the same once the caller has the head",
       http::Method::Get,
       {head, "hello" + stray},
       Timing::AfterHead,
       "hello"},
      {"the same to a reader that is behind",
       http::Method::Get,
       {"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(filling.size() + 5) + "\r\n\r\n",
        filling, "hello" + stray},
       Timing::Behind,
       filling + "hello"},
      {"a chunked body whose last chunk shares its record with more",
       http::Method::Get,
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "5\r\nhello\r\n0\r\n\r\n" + stray},
       Timing::Together,
       "hello",
       false},
      {"a HEAD answer and more in one record",
       http::Method::Head,
       {head + "hello" + stray},
       Timing::Together,
       ""},
  };
  for (const auto& c : cases) {
    for (const bool secret : {true, false}) {
      SCOPED_TRACE(c.name + (secret ? ", secret" : ", plain"));
      FakeServer web;
      std::promise<void> head_in; // declared after `web`: gone first, it frees a held record
      std::shared_future<void> caller_has_head = head_in.get_future().share();
      Reply first;
      for (const auto& record : c.records)
        first.pieces.push_back({record});
      if (c.timing != Timing::Together)
        first.pieces[1].before = [caller_has_head] {
          if (caller_has_head.wait_for(bounded::kWaitBound) != std::future_status::ready)
            ADD_FAILURE() << "the caller never got the head";
        };
      web.on(std::string(http::method_text(c.method)), "/first", first);
      web.on("GET", "/next", Reply::json(200, "{\"own\":true}"));
      std::atomic<int> held{0};
      http::testing::Overrides o;
      if (c.timing == Timing::Together)
        o.lane_hook = [&](http::testing::LaneMoment moment, int socket) {
          if (moment != http::testing::LaneMoment::RequestSent || held++ > 0)
            return;
          // The worker is held between sending the request and libcurl's first read until the
          // whole answer, and what follows it, has reached the connection.
          if (socket < 0)
            ADD_FAILURE() << "the lane never learnt which connection the request went out on";
          else if (!web.wait_for_pieces(c.records.size()))
            ADD_FAILURE() << "the answer was never sent";
          else if (!becomes_readable(socket))
            ADD_FAILURE() << "the answer never reached the connection";
        };
      route_to(gateway, &web, std::move(o));
      http::Request r;
      r.method = c.method;
      r.url = "https://web.test/first";
      r.secret_answer = secret;
      std::optional<std::uint64_t> pauses_before;
      if (c.timing == Timing::Behind)
        pauses_before = http::testing::pause_count();
      // Every request from one worker: one lane, whose connections they would share.
      auto body = bounded::block_on(
          one_worker, answer_after_head(client, std::move(r), head_in, pauses_before, secret),
          "the first answer and its body");
      ASSERT_TRUE(body) << body.error();
      EXPECT_EQ(body->size(), c.body.size());
      EXPECT_TRUE(*body == c.body) << "the body arrived changed";
      // The next two requests: each gets its own answer, and they share a connection (a handle
      // does not carry the closing of one connection on to the next).
      for (int i = 0; i < 2; ++i) {
        auto next = fetch("https://web.test/next");
        EXPECT_EQ(next.value_or("(no answer)"), "{\"own\":true}");
      }
      ASSERT_TRUE(web.wait_for_requests(3)) << "the next requests never reached the service";
      const auto got = web.requests();
      ASSERT_EQ(got.size(), 3u);
      EXPECT_EQ(got[2].connection, got[1].connection);
      if (c.closes) {
        EXPECT_EQ(got[1].connection, 2u) << "the next request went out on the same connection";
        if (got[1].connection != 1) {
          EXPECT_TRUE(web.wait_for_ended_connections(1)) << "the first connection was left open";
        }
      }
    }
  }
}

// A reused connection belongs to its new request from the moment libcurl hands it over, before
// libcurl watches its socket again. An answer that is all there when libcurl first reads (the
// worker was busy while it came in) fills the body buffer in that one read, so libcurl is held
// back at once and does not watch the socket until the consumer catches up; the rest of that
// answer, still in the socket, must reach the consumer then, and never be taken for bytes on an
// idle connection.
TEST_F(ClientTest, AnAnswerWaitingOnAReusedConnectionArrivesWhole) {
  std::string body(std::size_t{1} << 20, '\0');
  for (std::size_t i = 0; i < body.size(); ++i)
    body[i] = static_cast<char>('a' + (i + i / 26) % 26);
  FakeServer web;
  web.on("GET", "/first", Reply::json(200, "{}"));
  Reply second;
  second.pieces = {
      {"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body}};
  web.on("GET", "/second", second);
  std::atomic<bool> hold{false};
  std::atomic<int> held{0};
  http::testing::Overrides o;
  o.lane_hook = [&](http::testing::LaneMoment moment, int socket) {
    if (moment != http::testing::LaneMoment::RequestSent || !hold)
      return;
    ++held;
    // The worker is held between sending the second request and libcurl's first read until the
    // whole answer has left the server and reached the connection.
    if (socket < 0)
      ADD_FAILURE() << "the lane never learnt which connection the second request went out on";
    else if (!web.wait_for_pieces(1))
      ADD_FAILURE() << "the second answer was never sent";
    else if (!becomes_readable(socket))
      ADD_FAILURE() << "the second answer never reached the connection";
  };
  route_to(gateway, &web, std::move(o));
  const auto worker = pool.executor(); // one worker: one lane, one connection for both
  auto request = [](std::string path) {
    http::Request r;
    r.url = "https://web.test" + path;
    r.secret_answer = false;
    return r;
  };
  auto head = [&](http::Request r) {
    return bounded::block_on(
        worker,
        [](std::shared_ptr<http::Client> c,
           http::Request r) -> awaitable<std::expected<http::Response, http::Error>> {
          auto answer = co_await c->send(std::move(r));
          co_return answer;
        }(client, std::move(r)),
        "the answer's head");
  };
  auto rest = [&](http::Response& answer) {
    return bounded::block_on(
        worker,
        [](http::Response& a) -> awaitable<std::expected<std::string, int>> {
          std::string all;
          for (;;) {
            auto piece = co_await a.read_text();
            if (!piece)
              co_return std::unexpected(piece.error().curl_code);
            if (piece->empty())
              co_return all;
            all += *piece;
          }
        }(answer),
        "the rest of the body");
  };
  {
    auto one = head(request("/first"));
    ASSERT_TRUE(one) << one.error().curl_code;
    auto one_body = rest(*one);
    ASSERT_TRUE(one_body) << one_body.error();
    EXPECT_EQ(*one_body, "{}");
  }
  hold = true;
  auto two = head(request("/second"));
  ASSERT_TRUE(two) << two.error().curl_code;
  // A slow consumer: it reads on a later turn of the worker than the one that handed it the
  // head, by when the lane has dealt with whatever its sockets reported meanwhile.
  std::string received = two->read_ready_text().value_or("");
  EXPECT_GE(received.size(), std::size_t{256} * 1024)
      << "the first read should have filled the body buffer, holding libcurl back at once";
  auto more = rest(*two);
  ASSERT_TRUE(more) << "the body broke off after " << received.size()
                    << " bytes; libcurl's code: " << more.error();
  received += *more;
  EXPECT_EQ(received.size(), body.size());
  EXPECT_TRUE(received == body) << "the body arrived changed";
  EXPECT_EQ(held.load(), 1);
  const auto got = web.requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].connection, 1u) << "the second request should have reused the connection";
}

TEST_F(ClientTest, ReusedHandlesCarryNothingOfTheLastRequest) {
  // One task, one lane: each request takes the easy handle the one before gave back.
  for (const char* m : {"GET", "POST", "PUT", "DELETE"})
    gateway.on(m, "/r", Reply::json(200, ""));
  gateway.on("HEAD", "/r", Reply{200, "OK", {}, "abc"}); // a length, and no body after it
  struct Step {
    http::Method method;
    std::string body;
    bool custom_header;
  };
  const std::vector<Step> steps = {
      {http::Method::Put, "put-body", true},
      {http::Method::Get, "", false},
      {http::Method::Post, "post-body", true},
      {http::Method::Head, "", false},
      {http::Method::Get, "", false},
      {http::Method::Delete, "", false},
      {http::Method::Get, "", false},
      // A body keeps the method, and a HEAD's answer still ends with its head.
      {http::Method::Get, "get-body", false},
      {http::Method::Head, "head-body", false},
      {http::Method::Delete, "del-body", false},
      {http::Method::Get, "", false}};
  auto c = client;
  int ok = run([](std::shared_ptr<http::Client> c, std::vector<Step> steps) -> awaitable<int> {
    int n = 0;
    for (const auto& s : steps) {
      http::Request r = get("/r");
      r.method = s.method;
      r.body = s.body;
      if (s.custom_header)
        r.headers = {{"X-Once", "1"}};
      auto a = co_await c->send(std::move(r));
      if (!a)
        co_return n;
      n += (co_await http::read_response_body(std::move(*a))) ? 1 : 0;
    }
    co_return n;
  }(c, steps));
  ASSERT_EQ(ok, static_cast<int>(steps.size()));
  auto reqs = gateway.requests();
  ASSERT_EQ(reqs.size(), steps.size());
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(reqs[i].method, std::string(http::method_text(steps[i].method)));
    EXPECT_EQ(reqs[i].body, steps[i].body);
    EXPECT_EQ(reqs[i].header("x-once") != nullptr, steps[i].custom_header);
    if (steps[i].body.empty() && steps[i].method != http::Method::Post) {
      EXPECT_EQ(reqs[i].header("content-length"), nullptr);
    }
  }
}

struct BodyCase {
  const char* name;
  std::size_t size;
  Reply::Framing framing;
  std::optional<std::string> declared;
  bool accepted;
  bool server_sends_body; // false: refused on the declared length alone
};

class BodyLimit : public ClientTest, public ::testing::WithParamInterface<BodyCase> {};

TEST_P(BodyLimit, BodiesAreReadUpTo128KiB) {
  const BodyCase& c = GetParam();
  Reply r;
  r.body = std::string(c.size, 'x');
  r.framing = c.framing;
  r.chunk_size = 4096;
  r.content_length = c.declared;
  if (c.declared && c.framing != Reply::Framing::Length)
    r.headers = {{"Content-Length", *c.declared}}; // a stray length beside the chunks
  gateway.on("GET", "/b", r);
  auto o = exchange(get("/b"));
  ASSERT_TRUE(o.status);
  EXPECT_EQ(o.body.has_value(), c.accepted);
  if (c.accepted) {
    EXPECT_EQ(o.body->size(), c.size);
  } else {
    EXPECT_EQ(o.body.error(), core::LoginPhase::Failed);
  }
  EXPECT_TRUE(log.lines().empty()) << "a refused body is not logged";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BodyLimit,
    ::testing::Values(BodyCase{"declared_exact", 131072, Reply::Framing::Length, {}, true, true},
                      BodyCase{"declared_over", 131073, Reply::Framing::Length, {}, false, true},
                      BodyCase{"declared_huge_small_body", 10, Reply::Framing::Length,
                               std::string("99999999999"), false, false},
                      BodyCase{"chunked_exact", 131072, Reply::Framing::Chunked, {}, true, true},
                      BodyCase{"chunked_over", 131073, Reply::Framing::Chunked, {}, false, true},
                      // The chunks frame the body; the length beside them declares nothing.
                      BodyCase{"chunked_with_huge_length", 10, Reply::Framing::Chunked,
                               std::string("99999999999"), true, true},
                      BodyCase{"until_close_over", 131073, Reply::Framing::Close, {}, false, true},
                      BodyCase{"empty", 0, Reply::Framing::Length, {}, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The transfer itself stops as soon as the body passes the request's limit: a reader that takes
// its time never finds more than the limit held for it.
TEST_F(ClientTest, ABodyLimitStopsTheTransferOnceItIsPassed) {
  Reply r;
  r.body = std::string(4 * 1024 * 1024, 'x');
  r.framing = Reply::Framing::Chunked;
  r.chunk_size = 16384;
  gateway.on("GET", "/huge", r);
  http::Request req = get("/huge");
  req.body_limit = http::kResponseBodyLimit;
  struct Seen {
    std::size_t delivered = 0;
    std::optional<http::Error> error;
  };
  auto c = client;
  Seen seen = run([](std::shared_ptr<http::Client> c, http::Request req) -> awaitable<Seen> {
    Seen s;
    auto answer = co_await c->send(std::move(req));
    if (!answer)
      co_return s;
    for (;;) {
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
      co_await t.async_wait(asio::use_awaitable);
      auto piece = co_await answer->read_some();
      if (!piece) {
        s.error = piece.error();
        break;
      }
      if (piece->empty())
        break;
      s.delivered += piece->size();
    }
    co_return s;
  }(c, std::move(req)));
  ASSERT_TRUE(seen.error) << "the whole body was read: " << seen.delivered;
  EXPECT_TRUE(seen.error->too_large);
  EXPECT_LE(seen.delivered, http::kResponseBodyLimit);
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(ClientTest, OtherSchemesAreRefusedBeforeConnecting) {
  FakeServer plain(FakeServer::Tls::Off);
  for (std::string url : {plain.origin() + "/x", std::string("ftp://127.0.0.1/"),
                          std::string("https://[::1"), std::string("not a url")}) {
    http::Request r;
    r.url = url;
    auto o = exchange(std::move(r));
    ASSERT_FALSE(o.status) << url;
    EXPECT_FALSE(o.status.error().timeout) << url;
    EXPECT_FALSE(o.status.error().connect) << url;
    EXPECT_EQ(http::log_request_failure(o.status.error()), core::LoginPhase::Failed);
  }
  EXPECT_EQ(plain.connections(), 0u);
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 4u);
  for (const auto& l : lines)
    EXPECT_EQ(l, "desktop-auth request-failed timeout=false connect=false");
}

TEST_F(ClientTest, HeaderValuesWithLineBreaksAreRefused) {
  http::Request r = get("/a");
  r.headers = {{"X-A", "1\r\nX-Injected: 2"}};
  auto o = exchange(std::move(r));
  ASSERT_FALSE(o.status);
  EXPECT_FALSE(o.status.error().connect);
  EXPECT_EQ(gateway.connections(), 0u);
}

struct FailureCase {
  const char* name;
  bool timeout;
  bool connect;
};

TEST_F(ClientTest, FailuresAreClassified) {
  // Connection refused: a port that was just closed.
  std::uint16_t closed_port;
  {
    asio::io_context io;
    asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
    closed_port = a.local_endpoint().port();
  }
  // A listener that never accepts: TCP completes in the kernel, TLS never starts.
  asio::io_context io;
  asio::ip::tcp::acceptor silent(io, {asio::ip::make_address("127.0.0.1"), 0});
  FakeServer other_name(FakeServer::Tls::On, {"someone-else.test"});
  gateway.on("GET", "/never", [] {
    Reply r;
    r.never_answer = true;
    return r;
  }());

  // Both time-outs: kAfterSetUp where the failure must come before them or, for a request without
  // answer, after the connection was set up; short where any time-out gives the same verdict.
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    std::string connect_to;
    std::string path;
    bool timeout, connect;
    milliseconds time_outs = kAfterSetUp;
  } cases[] = {
      {"refused", std::to_string(closed_port), "/", false, true},
      {"tls_never_starts", std::to_string(silent.local_endpoint().port()), "/", true, true,
       milliseconds(400)},
      {"wrong_certificate_name", std::to_string(other_name.port()), "/", false, true},
      {"no_answer", std::to_string(gateway.port()), "/never", true, false},
  };
  for (const auto& c : cases) {
    http::testing::Overrides o;
    o.connect_to = {"gateway.test:443:127.0.0.1:" + c.connect_to};
    o.connect_timeout = c.time_outs;
    o.total_timeout_cap = c.time_outs;
    http::testing::set_overrides(o);
    auto out = exchange(get(c.path));
    ASSERT_FALSE(out.status) << c.name;
    EXPECT_EQ(out.status.error().timeout, c.timeout) << c.name;
    EXPECT_EQ(out.status.error().connect, c.connect) << c.name;
  }
}

// The sign-in client's own time-outs, by their effect with every time-out at 1/20: 10 s to set up
// a connection, 30 s for a whole request. Each is held from below: no time-out comes early, so a
// loaded machine can only make it later. A listener that never starts TLS is given up on while
// connecting, no sooner than 10 s, by the connect time-out alone: the request's own time-out is
// put far beyond the wait. A server that never answers is given up on no sooner than 30 s, so an
// answer may take 20 s, or anything short of 30; its request goes out on a connection that an
// answered request set up first, at full time, so that no set-up falls inside the 30 s for a
// loaded machine to stretch past the 10 s of the connect time-out. Each must end within 15 s, far
// beyond anything load does to 0.5 and 1.5 s: a time-out that is never set fails here.
TEST_F(ClientTest, TenSecondsToConnectAndThirtyInAll) {
  using std::chrono::seconds;
  asio::io_context io;
  asio::ip::tcp::acceptor silent(io, {asio::ip::make_address("127.0.0.1"), 0});
  gateway.on("GET", "/warm", Reply::json(200, "{}"));
  Reply never;
  never.never_answer = true;
  gateway.on("GET", "/never", never);
  struct Case {
    const char* name;
    std::uint16_t port;
    std::string path;
    bool connect; // the time-out came while connecting
    seconds not_before;
    std::optional<std::chrono::milliseconds> own_total; // the request's, for the client's 30 s
    bool warm_up; // an answered request sets up the connection first
  } cases[] = {
      {"tls_never_starts", silent.local_endpoint().port(), "/", true, seconds(10),
       std::chrono::hours(1), false},
      {"never_answers", gateway.port(), "/never", false, seconds(30), std::nullopt, true},
  };
  using Sent = std::expected<int, http::Error>;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::testing::Overrides o;
    o.connect_to = {"gateway.test:443:127.0.0.1:" + std::to_string(c.port)};
    http::testing::set_overrides(o);
    auto fresh = *http::build_http_client(pool.executor(), settings);
    // Every request of the row from one worker: one lane, whose connections they share.
    if (c.warm_up) {
      ASSERT_TRUE(fetch_text(one_worker, fresh, get("/warm"))) << "the warm-up request";
    }
    time_divisor::TimeDivisor shorter(20);
    http::Request r = get(c.path);
    r.total_timeout = c.own_total;
    const auto started = std::chrono::steady_clock::now();
    auto out = bounded::block_on(
        one_worker,
        [](std::shared_ptr<http::Client> cl, http::Request r,
           std::chrono::steady_clock::time_point bound)
            -> awaitable<std::variant<Sent, runtime::RaceLoss>> {
          co_return co_await runtime::with_deadline(
              [](std::shared_ptr<http::Client> cl, http::Request r) -> awaitable<Sent> {
                auto a = co_await cl->send(std::move(r));
                if (!a)
                  co_return std::unexpected(a.error());
                co_return a->status();
              }(cl, std::move(r)),
              bound);
        }(fresh, std::move(r), started + seconds(15)),
        "the request to time out");
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(std::holds_alternative<Sent>(out)) << "no time-out within 15 s";
    const Sent& sent = std::get<Sent>(out);
    ASSERT_FALSE(sent) << "an answer came";
    EXPECT_TRUE(sent.error().timeout);
    EXPECT_EQ(sent.error().connect, c.connect);
    EXPECT_GE(took, core::scaled(c.not_before));
    if (c.warm_up) {
      const auto got = gateway.requests();
      ASSERT_GE(got.size(), 2u);
      EXPECT_EQ(got.back().connection, got[got.size() - 2].connection)
          << "the request did not go out on the connection the warm-up set up";
    }
  }
}

TEST_F(ClientTest, PerRequestTimeOutCutsASilentServer) {
  Reply silent;
  silent.never_answer = true;
  gateway.on("GET", "/never", silent);
  http::Request r = get("/never");
  r.total_timeout = kAfterSetUp;
  auto o = exchange(std::move(r));
  ASSERT_FALSE(o.status);
  EXPECT_TRUE(o.status.error().timeout);
  EXPECT_FALSE(o.status.error().connect);
  http::log_request_failure(o.status.error());
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"desktop-auth request-failed timeout=true connect=false"});
}

TEST_F(ClientTest, BodyThatStallsFailsWithALoggedTimeOut) {
  Reply r;
  r.body = "never sent";
  r.stall_after_head = true;
  gateway.on("GET", "/stall", r);
  http::Request req = get("/stall");
  req.total_timeout = kAfterSetUp; // the head comes long before it
  auto o = exchange(std::move(req));
  ASSERT_TRUE(o.status);
  EXPECT_FALSE(o.body);
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"desktop-auth request-failed timeout=true connect=false"});
}

// Sends the request, then reads nothing until the client has held libcurl back (without
// back-pressure it would buffer the whole body instead and this bounded wait would run out),
// then reads the body slowly, through read_some or read_text.
awaitable<std::string> read_slowly_after_a_pause(std::shared_ptr<http::Client> c, http::Request req,
                                                 std::uint64_t before, bool secret) {
  auto answer = co_await c->send(std::move(req));
  std::string all;
  if (!answer)
    co_return all;
  co_await held_back_since(before); // the caller checks that it was
  for (;;) {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
    co_await t.async_wait(asio::use_awaitable);
    if (secret) {
      auto piece = co_await answer->read_some();
      if (!piece || piece->empty())
        break;
      all.append(piece->begin(), piece->end());
    } else {
      auto piece = co_await answer->read_text();
      if (!piece || piece->empty())
        break;
      all.append(*piece);
    }
  }
  co_return all;
}

TEST_F(ClientTest, LargeBodiesStreamWholeThroughPauses) {
  std::string big;
  for (int i = 0; i < 3 * 1024 * 1024 / 8; ++i) {
    char b[9];
    std::snprintf(b, sizeof b, "%08x", i);
    big.append(b, 8);
  }
  // Wiping buffers (read_some) and ordinary ones (read_text, which size themselves from a
  // declared length), for a body of known and of unknown length.
  struct Row {
    const char* name;
    Reply::Framing framing;
    bool secret;
  };
  const Row rows[] = {
      {"chunked, secret", Reply::Framing::Chunked, true},
      {"length, secret", Reply::Framing::Length, true},
      {"chunked, plain", Reply::Framing::Chunked, false},
      {"length, plain", Reply::Framing::Length, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Reply r;
    r.body = big;
    r.framing = row.framing;
    r.chunk_size = 100000;
    gateway.on("GET", "/big", r);
    auto c = client;
    const std::uint64_t before = http::testing::pause_count();
    http::Request req = streamed("/big");
    req.secret_answer = row.secret;
    std::string got = run(read_slowly_after_a_pause(c, std::move(req), before, row.secret));
    EXPECT_GT(http::testing::pause_count(), before);
    EXPECT_EQ(got.size(), big.size());
    EXPECT_TRUE(got == big);
  }
}

TEST_F(ClientTest, HeadAnswersHaveNoBody) {
  Reply r;
  r.body = "abc";
  gateway.on("HEAD", "/h", r);
  http::Request req = get("/h");
  req.method = http::Method::Head;
  auto o = exchange(std::move(req));
  ASSERT_TRUE(o.status);
  EXPECT_EQ(*o.status, 200);
  ASSERT_TRUE(o.body);
  EXPECT_EQ(*o.body, "");
  EXPECT_EQ(gateway.requests().at(0).method, "HEAD");
}

// An answer whose head could frame its body two ways, or that this client and libcurl could read
// apart, or that never ends, fails the request (for the sign-in steps as for the relay) and its
// connection is closed: the next request of the same task goes out on another one. A head that
// frames it one way only, even if it says so twice, is read as usual on a connection that stays.
TEST_F(ClientTest, UnsoundHeadsFailAndLoseTheirConnection) {
  gateway.on("GET", "/next", Reply::json(200, "{}"));
  struct Case {
    const char* name;
    std::string raw;
    std::optional<std::string> body; // nothing: the request fails
    bool end = false;                // the server ends the connection after `raw`
  };
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
  const std::string two = "Content-Length: 2\r\n\r\n{}";
  using namespace std::string_literals;
  const Case cases[] = {
      {"two lengths", ok + "Content-Length: 2\r\nContent-Length: 3\r\n\r\n{}x", {}},
      {"a folded length", ok + "Content-Length: 2\r\n 0\r\n\r\n{}", {}},
      {"a blank before the colon", ok + "Content-Length : 2\r\n\r\n{}", {}},
      {"gzip under chunked",
       ok + "Transfer-Encoding: gzip, chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
       {}},
      {"chunked twice", ok + "Transfer-Encoding: chunked, chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", {}},
      {"chunked on two lines",
       ok + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
       {}},
      {"switching protocols", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n", {}},
      // Heads that end with the connection, before their blank line.
      {"the end after the status line", "HTTP/1.1 200 OK\r\n", {}, true},
      {"the end after a header line", ok + "Content-Length: 2\r\n", {}, true},
      {"the end after an interim answer", "HTTP/1.1 103 Early Hints\r\n\r\n", {}, true},
      {"the end inside a 101", "HTTP/1.1 101 Switching Protocols\r\n", {}, true},
      {"the end after a length that is no number", ok + "Content-Length: 2x\r\n", {}, true},
      // Lines that libcurl and this client could read apart.
      {"a line that starts with a CR", ok + "\rX-A: 1\r\n" + two, {}},
      // A NUL anywhere in the head fails it at once, with the connection still open.
      {"a line that starts with a NUL", ok + "\0X-A: 1\r\n"s + two, {}},
      {"a NUL in a value", ok + "X-A: 1\0 2\r\n"s + two, {}},
      {"a CR in a value", ok + "X-A: 1\r2\r\n" + two, {}},
      {"a line without a colon", ok + "X-A 1\r\n" + two, {}},
      // The status line, read by one rule.
      {"two spaces before the status", "HTTP/1.1  200 OK\r\n" + two, {}},
      {"no status line", "X-A: 1\r\n" + two, {}},
      {"a status of four digits", "HTTP/1.1 2000 OK\r\n" + two, {}},
      {"a status from 600 up", "HTTP/1.1 600 Odd\r\n" + two, {}},
      {"a status below 100", "HTTP/1.1 099 Odd\r\n" + two, {}},
      {"a status line with no reason", "HTTP/1.1 200\r\n" + two, "{}"},
      {"a status line with an empty reason", "HTTP/1.1 200 \r\n" + two, "{}"},
      // Field names are tokens.
      {"a vertical tab in a name",
       ok + "Content-Length\x0b: 2\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
       {}},
      {"a byte above 0x7E in a name", ok + "X-\xc3\xa9: 1\r\n" + two, {}},
      {"an empty name", ok + ": 1\r\n" + two, {}},
      {"the same length twice", ok + "Content-Length: 2\r\nContent-Length: 2\r\n\r\n{}", "{}"},
      // Empty elements of a list count for nothing: one coding, chunked, decoded as usual.
      {"chunked and an empty element",
       ok + "Transfer-Encoding: chunked,\r\n\r\n2\r\n{}\r\n0\r\n\r\n", "{}"},
      {"an empty element and chunked",
       ok + "Transfer-Encoding: , chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gateway.on("GET", "/raw", [&c](const fakes::Received&) {
      Reply r;
      r.raw = c.raw;
      r.end_after_raw = c.end;
      return r;
    });
    const std::size_t before = gateway.request_count();
    auto cl = client;
    // One task, so one lane: a connection that stayed would serve the next request.
    auto [status, body, refused, next] =
        run([](std::shared_ptr<http::Client> cl)
                -> awaitable<std::tuple<int, std::optional<std::string>, bool, bool>> {
          std::optional<std::string> body;
          int status = 0;
          bool refused = false;
          if (auto a = co_await cl->send(get("/raw"))) {
            status = a->status();
            if (auto b = co_await http::read_response_body(std::move(*a)))
              body = text(*b);
          } else {
            refused = a.error().bad_answer;
          }
          bool next = false;
          if (auto n = co_await cl->send(get("/next"))) {
            auto b = co_await http::read_response_body(std::move(*n));
            next = b.has_value();
          }
          co_return std::tuple{status, body, refused, next};
        }(cl));
    EXPECT_EQ(body, c.body) << c.name;
    EXPECT_EQ(status, c.body ? 200 : 0) << c.name;
    EXPECT_EQ(refused, !c.body) << c.name;
    EXPECT_TRUE(next) << c.name;
    auto reqs = gateway.requests();
    ASSERT_EQ(reqs.size(), before + 2) << c.name;
    EXPECT_EQ(reqs[before + 1].connection == reqs[before].connection, c.body.has_value()) << c.name;
  }
}

// The same easy handle carries the requests of a lane one after another, and libcurl keeps what
// it learnt of an answer's head with the handle: an answer must be read on its own, whatever came
// on that handle before. Each answer here follows one with a header line on the same handle, and
// the request after it gets its own answer.
TEST_F(ClientTest, HeadsAreReadOnTheirOwnOnAHandleThatCarriedAnAnswer) {
  gateway.on("GET", "/warm", [](const fakes::Received&) {
    Reply r;
    r.raw = "HTTP/1.1 200 OK\r\nX-A: 1\r\nContent-Length: 2\r\n\r\nok";
    return r;
  });
  gateway.on("GET", "/next", Reply::json(200, "{}"));
  using namespace std::string_literals;
  struct Case {
    const char* name;
    std::vector<std::string> pieces; // the answer, each in a write (a TLS record) of its own
    std::optional<std::string> body; // nothing: the request fails
    fakes::HeaderList headers = {};
  };
  const Case cases[] = {
      // A blank-led line right after the status line continues nothing (RFC 9112 2.2).
      {"a folded line right after the status line",
       {"HTTP/1.1 200 OK\r\n X-Fold: 1\r\nContent-Length: 2\r\n\r\nok"},
       "ok",
       {{"Content-Length", "2"}}},
      {"a folded line right after a final status line that follows an interim answer",
       {"HTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\n"
        "HTTP/1.1 200 OK\r\n X-Fold: 1\r\nContent-Length: 2\r\n\r\nok"},
       "ok",
       {{"Content-Length", "2"}}},
      {"a folded line without a colon right after the status line",
       {"HTTP/1.1 200 OK\r\n fold\r\nContent-Length: 2\r\n\r\nok"},
       {}},
      // What follows the NUL's line in a later read must not be taken for more of the head:
      // for the server, the head ended at its blank line and "X-B" is body.
      {"a line that starts with a NUL, the rest in a later read",
       {"HTTP/1.1 200 OK\r\n\0X: 1\r\n\r\n"s, "X-B: 2\r\nContent-Length: 2\r\n\r\nhi"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gateway.on("GET", "/raw", [&c](const fakes::Received&) {
      Reply r;
      for (const auto& p : c.pieces)
        r.pieces.push_back({p});
      return r;
    });
    const std::size_t before = gateway.request_count();
    struct Seen {
      bool warm = false;
      int status = 0;
      fakes::HeaderList headers;
      std::optional<std::string> body;
      bool refused = false;
      bool next = false;
    };
    // One task: one lane, so the easy handle of the first request serves the second.
    auto seen = run([](std::shared_ptr<http::Client> cl) -> awaitable<Seen> {
      Seen s;
      if (auto w = co_await cl->send(get("/warm")))
        s.warm = (co_await http::read_response_body(std::move(*w))).has_value();
      if (auto a = co_await cl->send(get("/raw"))) {
        s.status = a->status();
        for (const auto& h : a->headers())
          s.headers.emplace_back(h.name, h.value);
        if (auto b = co_await http::read_response_body(std::move(*a)))
          s.body = text(*b);
      } else {
        s.refused = a.error().bad_answer;
      }
      if (auto n = co_await cl->send(get("/next")))
        s.next = (co_await http::read_response_body(std::move(*n))).has_value();
      co_return s;
    }(client));
    EXPECT_TRUE(seen.warm);
    EXPECT_EQ(seen.body, c.body);
    EXPECT_EQ(seen.refused, !c.body);
    if (c.body) {
      EXPECT_EQ(seen.status, 200);
      EXPECT_EQ(seen.headers, c.headers);
    }
    EXPECT_TRUE(seen.next) << "the request after it got no answer of its own";
    auto reqs = gateway.requests();
    ASSERT_EQ(reqs.size(), before + 3);
    EXPECT_EQ(reqs[before + 1].connection, reqs[before].connection)
        << "the answers did not share a connection (nor, so, a handle)";
    EXPECT_EQ(reqs[before + 2].connection == reqs[before + 1].connection, c.body.has_value());
  }
}

TEST_F(ClientTest, AbandonedRequestIsDroppedAndTheClientStaysUsable) {
  Reply silent;
  silent.never_answer = true;
  gateway.on("GET", "/never", silent);
  gateway.on("GET", "/ok", Reply::json(200, "{}"));
  auto c = client;
  // Each request has an hour of its own: its connection closes here only because the request was
  // dropped, never because it timed out.
  const auto unhurried = [](std::string path) {
    http::Request r = get(std::move(path));
    r.total_timeout = std::chrono::hours(1);
    return r;
  };
  std::atomic<bool> at_gateway{false};
  bounded::Thread watch([&] {
    (void)gateway.wait_for_requests(1);
    at_gateway = true;
  });
  // Abandoned once its request is at the gateway.
  auto raced = run([](std::shared_ptr<http::Client> c, http::Request r,
                      const std::atomic<bool>* at_gateway) -> awaitable<bool> {
    auto lost = co_await runtime::until_flag(c->send(std::move(r)), *at_gateway,
                                             std::chrono::milliseconds(1));
    co_return std::holds_alternative<runtime::RaceLoss>(lost);
  }(c, unhurried("/never"), &at_gateway));
  watch.join("the watch for the request at the gateway");
  EXPECT_TRUE(raced);
  ASSERT_EQ(gateway.request_count(), 1u);
  EXPECT_TRUE(gateway.wait_for_hangups(1, bounded::kWaitBound))
      << "the abandoned request's connection was not closed";
  // Abandoned while the body is being awaited: the head is in, and no body ever comes, so the
  // read cannot win the race however late the deadline is seen.
  Reply stall;
  stall.body = "never";
  stall.stall_after_head = true;
  gateway.on("GET", "/stall", stall);
  auto body_raced = run([](std::shared_ptr<http::Client> c, http::Request req) -> awaitable<int> {
    auto a = co_await c->send(std::move(req));
    if (!a)
      co_return -1;
    auto r = co_await runtime::with_deadline(a->read_some(), std::chrono::steady_clock::now() +
                                                                 std::chrono::milliseconds(200));
    co_return std::holds_alternative<runtime::RaceLoss>(r) ? 1 : 0;
  }(c, unhurried("/stall")));
  EXPECT_EQ(body_raced, 1);
  EXPECT_TRUE(gateway.wait_for_hangups(2, bounded::kWaitBound))
      << "the connection of the abandoned body was not closed";
  auto o = exchange(get("/ok"));
  ASSERT_TRUE(o.status);
  EXPECT_EQ(*o.status, 200);
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(ClientTest, ManyConcurrentRequestsShareTheClient) {
  gateway.on("GET", "/c", Reply::json(200, "{\"n\":1}"));
  auto c = client;
  int ok = run([](std::shared_ptr<http::Client> c) -> awaitable<int> {
    auto ex = co_await asio::this_coro::executor;
    std::vector<std::future<bool>> done;
    for (int i = 0; i < 40; ++i)
      done.push_back(asio::co_spawn(
          ex,
          [c]() -> awaitable<bool> {
            auto a = co_await c->send(get("/c"));
            if (!a)
              co_return false;
            auto b = co_await http::read_response_body(std::move(*a));
            co_return b&& text(*b) == "{\"n\":1}";
          },
          asio::use_future));
    int n = 0;
    for (auto& f : done) {
      // Never block a runtime thread: poll the futures cooperatively.
      while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        asio::steady_timer t(ex, std::chrono::milliseconds(5));
        co_await t.async_wait(asio::use_awaitable);
      }
      n += f.get() ? 1 : 0;
    }
    co_return n;
  }(c));
  EXPECT_EQ(ok, 40);
}

// The environment's proxy variables steer the sign-in client, each one on its own; NO_PROXY
// bypasses the proxy; the loopback clients never use one.
TEST_F(ClientTest, ProxyFromTheEnvironment) {
  fakes::FakeConnectProxy proxy({{"gateway.test:443", gateway.port()}});
  gateway.on("GET", "/via", Reply::json(200, "{}"));
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
  static constexpr const char* kNames[] = {"HTTPS_PROXY", "https_proxy", "http_proxy",
                                           "ALL_PROXY",   "all_proxy",   "NO_PROXY"};
  struct Unset {
    ~Unset() {
      for (const char* v : kNames)
        unsetenv(v);
    }
  } unset_at_end; // also when an assertion ends the test early
  struct Case {
    std::vector<std::pair<const char*, std::string>> set;
    bool via_proxy;
  } cases[] = {
      {{{"HTTPS_PROXY", proxy_url}}, true},
      {{{"https_proxy", proxy_url}}, true},
      {{{"ALL_PROXY", proxy_url}}, true},
      // NO_PROXY: straight to the (re-routed) host, the proxy sees nothing.
      {{{"HTTPS_PROXY", proxy_url}, {"NO_PROXY", "gateway.test"}}, false},
  };
  for (const auto& c : cases) {
    const std::string name = c.set.back().first;
    for (const char* v : kNames)
      unsetenv(v);
    for (const auto& [var, value] : c.set)
      setenv(var, value.c_str(), 1);
    if (c.via_proxy)
      http::testing::clear_overrides(); // gateway.test is now reachable only through the proxy
    else
      route_to(gateway);
    const auto before = proxy.connect_targets().size();
    auto fresh = *http::build_http_client(pool.executor(), settings);
    int st = run([](std::shared_ptr<http::Client> c) -> awaitable<int> {
      auto a = co_await c->send(get("/via"));
      co_return a ? a->status() : -1;
    }(fresh));
    EXPECT_EQ(st, 200) << name;
    const auto targets = proxy.connect_targets();
    EXPECT_EQ(targets.size(), before + (c.via_proxy ? 1 : 0)) << name;
    if (c.via_proxy && targets.size() == before + 1) {
      EXPECT_EQ(targets.back(), "gateway.test:443") << name;
    }
  }
  setenv("HTTPS_PROXY", proxy_url.c_str(), 1);
  setenv("https_proxy", proxy_url.c_str(), 1);
  setenv("http_proxy", proxy_url.c_str(), 1);
  setenv("ALL_PROXY", proxy_url.c_str(), 1);

  // The loopback client ignores every proxy variable.
  FakeServer agent(FakeServer::Tls::Off);
  agent.on("GET", "/api/health", Reply::json(200, "{}"));
  auto loop = *http::build_loopback_client(pool.executor(), std::chrono::seconds(5));
  EXPECT_TRUE(loop->settings().user_agent.empty());
  EXPECT_FALSE(loop->settings().environment_proxy);
  http::Request h;
  h.url = agent.origin() + "/api/health";
  h.headers = {{"X-Corvinostria-Token", "t"}};
  int st = run([](std::shared_ptr<http::Client> c, http::Request r) -> awaitable<int> {
    auto a = co_await c->send(std::move(r));
    co_return a ? a->status() : -1;
  }(loop, std::move(h)));
  EXPECT_EQ(st, 200);
  ASSERT_EQ(agent.request_count(), 1u);
  EXPECT_EQ(agent.requests()[0].head, "GET /api/health HTTP/1.1\r\n"
                                      "Host: 127.0.0.1:" +
                                          std::to_string(agent.port()) +
                                          "\r\n"
                                          "Accept: */*\r\n"
                                          "X-Corvinostria-Token: t\r\n\r\n");
}

// A host name goes through libcurl's resolver, whose own socket the client watches too.
TEST_F(ClientTest, NamesAreResolved) {
  FakeServer agent(FakeServer::Tls::Off);
  agent.on("GET", "/n", Reply::json(200, "{}"));
  auto loop = *http::build_loopback_client(pool.executor(), std::chrono::seconds(5));
  for (int i = 0; i < 3; ++i) {
    http::Request r;
    r.url = "http://localhost:" + std::to_string(agent.port()) + "/n";
    int st = run([](std::shared_ptr<http::Client> c, http::Request r) -> awaitable<int> {
      auto a = co_await c->send(std::move(r));
      co_return a ? a->status() : -1;
    }(loop, std::move(r)));
    EXPECT_EQ(st, 200);
  }
}

TEST_F(ClientTest, LoopbackClientRefusesHttps) {
  auto loop = *http::build_loopback_client(pool.executor(), std::chrono::seconds(5));
  int st = run([](std::shared_ptr<http::Client> c) -> awaitable<int> {
    auto a = co_await c->send(get("/x"));
    co_return a ? a->status() : (a.error().connect ? -2 : -1);
  }(loop));
  EXPECT_EQ(st, -1);
}

} // namespace
