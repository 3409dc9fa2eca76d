// A relayed request carries the bearer token and the device-context cookie in its head, which
// libcurl builds in buffers of its own: neither may stay behind in any block the process gives
// back, from the request until the client, the loopback server and their runtime are gone. Every
// block freed anywhere but on the fake servers' threads is searched.
#include <gtest/gtest.h>

#include <optional>
#include <string_view>

#include "auth/tokens.h"
#include "fake_server.h"
#include "fixture.h"
#include "heap_scan.h"
#include "http/testing.h"

namespace transport {
namespace {

using fakes::FakeServer;
using fakes::Reply;
using test::TransportFixture;

constexpr std::string_view kBearerMarker = "Bt7Kq2Wm9Xc4Pz";
constexpr std::string_view kDeviceMarker = "c0ffee5eedc0ffee"; // a device context is hex
const std::string kAccess =
    "cvnat_" + std::string(kBearerMarker) + "-" + std::string(kBearerMarker);
const std::string kDevice = std::string(kDeviceMarker) + std::string(48, 'a');

TEST(ReleasedMemory, ARelayedRequestLeavesNoBearerOrDeviceContextBehind) {
  if (!heap_scan::available())
    GTEST_SKIP() << "only the AddressSanitizer build sees every block the heap takes back";
  test::LogCapture log;
  FakeServer gateway{FakeServer::Tls::On};
  FakeServer web{FakeServer::Tls::On};
  http::testing::Overrides o;
  o.connect_to = {"gateway.test:443:127.0.0.1:" + std::to_string(gateway.port()),
                  "web.test:443:127.0.0.1:" + std::to_string(web.port())};
  http::testing::set_overrides(o);
  web.on("GET", "/__desktop/", Reply{200, "OK", {{"Content-Type", "text/html"}}, "<p>app</p>"});

  std::optional<TransportFixture> f;
  f.emplace();
  auth::Metadata m;
  m.issuer = "https://gateway.test";
  m.token_endpoint = "https://gateway.test/cdn-cgi/access/oauth/token";
  auth::RegisteredClient client{"client-1", f->transport().origin + "/__desktop/oauth/callback", m};
  auto credentials = std::make_shared<auth::Credentials>(
      client, *http::build_http_client(f->pool().executor(), f->settings()),
      auth::TokenSet{core::Secret(kAccess), std::nullopt, 4'000'000'000}, 4'000'000'000,
      f->settings());
  const std::string session(create_session(f->transport(), credentials).expose());
  f->transport().current_session()->set_device_context(kDevice);

  heap_scan::Scan scan{kBearerMarker, kDeviceMarker};
  auto r = f->send("GET", "/",
                   {{"Host", f->host()}, {"Cookie", "corvinostria_desktop_session=" + session}});
  // Then the session ends (without a revocation) and the client goes, with its connections and
  // handles, and the runtime it ran on.
  create_session(f->transport(), nullptr);
  credentials.reset();
  f.reset();
  ASSERT_TRUE(web.wait_for_ended_connections(web.connections()))
      << "the relay's connections to end";
  scan.stop();
  http::testing::clear_overrides();

  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200u);
  EXPECT_EQ(scan.found(), 0) << scan.first();
  // The secrets did go out: otherwise the scan looked for bytes never there.
  ASSERT_EQ(web.request_count(), 1u);
  const auto sent = web.requests()[0];
  EXPECT_EQ(sent.header_values("Authorization"), std::vector<std::string>{"Bearer " + kAccess});
  EXPECT_EQ(sent.header_values("Cookie"),
            std::vector<std::string>{"corvinostria_device_context=" + kDevice});
}

} // namespace
} // namespace transport
