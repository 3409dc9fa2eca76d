#pragma once
// Every outside endpoint of the program, in one value. The program has no configuration:
// `production_settings()` is compiled in; tests build their own value pointing at local fakes.
#include <cstdint>
#include <string>

namespace core {

struct Settings {
  std::string web_origin;          // https origin of the web service (27 characters)
  std::string web_host;            // its host (19)
  std::string desktop_base_url;    // web_origin + "/__desktop/" (38)
  std::string api_origin;          // the web service's API origin (27)
  std::string gateway_origin;      // access gateway origin, also the expected issuer (43)
  std::string gateway_host;        // its host (35)
  std::string product_host;        // the product web site's host (15)
  std::string access_token_prefix; // "cvnat_" (6)
  std::string app_identifier;      // "ai.corvinostria.desktop.poc"
  std::string agent_host;          // "127.0.0.1"
  std::uint16_t agent_port = 8789;
  std::string browser_opener; // "/usr/bin/xdg-open"
  // Empty: the HTTPS client's own default roots. A test value names a CA file.
  std::string ca_file;
};

// The compiled-in values the program runs with.
const Settings& production_settings();

} // namespace core
