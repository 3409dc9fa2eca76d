// The window's navigation and new-window policy, and the reset to the start page. The window
// only ever shows our start page or the loopback origin; pages of the web service are mapped
// onto the loopback origin, outside https links go to the system browser, and the gateway's
// pages or the product's home page mean the user left the web app: back to the start page.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "auth/url_predicates.h"
#include "browser/browser.h"
#include "core/fault.h"
#include "core/local_origin.h"
#include "desktop/desktop.h"
#include "transport/transport.h"
#include "url/url.h"

namespace desktop {

using shell::NavigationDecision;

shell::NavigationDecision handle_navigation(const std::shared_ptr<Desktop>& d, const url::Url& u) {
  if (auth::is_webview_origin(u))
    return NavigationDecision::Allow;
  const auto& transport = *d->transport;

  if (transport::is_loopback_url(transport, u)) {
    if (u.pathname() == "/auth/login") {
      spawn_set_phase_task(d, LoginPhase::Expired);
      return NavigationDecision::Refuse;
    }
    return NavigationDecision::Allow;
  }

  if (auth::is_app_origin(u, d->settings)) {
    auto target = url::parse(transport.origin);
    if (!target)
      core::invariant_broken("loopback-origin-parses"); // our own "http://127.0.0.1:<port>"
    target->set_pathname(auth::transport_path_for(u, d->settings));
    target->set_query(u.query());
    if (d->window->exists())
      (void)d->window->navigate(std::string(target->href())); // a refused request is ignored
    return NavigationDecision::Refuse;
  }

  if (u.has_host() && u.hostname() == d->settings.gateway_host) {
    spawn_set_phase_task(d, LoginPhase::Expired);
    return NavigationDecision::Refuse;
  }

  if (u.scheme() == "https" && u.hostname() == d->settings.product_host &&
      (u.pathname() == "/" || u.pathname() == "/en")) {
    spawn_set_phase_task(d, LoginPhase::Idle);
    return NavigationDecision::Refuse;
  }

  if (u.scheme() == "https") {
    // A failed launch is ignored: the navigation is refused either way.
    (void)browser::open_in_system_browser(u, d->settings);
    return NavigationDecision::Refuse;
  }
  return NavigationDecision::Refuse;
}

shell::NavigationDecision handle_frame_navigation(const std::shared_ptr<Desktop>& d,
                                                  const url::Url& u) {
  if (auth::is_webview_origin(u))
    return NavigationDecision::Allow;
  if (transport::is_loopback_url(*d->transport, u))
    return u.pathname() == "/auth/login" ? NavigationDecision::Refuse : NavigationDecision::Allow;
  // The empty documents pages build their frames from.
  if (u.scheme() == "about" && (u.pathname() == "blank" || u.pathname() == "srcdoc"))
    return NavigationDecision::Allow;
  return NavigationDecision::Refuse;
}

void handle_new_window_request(const std::shared_ptr<Desktop>& d, const url::Url& u) {
  const bool app = auth::is_app_origin(u, d->settings);
  const bool loopback = transport::is_loopback_url(*d->transport, u);
  if (!app && !loopback) {
    (void)browser::open_in_system_browser(u, d->settings); // a failed launch is ignored
    return;
  }
  // Only its effects count: no window is opened, so there is nothing to allow or refuse.
  (void)handle_navigation(d, u);
  if (loopback && d->window->exists())
    (void)d->window->navigate(std::string(u.href())); // a refused request is ignored
}

namespace {
// An address the window reports, decided as a parsed URL; one that does not parse is refused.
NavigationDecision decide_address(const std::shared_ptr<Desktop>& d, const std::string& address,
                                  NavigationDecision (*decide)(const std::shared_ptr<Desktop>&,
                                                               const url::Url&)) {
  auto u = url::parse(address);
  return u ? decide(d, *u) : NavigationDecision::Refuse;
}
} // namespace

shell::NavigationDecision handle_navigation_text(const std::shared_ptr<Desktop>& d,
                                                 const std::string& address) {
  return decide_address(d, address, &handle_navigation);
}

shell::NavigationDecision handle_frame_navigation_text(const std::shared_ptr<Desktop>& d,
                                                       const std::string& address) {
  return decide_address(d, address, &handle_frame_navigation);
}

void handle_new_window_text(const std::shared_ptr<Desktop>& d, const std::string& address) {
  if (auto u = url::parse(address))
    handle_new_window_request(d, *u);
}

void show_local_ui(WindowOps& window) {
  // Both are ignored when refused: only a window that is closed or gone refuses them.
  (void)window.delete_cookie(transport::kSessionCookie, kCookieDomain, "/");
  (void)window.navigate(std::string(core::kStartPageUrl));
}

void reset_to_local_ui(Desktop& d, LoginPhase phase) {
  d.attempt_counter.fetch_add(1);
  {
    std::lock_guard lock(d.slot_mutex);
    if (auto attempt = std::exchange(d.login_slot, std::nullopt))
      attempt->cancelled->store(true);
  }
  transport::drop_pending_callback(*d.transport);
  transport::clear_session(*d.transport);
  std::string locale = transport::current_locale(*d.transport);
  {
    std::lock_guard lock(d.status_mutex);
    d.status.locale = std::move(locale);
  }
  set_phase_and_emit(d, phase);
  if (!d.window->exists())
    return;
  std::weak_ptr<WindowOps> window = d.window;
  // Ignored when it cannot be posted: the reset's state work above stands on its own.
  (void)d.window->post_to_main([window] {
    if (auto w = window.lock())
      show_local_ui(*w);
  });
}

void spawn_set_phase_task(const std::shared_ptr<Desktop>& d, LoginPhase phase) {
  boost::asio::co_spawn(
      d->executor,
      [](std::shared_ptr<Desktop> desk, LoginPhase p) -> boost::asio::awaitable<void> {
        reset_to_local_ui(*desk, p);
        co_return;
      }(d, phase),
      boost::asio::detached);
}

} // namespace desktop
