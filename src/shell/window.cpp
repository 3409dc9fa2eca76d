#include "shell/window.h"

#include <exception>
#include <string>
#include <utility>

#include "core/local_origin.h"
#include "core/log.h"
#include "shell/detail.h"

namespace shell {

namespace {

using Impl = Window::Impl;

std::string scheme_text() {
  return std::string(core::kLocalScheme);
}

// --- the local asset origin --------------------------------------------------------------

void serve_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* app = static_cast<App::Impl*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  LocalResponse answer;
  try {
    if (app->responder) {
      answer = app->responder(uri != nullptr ? uri : "");
    } else {
      answer.status = 404;
      answer.content_type = "text/plain";
      answer.headers.emplace_back("Content-Type", "text/plain");
    }
  } catch (const std::exception& e) {
    core::log_line(std::string("shell: asset responder failed: ") + e.what());
    answer = LocalResponse{500, "text/plain", {{"Content-Type", "text/plain"}}, {}};
  }

  auto* body = new std::vector<std::uint8_t>(std::move(answer.body));
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), body->size(),
      [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, body);
  const auto length = static_cast<gint64>(g_bytes_get_size(bytes));
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);

  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status), nullptr);
  if (!answer.content_type.empty()) {
    webkit_uri_scheme_response_set_content_type(response, answer.content_type.c_str());
  }
  // Once headers are set the web view forgets the separate content type, so the type must
  // stand among the headers as well (with nosniff, a script without it is dropped silently).
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  bool has_type = false;
  for (const auto& [name, value] : answer.headers) {
    has_type = has_type || g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0;
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  if (!has_type && !answer.content_type.empty()) {
    soup_message_headers_append(headers, "Content-Type", answer.content_type.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers); // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

// --- signals of the web view -------------------------------------------------------------

const char* action_uri(WebKitNavigationAction* action) {
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
  return uri != nullptr ? uri : "";
}

void tell_new_window(Impl& w, const char* uri) {
  if (!w.new_window) {
    return;
  }
  try {
    w.new_window(uri);
  } catch (const std::exception& e) {
    core::log_line(std::string("shell: new-window hook failed: ") + e.what());
  }
}

NavigationDecision ask(const NavigationHook& hook, const std::string& uri, const char* what) {
  try {
    return hook(uri);
  } catch (const std::exception& e) {
    core::log_line(std::string("shell: ") + what + " failed: " + e.what());
  }
  return NavigationDecision::Refuse;
}

// Whether a frame, iframe, object or embed element of the page (or of a frame the page can
// reach) points at the address, fragment aside. Run in a script world of its own, so the page's
// script sees nothing of it.
constexpr const char* kFramePointsAt = R"JS((target) => {
  const bare = (u) => (typeof u === 'string' ? u.split('#')[0] : '');
  const wanted = bare(target);
  const search = (doc) => {
    for (const el of doc.querySelectorAll('iframe, frame, object, embed')) {
      if (bare(el.tagName === 'OBJECT' ? el.data : el.src) === wanted) return true;
      let inner = null;
      try { inner = el.contentDocument; } catch (e) {}
      if (inner && search(inner)) return true;
    }
    return false;
  };
  return search(document);
})JS";
constexpr const char* kFrameWorld = "corvinostria-frames";

// A refused navigation is the window's own unless the page has a frame pointing at it; only
// then is the navigation hook told of it. When the page cannot be asked (it is gone), the
// navigation is taken for the window's. Frames the page cannot reach (inside a frame of another
// origin) and a frame sent elsewhere by its own script are not seen: their refused navigations
// are taken for the window's too.
void tell_if_not_a_frame(Impl& w, const std::string& uri) {
  struct Pending {
    std::weak_ptr<Window> window;
    std::string uri;
  };
  const std::string script =
      std::string("(") + kFramePointsAt + ")(" +
      nlohmann::json(uri).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + ")";
  webkit_web_view_evaluate_javascript(
      w.view, script.c_str(), -1, kFrameWorld, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
        GError* error = nullptr;
        JSCValue* v =
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
        const bool in_a_frame = v != nullptr && jsc_value_to_boolean(v);
        g_clear_object(&v);
        g_clear_error(&error);
        auto window = pending->window.lock();
        if (in_a_frame || !window || window->is_closed() || !window->impl().navigation) {
          return;
        }
        // Told for its effects only: the navigation has been refused already.
        (void)ask(window->impl().navigation, pending->uri, "navigation hook");
      },
      new Pending{w.self, uri});
}

// Whether the web view says the navigation is a frame's. The requests its network side has made
// (the next leg of a redirect, above all) carry their fetch destination: a frame's kind for a
// frame, "document" for the window's own. A page cannot set that header. Requests the page is
// only about to make, and those to plain-http hosts other than loopback, carry none.
bool marked_as_a_frames(WebKitNavigationAction* action) {
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  SoupMessageHeaders* headers =
      request != nullptr ? webkit_uri_request_get_http_headers(request) : nullptr;
  const char* dest =
      headers != nullptr ? soup_message_headers_get_one(headers, "Sec-Fetch-Dest") : nullptr;
  return dest != nullptr && g_ascii_strcasecmp(dest, "document") != 0;
}

gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  auto& w = *static_cast<Impl*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // A target=_blank link: the hook decides what happens instead; no window ever opens.
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    tell_new_window(w, action_uri(webkit_navigation_policy_decision_get_navigation_action(nav)));
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    // What the web view cannot show would become a download, a file on disk; the program
    // writes no files, so such a response is refused.
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (webkit_response_policy_decision_is_mime_type_supported(response)) {
      webkit_policy_decision_use(decision);
    } else {
      webkit_policy_decision_ignore(decision);
    }
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION || (!w.navigation && !w.frame_rule)) {
    return FALSE;
  }
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  const std::string uri = action_uri(action);
  // A load the program itself asked for already shows as the web view's address while it is
  // decided (and differs from the committed page only then): that one is the window's own.
  const char* shown = webkit_web_view_get_uri(view);
  const bool asked_by_program = shown != nullptr && uri == shown && uri != w.committed_url;
  NavigationDecision answer = NavigationDecision::Refuse;
  if (w.frame_rule && !(asked_by_program && w.navigation)) {
    // Decided now by the rule every frame may follow; whose navigation it was is found out
    // afterwards, for what the navigation hook does, unless the request already says.
    answer = ask(w.frame_rule, uri, "frame rule");
    if (answer == NavigationDecision::Refuse && w.navigation && !marked_as_a_frames(action)) {
      tell_if_not_a_frame(w, uri);
    }
  } else {
    answer = ask(w.navigation, uri, "navigation hook");
  }
  if (answer == NavigationDecision::Allow) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  tell_new_window(*static_cast<Impl*>(data), action_uri(action));
  return nullptr;
}

void on_uri_changed(WebKitWebView* view, GParamSpec*, gpointer data) {
  auto& w = *static_cast<Impl*>(data);
  const char* uri = webkit_web_view_get_uri(view);
  std::lock_guard lock(w.url_mutex);
  w.url = uri != nullptr ? uri : "";
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  if (event == WEBKIT_LOAD_COMMITTED) {
    const char* uri = webkit_web_view_get_uri(view);
    static_cast<Impl*>(data)->committed_url = uri != nullptr ? uri : "";
  }
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer data) {
  auto& w = *static_cast<Impl*>(data);
  if (auto self = w.self.lock()) {
    detail::handle_bridge_message(*self, value, reply);
  }
  return TRUE;
}

void on_window_destroy(GtkWidget*, gpointer data) {
  auto& w = *static_cast<Impl*>(data);
  auto self = w.self.lock(); // keeps the window alive until this handler is done
  w.closed = true;
  w.gtk_window = nullptr;
  if (w.content != nullptr) {
    g_signal_handler_disconnect(w.content, w.message_handler_id);
    webkit_user_content_manager_unregister_script_message_handler(w.content,
                                                                  detail::kMessageHandler);
  }
  if (w.view != nullptr) {
    g_signal_handlers_disconnect_by_data(w.view, &w);
  }
  g_clear_object(&w.view);
  g_clear_object(&w.content);
  g_clear_object(&w.context);
  w.ops.clear();
  {
    std::lock_guard lock(w.url_mutex);
    w.url.clear();
  }
  std::lock_guard lock(w.app->impl().windows_mutex);
  auto& windows = w.app->impl().windows;
  auto it = windows.find(w.label);
  if (it != windows.end() && it->second == self) {
    windows.erase(it);
  }
}

// A download started any other way (a link with a download attribute) is cancelled at once.
void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  webkit_download_cancel(download);
}

void set_icon(GtkWidget* window, const Icon& icon) {
  const auto needed =
      static_cast<std::size_t>(icon.width) * static_cast<std::size_t>(icon.height) * 4;
  if (icon.width <= 0 || icon.height <= 0 || icon.rgba.size() != needed) {
    return;
  }
  GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                                                icon.height, icon.width * 4);
  g_bytes_unref(bytes);
  gtk_window_set_icon(GTK_WINDOW(window), pixbuf);
  g_object_unref(pixbuf);
}

// --- the request queue -------------------------------------------------------------------

void pump(const std::shared_ptr<Window>& self) {
  Impl& w = self->impl();
  if (w.pumping) {
    return;
  }
  w.pumping = true;
  while (!w.op_running && !w.ops.empty()) {
    Impl::Op op = std::move(w.ops.front());
    w.ops.pop_front();
    if (w.view == nullptr) {
      continue;
    }
    w.op_running = true;
    op(w, [self] {
      self->impl().op_running = false;
      pump(self);
    });
  }
  w.pumping = false;
}

bool enqueue(Window& window, Impl::Op op) {
  auto self = window.impl().self.lock();
  if (!self || window.impl().closed) {
    return false;
  }
  detail::defer_to_main([self, op = std::move(op)]() mutable {
    self->impl().ops.push_back(std::move(op));
    pump(self);
  });
  return true;
}

SoupSameSitePolicy soup_same_site(SameSite s) {
  switch (s) {
  case SameSite::None:
    return SOUP_SAME_SITE_POLICY_NONE;
  case SameSite::Strict:
    return SOUP_SAME_SITE_POLICY_STRICT;
  case SameSite::Lax:
    break;
  }
  return SOUP_SAME_SITE_POLICY_LAX;
}

void on_cookie_added(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<std::function<void()>> done(static_cast<std::function<void()>*>(data));
  GError* error = nullptr;
  // A failed cookie request is not reported (the caller learns only that it was handed over).
  webkit_cookie_manager_add_cookie_finish(WEBKIT_COOKIE_MANAGER(source), result, &error);
  g_clear_error(&error);
  (*done)();
}

WebKitCookieManager* cookie_manager(Impl& w) {
  return webkit_website_data_manager_get_cookie_manager(
      webkit_web_context_get_website_data_manager(w.context));
}

std::string_view without_leading_dot(std::string_view domain) {
  return domain.starts_with('.') ? domain.substr(1) : domain;
}

// Deleting a cookie: the cookie store matches on the value too, so the stored cookies with the
// given name, domain and path are looked up first and each is deleted as stored.
struct CookieDeletion {
  WebKitCookieManager* manager;
  std::string name;
  std::string domain;
  std::string path;
  std::function<void()> done;
  int outstanding = 0;
};

void on_cookie_deleted(GObject* source, GAsyncResult* result, gpointer data) {
  auto* d = static_cast<CookieDeletion*>(data);
  GError* error = nullptr;
  webkit_cookie_manager_delete_cookie_finish(WEBKIT_COOKIE_MANAGER(source), result, &error);
  g_clear_error(&error);
  if (--d->outstanding == 0) {
    std::unique_ptr<CookieDeletion> owned(d);
    owned->done();
  }
}

void on_cookies_listed(GObject* source, GAsyncResult* result, gpointer data) {
  auto* d = static_cast<CookieDeletion*>(data);
  GError* error = nullptr;
  GList* cookies =
      webkit_cookie_manager_get_all_cookies_finish(WEBKIT_COOKIE_MANAGER(source), result, &error);
  g_clear_error(&error);
  std::vector<SoupCookie*> matches;
  for (GList* l = cookies; l != nullptr; l = l->next) {
    auto* c = static_cast<SoupCookie*>(l->data);
    const char* domain = soup_cookie_get_domain(c);
    const char* path = soup_cookie_get_path(c);
    if (d->name == soup_cookie_get_name(c) && domain != nullptr && path != nullptr &&
        without_leading_dot(domain) == without_leading_dot(d->domain) && d->path == path) {
      matches.push_back(c);
    }
  }
  if (matches.empty()) {
    std::unique_ptr<CookieDeletion> owned(d);
    owned->done();
  } else {
    d->outstanding = static_cast<int>(matches.size());
    for (SoupCookie* c : matches) {
      webkit_cookie_manager_delete_cookie(d->manager, c, nullptr, on_cookie_deleted, d);
    }
  }
  g_list_free_full(cookies, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
}

} // namespace

// --- the builder -------------------------------------------------------------------------

WindowBuilder::WindowBuilder(App& app, std::string label, std::string start_url)
    : app_(app), label_(std::move(label)), start_url_(std::move(start_url)) {}

WindowBuilder& WindowBuilder::title(std::string title) {
  title_ = std::move(title);
  return *this;
}
WindowBuilder& WindowBuilder::inner_size(int width, int height) {
  width_ = width;
  height_ = height;
  return *this;
}
WindowBuilder& WindowBuilder::min_inner_size(int width, int height) {
  min_width_ = width;
  min_height_ = height;
  return *this;
}
WindowBuilder& WindowBuilder::ephemeral(bool on) {
  ephemeral_ = on;
  return *this;
}
WindowBuilder& WindowBuilder::devtools(bool on) {
  devtools_ = on;
  return *this;
}
WindowBuilder& WindowBuilder::on_navigation(NavigationHook hook) {
  navigation_ = std::move(hook);
  return *this;
}
WindowBuilder& WindowBuilder::frame_rule(FrameNavigationRule rule) {
  frame_rule_ = std::move(rule);
  return *this;
}
WindowBuilder& WindowBuilder::on_new_window(NewWindowHook hook) {
  new_window_ = std::move(hook);
  return *this;
}
WindowBuilder& WindowBuilder::icon(Icon icon) {
  icon_ = std::move(icon);
  return *this;
}

std::expected<std::shared_ptr<Window>, std::string> WindowBuilder::build() {
  App::Impl& app = app_.impl();
  if (app_.window(label_) != nullptr) {
    return std::unexpected("a window labelled \"" + label_ + "\" already exists");
  }
  if (app.gtk == nullptr || !g_application_get_is_registered(G_APPLICATION(app.gtk))) {
    return std::unexpected(std::string("the application is not running"));
  }

  auto window = std::make_shared<Window>(std::make_unique<Impl>());
  Impl& w = window->impl();
  w.app = &app_;
  w.self = window;
  w.label = label_;
  w.navigation = std::move(navigation_);
  w.frame_rule = std::move(frame_rule_);
  w.new_window = std::move(new_window_);

  // One web context per window: its own website data (in memory only when ephemeral), its own
  // local asset origin handler and its own proxy setting.
  w.context = ephemeral_ ? webkit_web_context_new_ephemeral() : webkit_web_context_new();
  WebKitWebsiteDataManager* data = webkit_web_context_get_website_data_manager(w.context);
  webkit_website_data_manager_set_network_proxy_settings(data, WEBKIT_NETWORK_PROXY_MODE_NO_PROXY,
                                                         nullptr);
  const std::string scheme = scheme_text();
  webkit_web_context_register_uri_scheme(w.context, scheme.c_str(), serve_scheme_request, &app,
                                         nullptr);
  g_signal_connect(w.context, "download-started", G_CALLBACK(on_download_started), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(w.context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

  // The bridge: a message handler with reply, and the bridge script for local pages only (the
  // allow list here, and the script checks its own address again).
  w.content = webkit_user_content_manager_new();
  const std::string detailed =
      std::string("script-message-with-reply-received::") + detail::kMessageHandler;
  w.message_handler_id =
      g_signal_connect(w.content, detailed.c_str(), G_CALLBACK(on_script_message), &w);
  webkit_user_content_manager_register_script_message_handler_with_reply(
      w.content, detail::kMessageHandler, nullptr);
  const std::string source = detail::bridge_script(app.key.expose());
  const std::string pattern = scheme + "://" + std::string(core::kLocalHost) + "/*";
  const gchar* allow[] = {pattern.c_str(), nullptr};
  WebKitUserScript* script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(w.content, script);
  webkit_user_script_unref(script);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, devtools_ ? TRUE : FALSE);
  // Every request for a new window reaches the new-window hook, also one made without a user
  // gesture (after an await or a timer): the hook opens none, so WebKit's pop-up blocker
  // would only swallow the request before the hook saw it.
  webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);

  w.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", w.context,
                                        "user-content-manager", w.content, "settings", settings,
                                        nullptr));
  g_object_unref(settings);
  g_object_ref_sink(w.view);

  g_signal_connect(w.view, "decide-policy", G_CALLBACK(on_decide_policy), &w);
  g_signal_connect(w.view, "create", G_CALLBACK(on_create), &w);
  g_signal_connect(w.view, "notify::uri", G_CALLBACK(on_uri_changed), &w);
  g_signal_connect(w.view, "load-changed", G_CALLBACK(on_load_changed), &w);

  w.gtk_window = gtk_application_window_new(app.gtk);
  gtk_window_set_title(GTK_WINDOW(w.gtk_window), title_.c_str());
  gtk_window_set_default_size(GTK_WINDOW(w.gtk_window), width_, height_);
  if (min_width_ > 0 || min_height_ > 0) {
    // The content cannot be made smaller than this, so neither can the window's inside.
    gtk_widget_set_size_request(GTK_WIDGET(w.view), min_width_, min_height_);
  }
  if (icon_) {
    set_icon(w.gtk_window, *icon_);
  } else {
    set_icon(w.gtk_window, app.icon);
  }
  gtk_container_add(GTK_CONTAINER(w.gtk_window), GTK_WIDGET(w.view));
  g_signal_connect(w.gtk_window, "destroy", G_CALLBACK(on_window_destroy), &w);

  {
    std::lock_guard lock(app.windows_mutex);
    app.windows.emplace(label_, window);
  }
  gtk_widget_show_all(w.gtk_window);
  webkit_web_view_load_uri(w.view, start_url_.c_str());
  return window;
}

// --- the window --------------------------------------------------------------------------

Window::Window(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Window::~Window() = default;

const std::string& Window::label() const noexcept {
  return impl_->label;
}

std::string Window::current_url() const {
  std::lock_guard lock(impl_->url_mutex);
  return impl_->url;
}

bool Window::is_closed() const {
  return impl_->closed;
}

bool Window::navigate(std::string url) {
  return enqueue(*this, [url = std::move(url)](Impl& w, std::function<void()> done) {
    webkit_web_view_load_uri(w.view, url.c_str());
    done();
  });
}

bool Window::focus() {
  return enqueue(*this, [](Impl& w, std::function<void()> done) {
    if (w.gtk_window != nullptr) {
      gtk_window_present(GTK_WINDOW(w.gtk_window));
    }
    gtk_widget_grab_focus(GTK_WIDGET(w.view));
    done();
  });
}

bool Window::add_cookie(Cookie cookie) {
  auto shared = std::make_shared<Cookie>(std::move(cookie));
  return enqueue(*this, [shared](Impl& w, std::function<void()> done) {
    const Cookie& c = *shared;
    std::string value(c.value.expose());
    SoupCookie* soup =
        soup_cookie_new(c.name.c_str(), value.c_str(), c.domain.c_str(), c.path.c_str(), -1);
    core::wipe(value);
    soup_cookie_set_http_only(soup, c.http_only ? TRUE : FALSE);
    soup_cookie_set_same_site_policy(soup, soup_same_site(c.same_site));
    webkit_cookie_manager_add_cookie(cookie_manager(w), soup, nullptr, on_cookie_added,
                                     new std::function<void()>(std::move(done)));
    soup_cookie_free(soup);
    shared->value.clear();
  });
}

bool Window::delete_cookie(std::string name, std::string domain, std::string path) {
  return enqueue(*this, [name = std::move(name), domain = std::move(domain),
                         path = std::move(path)](Impl& w, std::function<void()> done) {
    WebKitCookieManager* manager = cookie_manager(w);
    auto* d = new CookieDeletion{manager, name, domain, path, std::move(done)};
    webkit_cookie_manager_get_all_cookies(manager, nullptr, on_cookies_listed, d);
  });
}

bool Window::emit(std::string event, nlohmann::ordered_json payload) {
  return enqueue(*this, [event = std::move(event),
                         payload = std::move(payload)](Impl& w, std::function<void()> done) {
    if (detail::shows_local_page(w)) {
      detail::run_event_script(w, event, payload);
    }
    done();
  });
}

} // namespace shell
