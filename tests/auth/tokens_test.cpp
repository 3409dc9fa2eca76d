#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <thread>

#include "../support/time_divisor.h"
#include "auth_harness.h"
#include "url/url.h"

namespace {

using namespace auth_test;
using core::LoginPhase;

std::expected<auth::TokenSet, LoginPhase> check(std::string_view body) {
  auto parsed = auth::parse_token_response(body);
  if (!parsed)
    return std::unexpected(LoginPhase::Idle); // "not a token answer"
  return auth::validate_token_response(std::move(*parsed), test_settings(), &test_clock);
}

TEST(TokenChecks, Table) {
  g_now = 1'000'000;
  const std::string at = "cvnat_abc";
  auto doc = [&](std::string more) {
    return "{\"access_token\":\"" + at + "\",\"token_type\":\"Bearer\",\"expires_in\":3600" + more +
           "}";
  };
  struct Case {
    const char* name;
    std::string body;
    int outcome; // 1 accepted, 0 refused by the checks, -1 not a token answer
  } cases[] = {
      {"plain", doc(""), 1},
      {"extras", doc(",\"scope\":\"x\",\"id_token\":\"y\""), 1},
      {"refresh_null", doc(",\"refresh_token\":null"), 1},
      {"refresh_empty", doc(",\"refresh_token\":\"\""), 0},
      {"refresh_16384", doc(",\"refresh_token\":\"" + std::string(16384, 'r') + "\""), 1},
      {"refresh_16385", doc(",\"refresh_token\":\"" + std::string(16385, 'r') + "\""), 0},
      {"expires_1", "{\"access_token\":\"cvnat_\",\"token_type\":\"bearer\",\"expires_in\":1}", 1},
      {"expires_86400",
       "{\"access_token\":\"cvnat_\",\"token_type\":\"BEARER\",\"expires_in\":86400}", 1},
      {"expires_0", "{\"access_token\":\"cvnat_\",\"token_type\":\"Bearer\",\"expires_in\":0}", 0},
      {"expires_86401",
       "{\"access_token\":\"cvnat_\",\"token_type\":\"Bearer\",\"expires_in\":86401}", 0},
      {"expires_negative",
       "{\"access_token\":\"cvnat_\",\"token_type\":\"Bearer\",\"expires_in\":-1}", -1},
      {"expires_fraction",
       "{\"access_token\":\"cvnat_\",\"token_type\":\"Bearer\",\"expires_in\":3600.0}", -1},
      {"expires_string",
       "{\"access_token\":\"cvnat_\",\"token_type\":\"Bearer\",\"expires_in\":\"3600\"}", -1},
      {"access_16384",
       "{\"access_token\":\"cvnat_" + std::string(16378, 'a') +
           "\",\"token_type\":\"Bearer\",\"expires_in\":60}",
       1},
      {"access_16385",
       "{\"access_token\":\"cvnat_" + std::string(16379, 'a') +
           "\",\"token_type\":\"Bearer\",\"expires_in\":60}",
       0},
      {"prefix_case", "{\"access_token\":\"CVNAT_x\",\"token_type\":\"Bearer\",\"expires_in\":60}",
       0},
      {"prefix_short", "{\"access_token\":\"cvna\",\"token_type\":\"Bearer\",\"expires_in\":60}",
       0},
      // Each of the six bytes of the prefix counts.
      {"prefix_first_byte",
       "{\"access_token\":\"dvnat_x\",\"token_type\":\"Bearer\",\"expires_in\":60}", 0},
      {"prefix_last_byte",
       "{\"access_token\":\"cvnat-x\",\"token_type\":\"Bearer\",\"expires_in\":60}", 0},
      {"type_trailing_space",
       "{\"access_token\":\"cvnat_\",\"token_type\":\"bearer \",\"expires_in\":60}", 0},
      {"type_mac", "{\"access_token\":\"cvnat_\",\"token_type\":\"mac\",\"expires_in\":60}", 0},
      {"resource_exact", doc(",\"resource\":\"https://web.test/__desktop/\""), 1},
      {"resource_normalized", doc(",\"resource\":\"https://WEB.test:443/__desktop/\""), 1},
      {"resource_no_slash", doc(",\"resource\":\"https://web.test/__desktop\""), 0},
      {"resource_query", doc(",\"resource\":\"https://web.test/__desktop/?a\""), 0},
      {"resource_not_url", doc(",\"resource\":\"not a url\""), 0},
      {"resource_null", doc(",\"resource\":null"), 1},
      {"missing_type", "{\"access_token\":\"cvnat_\",\"expires_in\":60}", -1},
      {"twice",
       "{\"access_token\":\"cvnat_\",\"access_token\":\"cvnat_\",\"token_type\":\"Bearer\","
       "\"expires_in\":60}",
       -1},
  };
  for (const auto& c : cases) {
    auto r = check(c.body);
    const int got = r ? 1 : (r.error() == LoginPhase::Idle ? -1 : 0);
    EXPECT_EQ(got, c.outcome) << c.name;
    if (!r && got == 0) {
      EXPECT_EQ(r.error(), LoginPhase::Failed) << c.name;
    }
  }
  auto ok = check(doc(",\"refresh_token\":\"rt\""));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->access_token.expose(), at);
  EXPECT_EQ(ok->refresh_token->expose(), "rt");
  EXPECT_EQ(ok->expires_at, 1'000'000u + 3600u);
}

class TokensTest : public AuthTest {
protected:
  std::expected<core::Secret, LoginPhase> valid(std::shared_ptr<auth::Credentials> c) {
    return run([](std::shared_ptr<auth::Credentials> c) { return auth::valid_access_token(c); }(c));
  }
  void revoke(std::shared_ptr<auth::Credentials> c) {
    run([](std::shared_ptr<auth::Credentials> c) { return auth::revoke_tokens(c); }(c));
  }
  static constexpr const char* kTokenPath = "/cdn-cgi/access/oauth/token";
  static constexpr const char* kRevokePath = "/cdn-cgi/access/oauth/revoke";
};

TEST_F(TokensTest, ExchangeSendsTheFiveFormPairsAndBuildsCredentials) {
  gateway.on("POST", kTokenPath,
             Reply::json(200, token_json("cvnat_new", 3600, std::string("rt-1"))));
  g_now = 2'000'000;
  auto r = run([](std::shared_ptr<http::Client> c, const core::Settings& s) {
    return auth::exchange_code(c, registered(), "co de/+", "verifier-43", s, &test_clock);
  }(client, settings));
  ASSERT_TRUE(r);
  auto req = gateway.requests().at(0);
  EXPECT_EQ(req.body, "grant_type=authorization_code&code=co+de%2F%2B"
                      "&redirect_uri=http%3A%2F%2F127.0.0.1%3A40123%2F__desktop%2Foauth%2Fcallback"
                      "&client_id=client-1&code_verifier=verifier-43");
  EXPECT_EQ(req.header_values("content-type"),
            std::vector<std::string>{"application/x-www-form-urlencoded"});
  EXPECT_EQ(req.header("authorization"), nullptr);
  auto& cred = **r;
  EXPECT_EQ(cred.session_deadline, 2'000'000u + 86400u);
  EXPECT_EQ(cred.http, client);
  EXPECT_EQ(cred.client.client_id, "client-1");
  auto locked = run(auth::lock_tokens(cred));
  EXPECT_EQ(locked->expires_at, 2'000'000u + 3600u);
  EXPECT_EQ(locked->refresh_token->expose(), "rt-1");
  EXPECT_EQ(log.lines(), std::vector<std::string>{"desktop-auth token-status=200"});
}

TEST_F(TokensTest, ExchangeFailures) {
  struct Case {
    const char* name;
    Reply reply;
  } cases[] = {
      {"status_400", Reply::json(400, "{\"error\":\"invalid_grant\"}")},
      {"not_json", Reply::json(200, "<html>")},
      {"bad_prefix", Reply::json(200, token_json("xxxxx_a", 60))},
      {"trailing", Reply::json(200, token_json("cvnat_a", 60) + "{}")},
  };
  for (auto& c : cases) {
    log.clear();
    gateway.on("POST", kTokenPath, c.reply);
    auto r = run([](std::shared_ptr<http::Client> cl, const core::Settings& s) {
      return auth::exchange_code(cl, registered(), "code", "verifier", s, &test_clock);
    }(client, settings));
    EXPECT_EQ(r.error(), LoginPhase::Failed) << c.name;
    EXPECT_EQ(log.lines(), std::vector<std::string>{"desktop-auth token-status=" +
                                                    std::to_string(c.reply.status)})
        << c.name;
  }
}

TEST_F(TokensTest, RefreshMarginAndSessionDeadline) {
  gateway.on("POST", kTokenPath, Reply::json(200, token_json("cvnat_fresh", 3600)));
  const std::uint64_t now = g_now;
  // 31 s left: handed out without a request.
  auto c31 = credentials("cvnat_old", now + 31, "rt", now + 86400);
  EXPECT_EQ(valid(c31)->expose(), "cvnat_old");
  EXPECT_EQ(gateway.request_count(), 0u);
  // 30 s left: refreshed.
  auto c30 = credentials("cvnat_old", now + 30, "rt", now + 86400);
  EXPECT_EQ(valid(c30)->expose(), "cvnat_fresh");
  EXPECT_EQ(gateway.request_count(), 1u);
  EXPECT_EQ(gateway.requests()[0].body,
            "grant_type=refresh_token&refresh_token=rt&client_id=client-1");
  // At the deadline nothing is handed out, not even a token valid for hours; no refresh.
  auto dead = credentials("cvnat_old", now + 7200, "rt", now);
  EXPECT_EQ(valid(dead).error(), LoginPhase::Expired);
  auto due = credentials("cvnat_old", now + 10, "rt", now);
  EXPECT_EQ(valid(due).error(), LoginPhase::Expired);
  EXPECT_EQ(gateway.request_count(), 1u);
  // Due and no refresh token.
  auto bare = credentials("cvnat_old", now + 30, std::nullopt, now + 86400);
  EXPECT_EQ(valid(bare).error(), LoginPhase::Expired);
  EXPECT_EQ(gateway.request_count(), 1u);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"desktop-auth refresh-status=200"});
}

TEST_F(TokensTest, RefreshOutcomes) {
  auto after_interim = [](int status, Reply r) {
    r.interim = {status == 103 ? Reply::Interim{103, "Early Hints", {{"Link", "</x>; rel=preload"}}}
                               : Reply::Interim{status, "Continue", {}}};
    return r;
  };
  auto oversized = [](Reply r) {
    r.content_length = "131073"; // refused on the declared length, unread and unlogged
    return r;
  };
  struct Case {
    const char* name;
    Reply reply;
    std::optional<LoginPhase> error;
    const char* stored_access;  // after the call
    const char* stored_refresh; // after the call
  } cases[] = {
      {"invalid_grant", Reply::json(400, "{\"error\":\"invalid_grant\"}"), LoginPhase::Expired,
       "cvnat_old", "rt-old"},
      {"not_json", Reply::json(200, "nope"), LoginPhase::Expired, "cvnat_old", "rt-old"},
      {"bad_prefix", Reply::json(200, token_json("other_x", 3600)), LoginPhase::Failed, "cvnat_old",
       "rt-old"},
      {"body_too_large", oversized(Reply::json(200, token_json("cvnat_n0", 3600))),
       LoginPhase::Failed, "cvnat_old", "rt-old"},
      {"keeps_refresh", Reply::json(200, token_json("cvnat_n1", 3600)), std::nullopt, "cvnat_n1",
       "rt-old"},
      {"replaces_refresh", Reply::json(200, token_json("cvnat_n2", 3600, std::string("rt-new"))),
       std::nullopt, "cvnat_n2", "rt-new"},
      // Interim answers first: the final answer is the one read (and logged).
      {"after_early_hints", after_interim(103, Reply::json(200, token_json("cvnat_n4", 3600))),
       std::nullopt, "cvnat_n4", "rt-old"},
      {"after_unasked_continue",
       after_interim(100, Reply::json(400, "{\"error\":\"invalid_grant\"}")), LoginPhase::Expired,
       "cvnat_old", "rt-old"},
  };
  for (auto& c : cases) {
    log.clear();
    gateway.on("POST", kTokenPath, c.reply);
    auto cred = credentials("cvnat_old", g_now + 5, "rt-old", g_now + 86400);
    auto r = valid(cred);
    ASSERT_EQ(r.has_value(), !c.error) << c.name;
    if (c.error) {
      EXPECT_EQ(r.error(), *c.error) << c.name;
    } else {
      EXPECT_EQ(r->expose(), c.stored_access) << c.name;
    }
    auto locked = run(auth::lock_tokens(*cred));
    EXPECT_EQ(locked->access_token.expose(), c.stored_access) << c.name;
    ASSERT_TRUE(locked->refresh_token) << c.name << ": the refresh token is gone";
    EXPECT_EQ(locked->refresh_token->expose(), c.stored_refresh) << c.name;
    EXPECT_EQ(log.lines(), std::vector<std::string>{"desktop-auth refresh-status=" +
                                                    std::to_string(c.reply.status)})
        << c.name;
  }
  // The kept refresh token is the one sent next time.
  gateway.on("POST", kTokenPath, Reply::json(200, token_json("cvnat_n3", 20)));
  auto cred = credentials("cvnat_old", g_now + 5, "rt-kept", g_now + 86400);
  ASSERT_TRUE(valid(cred));
  ASSERT_TRUE(valid(cred)); // the new token has only 20 s: refreshed again
  auto reqs = gateway.requests();
  EXPECT_NE(reqs[reqs.size() - 1].body.find("refresh_token=rt-kept&"), std::string::npos);
  EXPECT_NE(reqs[reqs.size() - 2].body.find("refresh_token=rt-kept&"), std::string::npos);
}

TEST_F(TokensTest, RefreshWithoutAnswerFailsWithTheRequestFailedLine) {
  Reply silent;
  silent.never_answer = true;
  gateway.on("POST", kTokenPath, silent);
  http::testing::Overrides o;
  o.total_timeout_cap = kNoAnswerCap;
  route_to(gateway, &web, o);
  auto cred = credentials("cvnat_old", g_now, "rt", g_now + 86400);
  EXPECT_EQ(valid(cred).error(), LoginPhase::Failed);
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"desktop-auth request-failed timeout=true connect=false"});
}

// A token answer whose head never ends, or whose head the client and libcurl could read apart,
// is no answer: the exchange and the refresh fail as for a request that got none, with the
// request-failed line and no status line, even where the body holds a good token.
TEST_F(TokensTest, AnswersWithoutASoundHeadFailAsRequestsWithoutAnswer) {
  const std::string good = token_json("cvnat_new", 3600, std::string("rt-1"));
  const std::string framed =
      "Content-Type: application/json\r\nContent-Length: " + std::to_string(good.size()) +
      "\r\n\r\n" + good;
  struct Case {
    const char* name;
    std::string raw;
    bool end; // the gateway ends the connection after `raw`
  } cases[] = {
      {"the end after the status line", "HTTP/1.1 200 OK\r\n", true},
      {"the end after a header line", "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n",
       true},
      {"a line that starts with a CR", "HTTP/1.1 200 OK\r\n\rX-A: 1\r\n" + framed, false},
      {"two spaces before the status", "HTTP/1.1  200 OK\r\n" + framed, false},
  };
  for (const auto& c : cases) {
    for (const bool refresh : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (refresh ? ", refresh" : ", exchange"));
      log.clear();
      Reply r;
      r.raw = c.raw;
      r.end_after_raw = c.end;
      gateway.on("POST", kTokenPath, r);
      std::optional<LoginPhase> failed; // none: the step succeeded
      if (refresh) {
        auto got = valid(credentials("cvnat_old", g_now, "rt", g_now + 86400));
        if (!got)
          failed = got.error();
      } else {
        auto got = run([](std::shared_ptr<http::Client> cl, const core::Settings& s) {
          return auth::exchange_code(cl, registered(), "code", "verifier", s, &test_clock);
        }(client, settings));
        if (!got)
          failed = got.error();
      }
      EXPECT_EQ(failed, LoginPhase::Failed);
      EXPECT_EQ(log.lines(), std::vector<std::string>{
                                 "desktop-auth request-failed timeout=false connect=false"});
    }
  }
}

// Many requests find the token due at once: one refresh, and every caller gets the new token.
TEST_F(TokensTest, OneRefreshForManyConcurrentCallers) {
  Reply slow = Reply::json(200, token_json("cvnat_shared", 3600));
  slow.delay = std::chrono::milliseconds(200);
  gateway.on("POST", kTokenPath, slow);
  auto cred = credentials("cvnat_old", g_now + 1, "rt", g_now + 86400);
  constexpr int kCallers = 200;
  std::vector<std::future<void>> done;
  std::atomic<int> fresh{0};
  for (int i = 0; i < kCallers; ++i)
    done.push_back(asio::co_spawn(
        pool.executor(),
        [](std::shared_ptr<auth::Credentials> c, std::atomic<int>& n) -> awaitable<void> {
          auto t = co_await auth::valid_access_token(c);
          if (t && t->expose() == "cvnat_shared")
            ++n;
        }(cred, fresh),
        asio::use_future));
  for (auto& d : done)
    bounded::get(d, "every caller's token");
  EXPECT_EQ(fresh.load(), kCallers);
  EXPECT_EQ(gateway.request_count(), 1u);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"desktop-auth refresh-status=200"});
}

// The deadline and the margin are looked at again once the token lock is held: of two callers
// that both find the token due, one refreshes and the other waits for the lock. The waiter takes
// the fresh token when it is valid for more than 30 s, and refreshes once more when it is not;
// when the 24 hours run out meanwhile, it gets no token, not even the fresh one.
TEST_F(TokensTest, ACallerWaitingBehindARefreshLooksAgain) {
  struct Case {
    const char* name;
    std::uint64_t fresh_expires_in;
    bool deadline_passes; // while the first refresh is on its way
    std::vector<std::string> got;
    std::size_t requests;
  } cases[] = {
      {"deadline_passes", 3600, true, {"cvnat_fresh", "expired"}, 1},
      {"fresh_31s_left", 31, false, {"cvnat_fresh", "cvnat_fresh"}, 1},
      {"fresh_30s_left", 30, false, {"cvnat_fresh", "cvnat_fresh"}, 2},
  };
  for (const auto& c : cases) {
    g_now = 1'000'000;
    const std::size_t before = gateway.request_count();
    // The first refresh is answered only once the test has moved the clock.
    auto arrived = std::make_shared<std::promise<void>>();
    auto at_gateway = arrived->get_future();
    auto once = std::make_shared<std::once_flag>();
    std::promise<void> answer;
    gateway.on("POST", kTokenPath,
               [arrived, once, held = answer.get_future().share(),
                fresh = token_json("cvnat_fresh", c.fresh_expires_in)](const fakes::Received&) {
                 std::call_once(*once, [&] { arrived->set_value(); });
                 // Answered anyway should the test never let it go; the test then fails on
                 // its own.
                 (void)held.wait_for(bounded::kWaitBound);
                 return Reply::json(200, fresh);
               });
    const std::uint64_t deadline = g_now + 86400;
    auto cred = credentials("cvnat_old", g_now + 1, "rt", deadline);
    using Result = std::expected<core::Secret, LoginPhase>;
    auto serial = asio::make_strand(pool.executor());
    auto [first, second] = bounded::block_on(
        serial,
        [](std::shared_ptr<auth::Credentials> c, asio::any_io_executor ex)
            -> awaitable<std::pair<std::future<Result>, std::future<Result>>> {
          // Both callers make their first look while the test holds the lock, so both queue
          // up for it with the token due before either can refresh.
          auto held = co_await auth::lock_tokens(*c);
          auto a = asio::co_spawn(ex, auth::valid_access_token(c), asio::use_future);
          auto b = asio::co_spawn(ex, auth::valid_access_token(c), asio::use_future);
          co_await asio::post(ex, asio::use_awaitable); // both are waiting now
          held.guard.unlock();
          co_return std::pair(std::move(a), std::move(b));
        }(cred, serial),
        "both callers to queue up for the token lock");
    bounded::wait(at_gateway, "the first refresh to reach the gateway");
    if (c.deadline_passes)
      g_now = deadline;
    answer.set_value();
    std::vector<std::string> got;
    for (auto* f : {&first, &second}) {
      Result r = bounded::get(*f, "a caller's token");
      got.push_back(r                                  ? std::string(r->expose())
                    : r.error() == LoginPhase::Expired ? "expired"
                                                       : "?");
    }
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.got) << c.name;
    EXPECT_EQ(gateway.request_count() - before, c.requests) << c.name;
  }
}

// Abandoning a caller while it holds the token lock across the refresh request, or while it
// waits for the lock, releases the lock and leaves the tokens unchanged.
TEST_F(TokensTest, AbandonedCallersReleaseTheTokenLock) {
  Reply silent;
  silent.never_answer = true;
  gateway.on("POST", kTokenPath, silent);
  auto cred = credentials("cvnat_old", g_now + 1, "rt", g_now + 86400);
  std::atomic<bool> at_gateway{false};
  bounded::Thread watch([&] {
    (void)gateway.wait_for_requests(1);
    at_gateway = true;
  });
  auto abandoned = run([](std::shared_ptr<auth::Credentials> c,
                          const std::atomic<bool>* at_gateway) -> awaitable<int> {
    int lost = 0;
    // Holder abandoned during the network wait: once its request is at the gateway.
    auto a = co_await runtime::until_flag(auth::valid_access_token(c), *at_gateway,
                                          std::chrono::milliseconds(1));
    lost += std::holds_alternative<runtime::RaceLoss>(a);
    // Waiter abandoned in the queue.
    auto held = co_await auth::lock_tokens(*c);
    auto b = co_await runtime::with_deadline(auth::valid_access_token(c),
                                             std::chrono::steady_clock::now() +
                                                 std::chrono::milliseconds(100));
    lost += std::holds_alternative<runtime::RaceLoss>(b);
    held.guard.unlock();
    // The lock is free again: a bounded wait for it succeeds.
    auto again = co_await runtime::with_deadline(
        auth::lock_tokens(*c), std::chrono::steady_clock::now() + std::chrono::seconds(10));
    if (std::holds_alternative<runtime::RaceLoss>(again))
      co_return -1;
    auto& locked = std::get<0>(again);
    if (locked->access_token.expose() != "cvnat_old" || locked->refresh_token->expose() != "rt")
      co_return -2;
    co_return lost;
  }(cred, &at_gateway));
  watch.join("the watch for the refresh request at the gateway");
  EXPECT_EQ(abandoned, 2);
  EXPECT_EQ(gateway.request_count(), 1u);
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(TokensTest, RevocationChoosesOneTokenAndLogsItsStatus) {
  gateway.on("POST", kRevokePath, Reply::json(200, ""));
  revoke(credentials("cvnat_a", g_now + 3600, "rt-b", g_now + 86400));
  revoke(credentials("cvnat_a", g_now + 3600, std::nullopt, g_now + 86400));
  auto reqs = gateway.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].body, "token=rt-b&token_type_hint=refresh_token&client_id=client-1");
  EXPECT_EQ(reqs[1].body, "token=cvnat_a&token_type_hint=access_token&client_id=client-1");
  EXPECT_EQ(*reqs[0].header("content-type"), "application/x-www-form-urlencoded");
  gateway.on("POST", kRevokePath, Reply::json(503, "busy"));
  revoke(credentials("cvnat_a", g_now + 3600, std::nullopt, g_now + 86400));
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"desktop-auth revocation-status=200",
                                                   "desktop-auth revocation-status=200",
                                                   "desktop-auth revocation-status=503"}));
}

// The revocation has 10 s of its own, in place of the client's 30, at 1/10 here. An answer 12
// or 20 s late (within the client's 30) and one that never comes give 0, as does an endpoint that
// cannot be reached; the silent gateway is given up on no sooner than the 10 s: no time-out comes
// early, so a loaded machine can only make it later, and a late answer is not taken whenever the
// worker gets to it, as libcurl looks at the time left before it reads what has come.
TEST_F(TokensTest, RevocationWithoutAnswerWithinTenSecondsLogsZero) {
  using std::chrono::seconds;
  time_divisor::TimeDivisor shorter(10);
  std::uint16_t closed;
  {
    asio::io_context io;
    asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
    closed = a.local_endpoint().port();
  }
  auto late = [](seconds by) {
    Reply r = Reply::json(200, "");
    r.delay = core::scaled(by);
    return r;
  };
  Reply never;
  never.never_answer = true;
  struct Case {
    const char* name;
    Reply reply;
    std::uint16_t port; // 0: the gateway
    bool waits_the_whole_time;
  } cases[] = {
      {"answer_after_12s", late(seconds(12)), 0, true},
      {"answer_after_20s", late(seconds(20)), 0, true},
      {"never_answers", never, 0, true},
      {"unreachable", Reply::json(200, ""), closed, false},
  };
  for (const auto& c : cases) {
    log.clear();
    gateway.on("POST", kRevokePath, c.reply);
    http::testing::Overrides o;
    o.connect_to = {"gateway.test:443:127.0.0.1:" +
                    std::to_string(c.port ? c.port : gateway.port())};
    http::testing::set_overrides(o);
    const auto started = std::chrono::steady_clock::now();
    revoke(credentials("cvnat_a", g_now + 3600, "rt", g_now + 86400));
    EXPECT_EQ(log.lines(), std::vector<std::string>{"desktop-auth revocation-status=0"}) << c.name;
    if (c.waits_the_whole_time) {
      EXPECT_GE(std::chrono::steady_clock::now() - started, core::scaled(seconds(10)))
          << c.name << ": the revocation gave up before its 10 seconds were up";
    }
  }
}

TEST_F(TokensTest, RevocationTaskReleasesTheSession) {
  gateway.on("POST", kRevokePath, Reply::json(200, ""));
  auto session = std::make_shared<int>(7);
  std::weak_ptr<int> watch = session;
  auth::revoke_tokens_task(pool.executor(), std::move(session),
                           credentials("cvnat_a", g_now + 3600, "rt", g_now + 86400));
  ASSERT_TRUE(gateway.wait_for_requests(1));
  // The task ends shortly after the answer; wait for it without a timed assertion.
  for (int i = 0; i < 2000 && !watch.expired(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(log.lines(), std::vector<std::string>{"desktop-auth revocation-status=200"});
}

} // namespace
