#pragma once
// A window of the shell: one GTK window holding one web view. Built on the main thread; its
// requests (navigate, cookies, focus, events) may be made from any thread: they are queued for
// the main thread in the order they were made, and a cookie request finishes before the next
// request runs, so a navigation made after setting a cookie carries it.
//
// The web view's own network traffic never goes through a proxy: by design it only ever reaches
// the loopback origin (everything outside is relayed by the program or opened in the system
// browser), and a proxy there would break the relay or see its session cookie.
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/secret.h"
#include "shell/app.h"

namespace shell {

enum class NavigationDecision { Allow, Refuse };

// Asked on the main thread before every navigation of the window, with the target address.
using NavigationHook = std::function<NavigationDecision(const std::string& url)>;
// The rule for navigations of frames inside the page (iframes). The web view asks about every
// navigation without saying which frame it is for, so with this rule set the window answers
// each navigation by the rule, at once: what it allows goes ahead in whatever frame, and the
// navigation hook is not asked; what it refuses is refused, and then the navigation hook is
// told of it (for what it does; its answer is not used) unless an element of the page has a
// frame pointing at that address, which makes it a frame's navigation and not the window's.
// Nor is it told when the request itself bears a frame's mark (the next leg of a redirect).
// So the rule allows everything the navigation hook allows, and the navigation hook does
// nothing for an address the rule allows.
using FrameNavigationRule = std::function<NavigationDecision(const std::string& url)>;
// Told on the main thread of every request for a new window (window.open, a target=_blank
// link), with the address. No window is ever opened.
using NewWindowHook = std::function<void(const std::string& url)>;

enum class SameSite { None, Lax, Strict };

// A cookie of the window's web view. A session cookie (no expiry).
struct Cookie {
  std::string name;
  core::Secret value;
  std::string domain;
  std::string path = "/";
  bool http_only = false;
  SameSite same_site = SameSite::Lax;
};

class WindowBuilder {
public:
  WindowBuilder(App& app, std::string label, std::string start_url);
  WindowBuilder& title(std::string title);
  WindowBuilder& inner_size(int width, int height);
  WindowBuilder& min_inner_size(int width, int height);
  // Website data kept in memory only, never on disk (the default).
  WindowBuilder& ephemeral(bool on);
  WindowBuilder& devtools(bool on); // off by default
  WindowBuilder& on_navigation(NavigationHook hook);
  WindowBuilder& frame_rule(FrameNavigationRule rule);
  WindowBuilder& on_new_window(NewWindowHook hook);
  WindowBuilder& icon(Icon icon); // else the application's default icon

  // Main thread. Fails when the label is taken or the window cannot be made.
  std::expected<std::shared_ptr<Window>, std::string> build();

private:
  friend class Window;
  App& app_;
  std::string label_;
  std::string start_url_;
  std::string title_;
  int width_ = 800;
  int height_ = 600;
  int min_width_ = 0;
  int min_height_ = 0;
  bool ephemeral_ = true;
  bool devtools_ = false;
  NavigationHook navigation_;
  FrameNavigationRule frame_rule_;
  NewWindowHook new_window_;
  std::optional<Icon> icon_;
};

class Window {
public:
  struct Impl;
  explicit Window(std::unique_ptr<Impl> impl);
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  const std::string& label() const noexcept;
  // The web view's current address as of the last change seen on the main thread; empty once
  // the window is closed. Any thread.
  std::string current_url() const;

  // Requests; any thread. Each answers only whether it could be handed to the window (false
  // once the window is closed); what happens then is not reported.
  bool navigate(std::string url);
  bool focus();
  bool add_cookie(Cookie cookie);
  // Name, domain and path identify the cookie.
  bool delete_cookie(std::string name, std::string domain, std::string path);
  // Delivers the event to the page's listeners, only while the page is on the local asset
  // origin (checked when the request runs, and again by the page's bridge script).
  bool emit(std::string event, nlohmann::ordered_json payload);

  bool is_closed() const;
  Impl& impl() noexcept { return *impl_; }

private:
  std::unique_ptr<Impl> impl_;
};

} // namespace shell
