// The login task: one per accepted attempt. It races the sign-in flow (under its deadline)
// against the attempt's cancel flag and, only while its attempt is still the pending one,
// finishes it: slot emptied, pending callback dropped, and on failure the session ended and the
// outcome reported.
#include <array>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <random>

#include "core/clock.h"
#include "core/secret.h"
#include "desktop/desktop.h"
#include "runtime/pool.h"
#include "transport/transport.h"

namespace desktop {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

std::optional<LoginPhase> outcome_phase(const LoginOutcome& o) {
  switch (o.kind) {
  case RaceOutcome::SignedIn:
    return std::nullopt;
  case RaceOutcome::Failed:
    return o.phase;
  case RaceOutcome::DeadlinePassed:
    return LoginPhase::Timeout;
  case RaceOutcome::CancelSeen:
    return LoginPhase::Cancelled;
  }
  return std::nullopt;
}

namespace {

// The sign-in contender's state, shared with its completion handler, which may run after the
// race has been decided (an abandoned flow unwinds later).
struct Contender {
  explicit Contender(asio::any_io_executor ex) : wake(ex) {}
  asio::cancellation_signal cancel;
  asio::steady_timer wake;
  bool finished = false;
  std::exception_ptr fault;
  SignInResult result;
};

std::mt19937_64 seeded_generator() {
  std::array<std::uint8_t, 8> seed{};
  core::os_random(seed);
  std::uint64_t s = 0;
  for (auto b : seed)
    s = (s << 8) | b;
  return std::mt19937_64(s);
}

} // namespace

asio::awaitable<LoginOutcome> race_login_against_cancel(std::shared_ptr<Desktop> d,
                                                        SignInRequest request) {
  // Both contenders live on this serial executor: the flow only advances while the race waits, and
  // a cancellation reaches it on the executor its operations run on.
  auto ex = co_await asio::this_coro::executor;
  const auto deadline = Clock::now() + core::scaled(kSignInDeadline);
  auto flag = request.cancelled;

  auto contender = std::make_shared<Contender>(ex);
  // The result is recorded by the flow's own coroutine the moment it returns, not by a
  // completion handler queued behind it: a timer that expired meanwhile must not be seen first.
  auto record = [](std::shared_ptr<Contender> c,
                   asio::awaitable<SignInResult> flow) -> asio::awaitable<void> {
    SignInResult r = co_await std::move(flow);
    c->result = std::move(r);
    c->finished = true;
    c->wake.cancel();
  };
  asio::co_spawn(
      ex, record(contender, d->sign_in(d, std::move(request))),
      asio::bind_cancellation_slot(contender->cancel.slot(),
                                   asio::bind_executor(ex, [contender](std::exception_ptr e) {
                                     // A fault of the flow itself (never our own abandonment, which
                                     // happens only once the race is decided) stops the task.
                                     if (e && !contender->finished) {
                                       contender->fault = e;
                                       contender->finished = true;
                                     }
                                     contender->wake.cancel();
                                   })));

  auto rng = seeded_generator();
  auto next_look = Clock::now(); // the cancel contender's first look is at once
  std::optional<LoginOutcome> outcome;
  while (true) {
    auto advance_sign_in = [&]() -> std::optional<LoginOutcome> {
      if (contender->finished) {
        if (contender->fault)
          std::rethrow_exception(contender->fault);
        if (contender->result)
          return LoginOutcome{RaceOutcome::SignedIn, LoginPhase::Idle};
        return LoginOutcome{RaceOutcome::Failed, contender->result.error()};
      }
      // The deadline is looked at only while the flow is unfinished, so a flow that finishes
      // in the same step wins over it.
      if (Clock::now() >= deadline)
        return LoginOutcome{RaceOutcome::DeadlinePassed, {}};
      return std::nullopt;
    };
    auto advance_cancel = [&]() -> std::optional<LoginOutcome> {
      if (Clock::now() < next_look)
        return std::nullopt;
      if (flag->load())
        return LoginOutcome{RaceOutcome::CancelSeen, {}};
      next_look = Clock::now() + kCancelPoll;
      return std::nullopt;
    };
    if (rng() & 1) {
      outcome = advance_sign_in();
      if (!outcome)
        outcome = advance_cancel();
    } else {
      outcome = advance_cancel();
      if (!outcome)
        outcome = advance_sign_in();
    }
    if (outcome)
      break;
    contender->wake.expires_at(std::min(next_look, deadline));
    boost::system::error_code ec;
    co_await contender->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  // The loser is abandoned: the flow stops at its current wait and its guards release.
  if (!contender->finished)
    contender->cancel.emit(asio::cancellation_type::terminal);
  co_return *outcome;
}

asio::awaitable<void> run_login_task(std::shared_ptr<Desktop> d, SignInRequest request) {
  const std::uint64_t id = request.attempt_id;
  LoginOutcome outcome = co_await race_login_against_cancel(d, std::move(request));

  bool cleared = false;
  {
    std::lock_guard lock(d->slot_mutex);
    if (d->login_slot && d->login_slot->attempt_id == id) {
      d->login_slot.reset();
      cleared = true;
    }
  }
  // A task whose attempt was cancelled, reset or replaced leaves everything to its successor.
  if (!cleared)
    co_return;
  transport::drop_pending_callback(*d->transport);
  if (auto phase = outcome_phase(outcome)) {
    transport::clear_session(*d->transport);
    set_phase_and_emit(*d, *phase);
  }
}

void spawn_login_task(const std::shared_ptr<Desktop>& d, SignInRequest request) {
  asio::co_spawn(runtime::serial_executor(d->executor), run_login_task(d, std::move(request)),
                 asio::detached);
}

} // namespace desktop
