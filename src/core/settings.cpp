/*
 * Supplies the one set of endpoint values compiled into the program.
 */
#include "core/settings.h"

namespace core {

const Settings& production_settings() {
  // Built on the first call, once even if threads race for it, and kept until process exit, so a
  // Desktop can store a reference.
  static const Settings s{
      .web_origin = "https://app.corvinostria.ai",
      .web_host = "app.corvinostria.ai",
      .desktop_base_url = "https://app.corvinostria.ai/__desktop/",
      .api_origin = "https://api.corvinostria.ai",
      .gateway_origin = "https://corvinostriaai.cloudflareaccess.com",
      .gateway_host = "corvinostriaai.cloudflareaccess.com",
      .product_host = "corvinostria.ai",
      .access_token_prefix = "cvnat_",
      .app_identifier = "ai.corvinostria.desktop.poc",
      .agent_host = "127.0.0.1",
      .agent_port = 8789,
      .browser_opener = "/usr/bin/xdg-open",
      .ca_file = "",
  };
  return s;
}

} // namespace core
