#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/log.h"
#include "harness.h"

namespace shell_test {
namespace {

// --- the local asset origin ----------------------------------------------------------------

TEST(LocalOrigin, ServesAssetsWithTheirTypeHeadersAndPolicy) {
  Harness h;
  h.run([](Harness& h) {
    // The module script was typed inside the header block (nosniff would drop it otherwise),
    // and the page policy reached the page (the inline script was blocked).
    EXPECT_EQ(eval(h.view(), "return window.scriptRan === true;").value_or(json()), true);
    EXPECT_EQ(eval(h.view(), "return typeof window.inlineRan;").value_or(json()), "undefined");

    struct Case {
      std::string path;
      int status;
      std::string type;
      std::string x_test;
    };
    const std::vector<Case> cases = {
        {"/data.json", 200, "application/json", "served"},
        {"/app.js?x=1#y", 200, "text/javascript", "served"},
        {"/missing.txt", 500, "text/plain", ""},
    };
    for (const auto& c : cases) {
      auto r = eval(h.view(), "const r = await fetch('corvinostria://app" + c.path +
                                  "'); return { status: r.status, type: "
                                  "r.headers.get('content-type'), x: r.headers.get('x-test'), "
                                  "text: await r.text() };");
      ASSERT_TRUE(r.has_value()) << c.path << ": " << r.error();
      EXPECT_EQ((*r)["status"], c.status) << c.path;
      EXPECT_EQ((*r)["type"], c.type) << c.path;
      EXPECT_EQ((*r)["x"], c.x_test.empty() ? json() : json(c.x_test)) << c.path;
    }
    EXPECT_EQ(
        eval(h.view(), "return (await (await fetch('corvinostria://app/data.json')).json()).ok;")
            .value_or(json()),
        true);
  });
  // The responder saw whole URLs of the local origin, query and fragment cut by the page only.
  EXPECT_NE(std::find(h.served.begin(), h.served.end(), kStart), h.served.end());
}

// --- the bridge ----------------------------------------------------------------------------

TEST(Bridge, CommandsRoundTripWithResultOrErrorText) {
  Harness h;
  h.run([](Harness& h) {
    struct Case {
      std::string command;
      std::string args_js;
      json expected;
    };
    const std::vector<Case> cases = {
        {"echo",
         "{ locale: 'es', explicitLanguage: true }",
         {{"ok", {{"echo", {{"locale", "es"}, {"explicitLanguage", true}}}}}}},
        {"echo", "undefined", {{"ok", {{"echo", json::object()}}}}},
        // The error is the bare text, not an object around it.
        {"fail", "{}", {{"err", "DESKTOP_LOCAL_UI_REQUIRED"}}},
        // Allowed by the access check but unknown to the dispatcher: the shell's own text.
        {"Echo", "{}", {{"err", shell::unknown_command_text("Echo")}}},
        // Arguments must be a JSON object.
        {"echo", "[1, 2]", {{"err", shell::invalid_arguments_text("echo", "args")}}},
    };
    for (const auto& c : cases) {
      auto r = eval(h.view(), invoke_js(c.command, c.args_js));
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(*r, c.expected) << c.command << " " << c.args_js;
    }
  });
  EXPECT_EQ(h.dispatched, (std::vector<std::string>{"echo", "echo", "fail", "Echo"}));
  for (const auto& label : h.dispatched_labels) {
    EXPECT_EQ(label, "main");
  }
}

TEST(Bridge, BridgeObjectCannotBeReplacedOrListed) {
  Harness h;
  h.run([](Harness& h) {
    auto r = eval(h.view(), R"JS(
      const before = window.corvinostriaBridge;
      try { window.corvinostriaBridge = { invoke() { return 'forged'; } }; } catch (e) {}
      try { delete window.corvinostriaBridge; } catch (e) {}
      try { before.invoke = () => 'forged'; } catch (e) {}
      return { same: window.corvinostriaBridge === before,
               listed: Object.keys(window).includes('corvinostriaBridge'),
               frozen: Object.isFrozen(before),
               result: await before.invoke('echo', { n: 1 }) };)JS");
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, (json{{"same", true},
                        {"listed", false},
                        {"frozen", true},
                        {"result", {{"echo", {{"n", 1}}}}}}));
  });
}

TEST(Bridge, MessagesWithoutTheRightKeyGetNoAnswerAndReachNothing) {
  Harness h;
  h.run([](Harness& h) {
    // Each malformed message is posted straight to the message port; none may settle, and the
    // well-formed call made after them (answered in order) shows they were all handled.
    auto r = eval(h.view(), R"JS(
      const port = window.webkit.messageHandlers.corvinostria;
      const settled = [];
      const bad = [
        JSON.stringify({ key: 'wrong', command: 'echo', args: {} }),
        JSON.stringify({ command: 'echo', args: {} }),
        JSON.stringify({ key: '', command: 'echo' }),
        { key: 'wrong', command: 'echo' },
        'not json',
      ];
      bad.forEach((m, i) => port.postMessage(m).then(() => settled.push(i), () => settled.push(i)));
      // A call whose reply the dispatcher dropped without answering gets no answer either.
      window.corvinostriaBridge.invoke('silent', {}).then(() => settled.push('silent'),
                                                          () => settled.push('silent'));
      const good = await window.corvinostriaBridge.invoke('echo', { after: true });
      await new Promise((resolve) => setTimeout(resolve, 0));
      return { settled, good };)JS");
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ((*r)["settled"], json::array());
    EXPECT_EQ((*r)["good"], (json{{"echo", {{"after", true}}}}));
  });
  EXPECT_EQ(h.dispatched, (std::vector<std::string>{"silent", "echo"}));
  EXPECT_EQ(h.access_seen.size(), 2u); // the dropped messages never reached the access check
}

TEST(Bridge, RefusedCommandsNeverReachTheDispatcher) {
  Harness h;
  LoopbackServer server;
  h.denied = {"echo"};
  h.run([&](Harness& h) {
    // Refused by the access check on the local page.
    auto local = eval(h.view(), invoke_js("echo", "{}"));
    ASSERT_TRUE(local.has_value()) << local.error();
    EXPECT_EQ(*local, (json{{"err", "command not allowed: echo"}}));

    // A page off the local origin has no bridge object and no key; even with the right key,
    // its origin class is remote and the call is refused.
    const std::string remote = server.origin() + "/remote";
    ASSERT_TRUE(h.win->navigate(remote));
    ASSERT_TRUE(h.wait_loaded(remote));
    EXPECT_EQ(eval(h.view(), "return typeof window.corvinostriaBridge;").value_or(json()),
              "undefined");
    const std::string key(h.app->impl().key.expose());
    auto r = eval(h.view(), "try { return { ok: await window.webkit.messageHandlers.corvinostria."
                            "postMessage(JSON.stringify({ key: " +
                                json(key).dump() +
                                ", command: 'fail', args: {} })) }; } catch (e) { return { err: "
                                "e.message }; }");
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, (json{{"err", "command not allowed: fail"}}));
  });
  EXPECT_TRUE(h.dispatched.empty());
  ASSERT_EQ(h.access_seen.size(), 2u);
  EXPECT_EQ(h.access_seen[0].origin, manifest::OriginClass::Local);
  EXPECT_EQ(h.access_seen[0].window, "main");
  EXPECT_EQ(h.access_seen[1].origin, manifest::OriginClass::Remote);
  EXPECT_EQ(h.access_seen[1].command, "fail");
}

// --- events --------------------------------------------------------------------------------

TEST(Events, ReachListenersOfTheLocalPageOnly) {
  std::vector<std::string> scripts_went_to; // the page shown as each event script left
  Harness h;
  LoopbackServer server;
  h.run([&](Harness& h) {
    h.win->impl().event_script_seen = [&](std::string_view) {
      scripts_went_to.push_back(h.win->current_url());
    };
    auto subscribed = eval(h.view(), R"JS(
      window.got = [];
      window.stop = await window.corvinostriaBridge.listen('desktop-status',
                                                           (p) => window.got.push(p));
      return typeof window.stop;)JS");
    ASSERT_TRUE(subscribed.has_value()) << subscribed.error();
    EXPECT_EQ(*subscribed, "function");

    const json status = {{"phase", "waiting"}, {"agent", nullptr}, {"locale", "en"}};
    ASSERT_TRUE(h.win->emit("desktop-status", status));
    ASSERT_TRUE(h.win->emit("other-event", json{{"x", 1}}));
    drain();
    EXPECT_TRUE(wait_until(
        [&] { return eval(h.view(), "return window.got.length;").value_or(json()) == 1; }));
    EXPECT_EQ(eval(h.view(), "return window.got;").value_or(json()), json::array({status}));

    // After unlisten, nothing more arrives.
    EXPECT_EQ(eval(h.view(), "return await window.stop();").value_or(json("x")), json());
    ASSERT_TRUE(h.win->emit("desktop-status", json{{"phase", "idle"}}));
    drain();
    EXPECT_EQ(eval(h.view(), "return window.got.length;").value_or(json()), 1);

    // A loopback page that imitates the bridge object receives nothing.
    const std::string remote = server.origin() + "/app";
    ASSERT_TRUE(h.win->navigate(remote));
    ASSERT_TRUE(h.wait_loaded(remote));
    ASSERT_TRUE(eval(h.view(), "window.corvinostriaBridge = { deliver() { window.forged = true; "
                               "} }; return true;")
                    .has_value());
    ASSERT_TRUE(h.win->emit("desktop-status", status));
    drain();
    EXPECT_EQ(eval(h.view(), "return typeof window.forged;").value_or(json()), "undefined");
  });
  // Not even a script that would return at once (its text holds the key) went to that page.
  EXPECT_EQ(scripts_went_to, std::vector<std::string>(3, kStart));
  // listen and unlisten passed the access check as the shell's own commands.
  std::vector<std::string> checked;
  for (const auto& a : h.access_seen) {
    checked.push_back(a.command);
  }
  EXPECT_EQ(checked, (std::vector<std::string>{std::string(shell::kListenCommand),
                                               std::string(shell::kUnlistenCommand)}));
  EXPECT_TRUE(h.dispatched.empty());
}

// Installed by a relayed page that tries to catch the event script: a getter on every global it
// may redefine, on the bridge's global (absent on such a page) and on the prototypes a lookup of
// it or of its deliver function could reach; the bridge's global answers with a proxy that
// records whatever is done to it and every value handed to it. Each getter also asks for the
// function that read it (`caller`), whose text would carry the key. Sloppy on purpose, since
// `caller` works only there. It also tries to redefine `location` and its members, which the
// event script relies on as the one thing no page can forge.
constexpr const char* kTrapPage = R"JS(
  var rec = { reads: [], handed: [], callers: [] };
  var armed = false;
  var apply = Reflect.apply, push = Array.prototype.push, stringify = JSON.stringify,
      define = Object.defineProperty, describe = Object.getOwnPropertyDescriptor,
      reflect = Reflect, ProxyOf = Proxy, names = Object.getOwnPropertyNames(window);
  function note(list, v) { if (armed) { apply(push, list, [v]); } }
  function callerOf(f) {
    try { var c = f.caller; if (c) { note(rec.callers, '' + c); } }
    catch (e) { note(rec.callers, 'caller refused: ' + e); }
  }
  var handler = {};
  ['get', 'has', 'apply', 'construct', 'getOwnPropertyDescriptor', 'ownKeys', 'getPrototypeOf',
   'set', 'defineProperty', 'deleteProperty'].forEach(function (t) {
    handler[t] = function trap(target, a, b) {
      note(rec.reads, 'bridge ' + t + (typeof a === 'string' ? ' ' + a : ''));
      callerOf(trap);
      if (t === 'apply') {
        try { note(rec.handed, stringify(b)); } catch (e) { note(rec.handed, '' + b); }
        return undefined;
      }
      return t === 'get' ? fake : apply(reflect[t], null, [target, a, b]);
    };
  });
  var fake = new ProxyOf(function () {}, handler);
  function trapOn(obj, where, name) {
    var d = describe(obj, name);
    if (d && !d.configurable) { return false; }
    var value = d ? d.value : fake;
    try {
      define(obj, name, { configurable: true, enumerable: d ? d.enumerable : false,
        get: function trapGet() {
          note(rec.reads, where + '.' + name);
          callerOf(trapGet);
          return d && d.get ? apply(d.get, this, []) : value;
        },
        set: function trapSet(v) {
          note(rec.reads, 'set ' + where + '.' + name);
          note(rec.handed, v);
        } });
      return true;
    } catch (e) { return false; }
  }
  names.forEach(function (n) { trapOn(window, 'window', n); });
  var trapped = trapOn(window, 'window', 'corvinostriaBridge') &&
      trapOn(Object.prototype, 'Object.prototype', 'corvinostriaBridge') &&
      trapOn(Object.prototype, 'Object.prototype', 'deliver') &&
      trapOn(Function.prototype, 'Function.prototype', 'call') &&
      trapOn(Function.prototype, 'Function.prototype', 'apply') &&
      trapOn(Function.prototype, 'Function.prototype', 'bind');
  var forged = [];
  [[window, 'location'], [location, 'protocol'], [location, 'host'], [location, 'href'],
   [location, 'origin']].forEach(function (p) {
    try {
      define(p[0], p[1], { get: function () { return 'forged'; } });
      apply(push, forged, [p[1]]);
    } catch (e) {}
  });
  define(window, 'takeRecord', { value: function () { armed = false; return stringify(rec); } });
  define(window, 'arm', { value: function () {
    rec = { reads: [], handed: [], callers: [] };
    armed = true;
  } });
  armed = true;
  return { trapped: trapped, forged: forged };
)JS";

TEST(Events, ARelayedPageThatTrapsTheBridgeGlobalSeesNoReadAndNoKey) {
  Harness h;
  LoopbackServer server;
  h.run([&](Harness& h) {
    const std::string key(h.app->impl().key.expose());
    const std::string remote = server.origin() + "/app";
    ASSERT_TRUE(h.win->navigate(remote));
    ASSERT_TRUE(h.wait_loaded(remote)) << "the relayed page did not load";
    auto traps = eval(h.view(), kTrapPage);
    ASSERT_TRUE(traps.has_value()) << traps.error();
    ASSERT_EQ(*traps, (json{{"trapped", true}, {"forged", json::array()}}))
        << "the page could not set its traps, or could redefine what the event script trusts";

    const nlohmann::ordered_json status{
        {"phase", "waiting"}, {"agent", {{"online", true}}}, {"locale", "en"}};
    // The program's own path: emit checks the page first.
    ASSERT_TRUE(h.win->emit("desktop-status", status));
    drain();
    // The same script as it arrives when the page changed after emit's check: it must hold the
    // line by itself.
    auto ran = std::make_shared<std::optional<bool>>();
    shell::detail::run_event_script(h.win->impl(), "desktop-status", status,
                                    [ran](bool ok) { *ran = ok; });
    ASSERT_TRUE(wait_until([&] { return ran->has_value(); }))
        << "the event script never finished in the relayed page";
    EXPECT_TRUE(**ran) << "the event script failed in the relayed page";

    auto text = eval(h.view(), "return window.takeRecord();");
    ASSERT_TRUE(text.has_value()) << text.error();
    ASSERT_TRUE(text->is_string()) << *text;
    const std::string raw = text->get<std::string>();
    const json record = json::parse(raw);
    EXPECT_EQ(record["reads"], json::array()) << "the event script read what the page controls";
    EXPECT_EQ(record["handed"], json::array()) << "the page was handed a value";
    EXPECT_EQ(record["callers"], json::array()) << "the page reached the event script";
    EXPECT_EQ(raw.find(key), std::string::npos) << "the page saw the bridge key";
    EXPECT_EQ(raw.find("waiting"), std::string::npos) << "the page saw the payload";

    // The traps do catch a read: the page's own read of the global is recorded.
    auto control = eval(h.view(), "window.arm(); void window.corvinostriaBridge; "
                                  "return window.takeRecord();");
    ASSERT_TRUE(control.has_value()) << control.error();
    ASSERT_TRUE(control->is_string()) << *control;
    EXPECT_EQ(json::parse(control->get<std::string>())["reads"],
              json::array({"window.corvinostriaBridge"}));
  });
}

// --- navigation and new windows ------------------------------------------------------------

TEST(Navigation, TheHookSeesEveryNavigationAndCanRefuseIt) {
  Harness h;
  std::vector<std::string> committed;
  h.run([&](Harness& h) {
    g_signal_connect(h.view(), "load-changed",
                     G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent e, gpointer data) {
                       if (e == WEBKIT_LOAD_COMMITTED) {
                         static_cast<std::vector<std::string>*>(data)->push_back(
                             webkit_web_view_get_uri(v));
                       }
                     }),
                     &committed);
    // By the page, then by the program: both refused; then an allowed one goes through.
    ASSERT_TRUE(eval(h.view(), "location.href = 'corvinostria://app/blocked.html'; return true;")
                    .has_value());
    ASSERT_TRUE(h.win->navigate("corvinostria://app/blocked.html?again"));
    EXPECT_TRUE(wait_until([&] { return h.navigations.size() == 3; }));
    // The refused address does not stay the window's current one.
    EXPECT_TRUE(wait_until([&] { return h.win->current_url() == kStart; }));
    ASSERT_TRUE(h.win->navigate("corvinostria://app/other.html"));
    EXPECT_TRUE(h.wait_loaded("corvinostria://app/other.html"));
    g_signal_handlers_disconnect_by_data(h.view(), &committed);
  });
  EXPECT_EQ(h.navigations, (std::vector<std::string>{kStart, "corvinostria://app/blocked.html",
                                                     "corvinostria://app/blocked.html?again",
                                                     "corvinostria://app/other.html"}));
  for (const auto& u : committed) {
    EXPECT_EQ(u.find("blocked"), std::string::npos) << u;
  }
}

TEST(Navigation, NewWindowRequestsReachTheHookAndOpenNoWindow) {
  Harness h;
  h.run([](Harness& h) {
    GList* before = gtk_window_list_toplevels();
    const guint toplevels = g_list_length(before);
    g_list_free(before);

    auto opened = eval(h.view(), "return window.open('https://example.invalid/popup') === null;");
    ASSERT_TRUE(opened.has_value()) << opened.error();
    EXPECT_EQ(*opened, true);
    ASSERT_TRUE(eval(h.view(), R"JS(
      const a = document.createElement('a');
      a.href = 'https://example.invalid/blank';
      a.target = '_blank';
      document.body.appendChild(a);
      a.click();
      return true;)JS")
                    .has_value());
    // Script run from here counts as a user gesture, and so does a timer it sets for up to a
    // second; a later one runs without any.
    ASSERT_TRUE(eval(h.view(), R"JS(
      setTimeout(() => { window.open('https://example.invalid/later'); }, 1500);
      return true;)JS")
                    .has_value());
    EXPECT_TRUE(wait_until([&] { return h.new_windows.size() >= 3; }));
    // Round trip through the page so that a late second report would have arrived.
    ASSERT_TRUE(eval(h.view(), "return true;").has_value());
    drain();

    GList* after = gtk_window_list_toplevels();
    EXPECT_EQ(g_list_length(after), toplevels);
    g_list_free(after);
    EXPECT_EQ(h.win->current_url(), kStart);
  });
  EXPECT_EQ(h.new_windows, (std::vector<std::string>{"https://example.invalid/popup",
                                                     "https://example.invalid/blank",
                                                     "https://example.invalid/later"}));
  // The _blank link was not treated as a navigation of the window.
  EXPECT_EQ(h.navigations, (std::vector<std::string>{kStart}));
}

TEST(Navigation, NothingBecomesADownload) {
  Harness h;
  struct Seen {
    int started = 0;
    int cancelled = 0;
    int finished = 0;
  } seen;
  h.run([&](Harness& h) {
    g_signal_connect(h.win->impl().context, "download-started",
                     G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* d, gpointer data) {
                       auto* s = static_cast<Seen*>(data);
                       ++s->started;
                       g_signal_connect(
                           d, "failed", G_CALLBACK(+[](WebKitDownload*, GError* e, gpointer p) {
                             if (g_error_matches(e, WEBKIT_DOWNLOAD_ERROR,
                                                 WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER)) {
                               ++static_cast<Seen*>(p)->cancelled;
                             }
                           }),
                           s);
                       g_signal_connect(d, "finished", G_CALLBACK(+[](WebKitDownload*, gpointer p) {
                                          ++static_cast<Seen*>(p)->finished;
                                        }),
                                        s);
                     }),
                     &seen);
    // A response the web view cannot show is refused, not saved: the load stops there.
    int failed_loads = 0;
    g_signal_connect(h.view(), "load-failed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, gchar*, GError*,
                                    gpointer data) -> gboolean {
                       ++*static_cast<int*>(data);
                       return FALSE;
                     }),
                     &failed_loads);
    ASSERT_TRUE(h.win->navigate("corvinostria://app/file.bin"));
    EXPECT_TRUE(wait_until([&] { return failed_loads == 1; }));
    g_signal_handlers_disconnect_by_data(h.view(), &failed_loads);
    ASSERT_TRUE(h.win->navigate("corvinostria://app/other.html"));
    ASSERT_TRUE(h.wait_loaded("corvinostria://app/other.html"));
    EXPECT_EQ(seen.started, 0);
    // A link with a download attribute starts a download, which is cancelled at once.
    ASSERT_TRUE(eval(h.view(), R"JS(
      const a = document.createElement('a');
      a.href = 'corvinostria://app/data.json';
      a.download = 'data.json';
      document.body.appendChild(a);
      a.click();
      return true;)JS")
                    .has_value());
    // "finished" follows "failed" too, so it marks the end either way.
    EXPECT_TRUE(wait_until([&] { return seen.finished >= 1; }));
    g_signal_handlers_disconnect_by_data(h.win->impl().context, &seen);
  });
  EXPECT_EQ(seen.started, 1);
  EXPECT_EQ(seen.cancelled, 1);
  EXPECT_EQ(seen.finished, 1);
}

// --- cookies and the loopback origin -------------------------------------------------------

TEST(Cookies, AddedCookiesReachTheLoopbackServerAndDeletedOnesDoNot) {
  Harness h;
  LoopbackServer server;
  h.run([&](Harness& h) {
    shell::Cookie session{"corvinostria_desktop_session",
                          core::Secret("tok123"),
                          "127.0.0.1",
                          "/",
                          true,
                          shell::SameSite::Lax};
    shell::Cookie locale{"corvinostria_locale", core::Secret("en"), "127.0.0.1", "/", false,
                         shell::SameSite::Lax};
    ASSERT_TRUE(h.win->add_cookie(std::move(session)));
    ASSERT_TRUE(h.win->add_cookie(std::move(locale)));
    // Queued behind the cookies: the first request already carries them.
    ASSERT_TRUE(h.win->navigate(server.origin() + "/first"));
    ASSERT_TRUE(h.win->focus());
    ASSERT_TRUE(h.wait_loaded(server.origin() + "/first"));
    // HttpOnly keeps the session cookie from page script.
    EXPECT_EQ(eval(h.view(), "return document.cookie;").value_or(json()), "corvinostria_locale=en");

    ASSERT_TRUE(h.win->delete_cookie("corvinostria_desktop_session", "127.0.0.1", "/"));
    ASSERT_TRUE(h.win->navigate(server.origin() + "/second"));
    ASSERT_TRUE(h.wait_loaded(server.origin() + "/second"));
  });
  const std::string first = server.request_for("/first");
  const std::string second = server.request_for("/second");
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  EXPECT_NE(first.find("corvinostria_desktop_session=tok123"), std::string::npos) << first;
  EXPECT_NE(first.find("corvinostria_locale=en"), std::string::npos) << first;
  EXPECT_EQ(second.find("corvinostria_desktop_session"), std::string::npos) << second;
  EXPECT_NE(second.find("corvinostria_locale=en"), std::string::npos) << second;
  // Direct, not through the (unreachable) proxy the test environment names.
  EXPECT_TRUE(first.starts_with("GET /first HTTP/1.1")) << first;
}

// --- the application -----------------------------------------------------------------------

TEST(App, WindowHasItsSizesTitleAndNoSecondLabel) {
  Harness h;
  h.run([](Harness& h) {
    GtkWidget* gw = h.win->impl().gtk_window;
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(gw)), "corvinostrIA");
    EXPECT_TRUE(wait_until([&] {
      return gtk_widget_get_allocated_width(GTK_WIDGET(h.view())) == 1140 &&
             gtk_widget_get_allocated_height(GTK_WIDGET(h.view())) == 800;
    }));
    gint min_w = 0;
    gint min_h = 0;
    gtk_widget_get_size_request(GTK_WIDGET(h.view()), &min_w, &min_h);
    EXPECT_EQ(min_w, 760);
    EXPECT_EQ(min_h, 650);
    WebKitSettings* settings = webkit_web_view_get_settings(h.view());
    EXPECT_FALSE(webkit_settings_get_enable_developer_extras(settings));
    EXPECT_TRUE(webkit_web_view_is_ephemeral(h.view()));
    EXPECT_TRUE(h.app->home_dir().has_value());

    auto again = shell::WindowBuilder(*h.app, "main", kStart).build();
    EXPECT_FALSE(again.has_value());
    EXPECT_EQ(h.app->window("main"), h.win);
    EXPECT_EQ(h.app->window("other"), nullptr);
  });
}

TEST(App, ClosingTheWindowEndsTheLoopAndItsRequests) {
  Harness h;
  std::shared_ptr<shell::Window> closed;
  const int status = h.run([&](Harness& h) {
    closed = h.win;
    gtk_widget_destroy(h.win->impl().gtk_window);
    EXPECT_TRUE(closed->is_closed());
    EXPECT_EQ(h.app->window("main"), nullptr);
    EXPECT_EQ(closed->current_url(), "");
    EXPECT_FALSE(closed->navigate(kStart));
    EXPECT_FALSE(closed->emit("desktop-status", json::object()));
    EXPECT_FALSE(closed->add_cookie(shell::Cookie{"n", core::Secret("v"), "127.0.0.1"}));
  });
  EXPECT_EQ(status, 0);
}

TEST(App, ManagedStateIsLookedUpByType) {
  struct Counter {
    int n = 0;
  };
  Harness h;
  h.run([](Harness& h) {
    EXPECT_THROW(h.app->state<Counter>(), std::logic_error);
    h.app->manage(std::make_shared<Counter>(Counter{7}));
    EXPECT_EQ(h.app->state<Counter>()->n, 7);
    EXPECT_THROW(h.app->state<std::string>(), std::logic_error);
  });
}

TEST(App, FailedSetupStopsWithTheShellsMessage) {
  std::vector<std::string> lines;
  core::set_log_sink([&](std::string_view l) { lines.emplace_back(l); });
  Harness h;
  bool window_seen = true;
  const int status = h.run([](Harness&) {},
                           [&](shell::App& app) -> std::expected<void, std::string> {
                             window_seen = app.window("main") != nullptr;
                             return std::unexpected(std::string("Desktop transport unavailable"));
                           });
  core::set_log_sink({});
  EXPECT_NE(status, 0);
  EXPECT_FALSE(window_seen);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "error while running corvinostrIA: setup failed: Desktop transport "
                       "unavailable"}));
}

} // namespace
TEST(Bridge, ResultsAndEventsKeepTheirMemberOrder) {
  Harness h;
  h.run([](Harness& h) {
    auto subscribed = eval(h.view(), R"JS(
      window.keys = [];
      await window.corvinostriaBridge.listen('desktop-status',
                                             (p) => window.keys.push(Object.keys(p).join()));
      return true;)JS");
    ASSERT_TRUE(subscribed.has_value()) << subscribed.error();
    // "phase" sorts last alphabetically: an ordered payload must still arrive first-to-last.
    ASSERT_TRUE(h.win->emit(
        "desktop-status",
        nlohmann::ordered_json{{"phase", "waiting"}, {"agent", nullptr}, {"locale", "en"}}));
    drain();
    EXPECT_TRUE(wait_until(
        [&] { return eval(h.view(), "return window.keys.length;").value_or(json()) == 1; }));
    EXPECT_EQ(eval(h.view(), "return window.keys[0];").value_or(json()), "phase,agent,locale");
    auto r = eval(h.view(), R"JS(
      const s = await window.corvinostriaBridge.invoke('desktop_status', {});
      return Object.keys(s).join();)JS");
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, "phase,agent,locale");
  });
}

} // namespace shell_test
