/*
 * Tests how a sign-in gets its registered client: reading and checking the gateway's metadata,
 * building the registration body, and checking the answer. auth::registered_client does this under
 * a SignInLock that also holds the cached result, so a first call makes two requests and later
 * calls make none. The tests watch this from outside, through the requests the fake gateway
 * received and the log lines. Two tests abandon a call while it holds the lock or waits for it,
 * and the last one follows the endpoints through exchange, refresh and revocation.
 */
#include <boost/asio/ip/tcp.hpp>

#include "auth_harness.h"

namespace {

using namespace auth_test;
using core::LoginPhase;

// Tells two kinds of refusal apart. A missing key or a value of the wrong type fails in parsing,
// while a well-formed document with an unacceptable value parses and then fails validation. A row
// that does not parse never has its valid field read.
struct MetadataCase {
  const char* name;
  std::function<void(nlohmann::ordered_json&)> change;
  bool parses;
  bool valid;
};

TEST(Metadata, ChecksAndStrictReading) {
  const auto settings = test_settings();
  // The lambdas that use this capture it by reference, so it must outlive the table.
  const std::string base = "https://gateway.test/cdn-cgi/access/oauth/";
  const MetadataCase cases[] = {
      {"as_expected", [](auto&) {}, true, true},
      {"extra_keys",
       [](auto& j) {
         j["scopes_supported"] = {"openid"};
         // The nested braces make an object with the single member y. Unknown keys, whether lists
         // or objects, must not disturb the strict reading.
         j["x"] = {{"y", 1}};
       },
       true, true},
      {"issuer_trailing_slash", [](auto& j) { j["issuer"] = "https://gateway.test/"; }, true,
       false},
      {"issuer_upper_case", [](auto& j) { j["issuer"] = "https://Gateway.test"; }, true, false},
      {"revocation_not_revoke", [&](auto& j) { j["revocation_endpoint"] = base + "revocation"; },
       true, false},
      {"port_443_written",
       [](auto& j) { j["token_endpoint"] = "https://gateway.test:443/cdn-cgi/access/oauth/token"; },
       true, true},
      {"port_8443",
       [](auto& j) {
         // Port 443 is the default for https, so writing it out in the row above changes nothing.
         // Port 8443 makes this a different origin from the gateway's.
         j["token_endpoint"] = "https://gateway.test:8443/cdn-cgi/access/oauth/token";
       },
       true, false},
      {"user_name",
       [](auto& j) { j["token_endpoint"] = "https://u@gateway.test/cdn-cgi/access/oauth/token"; },
       true, false},
      {"query", [&](auto& j) { j["authorization_endpoint"] = base + "authorization?x"; }, true,
       false},
      {"bare_question_mark", [&](auto& j) { j["registration_endpoint"] = base + "registration?"; },
       true, false},
      {"bare_number_sign", [&](auto& j) { j["registration_endpoint"] = base + "registration#"; },
       true, false},
      {"http_endpoint",
       [](auto& j) { j["token_endpoint"] = "http://gateway.test/cdn-cgi/access/oauth/token"; },
       true, false},
      {"plain_and_s256_only",
       [](auto& j) {
         // The method name is matched with its case, so "s256" does not stand in for "S256".
         j["code_challenge_methods_supported"] = {"plain", "s256"};
       },
       true, false},
      {"s256_among_others",
       [](auto& j) {
         j["code_challenge_methods_supported"] = {"plain", "S256"};
       },
       true, true},
      {"no_none_auth",
       [](auto& j) { j["token_endpoint_auth_methods_supported"] = {"client_secret_basic"}; }, true,
       false},
      {"none_upper_case", [](auto& j) { j["token_endpoint_auth_methods_supported"] = {"None"}; },
       true, false},
      {"missing_revocation", [](auto& j) { j.erase("revocation_endpoint"); }, false, false},
      {"list_not_array", [](auto& j) { j["code_challenge_methods_supported"] = "S256"; }, false,
       false},
  };
  for (const auto& c : cases) {
    // Each row edits a new copy of the good document, so a refusal comes from that one change.
    auto j = metadata_json();
    c.change(j);
    auto m = auth::parse_metadata(j.dump());
    // Stops the test on a mismatch, since the validation below needs a parsed value.
    ASSERT_EQ(m.has_value(), c.parses) << c.name;
    if (m) {
      EXPECT_EQ(auth::validate_metadata(*m, settings), c.valid) << c.name;
    }
  }
  // A key given twice, and trailing bytes, are refused by the reader itself.
  std::string doc = metadata_json().dump();
  // substr(1) drops the opening brace, so the prefix and the full document join into one object
  // that has issuer twice.
  EXPECT_FALSE(auth::parse_metadata("{\"issuer\":\"https://gateway.test\"," + doc.substr(1)));
  // White space after the value is allowed by JSON, unlike the stray letter in the next check.
  EXPECT_TRUE(auth::parse_metadata(doc + " \t\r\n"));
  EXPECT_FALSE(auth::parse_metadata(doc + "x"));
}

TEST(Registration, BodyIsTheSixMembersInKeyOrder) {
  // Compared as text, so the alphabetical order of the keys and the absence of spaces count as
  // well as the values.
  EXPECT_EQ(auth::registration_body(kRedirect, test_settings()),
            "{\"client_name\":\"corvinostrIA Desktop\","
            "\"grant_types\":[\"authorization_code\",\"refresh_token\"],"
            "\"redirect_uris\":[\"http://127.0.0.1:40123/__desktop/oauth/callback\"],"
            "\"resource\":\"https://web.test/__desktop/\","
            "\"response_types\":[\"code\"],"
            "\"token_endpoint_auth_method\":\"none\"}");
}

// Adds the sign-in lock to the shared set-up. Each test gets its own lock, and with it an empty
// cache.
class RegisteredClientTest : public AuthTest {
protected:
  void serve_metadata_and_registration(std::string client_id = "client-1") {
    gateway.on("GET", "/.well-known/oauth-authorization-server",
               Reply::json(200, metadata_json().dump()));
    // The answer also carries a client_secret, which a client with the authentication method
    // "none" has no use for. Its presence must not make the registration fail.
    nlohmann::ordered_json reg{{"client_id", client_id},
                               {"client_secret", "ignored"},
                               {"redirect_uris", {kRedirect}},
                               {"token_endpoint_auth_method", "none"}};
    Reply r = Reply::json(201, reg.dump());
    r.reason = "Created";
    gateway.on("POST", "/cdn-cgi/access/oauth/registration", r);
  }

  std::expected<auth::RegisteredClient, LoginPhase> registered_client() {
    return run(
        [](auth::SignInLock& lock, std::shared_ptr<http::Client> c, const core::Settings& s) {
          // The lock, the client and the settings are used by reference while the operation runs.
          // That holds because run() blocks until the end and the fixture owns all three; the
          // shared pointer parameter alone would not outlive the lambda call.
          return auth::registered_client(lock, "http://127.0.0.1:40123", *c, s);
        }(lock, client, settings));
  }

  // Built on the pool's executor. The pool is a member of the base class, so it is created before
  // the lock and destroyed after it.
  auth::SignInLock lock{pool.executor()};
};

TEST_F(RegisteredClientTest, FirstSignInDiscoversAndRegistersLaterOnesUseTheCache) {
  serve_metadata_and_registration();
  auto first = registered_client();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->client_id, "client-1");
  EXPECT_EQ(first->redirect_uri, kRedirect);
  auto reqs = gateway.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method + " " + reqs[0].target, "GET /.well-known/oauth-authorization-server");
  EXPECT_EQ(reqs[1].method + " " + reqs[1].target, "POST /cdn-cgi/access/oauth/registration");
  // The redirect address is made from the base address passed in plus the callback path, and the
  // body sent must match the one built for that address.
  EXPECT_EQ(reqs[1].body, auth::registration_body(kRedirect, settings));
  EXPECT_EQ(*reqs[1].header("content-type"), "application/json");
  EXPECT_EQ(reqs[0].connection, reqs[1].connection) << "one client, one connection";
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"desktop-auth discovery-status=200",
                                                   "desktop-auth registration-status=201"}));

  // Uses the same lock as the first call, so the count of 2 requests must not change.
  auto second = registered_client();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->client_id, "client-1");
  EXPECT_EQ(gateway.request_count(), 2u) << "the cached registration makes no request";
}

TEST_F(RegisteredClientTest, FailedDiscoveryLeavesTheCacheEmpty) {
  // The refusal comes from the status: the single log line shows that discovery was answered and
  // no registration followed.
  gateway.on("GET", "/.well-known/oauth-authorization-server",
             Reply::json(503, "{\"issuer\":\"https://gateway.test\"}"));
  EXPECT_EQ(registered_client().error(), LoginPhase::Failed);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"desktop-auth discovery-status=503"});
  serve_metadata_and_registration();
  EXPECT_TRUE(registered_client());
  // One failed discovery, then a new discovery and a registration, make 3.
  EXPECT_EQ(gateway.request_count(), 3u) << "the next attempt asks for the metadata again";
}

TEST_F(RegisteredClientTest, UnreachableGatewayWritesOnlyTheRequestFailedLine) {
  std::uint16_t closed;
  {
    // Binding to port 0 lets the system choose a free port. The acceptor closes at the end of the
    // block, so nothing listens there and a connection is refused at once instead of timing out.
    asio::io_context io;
    asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
    closed = a.local_endpoint().port();
  }
  http::testing::Overrides o;
  // Connections meant for gateway.test on port 443 go to the closed port instead. This replaces
  // the routes from SetUp.
  o.connect_to = {"gateway.test:443:127.0.0.1:" + std::to_string(closed)};
  http::testing::set_overrides(o);
  EXPECT_EQ(registered_client().error(), LoginPhase::Failed);
  // connect=true marks a failure to connect. There is no discovery-status line because no answer
  // came.
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"desktop-auth request-failed timeout=false connect=true"});
}

TEST_F(RegisteredClientTest, RefusedRedirectMakesNoRequest) {
  serve_metadata_and_registration();
  auto r =
      run([](auth::SignInLock& lock, std::shared_ptr<http::Client> c, const core::Settings& s) {
        // A base address without a port is refused before discovery, so neither a request nor a
        // log line may appear.
        return auth::registered_client(lock, "http://127.0.0.1", *c, s); // no port
      }(lock, client, settings));
  EXPECT_EQ(r.error(), LoginPhase::Failed);
  EXPECT_EQ(gateway.request_count(), 0u);
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(RegisteredClientTest, RegistrationAnswerChecks) {
  gateway.on("GET", "/.well-known/oauth-authorization-server",
             Reply::json(200, metadata_json().dump()));
  struct Case {
    const char* name;
    int status;
    nlohmann::ordered_json answer;
    bool accepted;
  };
  // Builds a registration answer from the three members the checks look at, so a row can vary one
  // and keep the others good.
  auto answer = [](std::string id, nlohmann::ordered_json uris, std::string method) {
    return nlohmann::ordered_json{
        {"client_id", id}, {"redirect_uris", uris}, {"token_endpoint_auth_method", method}};
  };
  const nlohmann::ordered_json one = {kRedirect};
  // The id must have 1 to 1024 characters, so 1024 passes and 1025 fails. The answer must repeat
  // exactly the one redirect address that was sent: a second copy, an added slash or an empty list
  // is refused. The authentication method is matched with its case.
  const Case cases[] = {
      {"ok_200", 200, answer("c", one, "none"), true},
      {"id_1024", 201, answer(std::string(1024, 'i'), one, "none"), true},
      {"id_1025", 201, answer(std::string(1025, 'i'), one, "none"), false},
      {"id_empty", 201, answer("", one, "none"), false},
      {"method_None", 201, answer("c", one, "None"), false},
      {"two_uris", 201, answer("c", {kRedirect, kRedirect}, "none"), false},
      {"uri_trailing_slash", 201, answer("c", {std::string(kRedirect) + "/"}, "none"), false},
      {"no_uris", 201, answer("c", nlohmann::ordered_json::array(), "none"), false},
      // Every status from 200 to 299 is accepted, and nothing outside it.
      {"status_299", 299, answer("c", one, "none"), true},
      {"status_300", 300, answer("c", one, "none"), false},
      {"status_302", 302, answer("c", one, "none"), false},
      {"status_400", 400, answer("c", one, "none"), false},
  };
  for (const auto& c : cases) {
    log.clear();
    gateway.on("POST", "/cdn-cgi/access/oauth/registration",
               Reply::json(c.status, c.answer.dump()));
    // Calls register_client directly, without the lock. An accepted answer is therefore not
    // cached, and the next row sends its own request.
    auto r = run([](std::shared_ptr<http::Client> cl, const core::Settings& s) {
      return auth::register_client(*cl, valid_metadata(), kRedirect, s);
    }(client, settings));
    EXPECT_EQ(r.has_value(), c.accepted) << c.name;
    // The status line is written for accepted and refused answers alike, since the content is
    // judged separately from the status.
    EXPECT_EQ(log.lines(), std::vector<std::string>{"desktop-auth registration-status=" +
                                                    std::to_string(c.status)})
        << c.name;
  }
}

TEST_F(RegisteredClientTest, BadMetadataOverTheWireFails) {
  auto j = metadata_json();
  // This document still parses, because the issuer is a string. It is the validation that refuses
  // it, after the 200 has been logged.
  j["issuer"] = "https://gateway.test/";
  gateway.on("GET", "/.well-known/oauth-authorization-server", Reply::json(200, j.dump()));
  EXPECT_EQ(registered_client().error(), LoginPhase::Failed);
  EXPECT_EQ(gateway.request_count(), 1u) << "no registration after refused metadata";
  EXPECT_EQ(log.lines(), std::vector<std::string>{"desktop-auth discovery-status=200"});
}

// Abandoning a sign-in while it waits for the network inside the sign-in lock releases the
// lock and leaves the cache empty; a second sign-in queued behind it then proceeds.
TEST_F(RegisteredClientTest, AbandonedHolderReleasesTheSignInLock) {
  Reply silent;
  silent.never_answer = true;
  gateway.on("GET", "/.well-known/oauth-authorization-server", silent);
  std::atomic<bool> at_gateway{false};
  // Blocks in a thread of its own until the gateway has the metadata request, then raises the
  // flag. Abandoning the call earlier could hit it before it had taken the lock, and the test
  // would then prove nothing.
  bounded::Thread watch([&] {
    (void)gateway.wait_for_requests(1);
    at_gateway = true;
  });
  // Abandoned once its request is at the gateway.
  auto lost = run([](auth::SignInLock& lock, std::shared_ptr<http::Client> c,
                     const core::Settings& s,
                     const std::atomic<bool>* at_gateway) -> awaitable<bool> {
    // Races the sign-in against the flag, looked at every millisecond. The gateway never answers,
    // so the flag wins and the sign-in is dropped in the middle of its request; RaceLoss reports
    // that.
    auto r =
        co_await runtime::until_flag(auth::registered_client(lock, "http://127.0.0.1:40123", *c, s),
                                     *at_gateway, std::chrono::milliseconds(1));
    co_return std::holds_alternative<runtime::RaceLoss>(r);
  }(lock, client, settings, &at_gateway));
  watch.join("the watch for the metadata request at the gateway");
  EXPECT_TRUE(lost);
  ASSERT_EQ(gateway.request_count(), 1u);

  // Puts a real answer in place of the silent one, so only a lock still held could stop the next
  // sign-in.
  serve_metadata_and_registration();
  // Bounded so that a lock left held fails the test instead of hanging it.
  auto next = run([](auth::SignInLock& lock, std::shared_ptr<http::Client> c,
                     const core::Settings& s) -> awaitable<int> {
    auto r = co_await runtime::with_deadline(
        auth::registered_client(lock, "http://127.0.0.1:40123", *c, s),
        std::chrono::steady_clock::now() + std::chrono::seconds(20));
    if (std::holds_alternative<runtime::RaceLoss>(r))
      co_return -1;
    // The three results tell failures apart: -1 means the deadline passed, 0 that the sign-in
    // ended with an error, and 1 that it succeeded.
    co_return std::get<0>(r).has_value() ? 1 : 0;
  }(lock, client, settings));
  EXPECT_EQ(next, 1);
  // The abandoned discovery, a second discovery and one registration make 3. The abandoned attempt
  // left nothing in the cache.
  EXPECT_EQ(gateway.request_count(), 3u);
}

// A waiter abandoned in the lock's queue never takes it; the holder's result fills the cache.
TEST_F(RegisteredClientTest, AbandonedWaiterLeavesTheQueue) {
  serve_metadata_and_registration();
  auto r = run([](auth::SignInLock& lock, std::shared_ptr<http::Client> c,
                  const core::Settings& s) -> awaitable<bool> {
    // The test itself holds the lock, so the sign-in below can only queue for it.
    auto held = co_await lock.lock();
    // After 100 ms the waiting sign-in is dropped while the lock is still held.
    auto waited = co_await runtime::with_deadline(
        auth::registered_client(lock, "http://127.0.0.1:40123", *c, s),
        std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
    // Released only after the waiter is gone. An entry left in the queue could be handed the lock
    // now, and the sign-in after this block would then wait for it.
    held.guard.unlock();
    co_return std::holds_alternative<runtime::RaceLoss>(waited);
  }(lock, client, settings));
  EXPECT_TRUE(r);
  // The abandoned sign-in never got past the lock, so it sent nothing.
  EXPECT_EQ(gateway.request_count(), 0u);
  EXPECT_TRUE(registered_client());
}

// An endpoint is requested where the metadata checks read it: written in any form they accept,
// the registration, exchange, refresh and revocation requests reach the same path.
TEST_F(RegisteredClientTest, EndpointsAreRequestedWhereTheChecksReadThem) {
  serve_metadata_and_registration();
  gateway.on("POST", "/cdn-cgi/access/oauth/token",
             Reply::json(200, token_json("cvnat_a", 3600, std::string("rt"))));
  gateway.on("POST", "/cdn-cgi/access/oauth/revoke", Reply::json(200, ""));
  // Four spellings that a URL parser brings to the same address: outer spaces, backslashes,
  // missing slashes after the scheme, and upper case with the default port and a dot segment. In
  // the last one, "/cdn-cgi/access/x/../oauth/token" becomes "/cdn-cgi/access/oauth/token".
  const std::function<std::string(std::string)> forms[] = {
      [](std::string k) { return " https://gateway.test/cdn-cgi/access/oauth/" + k + " "; },
      [](std::string k) { return "https:\\\\gateway.test\\cdn-cgi\\access\\oauth\\" + k; },
      [](std::string k) { return "https:gateway.test/cdn-cgi/access/oauth/" + k; },
      [](std::string k) { return "HTTPS://GATEWAY.test:443/cdn-cgi/access/x/../oauth/" + k; },
  };
  for (const auto& form : forms) {
    auto m = valid_metadata();
    m.registration_endpoint = form("registration");
    m.token_endpoint = form("token");
    m.revocation_endpoint = form("revoke");
    const std::string name = m.token_endpoint;
    ASSERT_TRUE(auth::validate_metadata(m, settings)) << name;
    log.clear();
    // The gateway keeps its requests from one form to the next, so this marks where the present
    // form's requests begin.
    const std::size_t before = gateway.request_count();
    auto done = run([](std::shared_ptr<http::Client> c, auth::Metadata m,
                       const core::Settings& s) -> awaitable<bool> {
      auto reg = co_await auth::register_client(*c, m, kRedirect, s);
      if (!reg)
        co_return false;
      auto cred = co_await auth::exchange_code(c, *reg, "code", "verifier", s, &test_clock);
      if (!cred)
        co_return false;
      // The token was issued for 3600 seconds, so this brings the clock exactly to its expiry. The
      // clock is not set back between forms, but each exchange counts its expiry from the current
      // time, so the next form starts with a valid token again.
      g_now += 3600; // due: the next token comes from a refresh
      auto token = co_await auth::valid_access_token(*cred);
      co_await auth::revoke_tokens(*cred);
      // The token value is kept until after the revocation, so the result tells whether the
      // refresh worked.
      co_return token.has_value();
    }(client, m, settings));
    EXPECT_TRUE(done) << name;
    auto reqs = gateway.requests();
    std::vector<std::string> targets;
    for (std::size_t i = before; i < reqs.size(); ++i)
      targets.push_back(reqs[i].target);
    // The token path appears twice, first for the code exchange and then for the refresh. A single
    // revocation request follows.
    EXPECT_EQ(targets, (std::vector<std::string>{
                           "/cdn-cgi/access/oauth/registration", "/cdn-cgi/access/oauth/token",
                           "/cdn-cgi/access/oauth/token", "/cdn-cgi/access/oauth/revoke"}))
        << name;
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"desktop-auth registration-status=201",
                                                     "desktop-auth token-status=200",
                                                     "desktop-auth refresh-status=200",
                                                     "desktop-auth revocation-status=200"}))
        << name;
  }
}

} // namespace
