#pragma once
// The desktop's process-wide state and everything that acts on it: the sign-in phase and its
// event, the three commands of the start screen, the login task, the navigation policy with the
// reset, the agent probe and the sign-in flow that ties auth, transport and the window together.
//
// The window is reached through `WindowOps`, so the logic runs without GTK in tests; the program
// implements it over the shell's window "main".
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/login_phase.h"
#include "core/secret.h"
#include "core/settings.h"
#include "shell/window.h"

namespace transport {
class Transport;
}
namespace url {
class Url;
}

namespace desktop {

using core::LoginPhase;

struct AgentStatus {
  bool online = false;
  friend bool operator==(const AgentStatus&, const AgentStatus&) = default;
};

struct DesktopStatus {
  LoginPhase phase = LoginPhase::Idle;
  std::optional<AgentStatus> agent;
  std::optional<std::string> locale; // "es" or "en"
};

// {"phase":…,"agent":…,"locale":…}: all three members, absent values as null.
nlohmann::ordered_json status_json(const DesktopStatus& status);
// The same, written compactly.
std::string status_to_json(const DesktopStatus& status);

struct LoginAttempt {
  std::shared_ptr<std::atomic<bool>> cancelled;
  std::uint64_t attempt_id = 0;
};

inline constexpr std::string_view kStatusEvent = "desktop-status";
inline constexpr std::string_view kCookieDomain = "127.0.0.1";

// The operations on window "main" that the desktop uses. Each only hands the request to the
// window and says whether that worked; what the window then does is not reported.
class WindowOps {
public:
  virtual ~WindowOps() = default;
  virtual bool exists() = 0;
  virtual bool emit_status(const std::string& status_json) = 0;
  virtual bool navigate(const std::string& url) = 0;
  virtual bool add_cookie(shell::Cookie cookie) = 0;
  virtual bool delete_cookie(std::string_view name, std::string_view domain,
                             std::string_view path) = 0;
  virtual bool focus() = 0;
  virtual bool post_to_main(std::function<void()> job) = 0;
};

struct Desktop;

// What the login task hands the sign-in flow.
struct SignInRequest {
  std::shared_ptr<std::atomic<bool>> cancelled;
  std::uint64_t attempt_id = 0;
  std::string locale;
  bool explicit_language = false;
};

using SignInResult = std::expected<void, LoginPhase>;
using SignInFlow =
    std::function<boost::asio::awaitable<SignInResult>(std::shared_ptr<Desktop>, SignInRequest)>;
// How the agent probe asks the agent's health endpoint: the status code, or none when the
// request failed. The program uses a plain loopback client.
using HealthCheck = std::function<boost::asio::awaitable<std::optional<int>>(
    std::shared_ptr<Desktop>, core::Secret token)>;

inline constexpr std::chrono::seconds kSignInDeadline{300};
inline constexpr std::chrono::milliseconds kCancelPoll{100};

struct Desktop {
  Desktop(std::shared_ptr<transport::Transport> transport, const core::Settings& settings,
          std::shared_ptr<WindowOps> window, boost::asio::any_io_executor executor);

  const std::shared_ptr<transport::Transport> transport;
  // The program's settings; they outlive the desktop (and every credentials made from them).
  const core::Settings& settings;
  const std::shared_ptr<WindowOps> window;
  const boost::asio::any_io_executor executor;

  std::mutex status_mutex;
  DesktopStatus status;
  // Taken before `status_mutex` whenever both are held.
  std::mutex slot_mutex;
  std::optional<LoginAttempt> login_slot;
  std::atomic<std::uint64_t> attempt_counter{0};

  // The sign-in flow the login task runs: `run_sign_in`. Tests put a flow of their own here.
  SignInFlow sign_in;
  HealthCheck health_check;
};

// ---- phase reporting ------------------------------------------------------------------------

// Logs "desktop-auth phase=<Name>", stores the phase and emits the whole status to window
// "main" while the status lock is held.
void set_phase_and_emit(Desktop& d, LoginPhase phase);
// The same, only while `attempt_id` is the pending, uncancelled attempt; else `Cancelled`.
std::expected<void, LoginPhase> set_phase_if_current(Desktop& d, std::uint64_t attempt_id,
                                                     LoginPhase phase);
DesktopStatus status_copy(Desktop& d);

// ---- commands -------------------------------------------------------------------------------

inline constexpr std::string_view kLocalUiRequired = "DESKTOP_LOCAL_UI_REQUIRED";
inline constexpr std::string_view kInvalidLocale = "DESKTOP_INVALID_LOCALE";
inline constexpr std::string_view kLoginPending = "DESKTOP_LOGIN_PENDING";

// The calling window as the guard sees it.
struct Caller {
  std::string label;
  // The window's current address when asked; empty when it cannot be had.
  std::function<std::string()> current_url;
};

using CommandResult = std::expected<nlohmann::ordered_json, std::string>;

std::expected<void, std::string> require_local_ui(const Caller& caller);
CommandResult desktop_status(Desktop& d, const Caller& caller);
CommandResult begin_login(const std::shared_ptr<Desktop>& d, const Caller& caller,
                          std::string_view locale, bool explicit_language);
CommandResult cancel_login(Desktop& d, const Caller& caller);

// The shell's dispatcher: known names run on the runtime and answer through the call's reply.
bool dispatch_command(shell::App& app, shell::CommandCall& call);

// ---- login task -----------------------------------------------------------------------------

enum class RaceOutcome { SignedIn, Failed, DeadlinePassed, CancelSeen };
struct LoginOutcome {
  RaceOutcome kind = RaceOutcome::SignedIn;
  LoginPhase phase = LoginPhase::Idle; // the flow's failure, for kind == Failed
};
// The phase the task reports for an outcome, none for a successful sign-in.
std::optional<LoginPhase> outcome_phase(const LoginOutcome& o);

boost::asio::awaitable<LoginOutcome> race_login_against_cancel(std::shared_ptr<Desktop> d,
                                                               SignInRequest request);
boost::asio::awaitable<void> run_login_task(std::shared_ptr<Desktop> d, SignInRequest request);
// Spawns run_login_task detached on a serial executor of the desktop's executor (a pool worker's
// own, which needs no strand).
void spawn_login_task(const std::shared_ptr<Desktop>& d, SignInRequest request);

// ---- navigation policy ----------------------------------------------------------------------

shell::NavigationDecision handle_navigation(const std::shared_ptr<Desktop>& d, const url::Url& u);
void handle_new_window_request(const std::shared_ptr<Desktop>& d, const url::Url& u);
// The same for a raw address as the window reports it; one that does not parse is refused.
shell::NavigationDecision handle_navigation_text(const std::shared_ptr<Desktop>& d,
                                                 const std::string& address);
void handle_new_window_text(const std::shared_ptr<Desktop>& d, const std::string& address);
// What a frame inside the page may load: the start page's origin, the loopback origin (but for
// "/auth/login"), about:blank and about:srcdoc. Decides only; nothing else happens. It allows
// everything handle_navigation allows, and handle_navigation does nothing for what it allows,
// as the window's frame rule must.
shell::NavigationDecision handle_frame_navigation(const std::shared_ptr<Desktop>& d,
                                                  const url::Url& u);
shell::NavigationDecision handle_frame_navigation_text(const std::shared_ptr<Desktop>& d,
                                                       const std::string& address);

void reset_to_local_ui(Desktop& d, LoginPhase phase);
// Spawns a detached task that runs reset_to_local_ui once.
void spawn_set_phase_task(const std::shared_ptr<Desktop>& d, LoginPhase phase);
// On the main thread: deletes the session cookie and shows the start page again.
void show_local_ui(WindowOps& window);

// ---- agent probe ----------------------------------------------------------------------------

inline constexpr std::string_view kConnectionFile =
    ".local/share/corvinostrIA/agent/connection.json";
inline constexpr std::chrono::seconds kProbeTimeout{5};

// The agent's token from the connection file under `home`, when the file reads, names our API
// origin exactly and carries 64 hexadecimal digits; none otherwise.
std::optional<core::Secret> read_agent_token(const std::optional<std::string>& home,
                                             const core::Settings& settings);
// GET http://127.0.0.1:<agent port>/api/health with the token, no proxy, no redirects, within
// kProbeTimeout.
boost::asio::awaitable<std::optional<int>> agent_health_status(std::shared_ptr<Desktop> d,
                                                               core::Secret token);
boost::asio::awaitable<void> probe_local_agent(std::shared_ptr<Desktop> d,
                                               std::optional<std::string> home);

// ---- sign-in flow ---------------------------------------------------------------------------

boost::asio::awaitable<SignInResult> run_sign_in(std::shared_ptr<Desktop> d, SignInRequest request);

} // namespace desktop
