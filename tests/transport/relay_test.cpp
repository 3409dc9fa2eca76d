// The relay against a fake web service and gateway over TLS (test CA), through the real
// loopback server.
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "../support/bounded_block_on.h"
#include "../support/time_divisor.h"
#include "auth/tokens.h"
#include "core/clock.h"
#include "fake_server.h"
#include "fixture.h"
#include "http/testing.h"
#include "streaming_upstream.h"
#include "transport/relay.h"
#include "url/url.h"

namespace transport {
namespace {

using fakes::FakeServer;
using fakes::Reply;
using test::TransportFixture;

constexpr std::string_view kExpiredEs =
    R"({"error":{"code":"UNAUTHORIZED","message":"Tu sesión ha terminado. Vuelve a acceder para continuar."}})";
constexpr std::string_view kFailedEs =
    R"({"error":{"code":"DESKTOP_TRANSPORT","message":"No se ha podido conectar con el estudio. Vuelve a intentarlo."}})";
const std::string kHexA(64, 'a');
const std::string kHexB = std::string(32, 'B') + std::string(32, '9');

TEST(RelayParts, BaseHeadersAndQuery) {
  EXPECT_EQ(relay_base_url(test::test_settings()), "https://web.test/__desktop");
  core::Settings s = test::test_settings();
  s.desktop_base_url = "https://web.test/__desktop///";
  EXPECT_EQ(relay_base_url(s), "https://web.test/__desktop");
  for (std::string_view name :
       {"range", "accept", "if-range", "content-type", "if-none-match", "accept-language",
        "idempotency-key", "x-requested-with", "if-modified-since", "x-corvinostria-draft-owner",
        "x-corvinostria-device-context", "x-corvinostria-recheck-device",
        "x-corvinostria-browser-platform", "x-corvinostria-expected-account"})
    EXPECT_TRUE(is_forwarded_header(name)) << name;
  for (std::string_view name :
       {"cookie", "authorization", "origin", "referer", "user-agent", "host", "content-length",
        "accept-encoding", "accep", "acceptx", "Accept"})
    EXPECT_FALSE(is_forwarded_header(name)) << name;
  EXPECT_EQ(query_suffix(std::nullopt), "");
  EXPECT_EQ(query_suffix(""), "?");
  EXPECT_EQ(query_suffix("a=1"), "?a=1");
}

TEST(RelayParts, LocationOntoTheLoopbackOrigin) {
  const std::string origin = "http://127.0.0.1:4567";
  const auto target = url::parse("https://web.test/__desktop/dir/r?x");
  ASSERT_TRUE(target);
  const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
      {"https://web.test/__desktop/a/b?q=1#frag", origin + "/a/b?q=1"},
      {"https://web.test/__desktop", origin + "/"},
      {"/__desktop/x?", origin + "/x?"},
      {"../up", origin + "/up"},
      {"../c?y#z", origin + "/c?y"},
      {"https://web.test/other/x", origin + "/other/x"},
      {"https://web.test:443/__desktop/p", origin + "/p"},
      {"https://gateway.test/cdn-cgi/access/login", std::nullopt},
      {"http://web.test/__desktop/p", std::nullopt},
      {"https://user@web.test/__desktop/p", std::nullopt},
      {"http://[::1", std::nullopt},
      {std::nullopt, std::nullopt},
      // Shapes that parse onto the web service, and near misses that leave it.
      {"https:\\\\web.test\\__desktop\\p", origin + "/p"},
      {"\\\\elsewhere.test\\__desktop\\p", std::nullopt},
      {"/\\elsewhere.test/__desktop/p", std::nullopt},
      {"//web.test/__desktop/p", origin + "/p"},
      {"//elsewhere.test/__desktop/p", std::nullopt},
      {"https://:pw@web.test/__desktop/p", std::nullopt},
      {"https://@web.test/__desktop/p", origin + "/p"},
      {"https://WEB.Test/__desktop/p", origin + "/p"},
      {"HTTPS://web.test/__desktop/p", origin + "/p"},
      {"https://web.test./__desktop/p", std::nullopt},
  };
  for (const auto& [location, mapped] : cases)
    EXPECT_EQ(map_location(location, *target, origin, test::test_settings()), mapped)
        << location.value_or("-");
}

// Names in any case; the caching and referrer policies go however often they came.
TEST(RelayParts, AnswerHeadersAsTheWindowGetsThem) {
  const std::vector<http::Header> upstream = {
      {"cache-control", "public, max-age=60"},
      {"X-Multi", "1"},
      {"Referrer-Policy", "unsafe-url"},
      {"SET-COOKIE", "a=1"},
      {"Access-Control-Allow-Origin", "*"},
      {"access-control-allow-credentials", "true"},
      {"Content-Security-Policy-Report-Only", "default-src 'none'"},
      {"Content-Security-Policy", "default-src 'self'"},
      {"Keep-Alive", "timeout=5"},
      {"connection", "keep-alive"},
      {"Transfer-Encoding", "chunked"},
      {"Cache-Control", "no-cache"},
      {"X-Multi", "2"},
      {"Location", "/__desktop/x"},
  };
  const Headers expected = {{"X-Multi", "1"},
                            {"Content-Security-Policy", "default-src 'self'"},
                            {"X-Multi", "2"},
                            {"Location", "/__desktop/x"},
                            {"Cache-Control", "private, no-store"},
                            {"Referrer-Policy", "no-referrer"}};
  EXPECT_EQ(map_answer_headers(upstream), expected);
}

// The last well-formed device context among the Set-Cookie lines; a malformed one changes nothing.
TEST(RelayParts, DeviceContextFromTheCookieLines) {
  const std::vector<http::Header> upstream = {
      {"Set-Cookie", "corvinostria_device_context=" + kHexA + "; Path=/; HttpOnly"},
      {"set-cookie", "corvinostria_device_context=" + kHexB},
      {"Set-Cookie", "corvinostria_device_context=" + kHexA.substr(1)},
      {"Set-Cookie", "corvinostria_device_context=" + kHexA + "0"},
      {"Set-Cookie", "corvinostria_device_context= " + kHexA},
      {"X-Device", "corvinostria_device_context=" + kHexA},
      {"Set-Cookie", "other=1"},
  };
  EXPECT_EQ(device_context_from(upstream), kHexB);
  EXPECT_EQ(device_context_from({{"Set-Cookie", "other=1"}}), std::nullopt);
}

class RelayTest : public ::testing::Test {
protected:
  void SetUp() override {
    http::testing::Overrides o;
    o.connect_to = {"gateway.test:443:127.0.0.1:" + std::to_string(gateway_.port()),
                    "web.test:443:127.0.0.1:" + std::to_string(web_.port())};
    http::testing::set_overrides(o);
    gateway_.otherwise([](const fakes::Received&) { return Reply::json(200, "{}"); });
    token_ = start_session(f_.settings(), 4'000'000'000);
  }
  void TearDown() override {
    // Let go of the session without a revocation, then of the client, while the runtime runs.
    create_session(f_.transport(), nullptr);
    credentials_.reset();
    http::testing::clear_overrides();
  }

  std::string start_session(const core::Settings& settings, std::uint64_t expires_at) {
    auth::Metadata m;
    m.issuer = "https://gateway.test";
    m.token_endpoint = "https://gateway.test/cdn-cgi/access/oauth/token";
    m.revocation_endpoint = "https://gateway.test/cdn-cgi/access/oauth/revoke";
    auth::RegisteredClient client{"client-1", f_.transport().origin + "/__desktop/oauth/callback",
                                  m};
    auto http_client = http::build_http_client(f_.pool().executor(), settings);
    EXPECT_TRUE(http_client.has_value());
    auth::TokenSet tokens{core::Secret("cvnat_access"), std::nullopt, expires_at};
    credentials_ = std::make_shared<auth::Credentials>(client, *http_client, std::move(tokens),
                                                       4'000'000'000, settings);
    return std::string(create_session(f_.transport(), credentials_).expose());
  }

  Headers window(Headers extra = {}) {
    Headers h = {{"Host", f_.host()}, {"Cookie", "corvinostria_desktop_session=" + token_}};
    h.insert(h.end(), extra.begin(), extra.end());
    return h;
  }

  // Waits for the revocation that an ended session starts.
  bool revoked() {
    if (!gateway_.wait_for_requests(1))
      return false;
    for (int i = 0; i < 400; ++i) {
      for (const auto& line : log_.lines())
        if (line.starts_with("desktop-auth revocation-status="))
          return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }

  test::LogCapture log_;
  FakeServer gateway_{FakeServer::Tls::On};
  FakeServer web_{FakeServer::Tls::On};
  TransportFixture f_;
  std::shared_ptr<auth::Credentials> credentials_;
  std::string token_;
};

TEST_F(RelayTest, ForwardsTheAllowedHeadersWithTheBearerToken) {
  web_.on("GET", "/__desktop/", Reply{200, "OK", {{"Content-Type", "text/html"}}, "<p>app</p>"});
  auto r = f_.send("GET", "/",
                   window({{"Authorization", "Bearer window"},
                           {"User-Agent", "WebKit"},
                           {"Referer", "http://x/"},
                           {"Accept", "text/html"},
                           {"X-Corvinostria-Draft-Owner", "d1"},
                           {"Accept", "*/*;q=0.1"},
                           {"Origin", f_.transport().origin},
                           {"Accept-Encoding", "gzip"}}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200u);
  EXPECT_EQ(r->body, "<p>app</p>");
  ASSERT_EQ(web_.request_count(), 1u);
  const auto got = web_.requests()[0];
  EXPECT_EQ(got.target, "/__desktop/");
  EXPECT_EQ(got.header_values("Authorization"), std::vector<std::string>{"Bearer cvnat_access"});
  EXPECT_EQ(got.header_values("Accept"), (std::vector<std::string>{"text/html", "*/*;q=0.1"}));
  EXPECT_EQ(got.header_values("X-Corvinostria-Draft-Owner"), std::vector<std::string>{"d1"});
  EXPECT_EQ(got.header_values("Origin"), std::vector<std::string>{"https://web.test"});
  EXPECT_EQ(got.header_values("User-Agent"),
            std::vector<std::string>{"corvinostria-desktop/1.0.0"});
  EXPECT_TRUE(got.header_values("Cookie").empty());
  EXPECT_TRUE(got.header_values("Referer").empty());
  EXPECT_TRUE(got.header_values("Accept-Encoding").empty());
  EXPECT_EQ(log_.lines(),
            std::vector<std::string>{"desktop-transport resource=document status=200"});
}

TEST_F(RelayTest, TargetsAndLogLines) {
  web_.otherwise([](const fakes::Received&) { return Reply{204, "No Content", {}, ""}; });
  struct Case {
    std::string target;
    unsigned status;
    std::string upstream; // "" when nothing may leave the machine
    std::string log;
  };
  const Case cases[] = {
      {"/api/me?x=1&y", 204, "/__desktop/api/me?x=1&y",
       "desktop-transport resource=account status=204"},
      {"/api/me", 204, "/__desktop/api/me", "desktop-transport resource=account status=204"},
      {"/api/me/", 204, "/__desktop/api/me/", ""},
      {"/?q", 204, "/__desktop/?q", "desktop-transport resource=document status=204"},
      {"/a/./b/../c", 204, "/__desktop/a/c", ""},
      {"/cdn-cgi", 204, "/__desktop/cdn-cgi", ""},
      {"/__desktop", 204, "/__desktop/__desktop", ""},
      {"/../etc", 403, "", ""},
      {"/%2e%2e/etc", 403, "", ""},
      // Percent-encoded dots are dot segments too, in either case and half encoded.
      {"/.%2e/x", 403, "", ""},
      {"/%2e%2e/x", 403, "", ""},
      {"/%2E%2e/x", 403, "", ""},
      {"/.%2E/", 403, "", ""},
      {"/%2e./x?q", 403, "", ""},
      {"/a/%2e%2E/%2e%2e/x", 403, "", ""},
      {"/a/.%2e/x", 204, "/__desktop/x", ""},
      {"/x/../../y", 403, "", ""},
  };
  for (const auto& c : cases) {
    log_.clear();
    const std::size_t before = web_.request_count();
    auto r = f_.send("GET", c.target, window());
    ASSERT_TRUE(r) << c.target;
    EXPECT_EQ(r->status, c.status) << c.target;
    if (c.upstream.empty()) {
      EXPECT_EQ(web_.request_count(), before) << c.target;
      EXPECT_EQ(r->header("Content-Type"), "application/json") << c.target;
      continue;
    }
    ASSERT_EQ(web_.request_count(), before + 1) << c.target;
    EXPECT_EQ(web_.requests().back().target, c.upstream) << c.target;
    EXPECT_EQ(log_.lines(),
              c.log.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.log})
        << c.target;
  }
}

TEST_F(RelayTest, DeviceContextAndComposedCookie) {
  web_.on("GET", "/__desktop/set",
          Reply{200,
                "OK",
                {{"Set-Cookie", "corvinostria_device_context=" + kHexA + "; Path=/; HttpOnly"},
                 {"Set-Cookie", "corvinostria_device_context=" + kHexB},
                 {"Set-Cookie", "corvinostria_device_context=" + kHexA.substr(1)},
                 {"Set-Cookie", "corvinostria_device_context=" + kHexA + "0"},
                 {"Set-Cookie", "corvinostria_device_context= " + kHexA},
                 {"Set-Cookie", "other=1"}},
                "x"});
  web_.otherwise([](const fakes::Received&) { return Reply{200, "OK", {}, ""}; });

  auto before = f_.send("GET", "/plain", window({{"Cookie2", "x"}}));
  ASSERT_TRUE(before);
  EXPECT_TRUE(web_.requests().back().header_values("Cookie").empty());

  auto set = f_.send("GET", "/set", window());
  ASSERT_TRUE(set);
  EXPECT_FALSE(set->header("Set-Cookie"));
  EXPECT_EQ(f_.transport().current_session()->device_context()->expose(), kHexB);

  const std::pair<std::string, std::string> cases[] = {
      {"; corvinostria_locale=es",
       "corvinostria_device_context=" + kHexB + "; corvinostria_locale=es"},
      {"; corvinostria_locale=EN", "corvinostria_device_context=" + kHexB},
      {"", "corvinostria_device_context=" + kHexB},
  };
  for (const auto& [extra, expected] : cases) {
    auto r = f_.send(
        "GET", "/plain",
        {{"Host", f_.host()}, {"Cookie", "corvinostria_desktop_session=" + token_ + extra}});
    ASSERT_TRUE(r);
    EXPECT_EQ(web_.requests().back().header_values("Cookie"), std::vector<std::string>{expected})
        << extra;
  }
  // Without a device context only the language goes.
  token_ = start_session(f_.settings(), 4'000'000'000);
  auto fresh =
      f_.send("GET", "/plain",
              {{"Host", f_.host()},
               {"Cookie", "corvinostria_locale=en; corvinostria_desktop_session=" + token_}});
  ASSERT_TRUE(fresh);
  EXPECT_EQ(web_.requests().back().header_values("Cookie"),
            std::vector<std::string>{"corvinostria_locale=en"});
}

TEST_F(RelayTest, AnswerHeadersDroppedAndReplaced) {
  web_.on("GET", "/__desktop/h",
          Reply{200,
                "OK",
                {{"Cache-Control", "public, max-age=60"},
                 {"X-Multi", "1"},
                 {"Referrer-Policy", "unsafe-url"},
                 {"Access-Control-Allow-Origin", "*"},
                 {"Access-Control-Allow-Credentials", "true"},
                 {"Content-Security-Policy-Report-Only", "default-src 'none'"},
                 {"Content-Security-Policy", "default-src 'self'"},
                 {"Keep-Alive", "timeout=5"},
                 {"Connection", "keep-alive"},
                 {"X-Content-Type-Options", "nosniff"},
                 {"X-Multi", "2"},
                 {"Content-Type", "text/plain"}},
                "body"});
  auto r = f_.send("GET", "/h", window());
  ASSERT_TRUE(r);
  Headers expected = {{"X-Multi", "1"},
                      {"Content-Security-Policy", "default-src 'self'"},
                      {"X-Content-Type-Options", "nosniff"},
                      {"X-Multi", "2"},
                      {"Content-Type", "text/plain"},
                      {"Content-Length", "4"},
                      {"Cache-Control", "private, no-store"},
                      {"Referrer-Policy", "no-referrer"}};
  EXPECT_EQ(r->headers, expected);
  EXPECT_EQ(r->body, "body");
}

TEST_F(RelayTest, AnswersReachTheWindowFramedAsTheyAre) {
  web_.on("GET", "/__desktop/next", Reply{200, "OK", {}, "next"});
  struct Case {
    std::string name;
    Reply reply;
    std::optional<std::string> window_length;
  };
  auto chunked = [](std::string stray_length, std::string body) {
    Reply r{200, "OK", {{"Content-Length", std::move(stray_length)}}, std::move(body)};
    r.framing = Reply::Framing::Chunked;
    return r;
  };
  // Interim answers before the final one: the window gets the final one alone, never a 1xx
  // nor the interim answers' headers.
  const Reply::Interim early_hints{103, "Early Hints", {{"Link", "</app.css>; rel=preload"}}};
  const Reply::Interim unasked_continue{100, "Continue", {}};
  auto after = [](std::vector<Reply::Interim> interim, Reply r) {
    r.interim = std::move(interim);
    return r;
  };
  Reply chunked_page{200, "OK", {{"Content-Type", "text/html"}}, "<p>page</p>"};
  chunked_page.framing = Reply::Framing::Chunked;
  const Case cases[] = {
      {"a length that frames the body", Reply{200, "OK", {}, "hello"}, "5"},
      // Beside chunked framing a length says nothing about the body: it must not reach the
      // window, which would take the rest for the next answer, or the next answer for the rest.
      {"chunked with a shorter length", chunked("2", "abcdefgh"), std::nullopt},
      {"chunked with a longer length", chunked("40", "hello"), std::nullopt},
      {"a page after 103 Early Hints",
       after({early_hints}, Reply{200, "OK", {{"Content-Type", "text/html"}}, "<p>page</p>"}),
       "11"},
      {"a chunked page after an unasked 100 Continue", after({unasked_continue}, chunked_page),
       std::nullopt},
      {"a 404 after a 100 and two 103s",
       after({unasked_continue, early_hints, early_hints},
             Reply{404, "Not Found", {{"Content-Type", "text/plain"}}, "gone"}),
       "4"},
  };
  for (const auto& c : cases) {
    web_.on("GET", "/__desktop/a", c.reply);
    test::WireClient window_connection(f_.port());
    window_connection.send(test::make_request("GET", "/a", window()) +
                           test::make_request("GET", "/next", window()));
    auto first = window_connection.read();
    auto second = window_connection.read();
    ASSERT_TRUE(first && second) << c.name;
    EXPECT_EQ(first->status, static_cast<unsigned>(c.reply.status)) << c.name;
    EXPECT_EQ(first->body, c.reply.body) << c.name;
    EXPECT_EQ(first->header("Content-Length"), c.window_length) << c.name;
    const auto type = std::ranges::find(c.reply.headers, "Content-Type",
                                        &std::pair<std::string, std::string>::first);
    EXPECT_EQ(first->header("Content-Type"),
              type == c.reply.headers.end() ? std::nullopt : std::optional(type->second))
        << c.name;
    EXPECT_FALSE(first->header("Link")) << c.name;
    EXPECT_EQ(second->status, 200u) << c.name;
    EXPECT_EQ(second->body, "next") << c.name;
  }
}

// Bytes that reach an upstream connection while no request is in flight on it (a second answer
// written after the first, a body after a 204 or after a HEAD answer) answer no request: the
// next requests, on the same window connection or on others (and so on either worker), go out
// on fresh connections and get their own answers. Answers that end where they say keep their
// connection for the next request.
TEST_F(RelayTest, BytesOnAnIdleUpstreamConnectionAnswerNoLaterRequest) {
  using namespace std::chrono_literals;
  const std::string stray = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nstolen";
  const std::string hello = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
  const std::string chunked_hello = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                                    "5\r\nhello\r\n0\r\n\r\n";
  const std::string no_content = "HTTP/1.1 204 No Content\r\n\r\n";
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n";
  struct Case {
    std::string name;
    std::string method;
    std::vector<Reply::Piece> pieces; // the first answer, then what follows it, if anything
    unsigned status;
    std::string body;
  };
  const Case cases[] = {
      {"a second answer after a length-framed one", "GET", {{hello}, {stray, 50ms}}, 200, "hello"},
      {"a second answer right behind it", "GET", {{hello}, {stray}}, 200, "hello"},
      {"a second answer after a chunked one",
       "GET",
       {{chunked_hello}, {stray, 50ms}},
       200,
       "hello"},
      {"a second answer after a 204", "GET", {{no_content}, {stray, 50ms}}, 204, ""},
      {"body bytes after a HEAD answer", "HEAD", {{head}, {"hello", 50ms}}, 200, ""},
      {"body bytes and an answer after a HEAD answer",
       "HEAD",
       {{head}, {"hello" + stray, 50ms}},
       200,
       ""},
      {"a length-framed answer alone", "GET", {{hello}}, 200, "hello"},
      {"a chunked answer alone", "GET", {{chunked_hello}}, 200, "hello"},
      {"a 204 alone", "GET", {{no_content}}, 204, ""},
      {"a HEAD answer alone", "HEAD", {{head}}, 200, ""},
  };
  for (const auto& c : cases) {
    FakeServer upstream{FakeServer::Tls::On};
    Reply first;
    first.pieces = c.pieces;
    upstream.on(c.method, "/__desktop/first", first);
    upstream.otherwise([](const fakes::Received& r) {
      return Reply{200, "OK", {}, "own answer to " + r.target};
    });
    // The upstream connection the first request went out on.
    std::atomic<int> first_socket{-1};
    http::testing::Overrides o;
    o.connect_to = {"gateway.test:443:127.0.0.1:" + std::to_string(gateway_.port()),
                    "web.test:443:127.0.0.1:" + std::to_string(upstream.port())};
    o.lane_hook = [&](http::testing::LaneMoment moment, int socket) {
      if (moment == http::testing::LaneMoment::RequestSent && first_socket < 0)
        first_socket = socket;
    };
    http::testing::set_overrides(o);

    test::WireClient window_connection(f_.port());
    window_connection.send(test::make_request(c.method, "/first", window()));
    auto answer = window_connection.read(c.method == "HEAD");
    ASSERT_TRUE(answer) << c.name;
    EXPECT_EQ(answer->status, c.status) << c.name;
    EXPECT_EQ(answer->body, c.body) << c.name;
    ASSERT_TRUE(upstream.wait_for_pieces(c.pieces.size())) << c.name << ": the stray bytes";
    // They have reached the relay's end of the connection before anything else is sent.
    const bool stray_bytes = c.pieces.size() > 1;
    if (stray_bytes) {
      ASSERT_GE(first_socket.load(), 0) << c.name << ": the first request's connection";
      pollfd p{first_socket, POLLIN, 0};
      const auto bound = std::chrono::duration_cast<std::chrono::milliseconds>(bounded::kWaitBound);
      ASSERT_GT(::poll(&p, 1, static_cast<int>(bound.count())), 0)
          << c.name << ": the stray bytes never reached the relay's connection";
    }

    // The same window connection, then two new ones: the loopback server hands new connections
    // to its workers in turn, so one of them runs where the first request ran.
    window_connection.send(test::make_request("GET", "/next?same", window()));
    auto same = window_connection.read();
    ASSERT_TRUE(same) << c.name;
    EXPECT_EQ(same->body, "own answer to /__desktop/next?same") << c.name;
    for (std::string_view other : {"/next?other-1", "/next?other-2"}) {
      auto r = f_.send("GET", other, window());
      ASSERT_TRUE(r) << c.name;
      EXPECT_EQ(r->body, "own answer to /__desktop" + std::string(other)) << c.name;
    }

    for (const auto& got : upstream.requests()) {
      if (got.target == "/__desktop/next?same") {
        EXPECT_EQ(got.connection == 1, !stray_bytes) << c.name << ": " << got.target;
      } else if (got.target != "/__desktop/first" && stray_bytes) {
        EXPECT_NE(got.connection, 1u) << c.name << ": " << got.target;
      }
    }
  }
}

// An answer that sends more than its Content-Length, the rest in the TLS record that ends its
// body: libcurl reads the body only up to its length, so the rest stays in OpenSSL's buffer,
// where libcurl's check of a kept connection (a poll of its socket) never looks. The window gets
// the declared body, whether it came at once or after the window had the head; the upstream
// connection is closed, and the next requests of the same window connection (the same worker,
// so the same lane) get their own answers on a fresh one. Where libcurl itself reads more than
// the answer frames, nothing of it reaches the next requests either: it closes the connection
// after a HEAD answer and drops what follows a chunked body's last chunk.
TEST_F(RelayTest, AnUpstreamAnswerThatRunsPastItsLengthLosesItsConnection) {
  const std::string stray = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nstolen";
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n";
  struct Case {
    std::string name;
    std::string method;
    std::vector<std::string> records; // each in a write (a TLS record) of its own
    // The records after the first leave once the window has the head; else the whole answer
    // has reached the connection before libcurl first reads.
    bool after_head;
    std::string body;
    // The upstream connection is closed. libcurl reads a chunked body whole records at a time
    // and drops what follows its last chunk in the same read, keeping the connection: nothing
    // of it is left for the next request.
    bool closes = true;
  };
  const Case cases[] = {
      {"the body and more in one record after the head",
       "GET",
       {head, "hello" + stray},
       false,
       "hello"},
      {"the same once the window has the head", "GET", {head, "hello" + stray}, true, "hello"},
      {"a chunked body whose last chunk shares its record with more",
       "GET",
       {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "5\r\nhello\r\n0\r\n\r\n" + stray},
       false,
       "hello",
       false},
      {"a HEAD answer and more in one record", "HEAD", {head + "hello" + stray}, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer upstream{FakeServer::Tls::On};
    std::promise<void> head_in; // declared after `upstream`: gone first, it frees a held record
    std::shared_future<void> window_has_head = head_in.get_future().share();
    Reply first;
    for (const auto& record : c.records)
      first.pieces.push_back({record});
    if (c.after_head)
      first.pieces[1].before = [window_has_head] {
        if (window_has_head.wait_for(bounded::kWaitBound) != std::future_status::ready)
          ADD_FAILURE() << "the window never got the head";
      };
    upstream.on(c.method, "/__desktop/first", first);
    upstream.otherwise([](const fakes::Received& r) {
      return Reply{200, "OK", {}, "own answer to " + r.target};
    });
    std::atomic<int> held{0};
    http::testing::Overrides o;
    o.connect_to = {"gateway.test:443:127.0.0.1:" + std::to_string(gateway_.port()),
                    "web.test:443:127.0.0.1:" + std::to_string(upstream.port())};
    if (!c.after_head)
      o.lane_hook = [&](http::testing::LaneMoment moment, int socket) {
        if (moment != http::testing::LaneMoment::RequestSent || held++ > 0)
          return;
        // The worker is held between sending the request and libcurl's first read until the
        // whole answer, and what follows it, has reached the connection.
        pollfd p{socket, POLLIN, 0};
        const auto bound =
            std::chrono::duration_cast<std::chrono::milliseconds>(bounded::kWaitBound);
        if (socket < 0)
          ADD_FAILURE() << "the lane never learnt which connection the request went out on";
        else if (!upstream.wait_for_pieces(c.records.size()))
          ADD_FAILURE() << "the answer was never sent";
        else if (::poll(&p, 1, static_cast<int>(bound.count())) <= 0)
          ADD_FAILURE() << "the answer never reached the relay's connection";
      };
    http::testing::set_overrides(o);

    test::WireClient window_connection(f_.port());
    window_connection.send(test::make_request(c.method, "/first", window()));
    auto answer = window_connection.read(c.method == "HEAD", [&] { head_in.set_value(); });
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200u);
    EXPECT_EQ(answer->body, c.body);
    for (std::string_view next : {"/next?1", "/next?2"}) {
      window_connection.send(test::make_request("GET", next, window()));
      auto own = window_connection.read();
      ASSERT_TRUE(own) << next;
      EXPECT_EQ(own->body, "own answer to /__desktop" + std::string(next));
    }
    ASSERT_TRUE(upstream.wait_for_requests(3)) << "the next requests never reached the service";
    const auto got = upstream.requests();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[2].connection, got[1].connection);
    if (c.closes) {
      EXPECT_EQ(got[1].connection, 2u) << "the next request went out on the same connection";
      if (got[1].connection != 1) {
        EXPECT_TRUE(upstream.wait_for_ended_connections(1)) << "the first connection was left open";
      }
    }
  }
}

TEST_F(RelayTest, AWindowThatLeavesCancelsItsUpstreamRequest) {
  struct Case {
    std::string name;
    Reply reply;
  };
  Reply silent;
  silent.never_answer = true;
  Reply quiet{200, "OK", {}, "body"};
  quiet.framing = Reply::Framing::Chunked;
  quiet.stall_after_head = true;
  const Case cases[] = {{"before the head", silent}, {"during a quiet stream", quiet}};
  std::size_t hangups = 0;
  for (const auto& c : cases) {
    web_.on("GET", "/__desktop/wait", c.reply);
    const std::size_t before = web_.request_count();
    {
      test::WireClient leaving(f_.port());
      leaving.send(test::make_request("GET", "/wait", window()));
      ASSERT_TRUE(web_.wait_for_requests(before + 1)) << c.name;
      if (c.reply.stall_after_head) {
        EXPECT_GT(leaving.read_some(1), 0u) << c.name; // the answer has begun
      }
    }
    // Long before the relay's 300 seconds are up, the web service sees the request given up.
    EXPECT_TRUE(web_.wait_for_hangups(++hangups, std::chrono::seconds(5))) << c.name;
  }
  EXPECT_TRUE(f_.transport().current_session());
}

TEST_F(RelayTest, Redirects) {
  const std::string origin = f_.transport().origin;
  struct Case {
    int status;
    std::optional<std::string> location;
    unsigned window_status;
    std::optional<std::string> window_location;
  };
  // Which Locations map where is map_location's table; here, what the window gets.
  const Case cases[] = {
      {302, "https://web.test/__desktop/a/b?q=1#frag", 302, origin + "/a/b?q=1"},
      {301, "https://web.test/__desktop", 301, origin + "/"},
      {307, "../up", 307, origin + "/up"},
      {302, "https://web.test/other/x", 302, origin + "/other/x"},
      {302, "https://gateway.test/cdn-cgi/access/login", 401, std::nullopt},
      {302, std::nullopt, 401, std::nullopt},
      {304, std::nullopt, 304, std::nullopt},
      {201, "https://elsewhere.test/x", 201, "https://elsewhere.test/x"},
      // The edges of the redirect range, with a Location that may not stay.
      {299, "https://gateway.test/x", 299, "https://gateway.test/x"},
      {300, "https://gateway.test/x", 401, std::nullopt},
      {399, "https://gateway.test/x", 401, std::nullopt},
      {400, "https://gateway.test/x", 400, "https://gateway.test/x"},
  };
  for (const auto& c : cases) {
    Reply reply{c.status, "R", {}, ""};
    if (c.location)
      reply.headers.push_back({"Location", *c.location});
    web_.on("GET", "/__desktop/dir/r", reply);
    auto r = f_.send("GET", "/dir/r", window());
    ASSERT_TRUE(r) << c.status;
    EXPECT_EQ(r->status, c.window_status) << c.location.value_or("-");
    EXPECT_EQ(r->header("Location"), c.window_location) << c.location.value_or("-");
    if (c.window_status == 401) {
      EXPECT_EQ(r->body, kExpiredEs);
    }
  }
  EXPECT_TRUE(f_.transport().current_session()); // a redirect off the service keeps the session

  // Several Location lines give way to one, where the first stood, mapped from the first.
  web_.on("GET", "/__desktop/dir/r",
          Reply{302,
                "R",
                {{"Location", "/__desktop/one"}, {"X-A", "1"}, {"Location", "/__desktop/two"}},
                ""});
  auto twice = f_.send("GET", "/dir/r", window());
  ASSERT_TRUE(twice);
  Headers seen;
  for (const auto& h : twice->headers)
    if (h.first == "Location" || h.first == "X-A")
      seen.push_back(h);
  EXPECT_EQ(seen, (Headers{{"Location", origin + "/one"}, {"X-A", "1"}}));
}

TEST_F(RelayTest, RequestBodies) {
  web_.otherwise([](const fakes::Received& got) {
    return Reply{200, "OK", {}, std::to_string(got.body.size())};
  });
  // 12 MiB exactly is relayed, one byte more is refused.
  const std::string full(12582912, 'b');
  struct Case {
    std::string method;
    std::string body; // what the window sends and the web service must receive
    Headers extra;
  };
  const Case cases[] = {
      {"POST", "", {}},
      {"PUT", R"({"a":1})", {{"Content-Type", "application/json"}}},
      {"POST", full, {}},
      // A body never changes the method.
      {"GET", "g", {}},
      {"DELETE", "d", {}},
      {"PATCH", "p", {}},
      {"HEAD", "h", {}},
      {"DELETE", "", {}},
  };
  for (const auto& c : cases) {
    auto r = f_.send(c.method, "/b", window(c.extra), c.body);
    ASSERT_TRUE(r) << c.method;
    EXPECT_EQ(r->status, 200u) << c.method;
    if (c.method != "HEAD") {
      EXPECT_EQ(r->body, std::to_string(c.body.size())) << c.method;
    }
    const auto got = web_.requests().back();
    EXPECT_EQ(got.method, c.method);
    EXPECT_EQ(got.body.size(), c.body.size()) << c.method;
    EXPECT_TRUE(got.body == c.body) << c.method;
    // libcurl would add one to a body over 1 MiB.
    EXPECT_EQ(got.header_values("expect"), std::vector<std::string>{}) << c.method;
    for (const auto& [name, value] : c.extra)
      EXPECT_EQ(got.header_values(name), std::vector<std::string>{value}) << c.method;
  }

  const std::size_t before = web_.request_count();
  test::WireClient c(f_.port());
  bounded::Thread writer([&] {
    try {
      c.send(test::make_request("POST", "/b", window(), full + "b"));
    } catch (...) {
    }
  });
  auto over = c.read();
  writer.join("the client to be done sending an oversized body");
  ASSERT_TRUE(over);
  EXPECT_EQ(over->status, 413u);
  EXPECT_EQ(web_.request_count(), before);
}

// A body framed by anything but chunked alone is refused by the server before the relay runs:
// the web service never sees it, neither as a plain body nor as a request smuggled inside it.
TEST_F(RelayTest, BodiesInOtherCodingsNeverReachTheService) {
  web_.otherwise([](const fakes::Received&) { return Reply{200, "OK", {}, "relayed"}; });
  const std::string gzipped("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xcb\x48\xcd\xc9\xc9\x07\x00"
                            "\x86\xa6\x10\x36\x05\x00\x00\x00",
                            25);
  auto chunk = [](std::string_view data) {
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    return size + std::string(data) + "\r\n0\r\n\r\n";
  };
  const std::string smuggled = test::make_request("GET", "/smuggled", window());
  struct Case {
    std::string coding;
    std::string body;
    unsigned status;
  };
  const Case cases[] = {
      {"gzip, chunked", chunk(gzipped), 501},
      {"chunked, chunked", smuggled, 400},
  };
  for (const auto& c : cases) {
    test::WireClient w(f_.port());
    w.send(
        test::make_request("POST", "/upload", window({{"Transfer-Encoding", c.coding}}), c.body));
    auto r = w.read();
    ASSERT_TRUE(r) << c.coding;
    EXPECT_EQ(r->status, c.status) << c.coding;
    EXPECT_TRUE(w.wait_closed()) << c.coding;
    EXPECT_EQ(web_.request_count(), 0u) << c.coding;
  }
  EXPECT_TRUE(f_.transport().current_session());
}

// The trailer of a chunked body is held to the head's limit (64 KiB): past it the body cannot
// be read, and only that request and its connection end; the session and the server go on.
TEST_F(RelayTest, ATrailerPastTheHeadLimitEndsOnlyItsOwnRequest) {
  web_.otherwise([](const fakes::Received& got) { return Reply{200, "OK", {}, got.body}; });
  auto lines = [](std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i)
      out += "X-T: aa\r\n";
    return out;
  };
  struct Case {
    std::string name;
    std::string trailer; // after the last chunk, up to the end of the body
    unsigned status;
  };
  const Case cases[] = {
      {"a short trailer", "X-T: a\r\n\r\n", 200},
      {"trailer lines within the limit", lines(6000) + "\r\n", 200},
      // A field of this size is more than Beast's field store holds: it throws.
      {"a long trailer value", "X-T: " + std::string(65534, 'a') + "\r\n\r\n", 413},
      {"a long trailer name", std::string(65534, 'n') + ": v\r\n\r\n", 413},
      {"trailer lines adding up past the limit", lines(20000) + "\r\n", 413},
      {"a trailer line that never ends", "X-T: " + std::string(1024 * 1024, 'a'), 413},
  };
  for (const auto& c : cases) {
    const std::size_t before = web_.request_count();
    test::WireClient w(f_.port());
    bounded::Thread writer([&] {
      try {
        w.send(test::make_request("POST", "/upload", window({{"Transfer-Encoding", "chunked"}}),
                                  "5\r\nhello\r\n0\r\n" + c.trailer));
      } catch (...) {
      }
    });
    auto r = w.read();
    writer.join("the window to be done sending a body with a trailer");
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    if (c.status == 200) {
      EXPECT_EQ(r->body, "hello") << c.name;
    } else {
      EXPECT_EQ(r->header("Content-Type"), "application/json") << c.name;
      EXPECT_EQ(r->body, kFailedEs) << c.name;
      EXPECT_TRUE(w.wait_closed()) << c.name;
      EXPECT_EQ(web_.request_count(), before) << c.name;
    }
    // A new connection is served, on the same session.
    auto after = f_.send("GET", "/after", window());
    ASSERT_TRUE(after) << c.name;
    EXPECT_EQ(after->status, 200u) << c.name;
  }
  EXPECT_TRUE(f_.transport().current_session());
}

TEST_F(RelayTest, HeadGivesStatusAndHeadersOnly) {
  Reply reply{200, "OK", {{"Content-Type", "image/png"}}, ""};
  reply.content_length = "1234";
  web_.on("HEAD", "/__desktop/file", reply);
  auto r = f_.send("HEAD", "/file", window());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200u);
  EXPECT_EQ(r->header("Content-Length"), "1234");
  EXPECT_TRUE(r->body.empty());
  EXPECT_EQ(web_.requests().back().method, "HEAD");
}

TEST_F(RelayTest, A401FromTheServiceEndsTheSessionAndRevokes) {
  web_.on("GET", "/__desktop/x", Reply{401, "Unauthorized", {{"Set-Cookie", "a=b"}}, "nope"});
  auto r = f_.send("GET", "/x", window());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401u);
  EXPECT_EQ(r->body, kExpiredEs);
  EXPECT_FALSE(f_.transport().current_session());
  ASSERT_TRUE(revoked());
  EXPECT_EQ(gateway_.requests()[0].path(), "/cdn-cgi/access/oauth/revoke");
  auto after = f_.send("GET", "/x", window());
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 401u);
}

TEST_F(RelayTest, NoAccessTokenEndsTheSessionWithoutARequest) {
  token_ = start_session(f_.settings(), 0); // expired, and no refresh token
  auto r = f_.send("GET", "/x", window());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401u);
  EXPECT_EQ(r->body, kExpiredEs);
  EXPECT_FALSE(f_.transport().current_session());
  EXPECT_EQ(web_.request_count(), 0u);
  EXPECT_TRUE(revoked());
}

TEST_F(RelayTest, AnUnreachableServiceIs502) {
  http::testing::Overrides o;
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor closed(io, {boost::asio::ip::address_v4::loopback(), 0});
  const auto port = closed.local_endpoint().port();
  closed.close();
  o.connect_to = {"web.test:443:127.0.0.1:" + std::to_string(port)};
  http::testing::set_overrides(o);
  auto r = f_.send("GET", "/x", window());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 502u);
  EXPECT_TRUE(f_.transport().current_session());
}

// Answers written byte for byte as a faulty service, proxy or gateway may send them. One that a
// proxy must not pass on is the relay's 502, and its upstream connection is not used again (the
// next request arrives on another one); a sound answer is passed on cleaned of hop-by-hop fields,
// with one framing that the window reads up to the next answer, and its connection is reused.
TEST_F(RelayTest, RawAnswersFromTheService) {
  web_.on("GET", "/__desktop/next", Reply{200, "OK", {}, "next"});
  struct Case {
    std::string name;
    std::string raw;
    unsigned status;  // 502: refused
    Headers headers;  // what the window gets, when relayed
    std::string body; // likewise
    bool end = false; // the service ends the connection after `raw`
  };
  const Headers ours = {{"Cache-Control", "private, no-store"}, {"Referrer-Policy", "no-referrer"}};
  auto with_ours = [&](Headers h) {
    h.insert(h.end(), ours.begin(), ours.end());
    return h;
  };
  const std::string ok = "HTTP/1.1 200 OK\r\nX-Up: 1\r\n";
  const Case cases[] = {
      {"two different lengths", ok + "Content-Length: 5\r\nContent-Length: 6\r\n\r\nhello!", 502},
      {"a list of different lengths", ok + "Content-Length: 5, 6\r\n\r\nhello!", 502},
      {"a length and a blank before the colon", ok + "Content-Length : 5\r\n\r\nhello", 502},
      {"a tab before the colon", ok + "Content-Length\t: 5\r\nContent-Length: 5\r\n\r\nhello", 502},
      {"a length folded onto a second line", ok + "Content-Length: 5\r\n 0\r\n\r\nhello", 502},
      {"a length that is no number", ok + "Content-Length: 5x\r\n\r\nhello", 502},
      {"an unasked switch of protocols",
       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n" +
           ok + "Content-Length: 2\r\n\r\nhi",
       502},
      {"gzip under chunked",
       ok + "Transfer-Encoding: gzip, chunked\r\n\r\n5\r\n\x1f\x8b\x08xy\r\n0\r\n\r\n", 502},
      {"gzip and chunked on two lines",
       ok + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n",
       502},
      {"a length given twice alike", ok + "Content-Length: 5\r\nContent-Length: 5\r\n\r\nhello",
       200, with_ours({{"X-Up", "1"}, {"Content-Length", "5"}}), "hello"},
      {"a list of one length twice", ok + "Content-Length: 5 , 5\r\n\r\nhello", 200,
       with_ours({{"X-Up", "1"}, {"Content-Length", "5"}}), "hello"},
      {"chunked in capitals", ok + "Transfer-Encoding: Chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n", 200,
       Headers{{"X-Up", "1"}, ours[0], ours[1], {"Transfer-Encoding", "chunked"}}, "hi"},
      {"hop-by-hop fields",
       ok + "Connection: X-Hop, keep-alive\r\nX-Hop: 1\r\nx-other: 2\r\nconnection: X-OTHER\r\n"
            "Proxy-Connection: keep-alive\r\nKeep-Alive: timeout=5\r\nTE: trailers\r\n"
            "Trailer: X-T\r\nUpgrade: h2c\r\nX-End: 3\r\nContent-Length: 5\r\n\r\nhello",
       200, with_ours({{"X-Up", "1"}, {"X-End", "3"}, {"Content-Length", "5"}}), "hello"},
      {"a 204 with a length", "HTTP/1.1 204 No Content\r\nX-Up: 1\r\nContent-Length: 0\r\n\r\n",
       204, with_ours({{"X-Up", "1"}}), ""},
      {"a 304 with the length of the full answer",
       "HTTP/1.1 304 Not Modified\r\nX-Up: 1\r\nContent-Length: 10\r\n\r\n", 304,
       with_ours({{"X-Up", "1"}, {"Content-Length", "10"}}), ""},
      {"chunked twice", ok + "Transfer-Encoding: chunked, chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n",
       502},
      // Heads that end with the connection, before their blank line.
      {"the end after the status line", "HTTP/1.1 200 OK\r\n", 502, {}, "", true},
      {"the end after a header line", ok + "Content-Length: 5\r\n", 502, {}, "", true},
      {"the end after an interim answer",
       "HTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\n",
       502,
       {},
       "",
       true},
      {"the end inside a 101", "HTTP/1.1 101 Switching Protocols\r\n", 502, {}, "", true},
      {"the end after a length that is no number",
       ok + "Content-Length: 5x\r\n",
       502,
       {},
       "",
       true},
      // Lines that libcurl and the relay could read apart.
      {"a line that starts with a CR", ok + "\rX-A: 1\r\nContent-Length: 2\r\n\r\nhi", 502},
      {"a line that starts with a NUL",
       ok + std::string("\0X-A: 1\r\nContent-Length: 2\r\n\r\nhi", 32), 502},
      // The status, read once by one rule.
      {"two spaces before the status", "HTTP/1.1  200 OK\r\nContent-Length: 2\r\n\r\nhi", 502},
      {"no status line", "X-Up: 1\r\nContent-Length: 2\r\n\r\nhi", 502},
      {"a status from 600 up", "HTTP/1.1 600 Odd\r\nContent-Length: 2\r\n\r\nhi", 502},
      {"a status line with no reason", "HTTP/1.1 200\r\nX-Up: 1\r\nContent-Length: 5\r\n\r\nhello",
       200, with_ours({{"X-Up", "1"}, {"Content-Length", "5"}}), "hello"},
      // Field names are tokens.
      {"a vertical tab in a name",
       ok + "Content-Length\x0b: 2\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\n\r\n", 502},
      {"a byte above 0x7E in a name", ok + "X-\xff: 1\r\nContent-Length: 2\r\n\r\nhi", 502},
      {"a digit in a name", ok + "X-B3-TraceId: 1\r\nContent-Length: 5\r\n\r\nhello", 200,
       with_ours({{"X-Up", "1"}, {"X-B3-TraceId", "1"}, {"Content-Length", "5"}}), "hello"},
  };
  for (const auto& c : cases) {
    web_.on("GET", "/__desktop/raw", [&c](const fakes::Received&) {
      Reply r;
      r.raw = c.raw;
      r.end_after_raw = c.end;
      return r;
    });
    const std::size_t before = web_.request_count();
    test::WireClient window_connection(f_.port());
    window_connection.send(test::make_request("GET", "/raw", window({{"TE", "trailers, gzip"}})) +
                           test::make_request("GET", "/next", window()));
    auto first = window_connection.read();
    auto second = window_connection.read();
    ASSERT_TRUE(first && second) << c.name;
    EXPECT_EQ(first->status, c.status) << c.name;
    if (c.status == 502) {
      EXPECT_EQ(first->body, kFailedEs) << c.name;
      EXPECT_FALSE(first->header("X-Up")) << c.name;
      EXPECT_FALSE(first->header("Upgrade")) << c.name;
    } else {
      EXPECT_EQ(first->headers, c.headers) << c.name;
      EXPECT_EQ(first->body, c.body) << c.name;
    }
    // The window read the first answer to its end and no further.
    EXPECT_EQ(second->status, 200u) << c.name;
    EXPECT_EQ(second->body, "next") << c.name;
    ASSERT_EQ(web_.request_count(), before + 2) << c.name;
    const auto requests = web_.requests();
    // No transfer coding is asked for, whatever the window asks for.
    EXPECT_TRUE(requests[before].header_values("TE").empty()) << c.name;
    EXPECT_EQ(requests[before + 1].connection != requests[before].connection, c.status == 502)
        << c.name << ": the next request went on "
        << (c.status == 502 ? "the same connection" : "another connection");
  }
  EXPECT_TRUE(f_.transport().current_session());
}

// The window's requests on one connection go out one after another on the same upstream handle,
// which keeps what it learnt of the answer before: each answer is read on its own. What the
// window gets is what the service sent as head, or 502; never a head made of its body.
TEST_F(RelayTest, AnswersAreReadOnTheirOwnAfterAnEarlierAnswer) {
  web_.on("GET", "/__desktop/warm", [](const fakes::Received&) {
    Reply r;
    r.raw = "HTTP/1.1 200 OK\r\nX-A: 1\r\nContent-Length: 2\r\n\r\nok";
    return r;
  });
  web_.on("GET", "/__desktop/next", Reply{200, "OK", {}, "next"});
  using namespace std::string_literals;
  struct Case {
    std::string name;
    std::vector<std::string> pieces; // the answer, each in a write (a TLS record) of its own
    unsigned status;                 // 502: refused
    Headers headers = {};            // what the window gets, when relayed
  };
  const Headers ours = {{"Cache-Control", "private, no-store"}, {"Referrer-Policy", "no-referrer"}};
  const Case cases[] = {
      {"a folded line right after the status line",
       {"HTTP/1.1 200 OK\r\n X-Fold: 1\r\nContent-Length: 2\r\n\r\nhi"},
       200,
       {{"Content-Length", "2"}, ours[0], ours[1]}},
      {"a line that starts with a NUL, the rest in a later read",
       {"HTTP/1.1 200 OK\r\n\0X: 1\r\n\r\n"s, "X-B: 2\r\nContent-Length: 2\r\n\r\nhi"},
       502},
  };
  for (const auto& c : cases) {
    web_.on("GET", "/__desktop/raw", [&c](const fakes::Received&) {
      Reply r;
      for (const auto& p : c.pieces)
        r.pieces.push_back({p});
      return r;
    });
    const std::size_t before = web_.request_count();
    test::WireClient window_connection(f_.port());
    window_connection.send(test::make_request("GET", "/warm", window()) +
                           test::make_request("GET", "/raw", window()) +
                           test::make_request("GET", "/next", window()));
    auto warm = window_connection.read();
    auto raw = window_connection.read();
    auto next = window_connection.read();
    ASSERT_TRUE(warm && raw && next) << c.name;
    EXPECT_EQ(warm->body, "ok") << c.name;
    EXPECT_EQ(raw->status, c.status) << c.name;
    if (c.status == 502) {
      EXPECT_EQ(raw->body, kFailedEs) << c.name;
      EXPECT_FALSE(raw->header("X-B")) << c.name;
    } else {
      EXPECT_EQ(raw->headers, c.headers) << c.name;
      EXPECT_EQ(raw->body, "hi") << c.name;
    }
    EXPECT_EQ(next->status, 200u) << c.name;
    EXPECT_EQ(next->body, "next") << c.name;
    ASSERT_EQ(web_.request_count(), before + 3) << c.name;
    const auto requests = web_.requests();
    EXPECT_EQ(requests[before + 1].connection, requests[before].connection)
        << c.name << ": the answers did not share an upstream connection (nor, so, a handle)";
  }
  EXPECT_TRUE(f_.transport().current_session());
}

// The relay's 300 seconds run from the start of the request to the last byte of the answer's
// body, at 1/30 here (10 s; the 10 s to connect become 1/3 s, still far more than a TLS
// handshake takes under a sanitizer). A body that stalls after its head, or is still streaming
// at 300 s, is cut off then and not before: no time-out comes early, so a loaded machine can only
// make it later. A body that ends after 90 s arrives whole, with 7 s to spare here, far more than
// a loaded machine could hold its pieces back. The windows wait side by side, so the test takes
// the longest of them.
TEST_F(RelayTest, TheWholeExchangeHasThreeHundredSeconds) {
  using std::chrono::seconds;
  time_divisor::TimeDivisor shorter(30);
  // A chunked body of `pieces` pieces, one every 15 seconds: it ends after pieces * 15 s.
  auto paced = [](std::size_t pieces) {
    Reply r{200, "OK", {}, std::string(pieces * 64, 'p')};
    r.framing = Reply::Framing::Chunked;
    r.chunk_size = 64;
    r.chunk_delay = core::scaled(seconds(15));
    return r;
  };
  Reply stalled = paced(1);
  stalled.stall_after_head = true;
  struct Case {
    std::string name;
    Reply reply;
    bool whole;
  };
  const Case cases[] = {
      {"ends after 90 s", paced(6), true},
      {"stalls after its head", stalled, false},
      {"streams until 375 s", paced(25), false},
  };
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<test::WireClient>> windows;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    web_.on("GET", "/__desktop/slow" + std::to_string(i), cases[i].reply);
    windows.push_back(std::make_unique<test::WireClient>(f_.port()));
    windows.back()->send(test::make_request("GET", "/slow" + std::to_string(i), window()));
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    auto r = windows[i]->read();
    const auto took = std::chrono::steady_clock::now() - started;
    if (c.whole) {
      ASSERT_TRUE(r) << c.name;
      EXPECT_EQ(r->status, 200u) << c.name;
      EXPECT_EQ(r->body, c.reply.body) << c.name;
    } else {
      EXPECT_FALSE(r) << c.name; // the answer ends early: no complete message
      EXPECT_GE(took, core::scaled(seconds(300))) << c.name;
    }
  }
  EXPECT_TRUE(f_.transport().current_session());
}

// Windows relaying at once on kept-alive connections, plain and chunked answers each carrying
// a device context, while sign-in callbacks are registered, hit and dropped and the language
// cookie flips: the state the pool's workers, libcurl's lanes and the test's threads share.
// Under ThreadSanitizer this is the test that makes them meet.
TEST_F(RelayTest, WindowsRelayAtOnceWhileCallbacksComeAndGo) {
  // Each answer echoes the cookie the relay composed, so a window sees its own language in it.
  auto echo = [](std::string device, Reply::Framing framing) {
    return [device, framing](const fakes::Received& got) {
      const std::string* cookie = got.header("Cookie");
      Reply r{200,
              "OK",
              {{"Set-Cookie", "corvinostria_device_context=" + device + "; Path=/; HttpOnly"},
               {"Content-Type", "text/plain"}},
              "cookie=" + (cookie ? *cookie : std::string()) + ";" + std::string(20000, 'p')};
      r.framing = framing;
      r.chunk_size = 4096;
      return r;
    };
  };
  web_.on("GET", "/__desktop/plain", echo(kHexA, Reply::Framing::Length));
  web_.on("GET", "/__desktop/chunked", echo(kHexB, Reply::Framing::Chunked));

  constexpr int kWindows = 4;
  constexpr int kRounds = 24;
  std::vector<std::thread> threads;
  for (int w = 0; w < kWindows; ++w) {
    threads.emplace_back([&, w] {
      test::WireClient c(f_.port());
      for (int i = 0; i < kRounds; ++i) {
        const bool chunked = (w + i) % 2 == 1;
        const std::string locale = (w + i / 2) % 2 == 0 ? "es" : "en";
        c.send(test::make_request("GET", chunked ? "/chunked" : "/plain",
                                  {{"Host", f_.host()},
                                   {"Cookie", "corvinostria_desktop_session=" + token_ +
                                                  "; corvinostria_locale=" + locale}}));
        auto r = c.read();
        ASSERT_TRUE(r) << "window " << w << " round " << i;
        EXPECT_EQ(r->status, 200u);
        EXPECT_EQ(r->chunked, chunked);
        EXPECT_TRUE(r->keep_alive);
        EXPECT_FALSE(r->header("Set-Cookie"));
        // "cookie=<what the service got>;" and the padding, whole.
        const std::size_t end = r->body.rfind(';');
        ASSERT_TRUE(r->body.starts_with("cookie=") && end != std::string::npos);
        EXPECT_EQ(r->body.size() - end - 1, 20000u);
        const std::string cookie = r->body.substr(7, end - 7);
        const std::string language = "corvinostria_locale=" + locale;
        EXPECT_TRUE(cookie == language ||
                    cookie == "corvinostria_device_context=" + kHexA + "; " + language ||
                    cookie == "corvinostria_device_context=" + kHexB + "; " + language)
            << "window " << w << " round " << i << ": " << cookie;
      }
    });
  }

  // Meanwhile the sign-in side: a callback that arrives, one dropped before it arrives, and
  // one replaced by a newer attempt.
  threads.emplace_back([&] {
    auto hit = [&](const std::string& state) {
      return f_.send("GET", "/__desktop/oauth/callback?code=code-" + state + "&state=" + state,
                     {{"Host", f_.host()}});
    };
    auto received = [&](runtime::OneShotReceiver<CallbackResult>& rx) {
      return bounded::block_on(f_.pool().executor(), rx.receive(), "the callback of an attempt");
    };
    for (int i = 0; i < kRounds; ++i) {
      // A new attempt sets the language it was started in, as the start screen's does.
      set_locale(f_.transport(), i % 2 == 0 ? "en" : "es");
      const std::string state = "s" + std::to_string(i);
      auto rx = register_callback(f_.transport(), state);
      switch (i % 3) {
      case 0: {
        auto page = hit(state);
        ASSERT_TRUE(page);
        EXPECT_EQ(page->status, 200u);
        auto got = received(rx);
        ASSERT_TRUE(got && got->index() == 0) << state;
        EXPECT_EQ(std::get<0>(*got).expose(), "code-" + state);
        break;
      }
      case 1: {
        drop_pending_callback(f_.transport());
        auto page = hit(state);
        ASSERT_TRUE(page);
        EXPECT_EQ(page->status, 400u);
        EXPECT_FALSE(received(rx)) << state;
        break;
      }
      case 2: {
        auto newer = register_callback(f_.transport(), state + "-newer");
        auto page = hit(state);
        ASSERT_TRUE(page);
        EXPECT_EQ(page->status, 400u);
        EXPECT_FALSE(received(rx)) << state;
        drop_pending_callback(f_.transport());
        EXPECT_FALSE(received(newer)) << state;
        break;
      }
      }
      const std::string language = current_locale(f_.transport());
      EXPECT_TRUE(language == "es" || language == "en") << language;
    }
  });
  // And callbacks of long-gone attempts keep arriving all the while.
  std::atomic<bool> signing_in{true};
  threads.emplace_back([&] {
    test::WireClient c(f_.port());
    for (int i = 0; signing_in && i < 10000; ++i) {
      c.send(test::make_request("GET", "/__desktop/oauth/callback?code=c&state=gone",
                                {{"Host", f_.host()}}));
      auto page = c.read();
      ASSERT_TRUE(page);
      EXPECT_EQ(page->status, 400u);
    }
  });
  threads[kWindows].join(); // the sign-in side
  signing_in = false;
  for (auto& t : threads)
    if (t.joinable())
      t.join();

  EXPECT_FALSE(f_.transport().has_pending_callback());
  const auto device = f_.transport().current_session()->device_context();
  ASSERT_TRUE(device);
  EXPECT_TRUE(device->expose() == kHexA || device->expose() == kHexB);
  EXPECT_EQ(web_.request_count(), std::size_t{kWindows * kRounds});
}

// Waits until a counter has stopped moving.
std::size_t settled(const std::function<std::size_t()>& counter) {
  std::size_t last = counter();
  for (int still = 0, rounds = 0; still < 6 && rounds < 600; ++rounds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::size_t now = counter();
    still = now == last ? still + 1 : 0;
    last = now;
  }
  return last;
}

TEST_F(RelayTest, StreamsALargeBodyToASlowReaderWithoutHoldingIt) {
  constexpr std::size_t kTotal = 64u * 1024 * 1024;
  test::StreamingUpstream upstream(kTotal, 64 * 1024);
  http::testing::Overrides o;
  o.connect_to = {"web.test:443:127.0.0.1:" + std::to_string(upstream.port())};
  http::testing::set_overrides(o);

  test::WireClient c(f_.port());
  c.send(test::make_request("GET", "/big", window()));
  // The window reads nothing yet: once the request is there, the upstream can only get as far
  // as the buffers between it and the window hold, far short of the body.
  const auto give_up = std::chrono::steady_clock::now() + bounded::kWaitBound;
  while (!upstream.received_request() && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(upstream.received_request())
      << "nothing came within " << bounded::kWaitBound.count()
      << " s while the test waited for the relayed request to reach the upstream";
  const std::size_t sent_while_stalled = settled([&] { return upstream.sent(); });
  EXPECT_LT(sent_while_stalled, kTotal / 4) << sent_while_stalled;
  RecordProperty("upstream_bytes_sent_while_the_window_read_nothing",
                 std::to_string(sent_while_stalled));
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200u);
  EXPECT_TRUE(r->chunked);
  EXPECT_EQ(r->body.size(), kTotal);
  EXPECT_EQ(upstream.sent(), kTotal);
}

} // namespace
} // namespace transport
