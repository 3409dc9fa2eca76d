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

namespace http_test {

class LogCapture {
public:
  LogCapture() {
    core::set_log_sink([this](std::string_view l) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(l);
    });
  }
  ~LogCapture() { core::set_log_sink({}); }
  std::vector<std::string> lines() const {
    std::lock_guard lk(mu_);
    return lines_;
  }
  void clear() {
    std::lock_guard lk(mu_);
    lines_.clear();
  }

private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

inline core::Settings test_settings() {
  core::Settings s = core::production_settings();
  s.web_origin = "https://web.test";
  s.web_host = "web.test";
  s.desktop_base_url = "https://web.test/__desktop/";
  s.gateway_origin = "https://gateway.test";
  s.gateway_host = "gateway.test";
  s.ca_file = fakes::TestCa::shared().ca_file();
  return s;
}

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
