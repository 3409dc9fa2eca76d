// The request handler's order of checks, the callback route and the transport's own routes,
// through the real server on 127.0.0.1.
#include <gtest/gtest.h>
#include <set>

#include "../support/scripted_random.h"
#include "fixture.h"
#include "transport/handler.h"
#include "transport/responses.h"
#include "url/url.h"

namespace transport {
namespace {

namespace asio = boost::asio;
using test::TransportFixture;

// Answer bodies are compared byte for byte. The UNAUTHORIZED pair goes with status 401, when there
// is no session; the DESKTOP_TRANSPORT pair goes with the 403 and 404 answers below.
constexpr std::string_view kExpiredEn =
    R"({"error":{"code":"UNAUTHORIZED","message":"Your session has ended. Sign in again to continue."}})";
constexpr std::string_view kExpiredEs =
    R"({"error":{"code":"UNAUTHORIZED","message":"Tu sesión ha terminado. Vuelve a acceder para continuar."}})";
constexpr std::string_view kFailedEs =
    R"({"error":{"code":"DESKTOP_TRANSPORT","message":"No se ha podido conectar con el estudio. Vuelve a intentarlo."}})";
constexpr std::string_view kFailedEn =
    R"({"error":{"code":"DESKTOP_TRANSPORT","message":"Could not connect to the studio. Please try again."}})";

TEST(Peer, OnlyLoopbackAddressesPass) {
  const std::pair<std::string_view, bool> cases[] = {
      {"127.0.0.1", true},         {"127.0.0.2", true},  {"127.255.255.254", true}, {"::1", true},
      {"::ffff:127.0.0.1", false}, {"128.0.0.1", false}, {"10.0.0.1", false},       {"::2", false},
      {"0.0.0.0", false},          {"fe80::1", false},
  };
  for (auto [text, loopback] : cases)
    EXPECT_EQ(is_loopback_peer(asio::ip::make_address(text)), loopback) << text;
}

// The handler is called directly because a connection to the fixture's server comes from a
// loopback address. The three targets would otherwise reach the callback, the session check and
// logout, so one common answer shows that the peer check comes first.
TEST(Peer, AnOutsidePeerGetsAnEmpty403BeforeAnythingElse) {
  TransportFixture f;
  auto receiver = register_callback(f.transport(), "S");
  for (std::string_view path :
       {"/__desktop/oauth/callback?state=S&code=c", "/", "/cdn-cgi/access/logout"}) {
    LoopbackRequest req;
    req.method = "GET";
    req.target = std::string(path);
    req.headers = {{"Host", f.host()}};
    LoopbackResponse r =
        bounded::block_on(f.pool().executor(),
                          handle_loopback_request(asio::ip::make_address("::ffff:127.0.0.1"),
                                                  f.shared(), std::move(req)),
                          "the answer to a request from a mapped address");
    EXPECT_EQ(r.status, 403) << path;
    EXPECT_TRUE(r.body.empty());
    EXPECT_EQ(first_header(r.headers, "Content-Type"), "text/plain");
  }
  // The first request carried the registered state and a code, so a callback still pending proves
  // that the query was never acted on.
  EXPECT_TRUE(f.transport().has_pending_callback());
}

// Bytes 0x20 to 0x7E and the tab pass. One byte outside that set voids the whole value instead of
// being dropped. An empty header is a value of its own, distinct from an absent one.
TEST(HeaderText, AcceptsOnlyTabAndVisibleAscii) {
  EXPECT_EQ(header_text("a\tb ~"), "a\tb ~");
  EXPECT_EQ(header_text(""), "");
  EXPECT_FALSE(header_text(std::nullopt));
  EXPECT_FALSE(header_text("caf\xC3\xA9"));
  EXPECT_FALSE(header_text(std::string_view("a\x7F", 2)));
  EXPECT_FALSE(header_text(std::string_view("a\x01", 2)));
}

TEST(FindCookie, ReadsTheFirstCookieHeaderOnly) {
  struct Case {
    Headers headers;
    std::optional<std::string_view> value;
  };
  // The name must match exactly, case included, and stand right against the "=", so "s =tok" finds
  // nothing. The value starts after the first "=", which keeps "tok=with=eq" whole, and blanks
  // around the pair are trimmed. A name given twice yields nothing even if both values agree, and
  // a second Cookie header is not consulted, so a pair there is as good as absent.
  const Case cases[] = {
      {{{"Cookie", "a=1; s=tok; b=2"}}, "tok"},
      {{{"Cookie", "  s=tok=with=eq  ;x"}}, "tok=with=eq"},
      {{{"Cookie", "s="}}, ""},
      {{{"Cookie", "s=1; s=1"}}, std::nullopt},
      {{{"Cookie", "a=1"}, {"Cookie", "s=tok"}}, std::nullopt},
      {{{"cookie", "s=tok"}}, "tok"},
      {{{"Cookie", "s =tok"}}, std::nullopt},
      {{{"Cookie", "S=tok"}}, std::nullopt},
      {{{"Cookie", "s=caf\xC3\xA9"}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(find_cookie(c.headers, "s"), c.value) << c.headers.front().second;
}

// Works on the transport's state without sending requests: the language, the single slot for a
// pending callback, and the single current session.
TEST(TransportState, LocaleCallbacksAndSessions) {
  TransportFixture f;
  Transport& t = f.transport();
  EXPECT_EQ(current_locale(t), "es");
  // Each input is set over the result of the one before. Empty text gives "en", although a new
  // transport starts in "es".
  for (auto [in, out] : std::initializer_list<std::pair<std::string_view, std::string_view>>{
           {"en", "en"}, {"EN", "en"}, {"en-US", "en"}, {"", "en"}, {"es", "es"}, {" es", "es"}}) {
    set_locale(t, in);
    EXPECT_EQ(current_locale(t), out) << in;
  }

  drop_pending_callback(t); // nothing pending: no effect
  clear_session(t);         // no session: no effect
  auto first = register_callback(t, "one");
  auto second = register_callback(t, "two");
  // There is room for one pending callback, so registering "two" closes the channel of "one". Its
  // receiver then wakes with no value instead of waiting for good.
  EXPECT_FALSE(bounded::block_on(f.pool().executor(), first.receive(),
                                 "the replaced callback's channel to close")
                   .has_value());
  // Asking with a state that does not match returns nothing and must leave the pending callback in
  // place, as the next line checks.
  EXPECT_FALSE(t.take_pending_callback("one"));
  EXPECT_TRUE(t.has_pending_callback());
  drop_pending_callback(t);
  EXPECT_FALSE(bounded::block_on(f.pool().executor(), second.receive(),
                                 "the dropped callback's channel to close")
                   .has_value());

  std::set<std::string> tokens;
  for (int i = 0; i < 50; ++i) {
    core::Secret token = create_session(t, nullptr);
    // 32 bytes make 43 characters of unpadded base64: ten groups of 3 bytes give 40, and the last
    // 2 bytes give 3 more.
    ASSERT_EQ(token.size(), 43u);
    // The cast matters because std::isalnum is undefined for negative values, which a plain char
    // can hold.
    for (char c : token.expose())
      ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') << c;
    // Creating a session replaces the one before it, so the current token is the newest at every
    // turn of the loop.
    EXPECT_EQ(t.current_session()->token().expose(), token.expose());
    tokens.emplace(token.expose());
  }
  // A set drops duplicates, so a size of 50 means that no two draws gave the same token.
  EXPECT_EQ(tokens.size(), 50u);
  {
    // The token is all 32 bytes of one draw, URL-safe base64 without padding.
    scripted_random::ScriptedRandom source({0xFB});
    core::Secret token = create_session(t, nullptr);
    EXPECT_EQ(token.expose(), core::base64url_nopad(std::vector<std::uint8_t>(32, 0xFB)));
    EXPECT_EQ(source.draw_sizes(), std::vector<std::size_t>{32});
  }
  clear_session(t);
  EXPECT_FALSE(t.current_session());
}

TEST(TransportState, LoopbackUrls) {
  // No server runs here: the check compares a URL with the origin text given to new_transport.
  // Scheme, host and port must all agree and user information rules a URL out, while path, query
  // and fragment are free. The name localhost does not count as 127.0.0.1.
  auto t = new_transport("http://127.0.0.1:40123", test::test_settings(), asio::system_executor());
  const std::pair<std::string_view, bool> cases[] = {
      {"http://127.0.0.1:40123/", true},
      {"http://127.0.0.1:40123/any/path?q=1#frag", true},
      {"http://user@127.0.0.1:40123/", false},
      {"http://user:pw@127.0.0.1:40123/", false},
      {"http://localhost:40123/", false},
      {"https://127.0.0.1:40123/", false},
      {"http://127.0.0.1:40124/", false},
      {"http://127.0.0.1/", false},
      {"data:text/plain,x", false},
  };
  for (auto [text, expected] : cases) {
    auto u = url::parse(text);
    ASSERT_TRUE(u) << text;
    EXPECT_EQ(is_loopback_url(*t, *u), expected) << text;
  }
}

// The callback route: each case registers the state "S+x" (decoded "S x") afresh.
TEST(CallbackRoute, Cases) {
  TransportFixture f;
  test::LogCapture log;
  const std::string host = f.host();
  const std::string code16k(16384, 'c');
  // Builds a valid query of exactly `total` bytes. The fixed part is 23 bytes, so padded(32768)
  // adds 32745 letters and lands on the longest query accepted; one more byte is refused. `total`
  // must be at least 23, or the subtraction wraps round.
  auto padded = [](std::size_t total) {
    std::string q = "state=S+x&code=abc&pad=";
    q.append(total - q.size(), 'p');
    return q;
  };
  // What the waiting receiver gets. Nothing means that the callback stays pending and a later good
  // request could still complete it; the other two use it up.
  enum class Sent { Nothing, Code, NotAuthorized };
  struct Case {
    std::string name;
    std::string method;
    std::string host;
    std::string query; // without "?"; "-" for no query at all
    unsigned status;
    Sent sent;
    std::string code = "abc";
  };
  // A query that is refused as a whole, such as one with two codes, another iss or a wrong state,
  // leaves the callback pending. Once the state is verified, an error pair or a missing, empty or
  // overlong code ends the login as NotAuthorized, and an error pair wins over a code beside it.
  // Repeating iss is allowed when each copy matches, unlike code and state.
  const std::vector<Case> cases = {
      {"success", "GET", host, "code=abc&state=S+x", 200, Sent::Code},
      {"state percent-encoded", "GET", host, "state=S%20x&code=abc", 200, Sent::Code},
      {"matching iss", "GET", host,
       "iss=https%3A%2F%2Fgateway.test&code=abc&state=S+x&iss=https://gateway.test", 200,
       Sent::Code},
      {"POST", "POST", host, "code=abc&state=S+x", 400, Sent::Nothing},
      {"Host localhost", "GET", "localhost:" + std::to_string(f.port()), "code=abc&state=S+x", 400,
       Sent::Nothing},
      {"Host without port", "GET", "127.0.0.1", "code=abc&state=S+x", 400, Sent::Nothing},
      {"Host with a trailing dot", "GET", "127.0.0.1.:" + std::to_string(f.port()),
       "code=abc&state=S+x", 400, Sent::Nothing},
      {"Host with a zero-padded port", "GET", "127.0.0.1:0" + std::to_string(f.port()),
       "code=abc&state=S+x", 400, Sent::Nothing},
      {"Host [::1]", "GET", "[::1]:" + std::to_string(f.port()), "code=abc&state=S+x", 400,
       Sent::Nothing},
      {"no query", "GET", host, "-", 400, Sent::Nothing},
      {"query of 32768 bytes", "GET", host, padded(32768), 200, Sent::Code},
      {"query of 32769 bytes", "GET", host, padded(32769), 400, Sent::Nothing},
      {"error pair", "GET", host, "error=access_denied&state=S+x&code=abc", 400,
       Sent::NotAuthorized},
      {"empty error pair", "GET", host, "state=S+x&error", 400, Sent::NotAuthorized},
      {"code of 16384 bytes", "GET", host, "state=S+x&code=" + code16k, 200, Sent::Code, code16k},
      {"code of 16385 bytes", "GET", host, "state=S+x&code=" + code16k + "c", 400,
       Sent::NotAuthorized},
      {"empty code", "GET", host, "state=S+x&code=", 400, Sent::NotAuthorized},
      {"no code", "GET", host, "state=S+x", 400, Sent::NotAuthorized},
      {"other iss", "GET", host, "state=S+x&code=abc&iss=https://evil.test", 400, Sent::Nothing},
      {"two equal codes", "GET", host, "code=abc&code=abc&state=S+x", 400, Sent::Nothing},
      {"two states", "GET", host, "state=S+x&state=S+x&code=abc", 400, Sent::Nothing},
      {"wrong state", "GET", host, "state=S+y&code=abc", 400, Sent::Nothing},
      {"longer state", "GET", host, "state=S+xx&code=abc", 400, Sent::Nothing},
      {"no state", "GET", host, "code=abc", 400, Sent::Nothing},
  };
  for (const auto& c : cases) {
    log.clear();
    // Registered in decoded form, so both "S+x" and "S%20x" in a query must decode to it.
    auto receiver = register_callback(f.transport(), "S x");
    const std::string target = "/__desktop/oauth/callback" + (c.query == "-" ? "" : "?" + c.query);
    auto r = f.send(c.method, target, {{"Host", c.host}});
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    // The page depends on success alone, so every refusal shows the same text and does not tell
    // which check failed.
    EXPECT_EQ(r->body, render_callback_page("es", c.status == 200).body) << c.name;
    EXPECT_EQ(f.transport().has_pending_callback(), c.sent == Sent::Nothing) << c.name;
    // Must come after the pending check and before the wait below. Where nothing was sent,
    // dropping closes the channel so that receive() ends with no value; otherwise it would wait
    // until the time bound. An outcome already delivered can still be read.
    drop_pending_callback(f.transport());
    auto got = bounded::block_on(f.pool().executor(), receiver.receive(), "the callback's outcome");
    std::vector<std::string> expected_log;
    switch (c.sent) {
    case Sent::Nothing:
      EXPECT_FALSE(got) << c.name;
      break;
    case Sent::Code:
      // The outcome is a variant: index 0 holds the code as a secret, index 1 the login phase.
      // ASSERT guards the std::get that follows.
      ASSERT_TRUE(got && got->index() == 0) << c.name;
      EXPECT_EQ(std::get<0>(*got).expose(), c.code) << c.name;
      expected_log = {"desktop-auth callback-state-verified success=true"};
      break;
    case Sent::NotAuthorized:
      ASSERT_TRUE(got && got->index() == 1) << c.name;
      EXPECT_EQ(std::get<1>(*got), core::LoginPhase::NotAuthorized) << c.name;
      expected_log = {"desktop-auth callback-state-verified success=false"};
      break;
    }
    // One line is logged once the state has been verified, with success telling whether a code was
    // delivered. Requests refused before that point log nothing, and the exact comparison also
    // shows that neither state nor code is written out.
    EXPECT_EQ(log.lines(), expected_log) << c.name;
  }
}

TEST(CallbackRoute, ASecondCallbackFindsNothingAndThePageFollowsTheLanguage) {
  TransportFixture f;
  test::LogCapture log;
  set_locale(f.transport(), "en");
  auto receiver = register_callback(f.transport(), "S");
  const Headers host = {{"Host", f.host()}};
  auto first = f.send("GET", "/__desktop/oauth/callback?state=S&code=c", host);
  // The same request again: the first one took the pending callback, so the state matches nothing
  // and the answer is 400.
  auto second = f.send("GET", "/__desktop/oauth/callback?state=S&code=c", host);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->status, 200u);
  EXPECT_EQ(first->body, render_callback_page("en", true).body);
  EXPECT_EQ(
      first->header("Content-Security-Policy"),
      "default-src 'none'; style-src 'unsafe-inline'; frame-ancestors 'none'; base-uri 'none'");
  EXPECT_EQ(second->status, 400u);
  // One line for two requests, since the repeat never got as far as a verified state.
  EXPECT_EQ(log.lines().size(), 1u);
  // No session was needed for the callback; any other path without one is 401.
  auto other = f.send("GET", "/", host);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 401u);
  EXPECT_EQ(other->body, kExpiredEn);
}

// Gives each test a fresh server with a session already open. Requests built with good() pass the
// Host and cookie checks, so a test can alter one thing and put a changed answer down to it.
class SessionTest : public ::testing::Test {
protected:
  SessionTest() : token_(std::string(create_session(f_.transport(), nullptr).expose())) {}
  // Extra headers are appended, never substituted. A test that needs another Host or Cookie must
  // build its own list, as adding one here would send the header twice.
  Headers good(Headers extra = {}) {
    Headers h = {{"Host", f_.host()}, {"Cookie", "corvinostria_desktop_session=" + token_}};
    h.insert(h.end(), extra.begin(), extra.end());
    return h;
  }
  // Must be declared before token_, whose initializer creates the session on this fixture's
  // transport.
  TransportFixture f_;
  std::string token_;
};

TEST_F(SessionTest, RequestChecks) {
  const std::string origin = f_.transport().origin;
  const std::string port = std::to_string(f_.port());
  auto with_host = [this](std::string host) {
    return Headers{{"Host", std::move(host)}, {"Cookie", "corvinostria_desktop_session=" + token_}};
  };
  struct Case {
    std::string name;
    Headers headers;
    unsigned status; // 404: the checks passed (reserved path)
  };
  // The target is a reserved path with no route, so 404 means that every check passed and 403 that
  // one refused. Origin may be absent, but if sent it must equal the transport's origin to the
  // byte: a trailing "/" or a port written "0" plus its digits fails. Host is required and just as
  // strict. The token cases cover a wrong length, 42 characters after substr(1), and a wrong value
  // of the right length.
  const std::vector<Case> cases = {
      {"all good", good(), 404},
      {"loopback Origin", good({{"Origin", origin}}), 404},
      {"Origin null", good({{"Origin", "null"}}), 403},
      {"Origin localhost", good({{"Origin", "http://localhost:" + std::to_string(f_.port())}}),
       403},
      {"Origin with a path", good({{"Origin", origin + "/"}}), 403},
      // Near misses of the loopback origin, each off by one thing.
      {"Origin upper-case scheme", good({{"Origin", "HTTP://127.0.0.1:" + port}}), 403},
      {"Origin https", good({{"Origin", "https://127.0.0.1:" + port}}), 403},
      {"Origin trailing dot", good({{"Origin", "http://127.0.0.1.:" + port}}), 403},
      {"Origin without port", good({{"Origin", "http://127.0.0.1"}}), 403},
      {"Origin zero-padded port", good({{"Origin", "http://127.0.0.1:0" + port}}), 403},
      {"Origin [::1]", good({{"Origin", "http://[::1]:" + port}}), 403},
      {"no Host", {{"Cookie", "corvinostria_desktop_session=" + token_}}, 403},
      {"Host localhost", with_host("localhost:" + port), 403},
      {"Host trailing dot", with_host("127.0.0.1.:" + port), 403},
      {"Host without port", with_host("127.0.0.1"), 403},
      {"Host zero-padded port", with_host("127.0.0.1:0" + port), 403},
      {"Host [::1]", with_host("[::1]:" + port), 403},
      {"no cookie", {{"Host", f_.host()}}, 403},
      {"cookie named twice",
       {{"Host", f_.host()},
        {"Cookie",
         "corvinostria_desktop_session=" + token_ + "; corvinostria_desktop_session=" + token_}},
       403},
      {"cookie in a second header",
       {{"Host", f_.host()},
        {"Cookie", "a=b"},
        {"Cookie", "corvinostria_desktop_session=" + token_}},
       403},
      {"token one short",
       {{"Host", f_.host()}, {"Cookie", "corvinostria_desktop_session=" + token_.substr(1)}},
       403},
      {"other token",
       {{"Host", f_.host()}, {"Cookie", "corvinostria_desktop_session=" + std::string(43, 'A')}},
       403},
  };
  for (const auto& c : cases) {
    auto r = f_.send("GET", "/__desktop/nothing", c.headers);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    // Refused and accepted requests carry the same body here, so the status is what tells them
    // apart.
    EXPECT_EQ(r->body, kFailedEs) << c.name;
  }
}

TEST_F(SessionTest, LanguageUpdate) {
  struct Case {
    std::string name;
    Headers headers;
    std::string start;
    std::string after;
  };
  // Accept-Language counts only beside this header, whose value is matched with its case.
  const Headers xhr = {{"X-Requested-With", "XMLHttpRequest"}};
  auto with = [&](Headers extra, bool add_xhr = false) {
    Headers h = good(std::move(extra));
    if (add_xhr)
      h.insert(h.end(), xhr.begin(), xhr.end());
    return h;
  };
  // Puts the locale pair after the session pair in one Cookie header, since a second Cookie header
  // would not be read.
  auto cookie = [&](std::string value) {
    return Headers{{"Host", f_.host()},
                   {"Cookie", "corvinostria_desktop_session=" + token_ + "; " + value}};
  };
  // The cookie value must be exactly "en" or "es". For Accept-Language the first two bytes decide,
  // so "en-US,en;q=0.9" gives "en", while "EN", "fr-FR" and the single byte "e" leave the language
  // alone. Where no change is expected, start and after are equal.
  const std::vector<Case> cases = {
      {"locale cookie en", cookie("corvinostria_locale=en"), "es", "en"},
      {"locale cookie es", cookie("corvinostria_locale=es"), "en", "es"},
      {"locale cookie EN", cookie("corvinostria_locale=EN"), "es", "es"},
      {"blanks around =", cookie("corvinostria_locale = en"), "es", "es"},
      {"XHR en-US", with({{"Accept-Language", "en-US,en;q=0.9"}}, true), "es", "en"},
      {"XHR es", with({{"Accept-Language", "es-ES"}}, true), "en", "es"},
      {"Accept-Language without XHR", with({{"Accept-Language", "en-US"}}), "es", "es"},
      {"lower-case XHR value",
       with({{"Accept-Language", "en"}, {"X-Requested-With", "xmlhttprequest"}}), "es", "es"},
      {"XHR EN", with({{"Accept-Language", "EN"}}, true), "es", "es"},
      {"XHR fr", with({{"Accept-Language", "fr-FR"}}, true), "en", "en"},
      {"XHR one byte", with({{"Accept-Language", "e"}}, true), "es", "es"},
      {"cookie EN then XHR en", with({{"Cookie2", "x"}, {"Accept-Language", "en"}}, true), "es",
       "en"},
  };
  for (const auto& c : cases) {
    set_locale(f_.transport(), c.start);
    auto r = f_.send("GET", "/__desktop/nothing", c.headers);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, 404u) << c.name;
    EXPECT_EQ(current_locale(f_.transport()), c.after) << c.name;
    // The body is already in the new language, so the update has to happen before the answer is
    // written, even for a 404.
    EXPECT_EQ(r->body, c.after == "en" ? kFailedEn : kFailedEs) << c.name;
  }
  // Refused requests never change it, and answer in the language they found.
  set_locale(f_.transport(), "es");
  // There is a locale cookie but no session cookie, so the request is refused before its language
  // is looked at.
  auto refused = f_.send("GET", "/", {{"Host", f_.host()}, {"Cookie", "corvinostria_locale=en"}});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403u);
  EXPECT_EQ(refused->body, kFailedEs);
  EXPECT_EQ(current_locale(f_.transport()), "es");
  // The cookie still holds the old token. With no session to compare it with, the answer is 401
  // and not the 403 of a wrong token.
  clear_session(f_.transport());
  auto no_session = f_.send("GET", "/", cookie("corvinostria_locale=en"));
  ASSERT_TRUE(no_session);
  EXPECT_EQ(no_session->status, 401u);
  EXPECT_EQ(no_session->body, kExpiredEs);
  EXPECT_EQ(current_locale(f_.transport()), "es");
}

TEST_F(SessionTest, ReservedPrefixesComeBeforeTheMethodCheck) {
  struct Case {
    std::string method;
    std::string target;
    unsigned status;
  };
  // Under "/__desktop/" and "/cdn-cgi/" an unknown path is 404 whatever the method. Without the
  // final slash, "/__desktop" is an ordinary path, so OPTIONS on it is 405. Methods are matched
  // with their case, hence "get" fails. The identify route exists but refuses GET and HEAD. A
  // trailing slash makes a different path, so the logout and callback forms here do not reach
  // their routes.
  const Case cases[] = {
      {"GET", "/cdn-cgi/access/logout/", 404},
      {"GET", "/__desktop/agent", 404},
      {"GET", "/__desktop/oauth/callback/", 404},
      {"OPTIONS", "/__desktop/x", 404},
      {"DELETE", "/__desktop/x", 404},
      {"GET", "/cdn-cgi/x?y", 404},
      {"OPTIONS", "/", 405},
      {"OPTIONS", "/cdn-cgi", 405},
      {"OPTIONS", "/__desktop", 405},
      {"TRACE", "/x", 405},
      {"get", "/x", 405},
      {"GET", "/__desktop/agent/identify", 405},
      {"HEAD", "/__desktop/agent/identify", 405},
  };
  for (const auto& c : cases) {
    auto r = f_.send(c.method, c.target, good());
    ASSERT_TRUE(r) << c.method << " " << c.target;
    EXPECT_EQ(r->status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r->header("Content-Type"), "application/json");
  }
}

TEST_F(SessionTest, LogoutEndsTheSessionWhateverTheMethod) {
  // DELETE stands for an unusual method: the logout path is matched before the method is
  // considered.
  auto r = f_.send("DELETE", "/cdn-cgi/access/logout", good());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 204u);
  EXPECT_TRUE(r->body.empty());
  EXPECT_EQ(r->header("Content-Type"), "text/plain");
  EXPECT_FALSE(f_.transport().current_session());
  // Sends the same token once more. The session is gone, so a repeated logout is answered 401 like
  // any other request without one.
  auto again = f_.send("POST", "/cdn-cgi/access/logout", good());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 401u);
  EXPECT_EQ(again->body, kExpiredEs);
}

} // namespace
} // namespace transport
