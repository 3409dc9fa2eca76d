// The shell wired to the program's real application context: the embedded start page served
// with its policy, the real grant table deciding which calls reach the dispatcher.
#include <algorithm>
#include <filesystem>
#include <iostream>
#include <string>

#include "assets/asset_source.h"
#include "harness.h"
#include "manifest/manifest.h"

namespace shell_test {
namespace {

namespace fs = std::filesystem;

bool contains(const std::vector<std::string>& v, const std::string& x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

// Saves what the web view shows as a PNG, for people to look at (nothing asserts on it).
void snapshot(WebKitWebView* view, const fs::path& file) {
  fs::create_directories(file.parent_path());
  struct Shot {
    bool done = false;
    cairo_surface_t* surface = nullptr;
  } shot;
  webkit_web_view_get_snapshot(
      view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* s = static_cast<Shot*>(data);
        s->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        s->done = true;
      },
      &shot);
  ASSERT_TRUE(wait_until([&] { return shot.done; }));
  ASSERT_NE(shot.surface, nullptr);
  EXPECT_EQ(cairo_surface_write_to_png(shot.surface, file.c_str()), CAIRO_STATUS_SUCCESS);
  cairo_surface_destroy(shot.surface);
  std::cout << "screenshot: " << file.string() << std::endl;
}

TEST(RealContext, StartPageUnderItsPolicyAndOnlyWindowMainMayCallCommands) {
  Harness h;
  h.context = std::make_shared<const manifest::AppContext>(
      manifest::generate_context(assets::AssetSource::embedded()));
  std::string other_answer;
  h.run([&](Harness& h) {
    WebKitWebResource* page = webkit_web_view_get_main_resource(h.view());
    ASSERT_NE(page, nullptr);
    WebKitURIResponse* response = webkit_web_resource_get_response(page);
    EXPECT_EQ(webkit_uri_response_get_status_code(response), 200u);
    EXPECT_STREQ(webkit_uri_response_get_mime_type(response), "text/html");
    // The policy the page runs under, as the page itself reports it when an inline script that
    // carries neither hash nor nonce is refused.
    auto policy = eval(h.view(), R"JS(
      const seen = new Promise((resolve) => document.addEventListener(
          'securitypolicyviolation', (e) => resolve(e.originalPolicy), { once: true }));
      const s = document.createElement('script');
      s.textContent = 'window.injected = true;';
      document.head.appendChild(s);
      return { policy: await seen, ran: window.injected === true };)JS");
    ASSERT_TRUE(policy.has_value()) << policy.error();
    EXPECT_EQ((*policy)["ran"], false);
    const std::string text = (*policy)["policy"].get<std::string>();
    for (std::string_view hash : h.context->assets.script_hashes()) {
      EXPECT_NE(text.find(hash), std::string::npos) << hash << " in " << text;
    }
    EXPECT_NE(text.find("connect-src"), std::string::npos) << text;

    // The manifest's icon is the window's icon.
    GdkPixbuf* icon = gtk_window_get_icon(GTK_WINDOW(h.win->impl().gtk_window));
    ASSERT_NE(icon, nullptr);
    EXPECT_EQ(gdk_pixbuf_get_width(icon), manifest::WindowIcon::kWidth);
    EXPECT_EQ(gdk_pixbuf_get_height(icon), manifest::WindowIcon::kHeight);

    // The start screen asks for the status by itself once its script runs.
    EXPECT_TRUE(wait_until([&] { return contains(h.dispatched, "desktop_status"); }));
    auto status = eval(h.view(), invoke_js("desktop_status", "{}"));
    ASSERT_TRUE(status.has_value()) << status.error();
    EXPECT_EQ((*status)["ok"]["phase"], "idle");
    // The bridge is the page's only way out: no fetch reaches its own origin or the loopback.
    for (const std::string target : {"corvinostria://app/favicon.svg", "http://127.0.0.1:9/"}) {
      auto fetched = eval(h.view(), "try { await fetch('" + target +
                                        "'); return 'fetched'; } catch (e) { return 'refused'; }");
      ASSERT_TRUE(fetched.has_value()) << fetched.error();
      EXPECT_EQ(*fetched, "refused") << target;
    }

    // Commands outside the grant table are refused by the shell with a text naming them.
    for (const std::string command : {"window.set_title", "emit", "desktop_statuS"}) {
      auto r = eval(h.view(), invoke_js(command, "{}"));
      ASSERT_TRUE(r.has_value()) << r.error();
      ASSERT_TRUE(r->contains("err")) << command;
      EXPECT_NE((*r)["err"].get<std::string>().find(command), std::string::npos) << *r;
    }

    // The screen subscribed through the real grant table: an event in English re-renders it.
    const json before = eval(h.view(), "return document.body.innerText;").value_or(json());
    ASSERT_TRUE(
        h.win->emit("desktop-status",
                    json{{"phase", "idle"}, {"agent", {{"online", true}}}, {"locale", "en"}}));
    EXPECT_TRUE(wait_until([&] {
      return eval(h.view(), "return document.body.innerText;").value_or(before) != before;
    }));

    // The page's own font is served by the local origin too; the picture waits for it.
    auto fonts = eval(h.view(), "await document.fonts.ready; "
                                "return [...document.fonts].map((f) => f.status);");
    ASSERT_TRUE(fonts.has_value()) << fonts.error();
    EXPECT_EQ(*fonts, json::array({"loaded"}));
    snapshot(h.view(), fs::path(CORV_ARTIFACTS_DIR) / "start-page.png");

    // A second window on the same page is not "main": the grant table refuses its calls.
    auto other = shell::WindowBuilder(*h.app, "other", kStart).build();
    ASSERT_TRUE(other.has_value()) << other.error();
    WebKitWebView* other_view = (*other)->impl().view;
    ASSERT_TRUE(wait_until([&] {
      return (*other)->current_url() == kStart && !webkit_web_view_is_loading(other_view);
    }));
    auto r = eval(other_view, invoke_js("desktop_status", "{}"));
    ASSERT_TRUE(r.has_value()) << r.error();
    other_answer = r->dump();
  });
  EXPECT_NE(other_answer.find("\"err\""), std::string::npos) << other_answer;
  for (const auto& label : h.dispatched_labels) {
    EXPECT_EQ(label, "main");
  }
}

// The embedded assets with the start page's stream cut in half, so that it no longer decodes
// and every path that falls back to it cannot be loaded either.
struct DamagedStartPage {
  std::vector<assets::StoredAsset> entries;
  assets::AssetTables tables;
  DamagedStartPage() {
    const assets::AssetTables& real = assets::embedded_tables();
    entries.assign(real.assets.begin(), real.assets.end());
    for (auto& e : entries) {
      if (e.path == "/index.html")
        e.stream = e.stream.first(e.stream.size() / 2);
    }
    tables = {entries, real.script_hashes, real.pages};
  }
};

// Each answer of the local origin reaches the web view with its own status: a page that cannot
// be loaded is a failure showing its error text, never a page that loaded.
TEST(RealContext, AnswersReachTheWebViewWithTheirOwnStatus) {
  const DamagedStartPage damaged;
  Harness h;
  h.context = std::make_shared<const manifest::AppContext>(
      manifest::generate_context(assets::AssetSource(damaged.tables)));
  h.run([](Harness& h) {
    struct Case {
      std::string url;
      unsigned status;
      std::string type;
      std::string text; // what the page shows; not read when empty
    };
    const std::vector<Case> cases = {
        {kStart, 500, "text/plain", "asset not found: /index.html"},
        {"corvinostria://app/settings", 500, "text/plain", "asset not found: /settings"},
        {"corvinostria://app/favicon.svg", 200, "image/svg+xml", ""},
    };
    for (const auto& c : cases) {
      if (h.win->current_url() != c.url) {
        webkit_web_view_load_uri(h.view(), c.url.c_str());
        ASSERT_TRUE(h.wait_loaded(c.url)) << "the load of " << c.url << " never ended";
      }
      WebKitWebResource* page = webkit_web_view_get_main_resource(h.view());
      ASSERT_NE(page, nullptr) << c.url;
      WebKitURIResponse* response = webkit_web_resource_get_response(page);
      EXPECT_EQ(webkit_uri_response_get_status_code(response), c.status) << c.url;
      EXPECT_EQ(std::string(webkit_uri_response_get_mime_type(response)), c.type) << c.url;
      if (!c.text.empty()) {
        EXPECT_EQ(eval(h.view(), "return document.body.innerText;").value_or(json()), c.text)
            << c.url;
      }
    }
  });
}

} // namespace
} // namespace shell_test
