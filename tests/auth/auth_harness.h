#pragma once
// The sign-in step tests share: a runtime, a fake gateway and a fake web service reached under
// their setting names over TLS, a movable clock, and the "desktop-auth" lines captured.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <nlohmann/json.hpp>

#include "../http/harness.h"
#include "../support/bounded_block_on.h"
#include "auth/registration.h"
#include "auth/tokens.h"
#include "runtime/race.h"

namespace auth_test {

using namespace http_test;
namespace asio = boost::asio;
using asio::awaitable;
using fakes::FakeServer;
using fakes::Reply;

inline std::atomic<std::uint64_t> g_now{1'000'000};
inline std::uint64_t test_clock() {
  return g_now.load();
}

inline nlohmann::ordered_json metadata_json() {
  return fakes::gateway_metadata_json();
}

inline auth::Metadata valid_metadata() {
  return *auth::parse_metadata(metadata_json().dump());
}

inline constexpr const char* kRedirect = "http://127.0.0.1:40123/__desktop/oauth/callback";

inline auth::RegisteredClient registered() {
  return auth::RegisteredClient{"client-1", kRedirect, valid_metadata()};
}

inline std::string token_json(std::string access, std::uint64_t expires_in,
                              std::optional<std::string> refresh = std::nullopt) {
  nlohmann::ordered_json j{
      {"access_token", access}, {"token_type", "Bearer"}, {"expires_in", expires_in}};
  if (refresh)
    j["refresh_token"] = *refresh;
  return j.dump();
}

// The total time-out given to a request that gets no answer, for the tests of that failure. The
// failure must come after the connection was set up (a TLS handshake with the fake server), which
// this leaves far more time than it takes however loaded the machine.
inline constexpr std::chrono::milliseconds kNoAnswerCap{2000};

class AuthTest : public ::testing::Test {
protected:
  void SetUp() override {
    g_now = 1'000'000;
    route_to(gateway, &web);
    client = *http::build_http_client(pool.executor(), settings);
  }
  void TearDown() override {
    client.reset();
    http::testing::clear_overrides();
  }

  // Runs `a` on the runtime and waits, bounded, for its end.
  template <class T>
  T run(awaitable<T> a, std::string_view awaited = "the operation run at this line",
        std::source_location where = std::source_location::current()) {
    return bounded::block_on(pool.executor(), std::move(a), awaited, where);
  }

  std::shared_ptr<auth::Credentials> credentials(std::string access, std::uint64_t expires_at,
                                                 std::optional<std::string> refresh,
                                                 std::uint64_t deadline) {
    auth::TokenSet t;
    t.access_token = core::Secret(access);
    if (refresh)
      t.refresh_token = core::Secret(*refresh);
    t.expires_at = expires_at;
    return std::make_shared<auth::Credentials>(registered(), client, std::move(t), deadline,
                                               settings, &test_clock);
  }

  runtime::Pool pool{2};
  core::Settings settings = test_settings();
  FakeServer gateway;
  FakeServer web;
  LogCapture log;
  std::shared_ptr<http::Client> client;
};

} // namespace auth_test
