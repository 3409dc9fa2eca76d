// The start screen in a real WebKitGTK view: the built page is served from dist/ under a scheme
// of this test, with the local origin's content security policy, and laid out at the window
// sizes that matter. Screenshots of the X screen go to artifacts/screen/ in the build folder.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <string>

namespace {

namespace fs = std::filesystem;

const fs::path kRoot = CORV_SOURCE_DIR;
// The built page; CORV_SCREEN_DIST points elsewhere when another build owns dist/ meanwhile.
const fs::path kDist = [] {
  const char* dir = std::getenv("CORV_SCREEN_DIST");
  return (dir && *dir) ? fs::path(dir) : kRoot / "dist";
}();
const fs::path kArtifacts = CORV_ARTIFACTS_DIR;

constexpr const char* kScheme = "corvscreen";
constexpr const char* kStartPage = "corvscreen://app/index.html";

// The page runs under the same policy as in the program: no inline script or style.
constexpr const char* kPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "connect-src 'none'; object-src 'none'; base-uri 'none'; frame-src 'none'";

// Stands in for the window shell's bridge: the screen sees an online agent and the phase named
// by the address's fragment ("idle" without one).
constexpr const char* kFakeBridge = R"js(
Object.defineProperty(window, 'corvinostriaBridge', {
  enumerable: false,
  value: {
    invoke: async (command) => {
      const phase = location.hash.slice(1) || 'idle';
      if (command === 'desktop_status') return { phase, agent: { online: true }, locale: 'es' };
      return null;
    },
    listen: async () => () => {},
  },
});
)js";

// Waits for the screen's first render, the font and two frames, then reports the layout.
constexpr const char* kMeasure = R"js(
await document.fonts.ready;
for (let i = 0; i < 200 && !document.documentElement.lang; i++)
  await new Promise((resolve) => requestAnimationFrame(resolve));
await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
const style = (selector) => {
  const element = document.querySelector(selector);
  return element ? getComputedStyle(element) : null;
};
const connection = style('.connection');
const preview = style('.preview');
const spin = style('.spin');
return JSON.stringify({
  width: innerWidth,
  lang: document.documentElement.lang,
  preview: preview ? preview.display : 'missing',
  columns: connection ? connection.gridTemplateColumns.split(' ').length : 0,
  heading: document.querySelector('h2')?.textContent ?? '',
  spin: spin ? spin.animationName : 'missing',
});
)js";

const char* content_type_for(const fs::path& path) {
  const auto ext = path.extension().string();
  if (ext == ".html")
    return "text/html; charset=utf-8";
  if (ext == ".js")
    return "text/javascript";
  if (ext == ".css")
    return "text/css";
  if (ext == ".svg")
    return "image/svg+xml";
  if (ext == ".woff2")
    return "font/woff2";
  return "application/octet-stream";
}

void serve_dist(WebKitURISchemeRequest* request, gpointer) {
  const fs::path relative = fs::path(webkit_uri_scheme_request_get_path(request)).relative_path();
  const fs::path file = (kDist / relative).lexically_normal();
  std::ifstream in(file, std::ios::binary);
  const bool inside = file.string().starts_with(kDist.lexically_normal().string());
  if (!inside || !in) {
    GError* error =
        g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", relative.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  std::string body{std::istreambuf_iterator<char>(in), {}};
  const gsize size = body.size();
  GBytes* bytes = g_bytes_new(body.data(), size);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  const char* type = content_type_for(file);
  // Setting the headers drops the type given on its own, so it goes into the headers too.
  webkit_uri_scheme_response_set_content_type(response, type);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type);
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  if (file.extension() == ".html") {
    soup_message_headers_append(headers, "Content-Security-Policy", kPolicy);
  }
  webkit_uri_scheme_response_set_http_headers(response, headers); // takes the headers
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Runs the main loop until `done` or until the safety limit, so a broken page cannot hang CI.
template <typename Done> bool spin_until(Done done, guint limit_ms) {
  bool expired = false;
  const guint timer = g_timeout_add(
      limit_ms,
      [](gpointer flag) -> gboolean {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &expired);
  while (!done() && !expired)
    g_main_context_iteration(nullptr, TRUE);
  if (!expired)
    g_source_remove(timer);
  return done();
}

void settle(guint ms) {
  spin_until([] { return false; }, ms);
}

struct Pending {
  bool done = false;
  std::string json;
  std::string error;
};

// Runs an async function body in the page and waits for the text it returns.
Pending run_js(WebKitWebView* view, const char* body) {
  Pending pending;
  webkit_web_view_call_async_javascript_function(
      view, body, -1, nullptr, nullptr, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        auto* out = static_cast<Pending*>(data);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(source), result, &error);
        if (value && jsc_value_is_string(value)) {
          char* text = jsc_value_to_string(value);
          out->json = text;
          g_free(text);
        } else if (error) {
          out->error = error->message;
        }
        if (error)
          g_error_free(error);
        if (value)
          g_object_unref(value);
        out->done = true;
      },
      &pending);
  spin_until([&] { return pending.done; }, 20000);
  return pending;
}

struct Measured {
  int width = 0;
  std::string lang;
  std::string preview;
  int columns = 0;
  std::string heading;
  std::string spin;
};

struct Size {
  int width;
  int height;
  bool narrow; // the one-column layout without the preview label
};

std::string PrintSize(const testing::TestParamInfo<Size>& info) {
  return std::to_string(info.param.width) + "x" + std::to_string(info.param.height);
}

class ScreenWindow : public testing::Test {
protected:
  static void SetUpTestSuite() {
    if (context_ || !fs::exists(kDist / "index.html"))
      return;
    // Software rendering: Xvfb has no GPU buffers to share with the web process.
    g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
    g_setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", FALSE);
    if (!gtk_init_check(nullptr, nullptr))
      return;
    displayed_ = true;
    context_ = webkit_web_context_new_ephemeral();
    webkit_web_context_register_uri_scheme(context_, kScheme, serve_dist, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
  }

  void SetUp() override {
    if (!fs::exists(kDist / "index.html")) {
      GTEST_SKIP() << kDist / "index.html"
                   << " is missing: run `npm run build` in web/ first";
    }
    if (!displayed_)
      GTEST_SKIP() << "no X display: run under xvfb-run";
  }

  // `while_open` runs after the measurement, with the page still shown.
  std::optional<Measured>
  open_and_measure(const Size& size, const std::string& shot, const std::string& phase = "idle",
                   const std::function<void(WebKitWebView*)>& while_open = {}) {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "corvinostrIA screen test");
    gtk_window_set_default_size(GTK_WINDOW(window), size.width, size.height);
    gtk_window_move(GTK_WINDOW(window), 0, 0);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    WebKitUserScript* bridge =
        webkit_user_script_new(kFakeBridge, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, bridge);
    webkit_user_script_unref(bridge);
    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                              "user-content-manager", content, nullptr));
    g_object_unref(content);
    gtk_container_add(GTK_CONTAINER(window), view);
    gtk_widget_show_all(window);

    bool loaded = false;
    g_signal_connect(view, "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer flag) {
                       if (event == WEBKIT_LOAD_FINISHED)
                         *static_cast<bool*>(flag) = true;
                     }),
                     &loaded);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view),
                             (std::string(kStartPage) + "#" + phase).c_str());
    const bool finished = spin_until([&] { return loaded; }, 20000);

    Pending pending;
    if (finished)
      pending = run_js(WEBKIT_WEB_VIEW(view), kMeasure);

    std::optional<Measured> measured;
    if (pending.done && !pending.json.empty()) {
      // Let the last frame reach the X server before the screen is read.
      settle(400);
      fs::create_directories(kArtifacts);
      const std::string command = "import -window root -crop " + std::to_string(size.width) + "x" +
                                  std::to_string(size.height) + "+0+0 +repage '" +
                                  (kArtifacts / shot).string() + "'";
      const int status = std::system(command.c_str());
      EXPECT_EQ(status, 0) << command;
      std::cout << "screenshot: " << (kArtifacts / shot).string() << std::endl;
      measured = parse(pending.json);
      if (while_open)
        while_open(WEBKIT_WEB_VIEW(view));
    } else {
      ADD_FAILURE() << "the start page did not render: loaded=" << loaded
                    << " error=" << pending.error;
    }
    gtk_widget_destroy(window);
    settle(50);
    return measured;
  }

  static Measured parse(const std::string& json) {
    Measured m;
    JSCContext* js = jsc_context_new();
    JSCValue* value = jsc_value_new_from_json(js, json.c_str());
    auto text = [&](const char* name) {
      JSCValue* member = jsc_value_object_get_property(value, name);
      char* raw = jsc_value_to_string(member);
      std::string out = raw;
      g_free(raw);
      g_object_unref(member);
      return out;
    };
    auto number = [&](const char* name) {
      JSCValue* member = jsc_value_object_get_property(value, name);
      const int out = jsc_value_to_int32(member);
      g_object_unref(member);
      return out;
    };
    m.width = number("width");
    m.lang = text("lang");
    m.preview = text("preview");
    m.columns = number("columns");
    m.heading = text("heading");
    m.spin = text("spin");
    g_object_unref(value);
    g_object_unref(js);
    return m;
  }

  static inline bool displayed_ = false;
  static inline WebKitWebContext* context_ = nullptr;
};

class ScreenLayout : public ScreenWindow, public testing::WithParamInterface<Size> {};

TEST_P(ScreenLayout, ColumnsAndPreviewFollowTheWidth) {
  const Size size = GetParam();
  const auto shot =
      "start-" + std::to_string(size.width) + "x" + std::to_string(size.height) + ".png";
  const auto measured = open_and_measure(size, shot);
  ASSERT_TRUE(measured.has_value());
  // The media rule reads the view's width, so the window must give exactly the asked width.
  ASSERT_EQ(measured->width, size.width);
  EXPECT_EQ(measured->lang, "es") << "the screen sets the language once it has rendered";
  EXPECT_EQ(measured->heading, "Agente disponible en este equipo");
  if (size.narrow) {
    EXPECT_EQ(measured->preview, "none");
    EXPECT_EQ(measured->columns, 1);
  } else {
    EXPECT_NE(measured->preview, "none");
    EXPECT_NE(measured->preview, "missing");
    EXPECT_EQ(measured->columns, 2);
  }
}

INSTANTIATE_TEST_SUITE_P(WindowSizes, ScreenLayout,
                         testing::Values(Size{1140, 800, false}, Size{761, 650, false},
                                         Size{760, 650, true}),
                         PrintSize);

// The pointer over the sign-in button: the lighter blue when it can be pressed; while busy it
// stays at the normal blue, drawn faded.
TEST_F(ScreenWindow, SignInButtonUnderThePointer) {
  struct Case {
    const char* phase;
    const char* expected; // :hover, disabled, background, opacity
  };
  for (const Case& c : {Case{"idle", "true false rgb(55, 137, 255) 1"},
                        Case{"waiting", "true true rgb(40, 124, 255) 0.6"}}) {
    SCOPED_TRACE(c.phase);
    std::string hovered;
    const auto measured =
        open_and_measure({1140, 800, false}, std::string("hover-") + c.phase + ".png", c.phase,
                         [&](WebKitWebView* view) {
                           const Pending rect = run_js(view, R"js(
            const r = document.querySelector('button.login').getBoundingClientRect();
            return `${Math.round(r.left + r.width / 2)} ${Math.round(r.top + r.height / 2)}`;)js");
                           ASSERT_FALSE(rect.json.empty()) << rect.error;
                           // The window sits at 0,0 without decorations, so page and screen
                           // coordinates agree.
                           const std::string move = "xdotool mousemove " + rect.json;
                           ASSERT_EQ(std::system(move.c_str()), 0) << move;
                           const Pending style = run_js(view, R"js(
            for (let i = 0; i < 200 && !document.querySelector('button.login:hover'); i++)
              await new Promise((resolve) => requestAnimationFrame(resolve));
            const button = document.querySelector('button.login');
            const s = getComputedStyle(button);
            return [button.matches(':hover'), button.disabled, s.backgroundColor, s.opacity]
              .join(' ');)js");
                           hovered = style.json.empty() ? style.error : style.json;
                           // Away again, so the next window does not open under the pointer.
                           std::system("xdotool mousemove 1279 1023");
                         });
    ASSERT_TRUE(measured.has_value());
    EXPECT_EQ(hovered, c.expected);
  }
}

// Tab through the page with the real keyboard: the brand link, the selector and the sign-in
// button each show the 2px ring at 4px distance.
TEST_F(ScreenWindow, KeyboardFocusShowsTheRing) {
  std::map<std::string, std::string> rings;
  std::string order; // what got the focus, press by press
  const auto measured =
      open_and_measure({1140, 800, false}, "focus.png", "idle", [&](WebKitWebView* view) {
        // Without a window manager the window gets the keyboard only when told so.
        ASSERT_EQ(std::system("xdotool search --name 'corvinostrIA screen test' windowfocus "
                              "--sync"),
                  0);
        ASSERT_FALSE(
            run_js(view, "window.lastFocus = document.activeElement; return 'ok';").json.empty());
        for (int presses = 1; presses <= 12 && rings.size() < 3; ++presses) {
          ASSERT_EQ(std::system("xdotool key Tab"), 0);
          // Waits until the press has moved the focus, then reports the focused element.
          const Pending focused = run_js(view, R"js(
            for (let i = 0; i < 300 && document.activeElement === window.lastFocus; i++)
              await new Promise((resolve) => requestAnimationFrame(resolve));
            const e = document.activeElement;
            window.lastFocus = e;
            const s = getComputedStyle(e);
            return [e.tagName.toLowerCase() + (e.className ? '.' + e.className : ''),
                    e.matches(':focus-visible') ? [s.outlineWidth, s.outlineStyle,
                      s.outlineOffset, s.outlineColor].join(' ') : 'no ring'].join(' = ');)js");
          ASSERT_FALSE(focused.json.empty()) << focused.error;
          const auto eq = focused.json.find(" = ");
          order += focused.json.substr(0, eq) + " ";
          rings.emplace(focused.json.substr(0, eq), focused.json.substr(eq + 3));
        }
      });
  ASSERT_TRUE(measured.has_value());
  const std::string ring = "2px solid 4px rgb(163, 191, 255)";
  EXPECT_EQ(rings["a.brand"], ring) << order;
  EXPECT_EQ(rings["select"], ring) << order;
  EXPECT_EQ(rings["button.login"], ring) << order;
}

// The web view reads "reduce motion" from the GTK animation setting.
TEST_F(ScreenWindow, LoaderTurnsUnlessReducedMotionIsAsked) {
  GtkSettings* settings = gtk_settings_get_default();
  for (const bool animations : {true, false}) {
    SCOPED_TRACE(animations ? "animations on" : "reduced motion");
    g_object_set(settings, "gtk-enable-animations", animations, nullptr);
    const auto measured = open_and_measure(
        {1140, 800, false}, animations ? "waiting-1140x800.png" : "waiting-reduced-motion.png",
        "waiting");
    ASSERT_TRUE(measured.has_value());
    EXPECT_EQ(measured->spin, animations ? "spin" : "none");
  }
  g_object_set(settings, "gtk-enable-animations", TRUE, nullptr);
}

} // namespace
