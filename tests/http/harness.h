#pragma once
// What the client tests share: a runtime, a fake gateway reached under its real name, and the
// diagnostic lines captured instead of written.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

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

} // namespace http_test
