// What a lane keeps in memory: the trusted roots once for all its connections, and nothing of
// a burst once it has gone a while without a transfer.
#include <gtest/gtest.h>

#include <boost/asio/use_awaitable.hpp>
#include <curl/curl.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "../support/bounded_block_on.h"
#include "harness.h"
#include "http/idle_release.h"

namespace {

using namespace http_test;
using fakes::FakeServer;
using fakes::Reply;
namespace asio = boost::asio;

class LaneMemoryTest : public ::testing::Test {
protected:
  void TearDown() override {
    client.reset();
    http::testing::clear_overrides();
  }

  // Builds the client after the overrides that lanes read when they are made.
  void build(const core::Settings& s, http::testing::Overrides o = {}) {
    build(s, gateway, std::move(o));
  }
  void build(const core::Settings& s, const FakeServer& server, http::testing::Overrides o = {}) {
    route_to(server, nullptr, std::move(o));
    client = *http::build_http_client(pool.executor(), s);
  }
  // A client whose lanes give back what they hold this long after their last transfer.
  void build_releasing_after(std::chrono::milliseconds after, const FakeServer& server) {
    http::testing::Overrides o;
    o.idle_release_after = after;
    build(test_settings(), server, std::move(o));
  }

  // The body of GET `path` at the fake gateway, sent from the same worker every time (one lane,
  // whose connections the calls share); libcurl's code when no answer came.
  std::expected<std::string, int> fetch(std::string path) {
    http::Request r;
    r.url = "https://gateway.test" + path;
    r.body_limit = http::kResponseBodyLimit;
    return fetch_text(one_worker, client, std::move(r));
  }

  runtime::Pool pool{2};
  const asio::any_io_executor one_worker = pool.executor();
  FakeServer gateway;
  LogCapture log;
  std::shared_ptr<http::Client> client;
};

// Each new connection used to parse the whole CA file again and keep its own copy of it (with
// the system's roots, about a megabyte per connection). Now the lane parses it once: a second
// connection is checked against what the first read, even with the file gone.
TEST_F(LaneMemoryTest, ALaneReadsItsTrustedRootsOnceForAllItsConnections) {
  char path[] = "/tmp/corv-lane-roots-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::close(fd);
  std::ofstream(path) << fakes::TestCa::shared().ca_pem();
  core::Settings s = test_settings();
  s.ca_file = path;
  build(s);
  // The server ends each connection after its answer: every request sets up a new one.
  Reply closing = Reply::json(200, "ok");
  closing.headers.push_back({"Connection", "close"});
  gateway.on("GET", "/roots", closing);

  const auto first = fetch("/roots");
  std::remove(path);
  const auto second = fetch("/roots");
  ASSERT_TRUE(first) << "libcurl's code: " << first.error();
  ASSERT_TRUE(second) << "libcurl's code: " << second.error();
  EXPECT_EQ(*second, "ok");
  EXPECT_EQ(gateway.connections(), 2u);
}

// The program names no CA file: libcurl's own, the system's, is read, with a directory of the
// same roots beside it. The lane still parses them once: every connection it opens gets the same
// store of trusted roots. The fake's test CA is not among them, so each connection fails its
// check, after its roots were set up.
TEST_F(LaneMemoryTest, ALaneReadsTheSystemsTrustedRootsOnceForAllItsConnections) {
  using Held = std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)>;
  std::mutex m;
  std::vector<Held> stores; // each held, so that no later store can take its address
  http::testing::Overrides o;
  o.tls_context_hook = [&](void* ssl_ctx) {
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
    if (X509_STORE_up_ref(store) != 1)
      store = nullptr;
    std::lock_guard lk(m);
    stores.emplace_back(store, &X509_STORE_free);
  };
  core::Settings s = test_settings();
  s.ca_file.clear();
  build(s, std::move(o));
  gateway.on("GET", "/roots", Reply::json(200, "ok"));

  for (int i = 0; i < 3; ++i) {
    const auto r = fetch("/roots");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), CURLE_PEER_FAILED_VERIFICATION);
  }
  EXPECT_EQ(gateway.connections(), 3u);
  std::lock_guard lk(m);
  ASSERT_EQ(stores.size(), 3u);
  ASSERT_TRUE(stores[0]);
  EXPECT_GT(sk_X509_OBJECT_num(X509_STORE_get0_objects(stores[0].get())), 0)
      << "no roots were read";
  for (std::size_t i = 1; i < stores.size(); ++i)
    EXPECT_EQ(stores[i].get(), stores[0].get())
        << "connection " << i + 1 << " parsed the roots again";
}

// The bookkeeping that decides when a lane gives back what it holds, at moments given in
// seconds: one timer at a time, however many transfers come and go; the release only once the
// latest spell without transfers has lasted the whole wait.
TEST(IdleSpell, ReleasesOnceTheLatestSpellHasLastedTheWait) {
  using Clock = http::detail::IdleSpell::Clock;
  struct Step {
    enum { Idle, Fire } what;
    int at;            // seconds
    bool busy = false; // Fire: the lane has a transfer when the timer fires
    // Idle: the timer is armed for then (-1: it is already waiting). Fire: it waits again until
    // then (-1: it releases now; -2: it stops until the next spell).
    int expect;
  };
  constexpr int kRelease = -1, kStop = -2, kAlreadyWaiting = -1;
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"a spell that lasts", {{Step::Idle, 0, false, 10}, {Step::Fire, 10, false, kRelease}}},
      {"transfers during the wait move the spell, not the timer",
       {{Step::Idle, 0, false, 10},
        {Step::Idle, 3, false, kAlreadyWaiting},
        {Step::Idle, 4, false, kAlreadyWaiting},
        {Step::Fire, 10, false, 14},
        {Step::Fire, 14, false, kRelease}}},
      {"busy when the timer fires: nothing until the lane falls idle again",
       {{Step::Idle, 0, false, 10},
        {Step::Fire, 10, true, kStop},
        {Step::Idle, 12, false, 22},
        {Step::Fire, 22, false, kRelease}}},
      {"after a release, the next spell is waited for again",
       {{Step::Idle, 0, false, 10},
        {Step::Fire, 10, false, kRelease},
        {Step::Idle, 30, false, 40},
        {Step::Fire, 40, false, kRelease}}},
  };
  const Clock::time_point t0{};
  auto at = [&](int s) { return t0 + std::chrono::seconds(s); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::detail::IdleSpell spell(std::chrono::seconds(10));
    for (const Step& step : c.steps) {
      SCOPED_TRACE(testing::Message()
                   << (step.what == Step::Idle ? "idle at " : "fired at ") << step.at << " s");
      if (step.what == Step::Idle) {
        const std::optional<Clock::time_point> armed = spell.fell_idle(at(step.at));
        if (step.expect == kAlreadyWaiting)
          EXPECT_FALSE(armed);
        else
          EXPECT_EQ(armed, at(step.expect));
        continue;
      }
      const auto fired = spell.fired(at(step.at), step.busy);
      EXPECT_EQ(fired.release, step.expect == kRelease);
      if (step.expect >= 0)
        EXPECT_EQ(fired.wait, at(step.expect));
      else
        EXPECT_FALSE(fired.wait);
    }
  }
}

// A lane that has gone the whole wait without a transfer closes the connections it kept: the
// next request sets up a new one. Before that, the connection is reused.
TEST_F(LaneMemoryTest, AnIdleLaneClosesTheConnectionsItKept) {
  struct Case {
    const char* name;
    std::chrono::milliseconds after;
    std::size_t connections; // for two requests in turn
  };
  const Case cases[] = {{"released at once", std::chrono::milliseconds(0), 2},
                        {"not yet released", std::chrono::hours(1), 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server;
    server.on("GET", "/ok", Reply::json(200, "ok"));
    build_releasing_after(c.after, server);
    EXPECT_EQ(fetch("/ok"), "ok");
    if (c.connections == 2) {
      EXPECT_TRUE(server.wait_for_ended_connections(1)) << "the idle lane kept its connection";
    }
    EXPECT_EQ(fetch("/ok"), "ok");
    EXPECT_EQ(server.connections(), c.connections);
    client.reset();
  }
}

// A request that comes and goes while the lane waits (the usual case) puts the release off until
// the spell after it has lasted the whole wait, not for good. The test stands in for the lane's
// timer and sets it off at the moment the lane set it for, so the second request is inside the
// wait whatever the machine's speed.
TEST_F(LaneMemoryTest, ARequestDuringTheWaitPutsTheReleaseOffOnlyUntilItsOwnSpellEnds) {
  std::mutex m;
  std::condition_variable set;
  std::vector<std::function<void()>> timers; // each call sets off one timer the lane set, in turn
  http::testing::Overrides o;
  o.release_timer = [&](std::function<void()> go_off) {
    {
      std::lock_guard lk(m);
      timers.push_back(std::move(go_off));
    }
    set.notify_all();
  };
  // The `n`th timer the lane set, once it is set.
  auto timer = [&](std::size_t n, std::string_view awaited) {
    std::unique_lock lk(m);
    if (!set.wait_for(lk, bounded::kWaitBound, [&] { return timers.size() >= n; }))
      bounded::give_up(awaited);
    return timers[n - 1];
  };
  gateway.on("GET", "/ok", Reply::json(200, "ok"));
  build(test_settings(), std::move(o));

  EXPECT_EQ(fetch("/ok"), "ok");
  const auto first = timer(1, "the lane to set its timer once the first request was done");
  EXPECT_EQ(fetch("/ok"), "ok");
  first();
  const auto second = timer(2, "the lane to set its timer again, for the second request's spell");
  EXPECT_EQ(gateway.connections(), 1u) << "the second request did not reuse the connection";
  second();
  EXPECT_TRUE(gateway.wait_for_ended_connections(1)) << "the idle lane kept its connection";
  EXPECT_EQ(fetch("/ok"), "ok");
  EXPECT_EQ(gateway.connections(), 2u);
}

// A lane with a transfer still running gives back nothing when another one ends: its connections
// stay in use; once the last transfer has left, they are closed.
TEST_F(LaneMemoryTest, ALaneWithATransferLeftKeepsItsConnections) {
  build_releasing_after(std::chrono::milliseconds(0), gateway);
  Reply stall;
  stall.body = "never sent";
  stall.stall_after_head = true;
  gateway.on("GET", "/stall", stall);
  gateway.on("GET", "/ok", Reply::json(200, "ok"));
  http::Request r;
  r.url = "https://gateway.test/stall";
  auto held = bounded::block_on(
      one_worker,
      [](std::shared_ptr<http::Client> c,
         http::Request r) -> asio::awaitable<std::optional<http::Response>> {
        auto answer = co_await c->send(std::move(r));
        if (!answer)
          co_return std::nullopt;
        co_return std::move(*answer);
      }(client, std::move(r)),
      "the head of the stalled answer");
  ASSERT_TRUE(held);
  EXPECT_EQ(fetch("/ok"), "ok");
  EXPECT_EQ(fetch("/ok"), "ok");
  EXPECT_EQ(gateway.connections(), 2u) << "the second request did not reuse the first's connection";
  held.reset();
  EXPECT_TRUE(gateway.wait_for_ended_connections(2)) << "the lane kept its connections";
}

} // namespace
