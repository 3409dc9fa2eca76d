#pragma once
// What the client tests share: a runtime, a fake gateway reached under its real name, and the
// diagnostic lines captured instead of written.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <expected>
#include <memory>

#include "../support/bounded_block_on.h"
#include "core/log.h"
#include "core/settings.h"
#include "fake_server.h"
#include "http/client.h"
#include "http/testing.h"
#include "runtime/pool.h"
#include "test_ca.h"
#include "test_world.h"

namespace http_test {

using fakes::LogCapture;
using fakes::test_settings;

// Points gateway.test:443 and web.test:443 at the fakes.
inline void route_to(const fakes::FakeServer& gateway, const fakes::FakeServer* web = nullptr,
                     http::testing::Overrides o = {}) {
  o.connect_to.push_back("gateway.test:443:127.0.0.1:" + std::to_string(gateway.port()));
  if (web)
    o.connect_to.push_back("web.test:443:127.0.0.1:" + std::to_string(web->port()));
  http::testing::set_overrides(std::move(o));
}

inline std::string text(const core::SecretBytes& b) {
  return std::string(b.begin(), b.end());
}

// Sends `r` from `worker` and reads its body as text, waiting (bounded) for both. An error:
// libcurl's code when no answer came, -1 when its body could not be read.
inline std::expected<std::string, int> fetch_text(boost::asio::any_io_executor worker,
                                                  std::shared_ptr<http::Client> client,
                                                  http::Request r) {
  return bounded::block_on(
      worker,
      [](std::shared_ptr<http::Client> c,
         http::Request r) -> boost::asio::awaitable<std::expected<std::string, int>> {
        auto answer = co_await c->send(std::move(r));
        if (!answer)
          co_return std::unexpected(answer.error().curl_code);
        auto body = co_await http::read_response_body(std::move(*answer));
        if (!body)
          co_return std::unexpected(-1);
        co_return text(*body);
      }(std::move(client), std::move(r)),
      "the answer and its body");
}

} // namespace http_test
