#pragma once
// What the network-facing tests share: settings that name the fake web and gateway hosts and
// trust the run-time test CA, the gateway's OAuth metadata document, and the diagnostic lines
// captured instead of written.
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.h"
#include "core/settings.h"
#include "test_ca.h"

namespace fakes {

// The production settings with web.test and gateway.test in place of the real hosts.
inline core::Settings test_settings() {
  core::Settings s = core::production_settings();
  s.web_origin = "https://web.test";
  s.web_host = "web.test";
  s.desktop_base_url = "https://web.test/__desktop/";
  s.gateway_origin = "https://gateway.test";
  s.gateway_host = "gateway.test";
  s.ca_file = TestCa::shared().ca_file();
  return s;
}

// The authorization server metadata gateway.test publishes.
inline nlohmann::ordered_json gateway_metadata_json() {
  const std::string base = "https://gateway.test/cdn-cgi/access/oauth/";
  return {{"issuer", "https://gateway.test"},
          {"authorization_endpoint", base + "authorization"},
          {"token_endpoint", base + "token"},
          {"registration_endpoint", base + "registration"},
          {"revocation_endpoint", base + "revoke"},
          {"code_challenge_methods_supported", {"S256"}},
          {"token_endpoint_auth_methods_supported", {"none"}}};
}

// Captures the diagnostic lines written while it lives.
class LogCapture {
public:
  LogCapture() {
    core::set_log_sink([this](std::string_view line) {
      std::lock_guard lock(m_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { core::set_log_sink({}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  std::vector<std::string> lines() const {
    std::lock_guard lock(m_);
    return lines_;
  }
  void clear() {
    std::lock_guard lock(m_);
    lines_.clear();
  }

private:
  mutable std::mutex m_;
  std::vector<std::string> lines_;
};

} // namespace fakes
