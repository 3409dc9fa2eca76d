// One sign-in attempt, from the registered client to the window showing the web app through
// the loopback relay. The flow never reports a failure phase itself: it ends with the phase
// and the login task reports it.
#include <boost/asio/this_coro.hpp>

#include "auth/account.h"
#include "auth/pkce.h"
#include "auth/registration.h"
#include "auth/tokens.h"
#include "browser/browser.h"
#include "core/fault.h"
#include "desktop/desktop.h"
#include "http/client.h"
#include "transport/transport.h"
#include "url/url.h"

namespace desktop {

boost::asio::awaitable<SignInResult> run_sign_in(std::shared_ptr<Desktop> d,
                                                 SignInRequest request) {
  using std::unexpected;
  const auto& settings = d->settings;
  std::shared_ptr<transport::Transport> transport = d->transport;

  auto client = http::build_http_client(d->executor, settings);
  if (!client)
    co_return unexpected(LoginPhase::Failed);

  auto registered = co_await auth::registered_client(transport->sign_in_lock, transport->origin,
                                                     **client, settings);
  if (!registered)
    co_return unexpected(registered.error());

  auth::PkcePair pair = auth::generate_pkce();
  auto receiver = transport::register_callback(*transport, pair.state.expose());
  {
    url::Url authorization = auth::build_authorization_url(pair, *registered, settings);
    // Whatever kept the browser from opening, the attempt has failed.
    if (!browser::open_in_system_browser(authorization, settings))
      co_return unexpected(LoginPhase::Failed);
  }

  auto message = co_await receiver.receive();
  if (!message)
    co_return unexpected(LoginPhase::Cancelled);
  if (auto* phase = std::get_if<LoginPhase>(&*message))
    co_return unexpected(*phase);
  core::Secret code = std::move(std::get<core::Secret>(*message));

  if (request.cancelled->load())
    co_return unexpected(LoginPhase::Cancelled);
  if (!set_phase_if_current(*d, request.attempt_id, LoginPhase::Verifying))
    co_return unexpected(LoginPhase::Cancelled);

  auto credentials = co_await auth::exchange_code(*client, *registered, code.expose(),
                                                  pair.code_verifier.expose(), settings);
  code.clear();
  if (!credentials)
    co_return unexpected(credentials.error());

  if (auto account = co_await auth::check_account(*credentials, request.locale); !account)
    co_return unexpected(account.error());

  // From here on nothing waits, so the flow cannot be abandoned half-way through the hand-off.
  if (request.cancelled->load())
    co_return unexpected(LoginPhase::Cancelled);
  if (!set_phase_if_current(*d, request.attempt_id, LoginPhase::Loading))
    co_return unexpected(LoginPhase::Cancelled);

  std::lock_guard lock(d->slot_mutex);
  if (!d->login_slot || d->login_slot->attempt_id != request.attempt_id ||
      request.cancelled->load())
    co_return unexpected(LoginPhase::Cancelled);

  core::Secret token = transport::create_session(*transport, std::move(*credentials));

  shell::Cookie session_cookie;
  session_cookie.name = std::string(transport::kSessionCookie);
  session_cookie.value = token.copy();
  session_cookie.domain = std::string(kCookieDomain);
  session_cookie.path = "/";
  session_cookie.http_only = true;
  session_cookie.same_site = shell::SameSite::Lax;
  if (!d->window->add_cookie(std::move(session_cookie)))
    co_return unexpected(LoginPhase::Failed);

  if (request.explicit_language) {
    shell::Cookie locale_cookie;
    locale_cookie.name = std::string(transport::kLocaleCookie);
    locale_cookie.value = core::Secret(request.locale);
    locale_cookie.domain = std::string(kCookieDomain);
    locale_cookie.path = "/";
    locale_cookie.http_only = false;
    locale_cookie.same_site = shell::SameSite::Lax;
    if (!d->window->add_cookie(std::move(locale_cookie)))
      co_return unexpected(LoginPhase::Failed);
  }

  auto origin = url::parse(transport->origin);
  if (!origin)
    core::invariant_broken("loopback-origin-parses"); // our own "http://127.0.0.1:<port>"
  if (!d->window->navigate(std::string(origin->href())))
    co_return unexpected(LoginPhase::Failed);
  (void)d->window->focus(); // the sign-in is complete whether or not the window takes the focus
  co_return SignInResult{};
}

} // namespace desktop
