/*
 * Two TLS servers give canned answers to a complete OAuth sign-in and to the account request that
 * follows it. route() sends this process's HTTP clients to them, while the script from
 * write_opener() carries its own copy of the gateway mapping, because it runs as a separate
 * process. A sign-in goes from registration through the authorization redirect to the token
 * endpoint, then on to the web server. Ports are fixed at construction, so routes and scripts are
 * valid only for the object that made them.
 */
#pragma once
// The access gateway and the web service as the whole sign-in meets them, over TLS with the
// test CA and reached under their setting names, plus an opener script that plays the user's
// browser: it asks the gateway's authorization endpoint, follows the redirect to our loopback
// callback and exits 0.
#include <atomic>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <unistd.h>

#include "core/settings.h"
#include "fake_server.h"
#include "http/testing.h"
#include "test_ca.h"
#include "test_world.h"
#include "url/url.h"

namespace scripted {

inline constexpr const char* kWebAppPage =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>Fake web app</title></head>"
    "<body style=\"background:#1d6b3a;color:white;font:32px sans-serif\">"
    "<h1 id=\"fake-web-app\">Fake web app through the relay</h1></body></html>";

class Fakes {
public:
  // The handlers that capture `this` rely on the object staying where it is; the atomic members
  // make the class neither copyable nor movable.
  Fakes() : gateway_(fakes::FakeServer::Tls::On), web_(fakes::FakeServer::Tls::On) {
    const nlohmann::ordered_json metadata = fakes::gateway_metadata_json();
    gateway_.on("GET", "/.well-known/oauth-authorization-server",
                fakes::Reply::json(200, metadata.dump()));
    gateway_.on("POST", "/cdn-cgi/access/oauth/registration", [](const fakes::Received& r) {
      auto body = nlohmann::json::parse(r.body, nullptr, false);
      // Echoes the caller's redirect_uris, or an empty array if the key is missing.
      nlohmann::ordered_json answer{
          {"client_id", "client-e2e"},
          {"redirect_uris", body.value("redirect_uris", nlohmann::json::array())},
          {"token_endpoint_auth_method", "none"}};
      return fakes::Reply::json(201, answer.dump());
    });
    gateway_.on("GET", "/cdn-cgi/access/oauth/authorization", [](const fakes::Received& r) {
      std::string redirect, state;
      auto q = r.target.find('?');
      for (auto& [k, v] :
           url::form_urldecode(q == std::string::npos ? "" : r.target.substr(q + 1))) {
        if (k == "redirect_uri")
          redirect = v;
        if (k == "state")
          state = v;
      }
      // The "?" is added unconditionally, so the redirect URI must have no query of its own. The
      // state goes back as received, which lets the client match the callback to its attempt.
      std::string location = redirect + "?";
      location += url::form_urlencode({{"code", "code-from-gateway"}, {"state", state}});
      fakes::Reply reply;
      reply.status = 302;
      reply.reason = "Found";
      reply.headers = {{"Location", location}};
      return reply;
    });
    gateway_.on("POST", "/cdn-cgi/access/oauth/token", [this](const fakes::Received&) {
      // One increment names both tokens, so they stay a pair: the first answer holds
      // cvnat_access_1 and refresh_1, the next cvnat_access_2 and refresh_2. The request is not
      // inspected, so any grant gets a new pair.
      int n = ++tokens_issued_;
      nlohmann::ordered_json t{{"access_token", "cvnat_access_" + std::to_string(n)},
                               {"token_type", "Bearer"},
                               {"expires_in", 3600},
                               {"refresh_token", "refresh_" + std::to_string(n)}};
      return fakes::Reply::json(200, t.dump());
    });
    gateway_.on("POST", "/cdn-cgi/access/oauth/revoke", fakes::Reply::json(200, "{}"));
    web_.on("GET", "/__desktop/api/me", [this](const fakes::Received&) {
      // Read on each request, so a status set in mid-test applies from the next one; the body
      // stays the same even for an error status.
      return fakes::Reply::json(account_status_.load(),
                                R"({"id":"user-1","email":"user@example.org"})");
    });
    fakes::Reply page;
    page.headers = {{"Content-Type", "text/html; charset=utf-8"}};
    page.body = kWebAppPage;
    web_.on("GET", "/__desktop/", page);
  }

  // Points the settings' names at the fakes for every client of this process.
  void route() {
    http::testing::Overrides o;
    // The form is host:port:connect-host:connect-port. Only the connection is redirected, so TLS
    // still checks the certificate against gateway.test.
    o.connect_to.push_back("gateway.test:443:127.0.0.1:" + std::to_string(gateway_.port()));
    o.connect_to.push_back("web.test:443:127.0.0.1:" + std::to_string(web_.port()));
    http::testing::set_overrides(std::move(o));
  }

  // Writes the browser-playing opener into `dir` and gives its path. With `follow` false it
  // only records that it was started, like a browser whose user never signs in.
  std::string write_opener(const std::filesystem::path& dir, bool follow = true) const {
    std::filesystem::create_directories(dir);
    auto path = dir / (follow ? "browser" : "idle-browser");
    std::ofstream out(path);
    out << "#!/bin/sh\n"
        << "echo \"$1\" >> \"" << (dir / "opened").string() << "\"\n";
    if (follow) {
      // Without -L curl stops at the 302 and prints its target. An HTTP error alone does not make
      // curl fail, so the empty-target check below catches an answer that has no redirect.
      out << "loc=$(/usr/bin/curl -s --noproxy '*' --cacert '" << fakes::TestCa::shared().ca_file()
          << "' --connect-to 'gateway.test:443:127.0.0.1:" << gateway_.port()
          << "' -o /dev/null -w '%{redirect_url}' \"$1\") || exit 1\n"
          << "[ -n \"$loc\" ] || exit 1\n"
          << "/usr/bin/curl -s --noproxy '*' -o /dev/null \"$loc\" || exit 1\n";
    }
    out << "exit 0\n";
    // Closed before anyone can run it: this flushes the script, and Linux refuses to execute a
    // file still open for writing.
    out.close();
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path.string();
  }

  core::Settings settings(std::string opener) const {
    core::Settings s = fakes::test_settings();
    s.browser_opener = std::move(opener);
    return s;
  }

  std::size_t count(const fakes::FakeServer& s, std::string_view method,
                    std::string_view path) const {
    std::size_t n = 0;
    for (const auto& r : s.requests())
      if (r.method == method && r.path() == path)
        ++n;
    return n;
  }

  fakes::FakeServer& gateway() { return gateway_; }
  fakes::FakeServer& web() { return web_; }
  // Atomic, so a test may change it while a handler reads it.
  void set_account_status(int status) { account_status_ = status; }

private:
  fakes::FakeServer gateway_;
  fakes::FakeServer web_;
  std::atomic<int> tokens_issued_{0};
  std::atomic<int> account_status_{200};
};

} // namespace scripted
