// The desktop state, the phase line and event, and the three commands of the start screen.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "auth/url_predicates.h"
#include "core/local_origin.h"
#include "core/log.h"
#include "desktop/desktop.h"
#include "runtime/pool.h"
#include "transport/transport.h"
#include "url/url.h"

namespace desktop {

Desktop::Desktop(std::shared_ptr<transport::Transport> t, const core::Settings& s,
                 std::shared_ptr<WindowOps> w, boost::asio::any_io_executor ex)
    : transport(std::move(t)), settings(s), window(std::move(w)), executor(std::move(ex)),
      sign_in(&run_sign_in), health_check(&agent_health_status) {}

// Builds the object both for the desktop_status answer and for the status event. A missing agent
// or locale is written as an explicit null, so the three keys are present in every result: with
// the agent offline and locale "es" it holds "agent":{"online":false} and "locale":"es".
nlohmann::ordered_json status_json(const DesktopStatus& status) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["phase"] = std::string(core::wire_text(status.phase));
  if (status.agent) {
    nlohmann::ordered_json agent = nlohmann::ordered_json::object();
    agent["online"] = status.agent->online;
    j["agent"] = std::move(agent);
  } else {
    j["agent"] = nullptr;
  }
  if (status.locale) {
    j["locale"] = *status.locale;
  } else {
    j["locale"] = nullptr;
  }
  return j;
}

// Takes no lock itself: set_phase_and_emit and the agent probe pass the live status while holding
// status_mutex.
std::string status_to_json(const DesktopStatus& status) {
  return status_json(status).dump();
}

// Copies under the lock so that desktop_status can build its JSON after releasing it.
DesktopStatus status_copy(Desktop& d) {
  std::lock_guard lock(d.status_mutex);
  return d.status;
}

// Takes status_mutex, so a caller must not already hold it; holding slot_mutex is fine, as
// set_phase_if_current does.
void set_phase_and_emit(Desktop& d, LoginPhase phase) {
  std::string line = "desktop-auth phase=";
  line += core::name(phase);
  core::log_line(line);
  std::lock_guard lock(d.status_mutex);
  d.status.phase = phase;
  // Emitting under the lock keeps events in the order of the changes they report. A failed
  // emit is ignored: the phase stays set, and desktop_status answers it.
  (void)d.window->emit_status(status_to_json(d.status));
}

std::expected<void, LoginPhase> set_phase_if_current(Desktop& d, std::uint64_t attempt_id,
                                                     LoginPhase phase) {
  // The slot stays locked through the emit, so cancel_login cannot empty it between the check and
  // the phase change. The caller must not hold slot_mutex.
  std::lock_guard lock(d.slot_mutex);
  // If attempt 1 was cancelled and attempt 2 now fills the slot, a late call with id 1 fails here
  // and leaves the phase of attempt 2 alone.
  if (d.login_slot && d.login_slot->attempt_id == attempt_id && !d.login_slot->cancelled->load()) {
    set_phase_and_emit(d, phase);
    return {};
  }
  return std::unexpected(LoginPhase::Cancelled);
}

std::expected<void, std::string> require_local_ui(const Caller& caller) {
  const auto refused = std::unexpected(std::string(kLocalUiRequired));
  if (caller.label != "main")
    return refused;
  // A caller with no way to report its address is refused, just like one whose address does not
  // parse.
  if (!caller.current_url)
    return refused;
  auto parsed = url::parse(caller.current_url());
  if (!parsed)
    return refused;
  if (!auth::is_webview_origin(*parsed))
    return refused;
  return {};
}

CommandResult desktop_status(Desktop& d, const Caller& caller) {
  if (auto ok = require_local_ui(caller); !ok)
    return std::unexpected(ok.error());
  return status_json(status_copy(d));
}

CommandResult cancel_login(Desktop& d, const Caller& caller) {
  if (auto ok = require_local_ui(caller); !ok)
    return std::unexpected(ok.error());
  {
    std::lock_guard lock(d.slot_mutex);
    // Emptying the slot lets a new begin_login start at once. The running flow shares the flag, so
    // it still sees the cancellation after its slot entry is gone.
    if (auto attempt = std::exchange(d.login_slot, std::nullopt))
      attempt->cancelled->store(true);
  }
  transport::drop_pending_callback(*d.transport);
  set_phase_and_emit(d, LoginPhase::Cancelled);
  return nullptr;
}

CommandResult begin_login(const std::shared_ptr<Desktop>& d, const Caller& caller,
                          std::string_view locale, bool explicit_language) {
  if (auto ok = require_local_ui(caller); !ok)
    return std::unexpected(ok.error());
  if (locale != "es" && locale != "en")
    return std::unexpected(std::string(kInvalidLocale));
  // One flag with two holders, the slot and the sign-in request: setting it through the slot
  // reaches the flow.
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  std::uint64_t id = 0;
  {
    std::lock_guard slot(d->slot_mutex);
    // One attempt at a time: a filled slot refuses the second before the counter, locale or phase
    // changes.
    if (d->login_slot)
      return std::unexpected(std::string(kLoginPending));
    // fetch_add returns the old value, so a counter at 0 gives id 1.
    id = d->attempt_counter.fetch_add(1) + 1;
    d->login_slot = LoginAttempt{cancelled, id};
    {
      // Lock order is slot_mutex, then status_mutex, as in set_phase_if_current; the reverse order
      // could deadlock.
      std::lock_guard status(d->status_mutex);
      d->status.locale = std::string(locale);
    }
    transport::set_locale(*d->transport, locale);
  }
  // Emitted before the task is spawned, so Waiting comes ahead of the flow's own phases.
  set_phase_and_emit(*d, LoginPhase::Waiting);
  spawn_login_task(d, SignInRequest{cancelled, id, std::string(locale), explicit_language});
  return nullptr;
}

} // namespace desktop
