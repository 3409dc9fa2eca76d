// The whole sign-in against the fake gateway and web service over TLS, with the real loopback
// server and an opener that plays the user's browser. Only the window is a recording double.
#include "../support/bounded_block_on.h"
#include "fixture.h"
#include "scripted_fakes.h"

namespace {

using namespace desktop_test;
using core::LoginPhase;

class SignIn : public testing::Test {
protected:
  SignIn()
      : dir_(scratch_dir() /
             ("signin-" +
              std::string(testing::UnitTest::GetInstance()->current_test_info()->name()))),
        settings_(fakes_.settings(fakes_.write_opener(dir_))),
        idle_settings_(fakes_.settings(fakes_.write_opener(dir_, false))), pool_(4),
        window_(std::make_shared<RecordingWindow>()) {}
  void SetUp() override { fakes_.route(); }
  void TearDown() override {
    desktop_.reset();
    http::testing::clear_overrides();
    // An opener started by the test may still be writing its record here: try again until the
    // folder is gone rather than fail the test on its own clean-up.
    std::error_code ec;
    for (int i = 0;
         i < 100 && std::filesystem::remove_all(dir_, ec) == static_cast<std::uintmax_t>(-1); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  void start(const core::Settings& settings) {
    auto t = bounded::block_on(pool_.executor(),
                               transport::start_loopback_server(pool_.executor(), settings),
                               "the loopback server to start");
    ASSERT_TRUE(t);
    transport_ = *t;
    desktop_ = std::make_shared<desktop::Desktop>(transport_, settings, window_, pool_.executor());
  }
  bool wait_for_event(const std::string& phase) {
    return window_->wait_for([&] {
      for (auto& e : window_->events)
        if (e.find("\"phase\":\"" + phase + "\"") != std::string::npos)
          return true;
      return false;
    });
  }
  void wait_until_finished() {
    for (int i = 0; i < 4000; ++i) {
      {
        std::lock_guard l(desktop_->slot_mutex);
        if (!desktop_->login_slot)
          return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    FAIL() << "the attempt never finished";
  }
  std::vector<std::string> opened() {
    std::vector<std::string> out;
    std::ifstream in(dir_ / "opened");
    for (std::string l; std::getline(in, l);)
      out.push_back(l);
    return out;
  }

  LogCapture log_;
  scripted::Fakes fakes_;
  std::filesystem::path dir_;
  core::Settings settings_;
  core::Settings idle_settings_;
  runtime::Pool pool_;
  std::shared_ptr<RecordingWindow> window_;
  std::shared_ptr<transport::Transport> transport_;
  std::shared_ptr<desktop::Desktop> desktop_;
  desktop::Caller caller_{"main", [] { return std::string("corvinostria://app/index.html"); }};
};

TEST_F(SignIn, TwoSignInsReachTheLoopbackOriginAndRegisterOnce) {
  start(settings_);
  ASSERT_TRUE(desktop::begin_login(desktop_, caller_, "en", true));
  const std::string home = transport_->origin + "/";
  ASSERT_TRUE(window_->wait_for([&] { return window_->navigations.size() == 1; }));
  wait_until_finished();
  EXPECT_EQ(window_->navigations_copy(), std::vector<std::string>{home});
  EXPECT_EQ(log_.phase_lines(),
            (std::vector<std::string>{"desktop-auth phase=Waiting", "desktop-auth phase=Verifying",
                                      "desktop-auth phase=Loading"}));
  EXPECT_EQ(window_->events_copy().back(), status("loading", "null", "\"en\""));
  EXPECT_EQ(window_->focused, 1);

  auto session = transport_->current_session();
  ASSERT_TRUE(session);
  ASSERT_EQ(window_->cookies.size(), 2u);
  const auto& sc = window_->cookies[0];
  EXPECT_EQ(sc.name, "corvinostria_desktop_session");
  EXPECT_EQ(sc.value, session->token().expose());
  EXPECT_EQ(sc.value.size(), 43u);
  EXPECT_EQ(sc.domain, "127.0.0.1");
  EXPECT_EQ(sc.path, "/");
  EXPECT_TRUE(sc.http_only);
  EXPECT_TRUE(sc.lax);
  const auto& lc = window_->cookies[1];
  EXPECT_EQ(lc.name, "corvinostria_locale");
  EXPECT_EQ(lc.value, "en");
  EXPECT_FALSE(lc.http_only);
  EXPECT_TRUE(lc.lax);
  EXPECT_EQ(lc.domain, "127.0.0.1");
  EXPECT_EQ(lc.path, "/");

  auto me = fakes_.web().requests();
  ASSERT_EQ(me.size(), 1u);
  EXPECT_EQ(*me[0].header("Authorization"), "Bearer cvnat_access_1");
  EXPECT_EQ(*me[0].header("Accept-Language"), "en");

  // The second attempt reuses the registration; without an explicit language no locale cookie.
  ASSERT_TRUE(desktop::begin_login(desktop_, caller_, "es", false));
  ASSERT_TRUE(window_->wait_for([&] { return window_->navigations.size() == 2; }));
  wait_until_finished();
  EXPECT_EQ(window_->cookies.size(), 3u);
  EXPECT_EQ(window_->cookies[2].name, "corvinostria_desktop_session");
  EXPECT_EQ(transport_->current_session()->token().expose(), window_->cookies[2].value);
  EXPECT_EQ(fakes_.count(fakes_.gateway(), "GET", "/.well-known/oauth-authorization-server"), 1u);
  EXPECT_EQ(fakes_.count(fakes_.gateway(), "POST", "/cdn-cgi/access/oauth/registration"), 1u);
  EXPECT_EQ(fakes_.count(fakes_.gateway(), "POST", "/cdn-cgi/access/oauth/token"), 2u);

  auto urls = opened();
  ASSERT_EQ(urls.size(), 2u);
  auto param = [](const std::string& u, const std::string& name) {
    for (auto& [k, v] : url::form_urldecode(u.substr(u.find('?') + 1)))
      if (k == name)
        return v;
    return std::string();
  };
  EXPECT_EQ(param(urls[0], "client_id"), "client-e2e");
  EXPECT_EQ(param(urls[0], "client_id"), param(urls[1], "client_id"));
  EXPECT_EQ(param(urls[0], "redirect_uri"), param(urls[1], "redirect_uri"));
  EXPECT_NE(param(urls[0], "state"), param(urls[1], "state"));
}

TEST_F(SignIn, ARefusedAccountEndsNotAuthorizedAfterOneRevocation) {
  fakes_.set_account_status(403);
  start(settings_);
  ASSERT_TRUE(desktop::begin_login(desktop_, caller_, "es", false));
  ASSERT_TRUE(wait_for_event("not_authorized"));
  EXPECT_TRUE(fakes_.gateway().wait_for_requests(5));
  EXPECT_EQ(fakes_.count(fakes_.gateway(), "POST", "/cdn-cgi/access/oauth/revoke"), 1u);
  EXPECT_TRUE(window_->cookies.empty());
  EXPECT_FALSE(transport_->current_session());
  EXPECT_TRUE(window_->navigations_copy().empty());
}

TEST_F(SignIn, AWindowThatRefusesTheHandOffEndsFailedAndTheSessionIsRevoked) {
  // Table: which window request cannot be handed over.
  for (bool refuse_cookies : {true, false}) {
    window_->accept_cookies = !refuse_cookies;
    window_->accept_navigation = refuse_cookies;
    window_->events.clear();
    start(settings_);
    const auto revocations = fakes_.count(fakes_.gateway(), "POST", "/cdn-cgi/access/oauth/revoke");
    ASSERT_TRUE(desktop::begin_login(desktop_, caller_, "es", false));
    ASSERT_TRUE(wait_for_event("failed")) << refuse_cookies;
    wait_until_finished();
    // The session existed for a moment; the login task ended it, which revokes its tokens.
    EXPECT_FALSE(transport_->current_session());
    for (int i = 0; i < 400 && fakes_.count(fakes_.gateway(), "POST",
                                            "/cdn-cgi/access/oauth/revoke") == revocations;
         ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(fakes_.count(fakes_.gateway(), "POST", "/cdn-cgi/access/oauth/revoke"),
              revocations + 1);
    EXPECT_EQ(window_->focused, 0);
  }
}

TEST_F(SignIn, ABrowserThatCannotStartFailsWithoutWaiting) {
  core::Settings broken = settings_;
  broken.browser_opener = (dir_ / "missing-opener").string();
  start(broken);
  ASSERT_TRUE(desktop::begin_login(desktop_, caller_, "es", false));
  ASSERT_TRUE(wait_for_event("failed"));
  EXPECT_EQ(fakes_.count(fakes_.gateway(), "GET", "/cdn-cgi/access/oauth/authorization"), 0u);
  EXPECT_EQ(fakes_.count(fakes_.gateway(), "POST", "/cdn-cgi/access/oauth/token"), 0u);
  EXPECT_FALSE(transport_->has_pending_callback());
}

TEST_F(SignIn, CancelWhileTheBrowserIsOpenMakesNoTokenRequest) {
  start(idle_settings_);
  ASSERT_TRUE(desktop::begin_login(desktop_, caller_, "es", false));
  for (int i = 0; i < 4000 && !transport_->has_pending_callback(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(transport_->has_pending_callback());
  // The browser has been asked to open the sign-in page before the user cancels.
  for (int i = 0; i < 4000 && opened().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(opened().size(), 1u);
  ASSERT_TRUE(desktop::cancel_login(*desktop_, caller_));
  EXPECT_FALSE(transport_->has_pending_callback());
  EXPECT_EQ(log_.phase_lines(), (std::vector<std::string>{"desktop-auth phase=Waiting",
                                                          "desktop-auth phase=Cancelled"}));
  EXPECT_EQ(fakes_.count(fakes_.gateway(), "POST", "/cdn-cgi/access/oauth/token"), 0u);
  // A new attempt is accepted at once.
  ASSERT_TRUE(desktop::begin_login(desktop_, caller_, "es", false));
  EXPECT_EQ(desktop_->login_slot->attempt_id, 2u);
  (void)desktop::cancel_login(*desktop_, caller_);
}

// The flow looks at its attempt after the code has arrived, after the account check and, under
// the slot lock, right before the hand-off. Each row changes one thing at one of those moments:
// the attempt is cancelled (slot emptied and flag set, as cancel_login does), only the flow's
// own flag is set, the slot is emptied, or it holds another attempt. "loading" is the instant
// between the last phase and the hand-off, played by the window as it is sent that phase (the
// flow then holds the slot lock, so the row changes the slot in its place).
TEST_F(SignIn, AnAttemptEndedUnderTheFlowEndsItWithoutASessionOrARevocation) {
  enum class When { Start, AccountCheck, Loading };
  enum class Change { Cancel, FlowFlag, EmptySlot, OtherAttempt };
  struct Case {
    const char* name;
    When when;
    Change change;
    std::vector<std::string> phases;
  };
  const std::vector<std::string> none, verifying{"desktop-auth phase=Verifying"},
      loading{"desktop-auth phase=Verifying", "desktop-auth phase=Loading"};
  const Case cases[] = {
      {"cancelled_before_the_code", When::Start, Change::Cancel, none},
      {"flow_flag_before_the_code", When::Start, Change::FlowFlag, none},
      {"cancelled_during_account_check", When::AccountCheck, Change::Cancel, verifying},
      {"flow_flag_during_account_check", When::AccountCheck, Change::FlowFlag, verifying},
      {"slot_emptied_at_loading", When::Loading, Change::EmptySlot, loading},
      {"other_attempt_at_loading", When::Loading, Change::OtherAttempt, loading},
      {"flow_flag_at_loading", When::Loading, Change::FlowFlag, loading},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start(settings_);
    const auto phases_before = log_.phase_lines().size();
    const auto tokens = fakes_.count(fakes_.gateway(), "POST", "/cdn-cgi/access/oauth/token");
    const auto revocations = fakes_.count(fakes_.gateway(), "POST", "/cdn-cgi/access/oauth/revoke");
    auto slot_flag = std::make_shared<std::atomic<bool>>(false);
    // Only the FlowFlag rows give the flow a flag of its own, so that the slot still shows the
    // attempt as current and only the flow's own look at its flag can stop it.
    auto flow_flag =
        c.change == Change::FlowFlag ? std::make_shared<std::atomic<bool>>(false) : slot_flag;
    desktop_->login_slot = desktop::LoginAttempt{slot_flag, 1};
    // Not an owner: the fake's handler outlives the row, and must not keep its desktop (with
    // whatever session it holds) alive past the runtime.
    desktop::Desktop* d = desktop_.get();
    // Runs with the slot lock held, by the row or by the flow.
    auto change = [d, &c, slot_flag, flow_flag] {
      switch (c.change) {
      case Change::Cancel:
        d->login_slot.reset();
        slot_flag->store(true);
        break;
      case Change::FlowFlag:
        flow_flag->store(true);
        break;
      case Change::EmptySlot:
        d->login_slot.reset();
        break;
      case Change::OtherAttempt:
        d->login_slot = desktop::LoginAttempt{std::make_shared<std::atomic<bool>>(false), 2};
        break;
      }
    };
    if (c.when == When::Start)
      change();
    fakes_.web().on("GET", "/__desktop/api/me", [d, &c, change](const fakes::Received&) {
      if (c.when == When::AccountCheck) {
        std::lock_guard l(d->slot_mutex);
        change();
      }
      return fakes::Reply::json(200, R"({"id":"user-1","email":"user@example.org"})");
    });
    window_->on_emit = [&c, change](const std::string& json) {
      if (c.when == When::Loading && json.find("\"phase\":\"loading\"") != std::string::npos)
        change();
    };
    auto result = bounded::block_on(pool_.executor(),
                                    desktop::run_sign_in(desktop_, {flow_flag, 1, "es", true}),
                                    "the sign-in to end");
    window_->on_emit = nullptr;
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), LoginPhase::Cancelled);
    auto phases = log_.phase_lines();
    phases.erase(phases.begin(), phases.begin() + static_cast<std::ptrdiff_t>(phases_before));
    EXPECT_EQ(phases, c.phases);
    EXPECT_EQ(fakes_.count(fakes_.gateway(), "POST", "/cdn-cgi/access/oauth/token"),
              tokens + (c.when == When::Start ? 0 : 1));
    EXPECT_EQ(fakes_.count(fakes_.gateway(), "POST", "/cdn-cgi/access/oauth/revoke"), revocations);
    EXPECT_FALSE(transport_->current_session());
    EXPECT_TRUE(window_->cookies.empty());
    EXPECT_TRUE(window_->navigations_copy().empty());
    desktop_->login_slot.reset();
  }
}

} // namespace
