// The URL predicates, each over a table of URLs as the parser leaves them.
#include "auth/url_predicates.h"

#include <gtest/gtest.h>

namespace {

core::Settings test_settings() {
  core::Settings s;
  s.web_origin = "https://app.corvinostria.ai";
  s.web_host = "app.corvinostria.ai";
  s.gateway_origin = "https://corvinostriaai.cloudflareaccess.com";
  s.gateway_host = "corvinostriaai.cloudflareaccess.com";
  return s;
}

url::Url parsed(std::string_view text) {
  auto u = url::parse(text);
  EXPECT_TRUE(u.has_value()) << text;
  return u ? *u : url::Url{};
}

struct BoolCase {
  std::string_view url;
  bool expected;
};

TEST(UrlPredicates, AppOrigin) {
  const auto settings = test_settings();
  const BoolCase cases[] = {
      {"https://app.corvinostria.ai/", true},
      {"https://app.corvinostria.ai", true},
      {"https://app.corvinostria.ai/anything?x#y", true},
      {"https://app.corvinostria.ai:443/", true},
      {"https://APP.Corvinostria.AI/", true},   // parsing lowers the host
      {"https://app.corvinostria.ai./", false}, // a different serialized host
      {"https://app.corvinostria.ai:8443/", false},
      {"http://app.corvinostria.ai/", false},
      {"http://app.corvinostria.ai:443/", false},
      {"wss://app.corvinostria.ai/", false},
      {"https://user@app.corvinostria.ai/", false},
      {"https://:secret@app.corvinostria.ai/", false},
      {"https://user:secret@app.corvinostria.ai/", false},
      {"https://evil.app.corvinostria.ai/", false},
      {"https://xapp.corvinostria.ai/", false},
      {"https://app.corvinostria.ai.evil.test/", false},
      {"https://corvinostria.ai/", false},
      {"blob:https://app.corvinostria.ai/uuid", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(auth::is_app_origin(parsed(c.url), settings), c.expected) << c.url;
  }
}

TEST(UrlPredicates, TransportUrlAndItsPath) {
  const auto settings = test_settings();
  struct Case {
    std::string_view url;
    bool transport;
    std::string_view path;
  };
  const Case cases[] = {
      {"https://app.corvinostria.ai/__desktop", true, "/"},
      {"https://app.corvinostria.ai/__desktop/", true, "/"},
      {"https://app.corvinostria.ai/__desktop/api/x", true, "/api/x"},
      {"https://app.corvinostria.ai/__desktop/a/b?q=1#f", true, "/a/b"},
      {"https://app.corvinostria.ai/__desktop?q", true, "/"},
      {"https://app.corvinostria.ai/__desktop//x", true, "//x"},
      {"https://app.corvinostria.ai:443/__desktop/a", true, "/a"},
      {"https://app.corvinostria.ai/__desktopx", false, "/__desktopx"},
      {"https://app.corvinostria.ai/__DESKTOP/a", false, "/__DESKTOP/a"},
      {"https://app.corvinostria.ai/other/__desktop/", false, "/other/__desktop/"},
      {"https://app.corvinostria.ai/other", false, "/other"},
      {"https://app.corvinostria.ai/__desktop/../x", false, "/x"}, // resolved by parsing
      {"https://app.corvinostria.ai/__desktop/%2e%2e/x", false, "/x"},
      {"https://app.corvinostria.ai/%5F_desktop/a", false, "/%5F_desktop/a"},
      {"https://other.example/__desktop/a", false, "/__desktop/a"},
      {"https://app.corvinostria.ai:8443/__desktop/a", false, "/__desktop/a"},
      {"http://app.corvinostria.ai/__desktop/a", false, "/__desktop/a"},
      {"https://u@app.corvinostria.ai/__desktop/a", false, "/__desktop/a"},
  };
  for (const auto& c : cases) {
    auto u = parsed(c.url);
    EXPECT_EQ(auth::is_transport_url(u, settings), c.transport) << c.url;
    EXPECT_EQ(auth::transport_path_for(u, settings), c.path) << c.url;
  }
}

TEST(UrlPredicates, WebviewOrigin) {
  const BoolCase cases[] = {
      {"corvinostria://app/index.html", true},
      {"corvinostria://app/", true},
      {"corvinostria://app", true},
      {"corvinostria://APP/x", false}, // opaque hosts keep their case
      {"CORVINOSTRIA://app/x", true},  // schemes do not
      {"corvinostria://app:8080/x?q#f", true},
      {"corvinostria://u:p@app/x", true},
      {"corvinostria://other/index.html", false},
      {"corvinostria:app/index.html", false},
      {"corvinostria:///index.html", false},
      {"http://app.corvinostria.localhost/", true},
      {"http://APP.corvinostria.localhost:1234/any/path", true},
      {"https://app.corvinostria.localhost/", false},
      {"http://corvinostria.localhost/", false},
      {"http://127.0.0.1:40123/", false},
      {"https://app.corvinostria.ai/", false},
      {"http://example.com/", false},
      {"about:blank", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(auth::is_webview_origin(parsed(c.url)), c.expected) << c.url;
}

TEST(UrlPredicates, AccessEndpoint) {
  const auto settings = test_settings();
  const std::string base = "https://corvinostriaai.cloudflareaccess.com/cdn-cgi/access/oauth/";
  struct Case {
    std::string text;
    std::string_view kind;
    bool expected;
  };
  const Case cases[] = {
      {base + "authorization", "authorization", true},
      {base + "token", "token", true},
      {base + "registration", "registration", true},
      {base + "revoke", "revoke", true},
      {"https://corvinostriaai.cloudflareaccess.com:443/cdn-cgi/access/oauth/token", "token", true},
      {"HTTPS://CorvinostriaAI.cloudflareaccess.com/cdn-cgi/access/oauth/token", "token", true},
      {"https://corvinostriaai.cloudflareaccess.com/cdn-cgi/access/x/../oauth/token", "token",
       true},
      {base + "revocation", "revoke", false},
      {base + "token", "authorization", false},
      {base + "token/", "token", false},
      {base + "tokens", "token", false},
      {base + "TOKEN", "token", false},
      {base + "token?x", "token", false},
      {base + "token?", "token", false},
      {base + "token#", "token", false},
      {base + "token#x", "token", false},
      {"https://corvinostriaai.cloudflareaccess.com:8443/cdn-cgi/access/oauth/token", "token",
       false},
      {"https://user@corvinostriaai.cloudflareaccess.com/cdn-cgi/access/oauth/token", "token",
       false},
      {"https://:pw@corvinostriaai.cloudflareaccess.com/cdn-cgi/access/oauth/token", "token",
       false},
      {"http://corvinostriaai.cloudflareaccess.com/cdn-cgi/access/oauth/token", "token", false},
      {"https://evil.corvinostriaai.cloudflareaccess.com/cdn-cgi/access/oauth/token", "token",
       false},
      {"https://app.corvinostria.ai/cdn-cgi/access/oauth/token", "token", false},
      {"/cdn-cgi/access/oauth/token", "token", false}, // not absolute
      {"", "token", false},
      {"https://corvinostriaai.cloudflareaccess.com:99999/cdn-cgi/access/oauth/token", "token",
       false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(auth::is_access_endpoint(c.text, c.kind, settings), c.expected) << c.text;
  }
}

TEST(UrlPredicates, LoopbackRedirect) {
  const BoolCase cases[] = {
      {"http://127.0.0.1:40123/__desktop/oauth/callback", true},
      {"http://127.0.0.1:1/__desktop/oauth/callback", true},
      {"HTTP://127.0.0.1:40123/__desktop/oauth/callback", true},
      {"https://127.0.0.1:40123/__desktop/oauth/callback", false},
      {"http://localhost:40123/__desktop/oauth/callback", false},
      {"http://127.0.0.1/__desktop/oauth/callback", false},
      {"http://127.0.0.1:80/__desktop/oauth/callback", false}, // a default port is dropped
      {"http://127.0.0.1:40123/__desktop/oauth/callback/", false},
      {"http://127.0.0.1:40123/__desktop/oauth/callback?a=1", false},
      {"http://127.0.0.1:40123/__desktop/oauth/callback?", false},
      {"http://127.0.0.1:40123/__desktop/oauth/callback#x", false},
      {"http://127.0.0.1:40123/__desktop/oauth/callback#", false},
      {"http://u@127.0.0.1:40123/__desktop/oauth/callback", false},
      {"http://:p@127.0.0.1:40123/__desktop/oauth/callback", false},
      {"http://127.0.0.2:40123/__desktop/oauth/callback", false},
      {"http://[::1]:40123/__desktop/oauth/callback", false},
      {"not a url", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(auth::is_loopback_redirect(c.url), c.expected) << c.url;
}

TEST(UrlPredicates, LoopbackOrigin) {
  const std::string_view origin = "http://127.0.0.1:40123";
  const BoolCase cases[] = {
      {"http://127.0.0.1:40123/", true},
      {"http://127.0.0.1:40123", true},
      {"http://127.0.0.1:40123/any/path?q=1#frag", true},
      {"http://127.0.0.1:40123/auth/login", true},
      {"http://0x7f.0.0.1:40123/", true}, // the parser's IPv4 forms serialize alike
      {"http://u@127.0.0.1:40123/", false},
      {"http://u:p@127.0.0.1:40123/", false},
      {"http://:p@127.0.0.1:40123/", false},
      {"http://localhost:40123/", false},
      {"https://127.0.0.1:40123/", false},
      {"ws://127.0.0.1:40123/", false},
      {"http://127.0.0.1:40124/", false},
      {"http://127.0.0.1/", false},
      {"blob:http://127.0.0.1:40123/uuid", true}, // its origin is the inner URL's
      {"data:text/html,x", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(auth::matches_loopback_origin(origin, parsed(c.url)), c.expected) << c.url;
  }
}

} // namespace
