// What the token requests send and are answered must not stay behind in any block the process
// gives back, its libraries' included: libcurl builds each request (form body and all) in
// buffers of its own, and the answers pass through its buffers and through OpenSSL's records,
// released with their connections. Every block freed anywhere but on the fake servers' threads is
// searched, from the request until the client and its runtime are gone.
#include <optional>
#include <string_view>

#include "auth_harness.h"
#include "heap_scan.h"

namespace {

using namespace auth_test;
using core::LoginPhase;

// Of URL-safe characters only, so that a form body carries them as they are.
constexpr std::string_view kSentA = "Cq4Wn8Ze2Rt6Ym";
constexpr std::string_view kSentB = "Vh3Lp7Xs1Kd5Jb";
constexpr std::string_view kAnsweredA = "Ag6Tf2Qw9Nc4Hu";
constexpr std::string_view kAnsweredB = "Rj5Mb8Ey3Gv7Ko";

std::string secret(std::string_view prefix, std::string_view marker) {
  return std::string(prefix) + std::string(marker) + "-" + std::string(marker);
}

const std::string kCode = secret("", kSentA);
const std::string kVerifier = secret("", kSentB);
const std::string kOldRefresh = secret("rt-", kSentA);
const std::string kAccess = secret("cvnat_", kAnsweredA);
const std::string kRefresh = secret("rt-", kAnsweredB);

struct Case {
  const char* name;
  // The gateway's answer to each token request.
  std::string answer;
  // Sends the requests on the runtime: true when they came out as the case expects.
  awaitable<bool> (*send)(std::shared_ptr<http::Client> client,
                          std::shared_ptr<auth::Credentials> credentials,
                          const core::Settings& settings);
  // What each request must have carried.
  std::vector<std::string_view> sent;
  std::size_t requests = 1;
  // The gateway's answers end their connections, so that each request after the first comes on
  // a new connection that resumes the TLS session of the one before: the plaintext must be
  // cleansed there too.
  bool close_after_answer = false;
  friend void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
};

awaitable<bool> exchange(std::shared_ptr<http::Client> client, std::shared_ptr<auth::Credentials>,
                         const core::Settings& settings) {
  auto got =
      co_await auth::exchange_code(client, registered(), kCode, kVerifier, settings, &test_clock);
  if (!got)
    co_return false;
  auto token = co_await auth::valid_access_token(*got);
  co_return token.has_value();
}

awaitable<bool> exchange_twice(std::shared_ptr<http::Client> client,
                               std::shared_ptr<auth::Credentials> credentials,
                               const core::Settings& settings) {
  // One co_await per statement: g++ 12 mishandles temporaries shared by two.
  const bool first = co_await exchange(client, credentials, settings);
  const bool second = co_await exchange(client, credentials, settings);
  co_return first ? second : false;
}

awaitable<bool> refused_exchange(std::shared_ptr<http::Client> client,
                                 std::shared_ptr<auth::Credentials>,
                                 const core::Settings& settings) {
  auto got =
      co_await auth::exchange_code(client, registered(), kCode, kVerifier, settings, &test_clock);
  co_return !got && got.error() == LoginPhase::Failed;
}

awaitable<bool> refresh(std::shared_ptr<http::Client>,
                        std::shared_ptr<auth::Credentials> credentials, const core::Settings&) {
  auto token = co_await auth::valid_access_token(credentials);
  co_return token.has_value();
}

class ReleasedMemory : public AuthTest, public testing::WithParamInterface<Case> {
protected:
  void SetUp() override {
    AuthTest::SetUp();
    if (!heap_scan::available())
      GTEST_SKIP() << "only the AddressSanitizer build sees every block the heap takes back";
    own_pool.emplace(1);
    own_client = *http::build_http_client(own_pool->executor(), settings);
  }
  std::optional<runtime::Pool> own_pool;
  std::shared_ptr<http::Client> own_client;
};

TEST_P(ReleasedMemory, TokenRequestsLeaveNoSecretBytesBehind) {
  const Case& c = GetParam();
  Reply answer = Reply::json(200, c.answer);
  if (c.close_after_answer)
    answer.headers.emplace_back("Connection", "close");
  gateway.on("POST", "/cdn-cgi/access/oauth/token", answer);
  // Due for a refresh (10 s left), far from the session's end.
  auto credentials = std::make_shared<auth::Credentials>(
      registered(), own_client,
      auth::TokenSet{core::Secret("cvnat_old"), core::Secret(kOldRefresh), g_now + 10},
      g_now + 86400, settings, &test_clock);

  heap_scan::Scan scan{kSentA, kSentB, kAnsweredA, kAnsweredB};
  const bool as_expected =
      bounded::block_on(own_pool->executor(), c.send(own_client, credentials, settings),
                        std::string("the ") + c.name);
  // Then the client goes, with its connections and handles, and the runtime it ran on.
  credentials.reset();
  own_client.reset();
  own_pool.reset();
  ASSERT_TRUE(gateway.wait_for_ended_connections(gateway.connections()))
      << "the client's connections to end";
  scan.stop();

  EXPECT_TRUE(as_expected) << c.name;
  EXPECT_EQ(scan.found(), 0) << c.name << ": " << scan.first();
  // The secrets did go out (and the answers were taken, above): otherwise the scan looked for
  // bytes that were never there.
  const auto requests = gateway.requests();
  ASSERT_EQ(requests.size(), c.requests) << c.name;
  for (const auto& r : requests)
    for (std::string_view s : c.sent)
      EXPECT_NE(r.body.find(s), std::string::npos) << c.name << ": " << r.body;
  EXPECT_EQ(gateway.resumed_sessions(), c.close_after_answer ? c.requests - 1 : 0) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Token, ReleasedMemory,
    testing::Values(
        Case{"exchange", token_json(kAccess, 3600, kRefresh), exchange, {kCode, kVerifier}},
        Case{"exchange_again_on_a_resumed_session",
             token_json(kAccess, 3600, kRefresh),
             exchange_twice,
             {kCode, kVerifier},
             2,
             true},
        // The access token lacks the prefix: the answer is refused.
        Case{"refused_exchange",
             token_json("xxxxx_" + kAccess, 3600, kRefresh),
             refused_exchange,
             {kCode, kVerifier}},
        Case{"refresh", token_json(kAccess, 3600, kRefresh), refresh, {kOldRefresh}}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
