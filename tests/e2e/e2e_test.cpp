// From the start screen to the relayed web app in the real program: the application runs on
// this process's main thread with settings that point at the fakes; a driver thread presses keys
// in the window (xdotool), follows the phase lines, checks what the fakes received and takes
// screenshots into artifacts/e2e/ in the build folder.
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <iostream>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <vector>

#include "../support/bounded_wait.h"
#include "core/local_origin.h"
#include "core/log.h"
#include "desktop/app.h"
#include "desktop/desktop.h"
#include "scripted_fakes.h"
#include "shell/app.h"
#include "shell/detail.h"
#include "shell/window.h"
#include "transport/responses.h"
#include "transport/transport.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Every diagnostic line, also passed on to standard error.
class Lines {
public:
  Lines() {
    core::set_log_sink([this](std::string_view l) {
      std::fprintf(stderr, "%.*s\n", static_cast<int>(l.size()), l.data());
      std::lock_guard g(m_);
      lines_.emplace_back(l);
    });
  }
  ~Lines() { core::set_log_sink({}); }
  std::vector<std::string> phases() {
    std::lock_guard g(m_);
    std::vector<std::string> out;
    for (auto& l : lines_)
      if (l.starts_with("desktop-auth phase="))
        out.push_back(l.substr(19));
    return out;
  }
  std::size_t count(const std::string& phase) {
    std::size_t n = 0;
    for (auto& p : phases())
      n += p == phase;
    return n;
  }

private:
  std::mutex m_;
  std::vector<std::string> lines_;
};

// The limit only keeps a broken run from hanging; it measures nothing.
bool wait_until(const std::function<bool()>& pred, std::chrono::seconds limit = 60s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end)
      return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

std::string run_command(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p))
      out += buf;
    ::pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
    out.pop_back();
  return out;
}

void screenshot(const std::string& name) {
  const fs::path dir = CORV_ARTIFACTS_DIR;
  fs::create_directories(dir);
  const fs::path file = dir / (name + ".png");
  (void)std::system(("import -window root '" + file.string() + "'").c_str());
  std::cout << "screenshot: " << file.string() << std::endl;
}

// The web view's cookies with the attributes the store holds for them, as a Set-Cookie line
// would name them ("name; Domain=...; Path=/; HttpOnly; SameSite=Lax"), read on the main thread
// from the same cookie store the window uses.
std::optional<std::vector<std::string>> window_cookies(shell::App& app, shell::Window& window) {
  struct Listing {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::vector<std::string> names;
  };
  auto listing = std::make_shared<Listing>();
  shell::Window::Impl* impl = &window.impl();
  bool posted = app.post_to_main([impl, listing] {
    auto* manager = webkit_website_data_manager_get_cookie_manager(
        webkit_web_context_get_website_data_manager(impl->context));
    webkit_cookie_manager_get_all_cookies(
        manager, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::shared_ptr<Listing>> l(static_cast<std::shared_ptr<Listing>*>(data));
          GList* cookies = webkit_cookie_manager_get_all_cookies_finish(
              WEBKIT_COOKIE_MANAGER(source), result, nullptr);
          std::vector<std::string> names;
          for (GList* c = cookies; c != nullptr; c = c->next) {
            auto* cookie = static_cast<SoupCookie*>(c->data);
            std::string n = soup_cookie_get_name(cookie);
            n += std::string("; Domain=") + soup_cookie_get_domain(cookie);
            n += std::string("; Path=") + soup_cookie_get_path(cookie);
            if (soup_cookie_get_expires(cookie) != nullptr)
              n += "; Expires";
            if (soup_cookie_get_secure(cookie))
              n += "; Secure";
            if (soup_cookie_get_http_only(cookie))
              n += "; HttpOnly";
            switch (soup_cookie_get_same_site_policy(cookie)) {
            case SOUP_SAME_SITE_POLICY_NONE:
              n += "; SameSite=None";
              break;
            case SOUP_SAME_SITE_POLICY_LAX:
              n += "; SameSite=Lax";
              break;
            case SOUP_SAME_SITE_POLICY_STRICT:
              n += "; SameSite=Strict";
              break;
            }
            names.push_back(n);
          }
          g_list_free_full(cookies, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
          std::lock_guard g((*l)->m);
          (*l)->names = std::move(names);
          (*l)->done = true;
          (*l)->cv.notify_all();
        },
        new std::shared_ptr<Listing>(listing));
  });
  if (!posted)
    return std::nullopt;
  std::unique_lock g(listing->m);
  if (!listing->cv.wait_for(g, 20s, [&] { return listing->done; }))
    return std::nullopt;
  return listing->names;
}

// Runs `body` as an async function in the window's page and gives the string it returns, or
// none when it could not be run. The call is made on the main thread.
std::optional<std::string> page_call(shell::App& app, shell::Window& window,
                                     const std::string& body) {
  struct Call {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::optional<std::string> text;
  };
  auto call = std::make_shared<Call>();
  WebKitWebView* view = window.impl().view;
  bool posted = app.post_to_main([view, body, call] {
    webkit_web_view_call_async_javascript_function(
        view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::shared_ptr<Call>> c(static_cast<std::shared_ptr<Call>*>(data));
          JSCValue* v = webkit_web_view_call_async_javascript_function_finish(
              WEBKIT_WEB_VIEW(source), result, nullptr);
          std::optional<std::string> text;
          if (v != nullptr) {
            if (char* t = jsc_value_to_string(v)) {
              text = t;
              g_free(t);
            }
            g_object_unref(v);
          }
          std::lock_guard g((*c)->m);
          (*c)->text = std::move(text);
          (*c)->done = true;
          (*c)->cv.notify_all();
        },
        new std::shared_ptr<Call>(call));
  });
  if (!posted)
    return std::nullopt;
  std::unique_lock g(call->m);
  if (!call->cv.wait_for(g, 20s, [&] { return call->done; }))
    return std::nullopt;
  return call->text;
}

// The stack size of the calling thread, as its attributes give it.
std::optional<std::size_t> own_stack_size() {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0)
    return std::nullopt;
  std::size_t size = 0;
  const bool read = pthread_attr_getstacksize(&attr, &size) == 0;
  pthread_attr_destroy(&attr);
  return read ? std::optional(size) : std::nullopt;
}

// Sets the stack size of the threads created from now on without one of their own; gives the
// size it replaces.
std::size_t set_default_stack_size(std::size_t size) {
  pthread_attr_t attr;
  std::size_t before = 0;
  if (pthread_getattr_default_np(&attr) != 0)
    return before;
  pthread_attr_getstacksize(&attr, &before);
  pthread_attr_setstacksize(&attr, size);
  pthread_setattr_default_np(&attr);
  pthread_attr_destroy(&attr);
  return before;
}

// Presses the sign-in button the way a user at the keyboard does: the page's focus order is the
// brand link, the language choice, then the button.
void press_sign_in(const std::string& window_id) {
  (void)std::system(("xdotool windowfocus --sync " + window_id + " 2>/dev/null").c_str());
  (void)std::system(
      ("xdotool key --window " + window_id + " --delay 150 Tab Tab Tab Return").c_str());
}

TEST(EndToEnd, FromTheStartScreenToTheRelayedWebApp) {
  if (std::getenv("DISPLAY") == nullptr)
    GTEST_SKIP() << "needs an X server (xvfb-run)";

  // The agent's connection file under a home of our own, before any thread reads the environment.
  const fs::path home = fs::temp_directory_path() / ("corv-e2e-" + std::to_string(getpid()));
  fs::remove_all(home);
  fs::create_directories(home / ".local/share/corvinostrIA/agent");
  const std::string agent_token(64, 'a');
  std::ofstream(home / ".local/share/corvinostrIA/agent/connection.json")
      << R"({"localToken":")" << agent_token << R"(","apiOrigin":")"
      << core::production_settings().api_origin << R"("})";
  setenv("HOME", home.c_str(), 1);

  Lines lines;
  scripted::Fakes fakes;
  fakes.route();
  fakes::FakeServer agent(fakes::FakeServer::Tls::Off);
  fakes::Reply healthy;
  healthy.status = 204;
  healthy.reason = "No Content";
  agent.on("GET", "/api/health", healthy);

  core::Settings settings = fakes.settings(fakes.write_opener(home / "browser"));
  fakes::Reply frames;
  frames.headers = {{"Content-Type", "text/html; charset=utf-8"}};
  frames.body = R"HTML(<!doctype html><html><body>
<iframe id="loopback" src="/frame-child"></iframe>
<iframe id="local" src="corvinostria://app/index.html"></iframe>
<iframe id="blank" src="about:blank"></iframe>
<iframe id="srcdoc" srcdoc="inline"></iframe>
<iframe id="web" src="https://web.test/__desktop/projects/7"></iframe>
<iframe id="gateway" src="https://gateway.test/cdn-cgi/access/login"></iframe>
<iframe id="home" src="https://corvinostria.ai/"></iframe>
<iframe id="outside" src="https://example.invalid/embed"></iframe>
<iframe id="login" src="/auth/login"></iframe>
<iframe id="moved" src="/frame-moved"></iframe>
<script>window.addEventListener('load', () => { window.framesLoaded = true; });</script>
</body></html>)HTML";
  fakes.web().on("GET", "/__desktop/frames", frames);
  fakes::Reply framed = frames;
  framed.body = "<!doctype html><html><body>framed</body></html>";
  fakes.web().on("GET", "/__desktop/frame-child", framed);
  // The web service sends a frame, and later the window, to its sign-in page: the relay maps
  // that onto the loopback "/auth/login" (with a query, so no frame element points at it).
  fakes::Reply to_login;
  to_login.status = 302;
  to_login.reason = "Found";
  to_login.headers = {{"Location", "https://web.test/auth/login?from=app"}};
  fakes.web().on("GET", "/__desktop/frame-moved", to_login);
  fakes.web().on("GET", "/__desktop/moved", to_login);
  settings.agent_port = agent.port();
  // The first sign-in's account check waits until the test lets it go, so the start page stays
  // on "verifying" while the test looks: only the program's status event brings that phase
  // there (the page's own button shows only "waiting").
  std::promise<void> account_check_go;
  std::shared_future<void> account_check_released = account_check_go.get_future().share();
  std::once_flag account_check_once;
  auto release_account_check = [&] {
    std::call_once(account_check_once, [&] { account_check_go.set_value(); });
  };
  auto account_check_held = std::make_shared<std::atomic<bool>>(false);
  fakes.web().on("GET", "/__desktop/api/me",
                 [account_check_held, account_check_released](const fakes::Received&) {
                   // Within the sign-in client's 30 s for the whole request.
                   if (!account_check_held->exchange(true))
                     (void)account_check_released.wait_for(25s);
                   return fakes::Reply::json(200, R"({"id":"user-1","email":"user@example.org"})");
                 });

  std::atomic<shell::App*> app{nullptr};
  auto drive = [&] {
    // Without an application there is nothing to quit: the run would never end.
    if (!wait_until([&] { return app.load() != nullptr; }))
      bounded::give_up("the application to be built", 60s);
    shell::App& a = *app.load();
    std::shared_ptr<shell::Window> window;
    std::shared_ptr<desktop::Desktop> desktop;
    // This thread lets go of the state before the program may end: the last owner of the
    // desktop must not be a thread that outlives the program's worker pool.
    auto quit = [&] {
      release_account_check();
      desktop.reset();
      window.reset();
      a.quit();
    };
    if (!wait_until([&] { return (window = a.window("main")) != nullptr; })) {
      ADD_FAILURE() << "window main never appeared";
      return quit();
    }
    desktop = a.state<desktop::Desktop>();
    const std::string loopback = desktop->transport->origin;
    std::string window_id;
    if (!wait_until([&] {
          window_id = run_command("xdotool search --name '^corvinostrIA$' 2>/dev/null | head -1");
          return !window_id.empty();
        })) {
      ADD_FAILURE() << "no X window named corvinostrIA";
      return quit();
    }
    // The window opens at its inner size.
    EXPECT_EQ(run_command("xdotool getwindowgeometry " + window_id + " | grep Geometry"),
              "  Geometry: 1140x800");
    // ... and tells the window manager it cannot be made smaller than 760 x 650.
    EXPECT_NE(run_command("xprop -id " + window_id + " WM_NORMAL_HINTS")
                  .find("program specified minimum size: 760 by 650"),
              std::string::npos)
        << run_command("xprop -id " + window_id + " WM_NORMAL_HINTS");
    // The agent probe has reported (the card shows it) once the health request came in.
    EXPECT_TRUE(agent.wait_for_requests(1, 20s));
    EXPECT_TRUE(wait_until([&] {
      auto s = desktop::status_copy(*desktop);
      return s.agent && s.agent->online;
    }));
    // The start page's commands through the real bridge: the status as compact JSON in its
    // member order, bare error codes, and argument errors that stop a call before its body.
    struct Call {
      std::string command;
      std::string args;
      std::string answer;
    };
    EXPECT_TRUE(wait_until([&] {
      return page_call(a, *window, "return typeof window.corvinostriaBridge;") == "object";
    })) << "the start page has its bridge";
    const std::string bad_locale = shell::invalid_arguments_text("begin_login", "locale");
    const std::string bad_flag = shell::invalid_arguments_text("begin_login", "explicitLanguage");
    for (const Call& c : std::vector<Call>{
             {"desktop_status", "{}",
              R"(resolved {"phase":"idle","agent":{"online":true},"locale":null})"},
             {"begin_login", R"({"locale":"EN","explicitLanguage":false})",
              "rejected DESKTOP_INVALID_LOCALE"},
             {"begin_login", R"({"locale":"es-ES","explicitLanguage":true})",
              "rejected DESKTOP_INVALID_LOCALE"},
             {"begin_login", R"({"locale":5,"explicitLanguage":false})", "rejected " + bad_locale},
             {"begin_login", R"({"locale":"es"})", "rejected " + bad_flag},
             {"begin_login", R"({"locale":"es","explicitLanguage":"yes"})", "rejected " + bad_flag},
         }) {
      EXPECT_EQ(page_call(a, *window,
                          "try { return 'resolved ' + JSON.stringify(await "
                          "window.corvinostriaBridge.invoke('" +
                              c.command + "', " + c.args +
                              ")); } catch (e) { return 'rejected ' + e; }"),
                c.answer)
          << c.command << " " << c.args;
    }
    // A name that differs from a known one only in case is no command of ours.
    auto other = page_call(a, *window,
                           "try { await window.corvinostriaBridge.invoke('Desktop_status', {}); "
                           "return "
                           "'resolved'; } catch (e) { return 'rejected ' + e; }");
    if (!other) {
      ADD_FAILURE() << "a command with a name in another case could not be run";
      return quit();
    }
    EXPECT_TRUE(other->starts_with("rejected ")) << *other;
    EXPECT_TRUE(lines.phases().empty()) << "no command body changed the phase";

    std::this_thread::sleep_for(1500ms); // let the start page paint before the picture
    screenshot("1-start-screen");

    // First sign-in, from a key press on the button. The start page changes with the events
    // the program pushes: it shows "verifying" while the account check is held.
    press_sign_in(window_id);
    std::string shown;
    const bool verifying = wait_until(
        [&] {
          shown = page_call(a, *window,
                            "const f = document.querySelector('.feedback');"
                            "return document.documentElement.lang + '|' + "
                            "(f ? f.textContent : '');")
                      .value_or("");
          const auto bar = shown.find('|');
          return bar != std::string::npos &&
                 shown.substr(bar + 1) ==
                     transport::localized_text(shown.substr(0, bar), "desktop.verifying");
        },
        20s);
    EXPECT_TRUE(verifying) << "the start page never showed \"verifying\" from the status event; "
                              "it showed: "
                           << shown;
    // The picture once the page has painted the frame that holds the change.
    (void)page_call(a, *window,
                    "await new Promise((r) => requestAnimationFrame(() => "
                    "requestAnimationFrame(r))); return 'painted';");
    screenshot("1b-verifying");
    release_account_check();
    if (!wait_until([&] { return lines.count("Loading") == 1; }, 60s)) {
      ADD_FAILURE() << "the first sign-in did not reach Loading";
      screenshot("failed-first-sign-in");
      return quit();
    }
    EXPECT_EQ(lines.phases(), (std::vector<std::string>{"Waiting", "Verifying", "Loading"}));
    EXPECT_TRUE(wait_until([&] { return window->current_url().starts_with(loopback + "/"); }));
    // The relay fetched the web app's page with the bearer token and none of the window's
    // own cookies.
    EXPECT_TRUE(wait_until([&] { return fakes.count(fakes.web(), "GET", "/__desktop/") >= 1; }));
    for (const auto& r : fakes.web().requests()) {
      if (r.path() != "/__desktop/")
        continue;
      if (r.header("Authorization") == nullptr) {
        ADD_FAILURE() << "the relay sent the web app without a bearer token";
        return quit();
      }
      EXPECT_EQ(*r.header("Authorization"), "Bearer cvnat_access_1");
      if (const std::string* cookie = r.header("Cookie")) {
        EXPECT_EQ(cookie->find("corvinostria_desktop_session"), std::string::npos) << *cookie;
      }
    }
    // The session cookie: for the loopback host and every path, for the browsing session only,
    // HttpOnly, SameSite Lax, not Secure. The page chose no language, so no language cookie.
    EXPECT_EQ(window_cookies(a, *window),
              std::vector<std::string>{"corvinostria_desktop_session; Domain=127.0.0.1; Path=/; "
                                       "HttpOnly; SameSite=Lax"});
    std::this_thread::sleep_for(1500ms);
    screenshot("2-relayed-web-app");

    // A page of the web app with a frame of each kind: frames load what a frame may load and
    // are refused the rest without a word (no system browser, no reset, the window stays).
    const fs::path opened = home / "browser" / "opened";
    auto opened_lines = [&] {
      std::vector<std::string> out;
      std::ifstream in(opened);
      for (std::string l; std::getline(in, l);)
        out.push_back(l);
      return out;
    };
    const std::size_t opened_before = opened_lines().size();
    const std::string frames_url = loopback + "/frames";
    EXPECT_TRUE(window->navigate(frames_url));
    EXPECT_TRUE(wait_until([&] {
      return page_call(a, *window, "return String(window.framesLoaded === true);") == "true";
    })) << "the page with frames loaded";
    EXPECT_EQ(page_call(a, *window, R"JS(
      const doc = (id) => document.getElementById(id).contentDocument;
      return [doc('loopback').body.textContent, doc('srcdoc').body.textContent].join('|');)JS"),
              "framed|inline");
    // The page then leaves for an outside address from a timer: the window's own navigation
    // still goes to the browser, and comes after every frame's.
    EXPECT_EQ(fakes.count(fakes.web(), "GET", "/__desktop/frame-moved"), 1u);
    EXPECT_TRUE(page_call(a, *window,
                          "setTimeout(() => { location.href = 'https://example.invalid/left'; });"
                          "return 'ok';"));
    EXPECT_TRUE(wait_until([&] { return opened_lines().size() > opened_before; }));
    const auto after = opened_lines();
    EXPECT_EQ(
        std::vector<std::string>(after.begin() + static_cast<long>(opened_before), after.end()),
        std::vector<std::string>{"https://example.invalid/left"});
    EXPECT_EQ(lines.phases(), (std::vector<std::string>{"Waiting", "Verifying", "Loading"}));
    EXPECT_EQ(fakes.count(fakes.web(), "GET", "/__desktop/projects/7"), 0u);
    EXPECT_EQ(window->current_url(), frames_url);

    // Leaving for the gateway's pages resets to the start page with "expired", ends the
    // session and revokes its tokens.
    EXPECT_TRUE(window->navigate("https://gateway.test/cdn-cgi/access/login"));
    EXPECT_TRUE(wait_until([&] { return lines.count("Expired") == 1; }));
    EXPECT_TRUE(wait_until([&] { return window->current_url() == core::kStartPageUrl; }));
    EXPECT_FALSE(desktop->transport->current_session());
    EXPECT_TRUE(wait_until(
        [&] { return fakes.count(fakes.gateway(), "POST", "/cdn-cgi/access/oauth/revoke") == 1; }));
    EXPECT_TRUE(wait_until([&] {
      auto c = window_cookies(a, *window);
      return c && c->empty();
    })) << "the session cookie is deleted";
    std::this_thread::sleep_for(1500ms);
    screenshot("3-reset-to-start");

    // A second sign-in in the same run reuses the registration.
    press_sign_in(window_id);
    EXPECT_TRUE(wait_until([&] { return lines.count("Loading") == 2; }, 60s));
    EXPECT_TRUE(wait_until([&] { return window->current_url().starts_with(loopback + "/"); }));
    EXPECT_EQ(fakes.count(fakes.gateway(), "GET", "/.well-known/oauth-authorization-server"), 1u);
    EXPECT_EQ(fakes.count(fakes.gateway(), "POST", "/cdn-cgi/access/oauth/registration"), 1u);
    EXPECT_EQ(fakes.count(fakes.gateway(), "POST", "/cdn-cgi/access/oauth/token"), 2u);
    std::this_thread::sleep_for(1000ms);
    screenshot("4-second-sign-in");

    // The web app itself goes to a page the web service sends to its sign-in page: that
    // redirect is the window's own, and resets to the start page with "expired".
    EXPECT_TRUE(
        page_call(a, *window, "setTimeout(() => { location.href = '/moved'; }); return 'ok';"));
    EXPECT_TRUE(wait_until([&] { return lines.count("Expired") == 2; }));
    EXPECT_TRUE(wait_until([&] { return window->current_url() == core::kStartPageUrl; }));
    quit();
  };
  // The program runs on this thread until the driver has it quit.
  std::promise<void> program_ended;
  std::thread driver([&, ended = program_ended.get_future()] {
    drive();
    bounded::wait(ended, "the program to end once asked to quit");
  });

  // The application context is built on a thread of its own with a stack of 8 MiB, whatever the
  // default for new threads (another one here until the application is built).
  std::optional<std::size_t> context_stack;
  desktop::testing::on_context_thread([&] { context_stack = own_stack_size(); });
  const std::size_t default_stack = set_default_stack_size(16 * 1024 * 1024);
  int status = desktop::run(settings, [&](shell::App& a) {
    set_default_stack_size(default_stack);
    app = &a;
  });
  desktop::testing::on_context_thread({});
  program_ended.set_value();
  driver.join();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(context_stack, std::size_t{8 * 1024 * 1024});
  http::testing::clear_overrides();
  fs::remove_all(home);
}

// Run by the test below in a process of its own: once the application is built, every file
// descriptor the process may still open is taken, so the setup hook cannot open the loopback
// server's socket. The program must then stop with the setup-failure message before any window.
TEST(EndToEnd, TransportUnavailableChild) {
  if (std::getenv("CORV_E2E_NO_DESCRIPTORS") == nullptr)
    GTEST_SKIP() << "started by WithoutItsTransportTheProgramStopsBeforeAnyWindow";
  std::atomic<shell::App*> app{nullptr};
  std::mutex m;
  std::vector<std::string> lines;
  std::optional<bool> window_at_failure;
  core::set_log_sink([&](std::string_view l) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(l.size()), l.data());
    std::lock_guard g(m);
    lines.emplace_back(l);
    // The shell writes its setup-failure message on the main thread right after the hook
    // returned, while the application (and any window the hook built) still exists.
    if (l.find("Desktop transport unavailable") != std::string_view::npos && app.load() != nullptr)
      window_at_failure = app.load()->window("main") != nullptr;
  });
  // Taken once the window system has started up (which needs descriptors of its own) and
  // before the ready report that runs the setup hook.
  std::vector<int> taken;
  auto take_descriptors = +[](GApplication*, gpointer data) {
    auto* fds = static_cast<std::vector<int>*>(data);
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
      return;
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_cur, 1024);
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
      return;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
      fds->push_back(fd);
  };
  int status = desktop::run(core::production_settings(), [&](shell::App& a) {
    app = &a;
    (void)a.runtime(); // the runtime itself exists before the descriptors run out
    g_signal_connect(a.impl().gtk, "startup", G_CALLBACK(take_descriptors), &taken);
  });
  for (int fd : taken)
    ::close(fd);
  core::set_log_sink({});
  EXPECT_FALSE(taken.empty());
  EXPECT_EQ(status, 1);
  ASSERT_EQ(lines.size(), 1u) << "only the setup-failure message";
  EXPECT_NE(lines[0].find("Desktop transport unavailable"), std::string::npos) << lines[0];
  EXPECT_EQ(window_at_failure, false) << "no window was built";
}

TEST(EndToEnd, WithoutItsTransportTheProgramStopsBeforeAnyWindow) {
  if (std::getenv("DISPLAY") == nullptr)
    GTEST_SKIP() << "needs an X server (xvfb-run)";
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::string out =
      run_command("CORV_E2E_NO_DESCRIPTORS=1 '" + self +
                  "' --gtest_filter=EndToEnd.TransportUnavailableChild 2>&1; echo \"exit=$?\"");
  EXPECT_NE(out.find("Desktop transport unavailable"), std::string::npos) << out;
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("exit=0")) << out;
}

} // namespace
