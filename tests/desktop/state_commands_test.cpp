// Phase reporting, the status JSON, attempt ids and the three commands with their guard.
#include <boost/asio/use_awaitable.hpp>

#include "fixture.h"

namespace {

using namespace desktop_test;
using core::LoginPhase;
using desktop::Caller;

// A flow that waits for its callback like the real one, so begin_login's task stays pending.
desktop::SignInFlow waiting_flow() {
  // The lambda captures nothing and takes the desktop as a shared_ptr by value. The coroutine
  // frame therefore owns what it uses, and the desktop stays alive while the flow is suspended.
  return [](std::shared_ptr<desktop::Desktop> d,
            desktop::SignInRequest) -> boost::asio::awaitable<desktop::SignInResult> {
    // No test here delivers a message for this callback, so the wait below ends only when the
    // callback is dropped, as cancel_login does. That is the branch without a message, which
    // answers Cancelled.
    auto receiver = transport::register_callback(*d->transport, "state");
    auto message = co_await receiver.receive();
    if (!message)
      co_return std::unexpected(LoginPhase::Cancelled);
    // A delivered message still ends without a session, so this flow can never produce a
    // successful sign-in.
    co_return std::unexpected(LoginPhase::Failed);
  };
}

// The error a call answered with; none when it was accepted. A check that reads the error this
// way fails its own case when a call is let through, instead of reading an absent error.
template <class T, class E> std::optional<E> error_of(const std::expected<T, E>& r) {
  if (r)
    return std::nullopt;
  return r.error();
}

class Commands : public DesktopFixture {
protected:
  // Set before each test body, so every begin_login on the fixture's desktop runs the stub. A
  // desktop built inside a test needs the same assignment of its own.
  void SetUp() override { desktop_->sign_in = waiting_flow(); }
};

TEST_F(Commands, FirstStatusIsIdleWithAllThreeMembersInOrder) {
  auto r = desktop::desktop_status(*desktop_, local_caller());
  ASSERT_TRUE(r.has_value());
  // Compared as text, not as parsed JSON, so a change in member order fails here too.
  EXPECT_EQ(r->dump(), status("idle"));
  EXPECT_EQ(desktop::status_to_json({}), status("idle"));
}

TEST(StatusJson, AgentAndLocaleForms) {
  // The expected agent and locale are raw JSON text, so a string locale has to bring its own
  // quotes.
  EXPECT_EQ(desktop::status_to_json({LoginPhase::NotAuthorized, desktop::AgentStatus{true}, "en"}),
            status("not_authorized", "{\"online\":true}", "\"en\""));
  EXPECT_EQ(desktop::status_to_json({LoginPhase::Loading, desktop::AgentStatus{false}, {}}),
            status("loading", "{\"online\":false}"));
}

TEST_F(Commands, PhaseLineUsesTheNameAndTheEventTheWireTextEvenWhenUnchanged) {
  // Setting the same phase twice must give two log lines and two events. Skipping an unchanged
  // phase would leave one of each.
  desktop::set_phase_and_emit(*desktop_, LoginPhase::NotAuthorized);
  desktop::set_phase_and_emit(*desktop_, LoginPhase::NotAuthorized);
  EXPECT_EQ(log_.phase_lines(), (std::vector<std::string>{"desktop-auth phase=NotAuthorized",
                                                          "desktop-auth phase=NotAuthorized"}));
  EXPECT_EQ(window_->events_copy(),
            (std::vector<std::string>{status("not_authorized"), status("not_authorized")}));
}

TEST_F(Commands, SetPhaseIfCurrentRefusesAnEmptySlotAnotherIdAndACancelledAttempt) {
  // With an empty slot no id can be current, not even the id 1 that a first attempt would get.
  EXPECT_EQ(error_of(desktop::set_phase_if_current(*desktop_, 1, LoginPhase::Verifying)),
            LoginPhase::Cancelled);
  auto flag = std::make_shared<std::atomic<bool>>(false);
  desktop_->login_slot = desktop::LoginAttempt{flag, 5};
  // The slot holds attempt 5 and its flag is clear, so the differing id 4 is the sole reason for
  // this refusal.
  EXPECT_FALSE(desktop::set_phase_if_current(*desktop_, 4, LoginPhase::Verifying));
  // Now the id matches and only the flag refuses. A flow must stop on its flag even while the slot
  // still names its attempt.
  flag->store(true);
  EXPECT_FALSE(desktop::set_phase_if_current(*desktop_, 5, LoginPhase::Verifying));
  // A refused change leaves no log line and no event, so a stale flow cannot overwrite what the
  // window shows.
  EXPECT_TRUE(log_.lines().empty());
  EXPECT_TRUE(window_->events_copy().empty());
  flag->store(false);
  // Same id with the flag cleared again: this succeeds, which shows that the flag alone caused the
  // refusal before.
  EXPECT_TRUE(desktop::set_phase_if_current(*desktop_, 5, LoginPhase::Verifying));
  EXPECT_EQ(window_->events_copy(), std::vector<std::string>{status("verifying")});
}

TEST_F(Commands, AttemptIdsRiseAcrossResets) {
  ASSERT_TRUE(desktop::begin_login(desktop_, local_caller(), "es", false));
  EXPECT_EQ(desktop_->login_slot->attempt_id, 1u);
  // A reset takes an id as well: the first begin got 1, the reset uses 2 and the next begin gets
  // 3. It must also free the slot, or that begin would answer DESKTOP_LOGIN_PENDING.
  desktop::reset_to_local_ui(*desktop_, LoginPhase::Expired);
  ASSERT_TRUE(desktop::begin_login(desktop_, local_caller(), "es", false));
  EXPECT_EQ(desktop_->login_slot->attempt_id, 3u);

  // A reset before anything else: the first attempt gets id 2.
  auto other = std::make_shared<desktop::Desktop>(transport_, settings_, window_, pool_.executor());
  // SetUp gave the waiting flow only to the fixture's desktop, so this one is given it before its
  // first begin.
  other->sign_in = waiting_flow();
  desktop::reset_to_local_ui(*other, LoginPhase::Idle);
  ASSERT_TRUE(desktop::begin_login(other, local_caller(), "en", false));
  EXPECT_EQ(other->login_slot->attempt_id, 2u);
  (void)desktop::cancel_login(*other, local_caller());
  (void)desktop::cancel_login(*desktop_, local_caller());
}

TEST_F(Commands, GuardRefusesOtherWindowsAndPagesOffTheLocalOrigin) {
  const std::vector<Caller> refused = {
      {"other", [] { return std::string("corvinostria://app/index.html"); }},
      {"Main", [] { return std::string("corvinostria://app/index.html"); }},
      {"main", [] { return std::string("http://127.0.0.1:4567/"); }},
      {"main", [] { return std::string("https://app.corvinostria.ai/__desktop/"); }},
      {"main", [] { return std::string("corvinostria://other/index.html"); }},
      {"main", [] { return std::string(); }},
      {"main", [] { return std::string("not a url"); }},
      {"main", nullptr},
  };
  // A pending attempt and a bad locale do not change the answer: the guard comes first.
  ASSERT_TRUE(desktop::begin_login(desktop_, local_caller(), "es", false));
  // Drops the "waiting" event of the begin above, so that the check after the loop sees only what
  // refused calls emitted.
  window_->events.clear();
  for (const auto& caller : refused) {
    EXPECT_EQ(error_of(desktop::desktop_status(*desktop_, caller)), "DESKTOP_LOCAL_UI_REQUIRED");
    EXPECT_EQ(error_of(desktop::cancel_login(*desktop_, caller)), "DESKTOP_LOCAL_UI_REQUIRED");
    EXPECT_EQ(error_of(desktop::begin_login(desktop_, caller, "xx", true)),
              "DESKTOP_LOCAL_UI_REQUIRED");
  }
  // The refused cancels must not have touched the attempt that was pending before the loop.
  EXPECT_TRUE(desktop_->login_slot.has_value());
  EXPECT_TRUE(window_->events_copy().empty());

  // Both forms of the local origin pass, on any path and port.
  for (const char* address :
       {"corvinostria://app/other.html", "http://app.corvinostria.localhost/index.html",
        "http://app.corvinostria.localhost:9000/"}) {
    Caller ok{"main", [address] { return std::string(address); }};
    EXPECT_TRUE(desktop::desktop_status(*desktop_, ok).has_value()) << address;
  }
  (void)desktop::cancel_login(*desktop_, local_caller());
}

TEST_F(Commands, InvalidLocalesChangeNothing) {
  // Matching is exact: other case, a region suffix, a trailing space and an empty string are all
  // refused, and so is "de", which is well formed but not offered.
  for (const char* locale : {"ES", "En", "es-ES", "e", "", "en ", "de"}) {
    EXPECT_EQ(error_of(desktop::begin_login(desktop_, local_caller(), locale, true)),
              "DESKTOP_INVALID_LOCALE")
        << locale;
  }
  EXPECT_FALSE(desktop_->login_slot.has_value());
  EXPECT_EQ(desktop::status_to_json(desktop::status_copy(*desktop_)), status("idle"));
  EXPECT_EQ(transport::current_locale(*transport_), "es");
  EXPECT_TRUE(log_.lines().empty());
  // The locale is checked before an id is taken, so refused calls leave no gap in the numbering.
  EXPECT_EQ(desktop_->attempt_counter.load(), 0u);
}

TEST_F(Commands, BeginStoresTheLocaleSetsWaitingAndRefusesASecondAttempt) {
  ASSERT_EQ(desktop::begin_login(desktop_, local_caller(), "en", false).value(), nullptr);
  EXPECT_EQ(transport::current_locale(*transport_), "en");
  EXPECT_EQ(window_->events_copy(), std::vector<std::string>{status("waiting", "null", "\"en\"")});

  // Asks for "es" while "en" is stored, so the locale check below would reveal a refused begin
  // that stored its language before finding the slot taken.
  EXPECT_EQ(error_of(desktop::begin_login(desktop_, local_caller(), "es", true)),
            "DESKTOP_LOGIN_PENDING");
  EXPECT_EQ(desktop_->login_slot->attempt_id, 1u);
  EXPECT_EQ(transport::current_locale(*transport_), "en");
  EXPECT_EQ(log_.phase_lines(), std::vector<std::string>{"desktop-auth phase=Waiting"});
  EXPECT_EQ(desktop::desktop_status(*desktop_, local_caller())->dump(),
            status("waiting", "null", "\"en\""));
  (void)desktop::cancel_login(*desktop_, local_caller());
}

TEST_F(Commands, CancelWithoutAttemptStillReportsAndDropsThePendingCallback) {
  auto receiver = transport::register_callback(*transport_, "s");
  EXPECT_EQ(desktop::cancel_login(*desktop_, local_caller()).value(), nullptr);
  EXPECT_FALSE(transport_->has_pending_callback());
  // Nothing is left to drop on this second call, yet it succeeds and reports Cancelled again.
  EXPECT_EQ(desktop::cancel_login(*desktop_, local_caller()).value(), nullptr);
  EXPECT_EQ(log_.phase_lines(), (std::vector<std::string>{"desktop-auth phase=Cancelled",
                                                          "desktop-auth phase=Cancelled"}));
  EXPECT_EQ(window_->events_copy(),
            (std::vector<std::string>{status("cancelled"), status("cancelled")}));
  // Cancelling takes no id, unlike a reset.
  EXPECT_EQ(desktop_->attempt_counter.load(), 0u);
}

TEST_F(Commands, BeginRightAfterCancelIsAcceptedWithTheNextId) {
  ASSERT_TRUE(desktop::begin_login(desktop_, local_caller(), "es", false));
  // Keeps a share of the flag, because cancelling empties the slot and the flag could not be
  // reached through it afterwards.
  auto first = desktop_->login_slot->cancelled;
  ASSERT_TRUE(desktop::cancel_login(*desktop_, local_caller()));
  EXPECT_TRUE(first->load());
  ASSERT_TRUE(desktop::begin_login(desktop_, local_caller(), "en", true));
  EXPECT_EQ(desktop_->login_slot->attempt_id, 2u);
  // Each attempt has its own flag. Reusing the old one would start the new attempt already
  // cancelled.
  EXPECT_FALSE(desktop_->login_slot->cancelled->load());
  (void)desktop::cancel_login(*desktop_, local_caller());
}

TEST_F(Commands, OverlappingBeginsStoreExactlyOneAttempt) {
  std::atomic<int> accepted{0}, pending{0};
  std::vector<bounded::Thread> threads;
  for (int i = 0; i < 8; ++i) {
    // The check for a free slot and the storing of the attempt must be one step under a lock.
    // Otherwise two threads could both find the slot empty and both be accepted.
    threads.emplace_back([&] {
      auto r = desktop::begin_login(desktop_, local_caller(), "es", false);
      if (r) {
        ++accepted;
      } else if (r.error() == "DESKTOP_LOGIN_PENDING") {
        // Any other error is counted in neither total, so it shows up below as fewer than 7
        // pending answers.
        ++pending;
      }
    });
  }
  for (auto& t : threads)
    t.join("every overlapping begin to answer");
  EXPECT_EQ(accepted.load(), 1);
  EXPECT_EQ(pending.load(), 7);
  // The seven refused begins took no id: the counter moves only once the slot is known to be free.
  EXPECT_EQ(desktop_->attempt_counter.load(), 1u);
  (void)desktop::cancel_login(*desktop_, local_caller());
}

} // namespace
