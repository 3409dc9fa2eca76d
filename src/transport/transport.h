#pragma once
// The local transport's state: the loopback origin, the pending OAuth callback, the desktop
// session, the sign-in lock with the cached client registration, and the language of the
// loopback pages. One Transport exists per process and lives until it ends.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "auth/registration.h"
#include "core/login_phase.h"
#include "core/secret.h"
#include "core/settings.h"
#include "runtime/oneshot.h"
#include "transport/server.h"

namespace auth {
struct Credentials;
}
namespace url {
class Url;
}

namespace transport {

// The cookies of the loopback origin: the desktop session's token, which the window carries to
// every relayed request, and the language the user chose.
inline constexpr std::string_view kSessionCookie = "corvinostria_desktop_session";
inline constexpr std::string_view kLocaleCookie = "corvinostria_locale";

// What the callback route hands to the waiting sign-in: the authorization code, or the phase
// that ends the attempt. A channel that closes without a value means the attempt was cancelled.
using CallbackResult = std::variant<core::Secret, core::LoginPhase>;

struct PendingCallback {
  core::Secret expected_state; // wiped when the callback is released
  runtime::OneShotSender<CallbackResult> sender;
};

class Session {
public:
  Session(core::Secret token, std::shared_ptr<auth::Credentials> credentials);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The desktop session's own secret: the value of the loopback session cookie that the window
  // carries, not an OAuth token (those are in the credentials).
  const core::Secret& token() const noexcept { return token_; }
  const std::shared_ptr<auth::Credentials>& credentials() const noexcept { return credentials_; }

  // The device-context value learnt from the web service (64 hex digits), or nothing.
  std::optional<core::Secret> device_context() const;
  // Replaces the value; the old one is wiped.
  void set_device_context(std::string_view value);

private:
  core::Secret token_;
  std::shared_ptr<auth::Credentials> credentials_;
  mutable std::mutex device_mutex_;
  std::optional<core::Secret> device_context_;
};

class Transport {
public:
  Transport(std::string origin, core::Settings settings, boost::asio::any_io_executor executor);
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // The loopback origin "http://127.0.0.1:<port>" (not the web service's); never changes.
  const std::string origin;
  // The endpoints the relay and the identify route talk to.
  const core::Settings settings;
  // Where the server, its connections and the revocation tasks run.
  const boost::asio::any_io_executor executor;
  // Only the sign-in flow takes it.
  auth::SignInLock sign_in_lock;

  // The loopback host: origin without "http://".
  std::string_view loopback_host() const noexcept;

  // Under the session lock: a copy of the reference to the current session, or null.
  std::shared_ptr<Session> current_session() const;
  // Under the pending lock: takes the pending callback out when `state` equals its expected
  // state (compared in constant time); otherwise leaves it in place.
  std::optional<PendingCallback> take_pending_callback(std::string_view state);
  bool has_pending_callback() const;

private:
  friend void set_locale(Transport&, std::string_view);
  friend std::string current_locale(const Transport&);
  friend runtime::OneShotReceiver<CallbackResult> register_callback(Transport&, std::string_view);
  friend void drop_pending_callback(Transport&);
  friend core::Secret create_session(Transport&, std::shared_ptr<auth::Credentials>);
  friend void clear_session(Transport&);

  mutable std::mutex pending_mutex_;
  std::optional<PendingCallback> pending_;
  mutable std::mutex session_mutex_;
  std::shared_ptr<Session> session_;
  mutable std::mutex locale_mutex_;
  std::string locale_ = "es";
};

// The step of setting up the listener that failed. Only tests and a debugger see it: the
// program's start-up reports every one of them the same way.
enum class ListenStep : std::uint8_t { Open, Bind, Listen, LocalAddress };

// A listener on `endpoint`, opened, bound and listening; or the step that failed.
std::expected<boost::asio::ip::tcp::acceptor, ListenStep>
listen_on(boost::asio::any_io_executor executor, const boost::asio::ip::tcp::endpoint& endpoint);

// Binds 127.0.0.1 on a port the system chooses, spawns the server on `executor` and gives the
// Transport.
boost::asio::awaitable<std::expected<std::shared_ptr<Transport>, ListenStep>>
start_loopback_server(boost::asio::any_io_executor executor, const core::Settings& settings,
                      ServerLimits limits = {});

std::shared_ptr<Transport> new_transport(std::string origin, const core::Settings& settings,
                                         boost::asio::any_io_executor executor);

// Stores "es" or "en" (exactly); every other text is ignored.
void set_locale(Transport& t, std::string_view locale);
std::string current_locale(const Transport& t);

// Replaces any earlier pending callback (its waiter sees the channel close).
runtime::OneShotReceiver<CallbackResult> register_callback(Transport& t, std::string_view state);
void drop_pending_callback(Transport& t);

// Installs a new session (a replaced one is released, not revoked); gives a copy of its token.
core::Secret create_session(Transport& t, std::shared_ptr<auth::Credentials> credentials);
// Ends the current session, if any, and revokes its tokens in a background task.
void clear_session(Transport& t);

// The URL's origin is the transport's and it carries no user name or password.
bool is_loopback_url(const Transport& t, const url::Url& u);

} // namespace transport
