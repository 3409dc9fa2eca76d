// The login task: deadline, cancellation, stale tasks and the compare-and-clear at the end.
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "../support/bounded_block_on.h"
#include "../support/time_divisor.h"
#include "fixture.h"

namespace {

using namespace desktop_test;
using core::LoginPhase;
namespace asio = boost::asio;

// Counts how often a flow's frame was torn down, whether it returned or was abandoned. Shared
// with the flows, which may outlive the test that started them when the task fails to abandon
// them: whatever a flow touches it owns a share of.
struct FlowProbe {
  std::atomic<int> started{0};
  std::atomic<int> aborted{0};

  void end() {
    std::lock_guard l(m);
    ++ended;
    cv.notify_all();
  }
  int ended_count() {
    std::lock_guard l(m);
    return ended;
  }
  // Waits, bounded, until `n` flows have ended; false when they have not. A flow that never ends
  // is a failure of the test, not of the run: it holds nothing of the test's frame.
  bool wait_ended(int n) {
    std::unique_lock l(m);
    return cv.wait_for(l, bounded::kWaitBound, [&] { return ended >= n; });
  }

  std::mutex m;
  std::condition_variable cv;
  int ended = 0;
};

struct EndGuard {
  std::shared_ptr<FlowProbe> probe;
  ~EndGuard() { probe->end(); }
};

// Registers a callback and waits for it, as the real flow does once the browser is open. A
// coroutine function, not a coroutine lambda: a lambda's body reads its captures through the
// closure, which lives in `Desktop::sign_in` and goes when a test replaces the flow or ends,
// while an abandoned flow may still be unwinding. Parameters are copied into the frame.
asio::awaitable<desktop::SignInResult> wait_for_callback(std::shared_ptr<FlowProbe> probe,
                                                         std::shared_ptr<desktop::Desktop> d) {
  EndGuard guard{probe};
  ++probe->started;
  auto receiver = transport::register_callback(*d->transport, "state");
  try {
    auto message = co_await receiver.receive();
    if (!message)
      co_return std::unexpected(LoginPhase::Cancelled);
    if (auto* p = std::get_if<LoginPhase>(&*message))
      co_return std::unexpected(*p);
    co_return desktop::SignInResult{};
  } catch (const boost::system::system_error&) {
    ++probe->aborted;
    throw;
  }
}

desktop::SignInFlow channel_flow(std::shared_ptr<FlowProbe> probe) {
  return [probe](std::shared_ptr<desktop::Desktop> d, desktop::SignInRequest) {
    return wait_for_callback(probe, std::move(d));
  };
}

// Done after `after`, on the flow's own timer.
asio::awaitable<desktop::SignInResult> done_after(std::chrono::seconds after) {
  asio::steady_timer t(co_await asio::this_coro::executor, core::scaled(after));
  co_await t.async_wait(asio::use_awaitable);
  co_return desktop::SignInResult{};
}

desktop::SignInFlow finished_flow(desktop::SignInResult result) {
  return [result](std::shared_ptr<desktop::Desktop>,
                  desktop::SignInRequest) -> asio::awaitable<desktop::SignInResult> {
    co_return result;
  };
}

class LoginTask : public DesktopFixture {
protected:
  // Stores an attempt as begin_login does and returns its request.
  desktop::SignInRequest store_attempt() {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    std::uint64_t id = desktop_->attempt_counter.fetch_add(1) + 1;
    std::lock_guard lock(desktop_->slot_mutex);
    desktop_->login_slot = desktop::LoginAttempt{flag, id};
    return {flag, id, "es", false};
  }
  std::future<void> start(desktop::SignInRequest request) {
    return asio::co_spawn(asio::make_strand(pool_.executor()),
                          desktop::run_login_task(desktop_, std::move(request)), asio::use_future);
  }
  bool slot_empty() {
    std::lock_guard lock(desktop_->slot_mutex);
    return !desktop_->login_slot.has_value();
  }
  void wait_until_registered() {
    for (int i = 0; i < 2000 && !transport_->has_pending_callback(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(transport_->has_pending_callback());
  }
};

TEST_F(LoginTask, DeadlineEndsTheAttemptWithTimeout) {
  time_divisor::TimeDivisor shorter(1000); // the 300 seconds pass in 0.3
  auto probe = std::make_shared<FlowProbe>();
  desktop_->sign_in = channel_flow(probe);
  bounded::get(start(store_attempt()), "the login task to end");
  EXPECT_EQ(log_.phase_lines(), std::vector<std::string>{"desktop-auth phase=Timeout"});
  EXPECT_EQ(window_->events_copy(), std::vector<std::string>{status("timeout")});
  EXPECT_TRUE(slot_empty());
  EXPECT_FALSE(transport_->has_pending_callback());
  // The abandoned flow was stopped at its wait and unwound.
  EXPECT_TRUE(probe->wait_ended(1)) << "the flow was never abandoned: it still waits";
  EXPECT_EQ(probe->ended_count(), 1);
  EXPECT_EQ(probe->aborted.load(), 1) << "the flow ended, but was not stopped at its wait";
}

// The deadline is 300 seconds, at 1/200 here, the flow's own wait shortened alike. A flow that
// never finishes times out, and not before the 300 seconds are up: no timer completes early, so a
// loaded machine can only make it later. A flow done after 350 came too late: its timer and the
// race's run on one thread, which completes timers in the order they expire however late it
// runs, and the race always waits for a moment no later than the deadline.
TEST_F(LoginTask, TheDeadlineIsThreeHundredSeconds) {
  time_divisor::TimeDivisor shorter(200);
  auto probe = std::make_shared<FlowProbe>();
  desktop_->sign_in = channel_flow(probe);
  const auto started = std::chrono::steady_clock::now();
  bounded::get(start(store_attempt()), "the login task to end");
  EXPECT_GE(std::chrono::steady_clock::now() - started, core::scaled(std::chrono::seconds(300)))
      << "the attempt timed out before its 300 seconds were up";
  EXPECT_EQ(window_->events_copy(), std::vector<std::string>{status("timeout")});
  EXPECT_TRUE(slot_empty());
  EXPECT_TRUE(probe->wait_ended(1)) << "the flow was never abandoned: it still waits";

  window_->events.clear();
  desktop_->sign_in = [](std::shared_ptr<desktop::Desktop>, desktop::SignInRequest) {
    return done_after(std::chrono::seconds(350));
  };
  bounded::get(start(store_attempt()), "the login task to end");
  EXPECT_EQ(window_->events_copy(), std::vector<std::string>{status("timeout")})
      << "a flow done after 350 seconds came in time";
  EXPECT_TRUE(slot_empty());
}

// The attempt's cancel flag is looked at as the race starts and then every 100 ms. The flow lets
// the race take its first look before it sets the flag, and finishes 150 ms later: the look at
// 100 ms sees the cancel first. The race's timer and the flow's run on
// one thread, which completes timers in the order they expire however late it runs, so this never
// depends on the machine's speed; nor does the other side, as no timer completes early: the look
// that saw the flag came no sooner than 100 ms after the race began.
TEST_F(LoginTask, TheCancelFlagIsLookedAtEvery100Milliseconds) {
  using std::chrono::milliseconds;
  desktop_->sign_in = [](std::shared_ptr<desktop::Desktop>,
                         desktop::SignInRequest r) -> asio::awaitable<desktop::SignInResult> {
    const auto ex = co_await asio::this_coro::executor;
    co_await asio::post(ex, asio::use_awaitable); // the race looks, then waits
    r.cancelled->store(true);
    asio::steady_timer t(ex, milliseconds(150));
    co_await t.async_wait(asio::use_awaitable);
    co_return desktop::SignInResult{};
  };
  const auto started = std::chrono::steady_clock::now();
  const desktop::LoginOutcome outcome =
      bounded::get(asio::co_spawn(asio::make_strand(pool_.executor()),
                                  desktop::race_login_against_cancel(desktop_, store_attempt()),
                                  asio::use_future),
                   "the race of the login against its cancel");
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(outcome.kind, desktop::RaceOutcome::CancelSeen) << "the flow finished before a look";
  EXPECT_GE(took, milliseconds(100)) << "a look came sooner than 100 ms after the first";
}

struct FlowEnd {
  const char* name;
  desktop::SignInResult result;
  std::vector<std::string> events;
};

class LoginTaskEnd : public LoginTask, public testing::WithParamInterface<FlowEnd> {};

TEST_P(LoginTaskEnd, ReportsTheFlowsFailureAndNothingOnSuccess) {
  desktop_->sign_in = finished_flow(GetParam().result);
  auto receiver = transport::register_callback(*transport_, "left over");
  bounded::get(start(store_attempt()), "the login task to end");
  EXPECT_EQ(window_->events_copy(), GetParam().events);
  EXPECT_TRUE(slot_empty());
  EXPECT_FALSE(transport_->has_pending_callback());
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, LoginTaskEnd,
    testing::Values(FlowEnd{"Success", {}, {}},
                    FlowEnd{"Failed", std::unexpected(LoginPhase::Failed), {status("failed")}},
                    FlowEnd{"Expired", std::unexpected(LoginPhase::Expired), {status("expired")}},
                    FlowEnd{"NotAuthorized",
                            std::unexpected(LoginPhase::NotAuthorized),
                            {status("not_authorized")}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LoginTask, AStaleTaskTouchesNothing) {
  desktop_->sign_in = finished_flow(std::unexpected(LoginPhase::Failed));
  auto stale = store_attempt();
  // The attempt was replaced: a newer one is pending with its own callback.
  auto newer = store_attempt();
  auto receiver = transport::register_callback(*transport_, "newer");
  bounded::get(start(stale), "the login task to end");
  EXPECT_TRUE(log_.lines().empty());
  EXPECT_TRUE(window_->events_copy().empty());
  EXPECT_TRUE(transport_->has_pending_callback());
  std::lock_guard lock(desktop_->slot_mutex);
  ASSERT_TRUE(desktop_->login_slot);
  EXPECT_EQ(desktop_->login_slot->attempt_id, newer.attempt_id);
}

TEST_F(LoginTask, CancelWhileWaitingSendsExactlyOneCancelledEvent) {
  // Repeated: whether the closed channel or the flag decides, the result must be the same.
  for (int round = 0; round < 20; ++round) {
    auto probe = std::make_shared<FlowProbe>();
    desktop_->sign_in = channel_flow(probe);
    window_->events.clear();
    auto done = start(store_attempt());
    wait_until_registered();
    ASSERT_TRUE(desktop::cancel_login(*desktop_, local_caller()));
    bounded::get(done, "the login task to end");
    EXPECT_EQ(window_->events_copy(), std::vector<std::string>{status("cancelled")});
    EXPECT_TRUE(slot_empty());
    EXPECT_FALSE(transport_->has_pending_callback());
    // Before the next round replaces it, this round's flow has ended: seen its channel closed or
    // been abandoned by the task.
    if (!probe->wait_ended(1)) {
      ADD_FAILURE() << "round " << round << ": the cancelled flow still waits";
      break;
    }
  }
  auto lines = log_.phase_lines();
  EXPECT_EQ(lines.size(), 20u);
}

TEST_F(LoginTask, CancelThenNewAttemptLeavesTheNewAttemptAlone) {
  auto probe = std::make_shared<FlowProbe>();
  desktop_->sign_in = channel_flow(probe);
  auto done = start(store_attempt());
  wait_until_registered();
  ASSERT_TRUE(desktop::cancel_login(*desktop_, local_caller()));
  // The next attempt is stored and registers its callback before the old task finishes.
  auto newer = store_attempt();
  auto receiver = transport::register_callback(*transport_, "newer");
  bounded::get(done, "the login task to end");
  EXPECT_EQ(window_->events_copy(), std::vector<std::string>{status("cancelled")});
  EXPECT_TRUE(transport_->has_pending_callback());
  EXPECT_TRUE(probe->wait_ended(1)) << "the cancelled flow still waits";
  std::lock_guard lock(desktop_->slot_mutex);
  ASSERT_TRUE(desktop_->login_slot);
  EXPECT_EQ(desktop_->login_slot->attempt_id, newer.attempt_id);
}

TEST_F(LoginTask, AFlowThatEndsAsItsAttemptIsCancelledReportsNothingWhicheverWins) {
  // The flow finishes in the same wake-up in which the flag becomes set (taken out of the slot
  // as cancel_login does); the race may pick either contender, the task must stay silent.
  desktop_->sign_in = [](std::shared_ptr<desktop::Desktop> d,
                         desktop::SignInRequest r) -> asio::awaitable<desktop::SignInResult> {
    {
      std::lock_guard lock(d->slot_mutex);
      d->login_slot.reset();
      r.cancelled->store(true);
    }
    co_return std::unexpected(LoginPhase::Failed);
  };
  for (int round = 0; round < 50; ++round)
    bounded::get(start(store_attempt()), "the login task to end");
  EXPECT_TRUE(window_->events_copy().empty());
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(LoginTask, AFlowThatFinishesAsTheDeadlinePassesWinsOverIt) {
  time_divisor::TimeDivisor shorter(10000); // the 300 seconds pass in 30 ms
  desktop_->sign_in = [](std::shared_ptr<desktop::Desktop>,
                         desktop::SignInRequest) -> asio::awaitable<desktop::SignInResult> {
    // Busy past the deadline without giving the race a chance to look, then done.
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    co_return desktop::SignInResult{};
  };
  bounded::get(start(store_attempt()), "the login task to end");
  EXPECT_TRUE(window_->events_copy().empty()) << "no timeout for a flow that finished";
  EXPECT_TRUE(slot_empty());
}

TEST_F(LoginTask, ACallbackPhaseBecomesTheReportedPhase) {
  auto probe = std::make_shared<FlowProbe>();
  desktop_->sign_in = channel_flow(probe);
  auto done = start(store_attempt());
  wait_until_registered();
  auto pending = transport_->take_pending_callback("state");
  ASSERT_TRUE(pending);
  pending->sender.send(LoginPhase::NotAuthorized);
  bounded::get(done, "the login task to end");
  EXPECT_EQ(window_->events_copy(), std::vector<std::string>{status("not_authorized")});
  EXPECT_TRUE(probe->wait_ended(1)) << "the flow that got its callback still waits";
  EXPECT_EQ(probe->aborted.load(), 0);
}

} // namespace
