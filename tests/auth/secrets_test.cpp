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
} // namespace

namespace {

using namespace auth_test;
using core::LoginPhase;

class SecretsTest : public AuthTest {
protected:
  void SetUp() override {
    AuthTest::SetUp();
    freed_blocks::g_markers = {std::string_view(kMarker)};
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

} // namespace
