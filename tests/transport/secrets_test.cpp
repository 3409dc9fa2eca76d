// The callback's query values and the relay's cookie must not stay behind in memory given back
// to the heap. Every block freed on the test's thread while scanning is searched for a marker.
#include <gtest/gtest.h>

#include "../support/bounded_block_on.h"
#include "../support/freed_blocks.h"
#include "fixture.h"
#include "transport/handler.h"
#include "transport/relay.h"

namespace {
constexpr std::string_view kMarker = "Zq8Xm4rk3r"; // short enough for a string's inline buffer
constexpr std::string_view kHexMarker = "c0ffee5eedc0ffee";

// Scans what is freed on this thread while it lives.
struct Scan : freed_blocks::Scan {
  Scan() : freed_blocks::Scan{kMarker, kHexMarker} {}
};
} // namespace

namespace transport {
namespace {

namespace asio = boost::asio;

TEST(Secrets, TheCallbackQueryLeavesNoCodeOrStateBytes) {
  runtime::Pool pool{1};
  auto t = new_transport("http://127.0.0.1:40123", test::test_settings(), pool.executor());
  // The marker is 10 bytes; the suffixes push state and long_code past a string's inline buffer,
  // so a copy of either takes a heap block that the scan sees when it is freed.
  const std::string state = std::string(kMarker) + "-state-long-enough-for-the-heap";
  const std::string long_code = std::string(kMarker) + "-code-long-enough-for-the-heap";
  std::string many_pairs;
  // The pairs run from &p0=v to &p39=v and add 230 bytes, so the query has 40 further names to get
  // through.
  for (int i = 0; i < 40; ++i)
    many_pairs += "&p" + std::to_string(i) + "=v";
  struct Case {
    std::string name;
    std::string query;
    unsigned status;
  };
  // The mismatched state differs by one trailing x, so it still begins with the registered value.
  // The encoded code carries a plus and a %41 to decode, while its state still matches.
  const Case cases[] = {
      {"long code, matching state", "code=" + long_code + "&state=" + state, 200},
      {"short code among many pairs",
       "code=" + std::string(kMarker) + many_pairs + "&state=" + state, 200},
      {"state mismatch", "code=" + long_code + "&state=" + state + "x" + many_pairs, 400},
      {"encoded forms", "code=" + long_code + "+%41&state=" + state + many_pairs, 200},
      {"second code", "code=" + long_code + "&code=" + long_code + "&state=" + state, 400},
  };
  for (const auto& c : cases) {
    auto receiver = register_callback(*t, state);
    // The request is built before the scan starts, so the temporaries from joining its target do
    // not count.
    LoopbackRequest req;
    req.method = "GET";
    req.target = "/__desktop/oauth/callback?" + c.query;
    req.headers = {{"Host", "127.0.0.1:40123"}};
    {
      test::LogCapture quiet;
      Scan scan;
      LoopbackResponse r = handle_oauth_callback(*t, req);
      EXPECT_EQ(r.status, c.status) << c.name;
      EXPECT_EQ(scan.found(), 0) << c.name;
    }
    // The drop comes before the receive, so the wait can end even where the request was refused
    // and no outcome was delivered.
    drop_pending_callback(*t);
    auto got = bounded::block_on(pool.executor(), receiver.receive(), "the callback's outcome");
    EXPECT_EQ(got.has_value(), c.status == 200) << c.name;
  }
}

// If composing outgrew its buffer, the old block would be freed with the device marker in it and
// be counted.
TEST(Secrets, TheRelayCookieIsOneBlock) {
  const std::string device = std::string(kHexMarker) + std::string(48, 'a');
  const std::optional<core::Secret> with_device{core::Secret(device)};
  struct Case {
    const std::optional<core::Secret>* device;
    std::optional<std::string_view> locale;
    std::string expected;
  };
  const std::optional<core::Secret> none;
  // Locales are taken by exact match: es and en are written, EN and fr are left out. With neither
  // part the cookie is empty, with no separator left over.
  const Case cases[] = {
      {&with_device, "es", "corvinostria_device_context=" + device + "; corvinostria_locale=es"},
      {&with_device, "en", "corvinostria_device_context=" + device + "; corvinostria_locale=en"},
      {&with_device, "EN", "corvinostria_device_context=" + device},
      {&with_device, std::nullopt, "corvinostria_device_context=" + device},
      {&none, "en", "corvinostria_locale=en"},
      {&none, "fr", ""},
      {&none, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    Scan scan;
    std::string cookie = compose_relay_cookie(*c.device, c.locale);
    EXPECT_EQ(cookie, c.expected);
    // The finished string is wiped before the count is read, so a marker found here came from a
    // block dropped while composing.
    core::wipe(cookie);
    EXPECT_EQ(scan.found(), 0) << c.expected;
  }
}

} // namespace
} // namespace transport
