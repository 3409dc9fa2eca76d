#include "http/idle_release.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>

#include "http/detail.h"

// A lane left without transfers gives back what the last burst made it hold: the connections
// kept for reuse and the freed heap.

namespace http::detail {

std::optional<IdleSpell::Clock::time_point> IdleSpell::fell_idle(Clock::time_point now) {
  idle_since_ = now;
  if (waiting_)
    return std::nullopt;
  waiting_ = true;
  return now + after_;
}

IdleSpell::Fired IdleSpell::fired(Clock::time_point now, bool busy) {
  waiting_ = false;
  if (busy)
    return {}; // the lane reports the spell that follows
  const Clock::time_point due = idle_since_ + after_;
  if (now >= due)
    return {.release = true};
  waiting_ = true;
  return {.wait = due};
}

void Multi::fell_idle() {
  if (auto at = idle_spell.fell_idle(IdleSpell::Clock::now()))
    arm_release(*at);
}

void Multi::arm_release(IdleSpell::Clock::time_point at) {
  std::weak_ptr<Multi> w = weak_from_this();
  // The timer went off at `now`.
  auto went_off = [w](IdleSpell::Clock::time_point now) {
    auto m = w.lock();
    if (!m)
      return;
    const IdleSpell::Fired next = m->idle_spell.fired(now, !m->active.empty());
    if (next.release)
      m->release_idle();
    else if (next.wait)
      m->arm_release(*next.wait);
  };
  if (release_timer_stand_in) [[unlikely]] {
    release_timer_stand_in(
        [ex = serial, went_off, at] { asio::post(ex, [went_off, at] { went_off(at); }); });
    return;
  }
  release_timer.expires_at(at);
  release_timer.async_wait(asio::bind_executor(serial, [went_off](error_code ec) {
    if (!ec)
      went_off(IdleSpell::Clock::now());
  }));
}

void Multi::release_idle() {
  // libcurl closes the connections it keeps only when a transfer comes to look for one, or with
  // the whole multi handle. With no transfer on the lane, the handle is swapped for a fresh one:
  // the old one closes its connections through on_close, and takes with it the trusted roots it
  // parsed and the TLS sessions it could have resumed, which the next connection sets up again.
  bool kept_connection = false;
  for (const auto& [fd, st] : sockets)
    kept_connection = kept_connection || st.owned;
  if (kept_connection && active.empty()) {
    if (CURLM* fresh = open_multi()) {
      CURLM* old = std::exchange(multi, fresh);
      curl_multi_cleanup(old);
      forget_sockets();
    }
  }
  std::vector<CURL*> spare;
  {
    std::lock_guard lk(idle_easy_mutex);
    spare.swap(idle_easy);
  }
  for (CURL* e : spare)
    curl_easy_cleanup(e);
  trim_heap();
}

} // namespace http::detail
