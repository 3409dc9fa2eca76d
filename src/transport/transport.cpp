/*
 * Keeps the state that the loopback server and the sign-in share: the current session, the pending
 * callback and the page language. Each of the three has its own mutex, and no function here holds
 * two of them at once. A sign-in registers a callback under a state string, and the request that
 * presents the same string takes it out with its sender. Sessions are handed out as shared
 * pointers, so a caller can go on using one after it has been replaced or cleared.
 */
#include "transport/transport.h"

#include "auth/tokens.h"
#include "auth/url_predicates.h"

namespace transport {

Session::Session(core::Secret token, std::shared_ptr<auth::Credentials> credentials)
    : token_(std::move(token)), credentials_(std::move(credentials)) {}

std::optional<core::Secret> Session::device_context() const {
  std::lock_guard lock(device_mutex_);
  if (!device_context_)
    return std::nullopt;
  // Copied while the lock is held, since a concurrent set_device_context may replace the stored
  // value at any moment.
  return device_context_->copy();
}

void Session::set_device_context(std::string_view value) {
  core::Secret fresh(value);
  std::lock_guard lock(device_mutex_);
  device_context_ = std::move(fresh); // the old Secret wipes itself as it goes
}

Transport::Transport(std::string origin_text, core::Settings settings_value,
                     boost::asio::any_io_executor ex)
    : origin(std::move(origin_text)), settings(std::move(settings_value)), executor(ex),
      sign_in_lock(ex) {}

std::string_view Transport::loopback_host() const noexcept {
  constexpr std::string_view scheme = "http://";
  std::string_view o = origin;
  return o.starts_with(scheme) ? o.substr(scheme.size()) : o;
}

std::shared_ptr<Session> Transport::current_session() const {
  std::lock_guard lock(session_mutex_);
  return session_;
}

std::optional<PendingCallback> Transport::take_pending_callback(std::string_view state) {
  std::lock_guard lock(pending_mutex_);
  if (!pending_ || !core::ct_equal(state, pending_->expected_state.expose()))
    return std::nullopt;
  std::optional<PendingCallback> taken = std::move(pending_);
  // Moving from an optional leaves it engaged, so without the reset has_pending_callback would
  // still say true and a moved-from state would be compared next time. With it, each registration
  // can be taken only once.
  pending_.reset();
  return taken;
}

bool Transport::has_pending_callback() const {
  std::lock_guard lock(pending_mutex_);
  return pending_.has_value();
}

std::shared_ptr<Transport> new_transport(std::string origin, const core::Settings& settings,
                                         boost::asio::any_io_executor executor) {
  return std::make_shared<Transport>(std::move(origin), settings, executor);
}

void set_locale(Transport& t, std::string_view locale) {
  if (locale != "es" && locale != "en")
    return;
  std::lock_guard lock(t.locale_mutex_);
  t.locale_ = std::string(locale);
}

std::string current_locale(const Transport& t) {
  std::lock_guard lock(t.locale_mutex_);
  return t.locale_;
}

runtime::OneShotReceiver<CallbackResult> register_callback(Transport& t, std::string_view state) {
  auto [sender, receiver] = runtime::make_oneshot<CallbackResult>();
  PendingCallback fresh{core::Secret(state), std::move(sender)};
  std::optional<PendingCallback> old;
  {
    std::lock_guard lock(t.pending_mutex_);
    old = std::move(t.pending_);
    t.pending_ = std::move(fresh);
  }
  // `old` goes here: its state is wiped and its waiter sees the channel close.
  return std::move(receiver);
}

void drop_pending_callback(Transport& t) {
  // Declared before the lock so that it is destroyed after it: the sender closes its channel with
  // the mutex already free.
  std::optional<PendingCallback> old;
  std::lock_guard lock(t.pending_mutex_);
  old = std::move(t.pending_);
  t.pending_.reset();
}

core::Secret create_session(Transport& t, std::shared_ptr<auth::Credentials> credentials) {
  auto session = std::make_shared<Session>(core::random_token(), std::move(credentials));
  // Copied before `session` is moved into the Transport below.
  core::Secret copy = session->token().copy();
  // Outlives the inner block, so if this was the last reference the old session is destroyed
  // outside the lock.
  std::shared_ptr<Session> replaced;
  {
    std::lock_guard lock(t.session_mutex_);
    replaced = std::exchange(t.session_, std::move(session));
  }
  return copy;
}

void clear_session(Transport& t) {
  std::shared_ptr<Session> ended;
  {
    std::lock_guard lock(t.session_mutex_);
    // The exchange lets one caller alone obtain the session; a second call finds null and starts
    // no second revocation.
    ended = std::exchange(t.session_, nullptr);
  }
  if (!ended)
    return;
  // The task keeps the ended session (and so its secrets) until the revocation is over.
  auto credentials = ended->credentials();
  if (!credentials)
    return; // nothing to revoke
  auth::revoke_tokens_task(t.executor, std::move(ended), std::move(credentials));
}

bool is_loopback_url(const Transport& t, const url::Url& u) {
  return auth::matches_loopback_origin(t.origin, u);
}

} // namespace transport
