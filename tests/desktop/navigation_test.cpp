// The navigation and new-window policy of window "main", and the reset to the start page.
#include <boost/asio/post.hpp>
#include <cstdlib>
#include <future>
#include <memory>

#include "fixture.h"
#include "url/url.h"

namespace {

using namespace desktop_test;
using core::LoginPhase;
using shell::NavigationDecision;

constexpr const char* kStart = "corvinostria://app/index.html";

struct Row {
  const char* address;
  NavigationDecision decision;
  std::vector<std::string> navigations; // what window "main" was asked to load
  std::optional<LoginPhase> reset;
  std::vector<std::string> opened; // what the system browser was asked to open
};

class Policy : public DesktopFixture {
protected:
  // One runtime thread: once a no-op posted after the hook has run, every reset task spawned
  // by the hook has finished too (resets never wait).
  Policy() : DesktopFixture(1) {}
  // Every row starts signed in, so that each reset shows that it ends the session.
  void SetUp() override {
    forget_opened();
    (void)transport::create_session(*transport_, nullptr);
  }
  // Bounded on the test's own thread: a reset task stuck on the runtime's one thread would
  // also hold up any deadline kept on the runtime.
  void settle() {
    auto ran = std::make_shared<std::promise<void>>();
    auto done = ran->get_future();
    boost::asio::post(pool_.executor(), [ran] { ran->set_value(); });
    if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "the runtime did not run a posted no-op within 20 s: a task the hook "
                       "spawned still holds its only thread";
      std::abort(); // the fixture could not join the runtime's thread either
    }
  }
  void expect_effects(const Row& row) {
    settle();
    std::vector<std::string> navigations = row.navigations;
    std::vector<std::string> events;
    std::vector<std::string> deleted;
    if (row.reset) {
      // The reset shows the start page again (after whatever the hook itself loaded).
      navigations.push_back(kStart);
      events.push_back(status(core::wire_text(*row.reset), "null", "\"es\""));
      deleted.push_back("corvinostria_desktop_session|127.0.0.1|/");
    }
    EXPECT_EQ(window_->navigations_copy(), navigations);
    EXPECT_EQ(window_->events_copy(), events);
    EXPECT_EQ(window_->deleted, deleted);
    EXPECT_EQ(opened_addresses(row.opened.size()), row.opened);
    EXPECT_EQ(transport_->current_session() == nullptr, row.reset.has_value());
  }
};

class Navigation : public Policy, public testing::WithParamInterface<Row> {};

TEST_P(Navigation, DecidesAndActs) {
  const Row& row = GetParam();
  auto u = url::parse(row.address);
  ASSERT_TRUE(u) << row.address;
  EXPECT_EQ(desktop::handle_navigation(desktop_, *u), row.decision);
  expect_effects(row);
  // The window decides every navigation by the frame rule first: it must allow all of these.
  if (row.decision == NavigationDecision::Allow) {
    EXPECT_EQ(desktop::handle_frame_navigation(desktop_, *u), NavigationDecision::Allow);
  }
}

const auto A = NavigationDecision::Allow;
const auto R = NavigationDecision::Refuse;

INSTANTIATE_TEST_SUITE_P(
    Rows, Navigation,
    testing::Values(
        Row{"corvinostria://app/index.html", A, {}, {}, {}},
        Row{"corvinostria://app/deep/page.html?x#y", A, {}, {}, {}},
        Row{"http://app.corvinostria.localhost:8080/index.html", A, {}, {}, {}},
        Row{"http://127.0.0.1:4567/", A, {}, {}, {}},
        Row{"http://127.0.0.1:4567/projects/7?tab=a", A, {}, {}, {}},
        Row{"http://127.0.0.1:4567/__desktop/oauth/callback?code=c", A, {}, {}, {}},
        Row{"http://127.0.0.1:4567/auth/login", R, {}, LoginPhase::Expired, {}},
        Row{"http://127.0.0.1:4567/auth/login?next=%2F#f", R, {}, LoginPhase::Expired, {}},
        // Another port of 127.0.0.1 is not the loopback origin: plain http, refused.
        Row{"http://127.0.0.1:4568/", R, {}, {}, {}},
        Row{"https://app.corvinostria.ai/__desktop/projects/7?tab=a#top",
            R,
            {"http://127.0.0.1:4567/projects/7?tab=a"},
            {},
            {}},
        Row{"https://app.corvinostria.ai/__desktop", R, {"http://127.0.0.1:4567/"}, {}, {}},
        Row{"https://app.corvinostria.ai:443/__desktop/", R, {"http://127.0.0.1:4567/"}, {}, {}},
        Row{"https://APP.corvinostria.ai/pricing", R, {"http://127.0.0.1:4567/pricing"}, {}, {}},
        Row{"https://app.corvinostria.ai/__desktopx",
            R,
            {"http://127.0.0.1:4567/__desktopx"},
            {},
            {}},
        Row{"https://app.corvinostria.ai/x?", R, {"http://127.0.0.1:4567/x?"}, {}, {}},
        // Not the web service's origin: http is refused, a user name never reaches the opener.
        Row{"http://app.corvinostria.ai/__desktop/", R, {}, {}, {}},
        Row{"https://user@app.corvinostria.ai/__desktop/", R, {}, {}, {}},
        Row{"https://corvinostriaai.cloudflareaccess.com/cdn-cgi/access/login",
            R,
            {},
            LoginPhase::Expired,
            {}},
        Row{"http://corvinostriaai.cloudflareaccess.com:8080/x?y", R, {}, LoginPhase::Expired, {}},
        Row{"https://corvinostria.ai/", R, {}, LoginPhase::Idle, {}},
        Row{"https://corvinostria.ai:8443/en?x#y", R, {}, LoginPhase::Idle, {}},
        Row{"https://corvinostria.ai/en/", R, {}, {}, {"https://corvinostria.ai/en/"}},
        Row{"https://corvinostria.ai/blog", R, {}, {}, {"https://corvinostria.ai/blog"}},
        Row{"https://www.corvinostria.ai/", R, {}, {}, {"https://www.corvinostria.ai/"}},
        Row{"http://corvinostria.ai/", R, {}, {}, {}},
        Row{"https://example.org/a?b=1#c", R, {}, {}, {"https://example.org/a?b=1#c"}},
        Row{"mailto:someone@example.org", R, {}, {}, {}}, Row{"about:blank", R, {}, {}, {}},
        Row{"http://example.org/", R, {}, {}, {}}, Row{"file:///etc/passwd", R, {}, {}, {}},
        Row{"data:text/html,hi", R, {}, {}, {}}));

struct FrameRow {
  const char* address;
  NavigationDecision decision;
};

class FrameNavigation : public Policy, public testing::WithParamInterface<FrameRow> {};

TEST_P(FrameNavigation, DecidesWithoutActing) {
  const FrameRow& row = GetParam();
  auto u = url::parse(row.address);
  ASSERT_TRUE(u) << row.address;
  EXPECT_EQ(desktop::handle_frame_navigation(desktop_, *u), row.decision);
  // What the rule allows goes ahead without the window's hook, which must do nothing for it.
  if (row.decision == NavigationDecision::Allow) {
    (void)desktop::handle_navigation(desktop_, *u);
  }
  expect_effects(Row{row.address, row.decision, {}, {}, {}});
}

INSTANTIATE_TEST_SUITE_P(
    Rows, FrameNavigation,
    testing::Values(FrameRow{"corvinostria://app/index.html", A},
                    FrameRow{"http://app.corvinostria.localhost:8080/x.html", A},
                    FrameRow{"http://127.0.0.1:4567/", A},
                    FrameRow{"http://127.0.0.1:4567/embed/7?tab=a#top", A},
                    FrameRow{"about:blank", A}, FrameRow{"about:blank#x", A},
                    FrameRow{"about:srcdoc", A},
                    // Everything else is refused, the window's reset and mapping addresses too.
                    FrameRow{"http://127.0.0.1:4567/auth/login", R},
                    FrameRow{"http://127.0.0.1:4568/", R},
                    FrameRow{"https://app.corvinostria.ai/__desktop/projects/7", R},
                    FrameRow{"https://corvinostriaai.cloudflareaccess.com/cdn-cgi/access/login", R},
                    FrameRow{"https://corvinostria.ai/", R},
                    FrameRow{"https://example.org/embed", R}, FrameRow{"about:config", R},
                    FrameRow{"data:text/html,hi", R}, FrameRow{"mailto:someone@example.org", R}));

class NewWindow : public Policy, public testing::WithParamInterface<Row> {};

TEST_P(NewWindow, NeverOpensAWindow) {
  const Row& row = GetParam();
  auto u = url::parse(row.address);
  ASSERT_TRUE(u) << row.address;
  desktop::handle_new_window_request(desktop_, *u);
  expect_effects(row);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, NewWindow,
    testing::Values(
        Row{"https://example.org/x", R, {}, {}, {"https://example.org/x"}},
        Row{"https://app.corvinostria.ai/__desktop/a?b", R, {"http://127.0.0.1:4567/a?b"}, {}, {}},
        // Off both origins: the browser, even for the gateway and the product's home page.
        Row{"https://corvinostriaai.cloudflareaccess.com/",
            R,
            {},
            {},
            {"https://corvinostriaai.cloudflareaccess.com/"}},
        Row{"https://corvinostria.ai/", R, {}, {}, {"https://corvinostria.ai/"}},
        Row{"http://127.0.0.1:4567/page#frag", R, {"http://127.0.0.1:4567/page#frag"}, {}, {}},
        Row{"http://127.0.0.1:4567/auth/login",
            R,
            {"http://127.0.0.1:4567/auth/login"},
            LoginPhase::Expired,
            {}},
        Row{"mailto:a@example.org", R, {}, {}, {}},
        Row{"corvinostria://app/index.html", R, {}, {}, {}}));

TEST_F(Policy, ResetCancelsThePendingAttemptAndEndsItsWait) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  desktop_->login_slot = desktop::LoginAttempt{flag, 1};
  desktop_->attempt_counter = 1;
  auto receiver = transport::register_callback(*transport_, "state");
  transport::set_locale(*transport_, "en");
  desktop::reset_to_local_ui(*desktop_, LoginPhase::Expired);
  EXPECT_TRUE(flag->load());
  EXPECT_FALSE(desktop_->login_slot.has_value());
  EXPECT_FALSE(transport_->has_pending_callback());
  EXPECT_EQ(desktop_->attempt_counter.load(), 2u);
  auto message = run_bounded(receiver.receive(), "the waiting sign-in's channel to close");
  if (message) {
    EXPECT_FALSE(message->has_value()) << "the waiting sign-in sees its channel closed";
  }
  EXPECT_EQ(window_->events_copy(), std::vector<std::string>{status("expired", "null", "\"en\"")});
  EXPECT_EQ(log_.phase_lines(), std::vector<std::string>{"desktop-auth phase=Expired"});
}

TEST_F(Policy, ResetWithoutWindowStillSetsThePhaseButTouchesNoPage) {
  window_->present = false;
  desktop::reset_to_local_ui(*desktop_, LoginPhase::Idle);
  EXPECT_EQ(log_.phase_lines(), std::vector<std::string>{"desktop-auth phase=Idle"});
  EXPECT_TRUE(window_->deleted.empty());
  EXPECT_TRUE(window_->navigations_copy().empty());
  EXPECT_EQ(desktop::status_copy(*desktop_).locale, "es");
}

} // namespace
