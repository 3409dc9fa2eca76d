// Token bytes must not stay behind in memory the sign-in gives back. The heap is watched here:
// every block freed on the runtime's thread is searched for the test tokens before it goes.
#include <string_view>

#include "../support/bounded_block_on.h"
#include "../support/freed_blocks.h"
#include "auth_harness.h"

namespace {
using freed_blocks::g_found;
using freed_blocks::g_scanning;
constexpr char kMarker[] = "Zq8Xm4rk3r";
// Secrets that grow when form-encoded: "/", "+" and "=" become three bytes each. The marker
// carries all three and a secret repeats it, so that both ends of an encoded body hold whole
// copies: the early ones are in every block a growing encoder leaves behind, the late ones lie
// past the body's unencoded length, where a wipe sized by the unencoded text stops.
constexpr std::string_view kGrowingMarker = "Yk7/Pw+3v=Qd";
constexpr std::string_view kGrowingMarkerEncoded = "Yk7%2FPw%2B3v%3DQd";
std::string growing_secret() {
  std::string s;
  for (int i = 0; i < 16; ++i)
    s += kGrowingMarker;
  return s;
}
// The exchange reads its code and verifier by reference while it runs, so they outlive it here.
const std::string kGrowingSecret = growing_secret();

} // namespace

namespace {

using namespace auth_test;
using core::LoginPhase;

class SecretsTest : public AuthTest {
protected:
  void SetUp() override {
    AuthTest::SetUp();
    freed_blocks::set_markers({std::string_view(kMarker)});
    freed_blocks::g_thread = bounded::block_on(
        single.executor(),
        []() -> awaitable<std::thread::id> { co_return std::this_thread::get_id(); }(),
        "the runtime thread to say who it is");
    client = *http::build_http_client(single.executor(), settings);
    g_found = 0;
  }
  void TearDown() override {
    g_scanning = false;
    AuthTest::TearDown();
  }
  runtime::Pool single{1};
};

TEST_F(SecretsTest, RejectedTokenAnswerLeavesNoTokenBytes) {
  const std::string access = std::string("xxxxx_") + kMarker + "access"; // wrong prefix
  const std::string refresh = std::string(kMarker) + "refresh";
  gateway.on("POST", "/cdn-cgi/access/oauth/token",
             Reply::json(200, token_json(access, 3600, refresh)));
  g_scanning = true;
  auto r = bounded::block_on(
      single.executor(),
      [](std::shared_ptr<http::Client> c, const core::Settings& s) {
        return auth::exchange_code(c, registered(), "code", "verifier", s, &test_clock);
      }(client, settings),
      "the code exchange");
  g_scanning = false;
  EXPECT_EQ(r.error(), LoginPhase::Failed);
  EXPECT_EQ(g_found.load(), 0);
}

TEST_F(SecretsTest, ReleasedCredentialsLeaveNoTokenBytes) {
  const std::string access = std::string("cvnat_") + kMarker + "access";
  const std::string refresh = std::string(kMarker) + "refresh";
  gateway.on("POST", "/cdn-cgi/access/oauth/token",
             Reply::json(200, token_json(access, 3600, refresh)));
  gateway.on("POST", "/cdn-cgi/access/oauth/revoke", Reply::json(200, ""));
  g_scanning = true;
  bool ok = bounded::block_on(
      single.executor(),
      [](std::shared_ptr<http::Client> c, const core::Settings& s) -> awaitable<bool> {
        auto cred =
            co_await auth::exchange_code(c, registered(), "code", "verifier", s, &test_clock);
        if (!cred)
          co_return false;
        auto token = co_await auth::valid_access_token(*cred);
        co_await auth::revoke_tokens(*cred);
        co_return token.has_value(); // the copy, the credentials and their token set go here
      }(client, settings),
      "the exchange, use and revocation of the tokens");
  g_scanning = false;
  EXPECT_TRUE(ok);
  EXPECT_EQ(g_found.load(), 0);
}

// The three token requests whose form bodies carry a secret: the code exchange (code and
// verifier), the refresh and the revocation (the refresh token).
struct BodyCase {
  const char* name;
  const char* path;
  // Sends the request on the runtime; the credentials hold the growing secret as their refresh
  // token and are due for a refresh.
  awaitable<void> (*send)(std::shared_ptr<http::Client> client,
                          std::shared_ptr<auth::Credentials> credentials,
                          const core::Settings& settings);
  friend void PrintTo(const BodyCase& c, std::ostream* os) { *os << c.name; }
};

class FormBodySecrets : public SecretsTest, public testing::WithParamInterface<BodyCase> {};

TEST_P(FormBodySecrets, LeaveNeitherRawNorEncodedSecretBytes) {
  const BodyCase& c = GetParam();
  freed_blocks::set_markers({kGrowingMarker, kGrowingMarkerEncoded});
  gateway.on("POST", "/cdn-cgi/access/oauth/token",
             Reply::json(200, token_json("cvnat_fresh", 3600, std::string("rt-fresh"))));
  gateway.on("POST", "/cdn-cgi/access/oauth/revoke", Reply::json(200, ""));
  // 10 s left: due for a refresh, far from the session's end.
  auto credentials = this->credentials("cvnat_old", g_now + 10, kGrowingSecret, g_now + 86400);
  g_scanning = true;
  bounded::block_on(single.executor(), c.send(client, std::move(credentials), settings),
                    std::string("the ") + c.name + " request");
  g_scanning = false;
  EXPECT_EQ(g_found.load(), 0) << "a freed block held the secret of the " << c.name << " body";
  // The secret did go out, encoded: otherwise the scan looked for nothing.
  auto requests = gateway.requests();
  ASSERT_EQ(requests.size(), 1u) << c.name;
  EXPECT_EQ(requests[0].path(), c.path) << c.name;
  EXPECT_NE(requests[0].body.find(kGrowingMarkerEncoded), std::string::npos) << requests[0].body;
}

INSTANTIATE_TEST_SUITE_P(
    TokenRequests, FormBodySecrets,
    testing::Values(
        BodyCase{"exchange", "/cdn-cgi/access/oauth/token",
                 [](std::shared_ptr<http::Client> client, std::shared_ptr<auth::Credentials>,
                    const core::Settings& s) -> awaitable<void> {
                   auto r = co_await auth::exchange_code(client, registered(), kGrowingSecret,
                                                         kGrowingSecret, s, &test_clock);
                   EXPECT_TRUE(r.has_value());
                 }},
        BodyCase{"refresh", "/cdn-cgi/access/oauth/token",
                 [](std::shared_ptr<http::Client>, std::shared_ptr<auth::Credentials> cred,
                    const core::Settings&) -> awaitable<void> {
                   auto token = co_await auth::valid_access_token(cred);
                   EXPECT_TRUE(token.has_value());
                 }},
        BodyCase{
            "revocation", "/cdn-cgi/access/oauth/revoke",
            [](std::shared_ptr<http::Client>, std::shared_ptr<auth::Credentials> cred,
               const core::Settings&) -> awaitable<void> { co_await auth::revoke_tokens(cred); }}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
