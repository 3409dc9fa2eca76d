// The agent identify route against a fake agent (plain HTTP on a port of the test's choice).
#include <gtest/gtest.h>

#include "../support/time_divisor.h"
#include "fake_server.h"
#include "fixture.h"
#include "http/testing.h"
#include "transport/identify.h"

namespace transport {
namespace {

using fakes::FakeServer;
using fakes::Reply;

const std::string kHex = "0123456789abcdefABCDEF0123456789abcdef0123456789ABCDEF0123456789";

TEST(Challenge, Reading) {
  ASSERT_EQ(kHex.size(), 64u);
  const std::pair<std::string, bool> cases[] = {
      {R"({"challenge":")" + kHex + R"("})", true},
      {" \n\t{ \"challenge\" : \"" + kHex + "\" }\r\n", true},
      {R"([")" + kHex + R"("])", true},
      {R"({"challenge":")" + kHex + R"(","x":1})", false},
      {R"({"challenge":")" + kHex + R"(","challenge":")" + kHex + R"("})", false},
      {"{}", false},
      {"[]", false},
      {R"([")" + kHex + R"(","x"])", false},
      {R"({"challenge":1})", false},
      {R"({"challenge":null})", false},
      {R"({"Challenge":")" + kHex + R"("})", false},
      {R"({"challenge":")" + kHex + R"("} x)", false},
      {"", false},
  };
  for (const auto& [body, ok] : cases)
    EXPECT_EQ(parse_challenge(body).has_value(), ok) << body;
  EXPECT_EQ(write_challenge({kHex}), R"({"challenge":")" + kHex + R"("})");
}

// The valid object followed by blanks up to `size` bytes.
std::string padded_to(std::size_t size) {
  std::string body = R"({"challenge":")" + kHex + R"("})";
  body.append(size - body.size(), ' ');
  return body;
}

class IdentifyTest : public ::testing::Test {
protected:
  IdentifyTest() : f_(settings_with_agent()) {
    token_ = std::string(create_session(f_.transport(), nullptr).expose());
  }
  ~IdentifyTest() override { http::testing::clear_overrides(); }

  core::Settings settings_with_agent() {
    core::Settings s = test::test_settings();
    s.agent_port = agent_.port();
    return s;
  }
  std::optional<test::WireResponse> post(std::string body) {
    return f_.send("POST", "/__desktop/agent/identify",
                   {{"Host", f_.host()}, {"Cookie", "corvinostria_desktop_session=" + token_}},
                   body);
  }

  FakeServer agent_{FakeServer::Tls::Off};
  test::TransportFixture f_;
  std::string token_;
};

TEST_F(IdentifyTest, RelaysTheCheckedChallengeAndTheAgentsAnswer) {
  agent_.on(
      "POST", "/api/agent/identify",
      Reply{200, "OK", {{"X-Agent", "1"}, {"Content-Type", "text/plain"}}, R"({"signature":"s"})"});
  const std::string padded = padded_to(1024);
  ASSERT_EQ(padded.size(), 1024u);
  for (const std::string& body : {std::string(R"([")" + kHex + R"("])"), padded}) {
    auto r = post(body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200u);
    EXPECT_EQ(r->body, R"({"signature":"s"})");
    Headers expected = {{"Content-Type", "application/json"},
                        {"Cache-Control", "private, no-store"},
                        {"X-Content-Type-Options", "nosniff"},
                        {"Referrer-Policy", "no-referrer"},
                        {"Content-Length", "17"}};
    EXPECT_EQ(r->headers, expected);
    const auto got = agent_.requests().back();
    EXPECT_EQ(got.body, R"({"challenge":")" + kHex + R"("})");
    EXPECT_EQ(got.header_values("Origin"), std::vector<std::string>{"https://web.test"});
    EXPECT_EQ(got.header_values("Content-Type"), std::vector<std::string>{"application/json"});
    EXPECT_TRUE(got.header_values("User-Agent").empty());
    EXPECT_TRUE(got.header_values("Cookie").empty());
    EXPECT_TRUE(got.header_values("Authorization").empty());
  }
}

TEST_F(IdentifyTest, RefusedBodiesNeverReachTheAgent) {
  const std::string cases[] = {
      padded_to(1025),
      R"({"challenge":")" + kHex + R"(","extra":true})",
      "{}",
      R"({"challenge":")" + kHex.substr(1) + R"("})",
      R"({"challenge":")" + kHex + R"(0"})",
      R"({"challenge":")" + kHex.substr(1) + R"(g"})",
      R"({"challenge":")" + kHex.substr(2) + "\xC3\xA9" + R"("})",
      "",
  };
  for (const auto& body : cases) {
    auto r = post(body);
    ASSERT_TRUE(r) << body;
    EXPECT_EQ(r->status, 400u) << body;
  }
  EXPECT_EQ(agent_.request_count(), 0u);
}

TEST_F(IdentifyTest, AgentAnswersPassThroughAsTheyCame) {
  struct Case {
    Reply reply;
    unsigned status;
    std::optional<std::string> body; // none: the route's own error text
    // Whether the client itself ended the transfer once the body passed 4 KiB, where that is
    // certain (a declared length over it may be refused before a byte of the body is read).
    std::optional<bool> stopped_at_limit = std::nullopt;
  };
  Reply redirect{302, "Found", {{"Location", "http://127.0.0.1:1/x"}}, "moved"};
  auto until_close = [](int status, std::string body) {
    Reply r{status, "Odd", {}, std::move(body)};
    r.framing = Reply::Framing::Close; // the body ends where the agent closes
    return r;
  };
  // Bodies that declare no length: only the client's limit bounds what it takes in.
  auto chunked = [](std::size_t size) {
    Reply r{200, "OK", {}, std::string(size, 'a')};
    r.framing = Reply::Framing::Chunked;
    r.chunk_size = 1024;
    return r;
  };
  const Case cases[] = {
      {Reply{404, "Not Found", {}, "no such thing"}, 404, "no such thing"},
      {Reply{500, "Error", {}, "<html>"}, 500, "<html>"},
      {Reply{200, "OK", {}, std::string(4096, 'a')}, 200, std::string(4096, 'a')},
      {Reply{200, "OK", {}, std::string(4097, 'a')}, 502, std::nullopt},
      {chunked(4096), 200, std::string(4096, 'a'), false},
      {chunked(4097), 502, std::nullopt, true},
      {until_close(200, std::string(1 << 20, 'a')), 502, std::nullopt, true},
      {redirect, 302, "moved"},
      {Reply{599, "Odd", {}, "x"}, 599, "x"},
      // Answers that carry no body, and statuses no final answer can have.
      {Reply{204, "No Content", {}, "x"}, 204, ""},
      {until_close(204, "x"), 204, ""},
      {Reply{304, "Not Modified", {}, "x"}, 304, ""},
      {until_close(101, "x"), 502, std::nullopt},
      // An answer that frames its body two ways is a bad answer too, not an agent that is down.
      {[] {
         Reply r;
         r.raw = "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nxy";
         return r;
       }(),
       502, std::nullopt},
      {Reply{999, "Odd", {}, "x"}, 502, std::nullopt},
  };
  for (const auto& c : cases) {
    const std::string name =
        std::to_string(c.reply.status) + " with " + std::to_string(c.reply.body.size());
    agent_.on("POST", "/api/agent/identify", c.reply);
    const std::uint64_t stops_before = http::testing::limit_stop_count();
    auto r = post(R"({"challenge":")" + kHex + R"("})");
    ASSERT_TRUE(r) << name;
    EXPECT_EQ(r->status, c.status) << name;
    EXPECT_EQ(r->header("Content-Type"), "application/json");
    EXPECT_FALSE(r->header("Location"));
    if (c.body) {
      EXPECT_EQ(r->body, *c.body) << name;
    }
    if (c.stopped_at_limit) {
      EXPECT_EQ(http::testing::limit_stop_count() - stops_before, *c.stopped_at_limit ? 1u : 0u)
          << name;
    }
  }
}

TEST_F(IdentifyTest, AnAgentThatIsDownOrSilent) {
  {
    time_divisor::TimeDivisor shorter(10); // the call's 8 seconds pass in 0.8
    Reply silent;
    silent.never_answer = true;
    agent_.on("POST", "/api/agent/identify", silent);
    auto no_answer = post(R"({"challenge":")" + kHex + R"("})");
    ASSERT_TRUE(no_answer);
    EXPECT_EQ(no_answer->status, 503u);
  }
  // A head that came is an answer: a body that stalls after it is cut when the time is up, and
  // the answer is a bad one. The head must come within that time; at 1/2 it has 4 s, far more
  // than a loopback answer takes to start however loaded the machine.
  time_divisor::TimeDivisor shorter(2);
  Reply stalled{200, "OK", {}, std::string(100, 'a')};
  stalled.stall_after_head = true;
  agent_.on("POST", "/api/agent/identify", stalled);
  auto cut = post(R"({"challenge":")" + kHex + R"("})");
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->status, 502u);
}

// The whole call to the agent has 8 seconds, at 1/5 here. An agent that never answers is given
// up on, and not before the 8 seconds are up: no time-out comes early, so a loaded machine can
// only make it later. An answer 11 s late is not relayed whenever the worker gets to it: libcurl
// looks at the time left before it reads what has come.
TEST_F(IdentifyTest, TheAgentHasEightSecondsToAnswer) {
  time_divisor::TimeDivisor shorter(5);
  Reply never;
  never.never_answer = true;
  Reply late{200, "OK", {{"Content-Type", "application/json"}}, R"({"ok":true})"};
  late.delay = core::scaled(std::chrono::seconds(11));
  const std::pair<const char*, Reply> cases[] = {{"never answers", never},
                                                 {"answers 11 s late", late}};
  for (const auto& [name, reply] : cases) {
    agent_.on("POST", "/api/agent/identify", reply);
    const auto started = std::chrono::steady_clock::now();
    auto r = post(R"({"challenge":")" + kHex + R"("})");
    ASSERT_TRUE(r) << name;
    EXPECT_EQ(r->status, 503u) << name;
    EXPECT_GE(std::chrono::steady_clock::now() - started, core::scaled(std::chrono::seconds(8)))
        << name << ": the call gave up before its 8 seconds were up";
  }
}

TEST(IdentifyDown, NoAgentIs503) {
  core::Settings s = test::test_settings();
  {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor closed(io, {boost::asio::ip::address_v4::loopback(), 0});
    s.agent_port = closed.local_endpoint().port();
  }
  test::TransportFixture f(s);
  const std::string token(create_session(f.transport(), nullptr).expose());
  auto r = f.send("POST", "/__desktop/agent/identify",
                  {{"Host", f.host()}, {"Cookie", "corvinostria_desktop_session=" + token}},
                  R"({"challenge":")" + kHex + R"("})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503u);
  EXPECT_EQ(
      r->body,
      R"({"error":{"code":"DESKTOP_TRANSPORT","message":"No se ha podido conectar con el estudio. Vuelve a intentarlo."}})");
}

} // namespace
} // namespace transport
