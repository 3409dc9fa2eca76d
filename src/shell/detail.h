#pragma once
// The shell's insides: the GTK and WebKit side of App and Window. Only the shell's own sources
// and its tests include this header.
#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "core/secret.h"
#include "shell/app.h"
#include "shell/window.h"

namespace shell::detail {

// The name of the script message handler that carries bridge messages.
inline constexpr const char* kMessageHandler = "corvinostria";

// Queues `job` on the main thread, always behind work already queued, even when called there
// (hooks that ask for a navigation must not re-enter the web view inside its own signal).
void defer_to_main(std::function<void()> job);

// True when `uri` is a page of the local asset origin: exactly the custom scheme and host, with
// nothing (no user, no port) between the host and the path, query or fragment.
bool is_local_page(std::string_view uri);

// The bridge script that pages of the local asset origin receive, carrying the per-start key.
std::string bridge_script(std::string_view key);
// The script that hands one event to the page's listeners.
std::string event_script(std::string_view key, std::string_view event,
                         const nlohmann::ordered_json& payload);
// Hands the event's script to the web view, to run in the page it shows when the script gets
// there: that can be a later page than the one the caller checked, so the script checks again.
// `ran`, when given, is told on the main thread whether the page ran it without an error.
void run_event_script(Window::Impl& window, std::string_view event,
                      const nlohmann::ordered_json& payload, std::function<void(bool)> ran = {});

// True when the window shows a page of the local asset origin, by both its committed page and
// its current address (main thread).
bool shows_local_page(const Window::Impl& window);

// Handles one bridge message of `window` (main thread).
void handle_bridge_message(Window& window, JSCValue* message, WebKitScriptMessageReply* reply);

// Keeps a reply that must get no answer: WebKit answers undefined for a reply released
// unanswered, so it is held (a bounded number; the oldest goes first). Main thread.
void park_reply(WebKitScriptMessageReply* reply);
void release_parked_replies();

} // namespace shell::detail

namespace shell {

struct Reply::State {
  WebKitScriptMessageReply* reply = nullptr; // one reference; main thread only
  JSCContext* context = nullptr;             // one reference; main thread only
  std::atomic<bool> answered{false};
  ~State();
};

struct App::Impl {
  App* self = nullptr;
  std::string name;
  CommandDispatcher dispatcher;
  SetupHook setup;
  AccessCheck access;
  AssetResponder responder;
  Icon icon;
  std::shared_ptr<const manifest::AppContext> context;

  GtkApplication* gtk = nullptr;
  core::Secret key; // the bridge key of this start
  bool setup_ran = false;
  int exit_status = 0;
  // Cleared when the App goes: main-thread jobs queued for it check it before they touch it.
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);

  std::mutex runtime_mutex;
  std::unique_ptr<runtime::Pool> pool;

  mutable std::mutex windows_mutex;
  std::map<std::string, std::shared_ptr<Window>, std::less<>> windows;
};

struct Window::Impl {
  App* app = nullptr;
  std::weak_ptr<Window> self;
  std::string label;

  GtkWidget* gtk_window = nullptr;             // owned by GTK; null once destroyed
  WebKitWebView* view = nullptr;               // one reference
  WebKitWebContext* context = nullptr;         // one reference
  WebKitUserContentManager* content = nullptr; // one reference
  gulong message_handler_id = 0;

  NavigationHook navigation;
  FrameNavigationRule frame_rule;
  NewWindowHook new_window;

  mutable std::mutex url_mutex;
  std::string url;
  // The address of the page the web view last committed (main thread). The "uri" property
  // already shows a target the program asked for before that navigation was decided, so the
  // origin class asks both.
  std::string committed_url;
  std::atomic<bool> closed{false};
  // Tests only: told of each event script as it is handed to the web view (main thread). The
  // script's text carries the bridge key into the web process of whatever page it runs in, even
  // where it returns at once, so which pages get one is for a test to see.
  std::function<void(std::string_view script)> event_script_seen;

  // Requests run one after the other on the main thread; an asynchronous one (a cookie) holds
  // the queue until it has finished.
  using Op = std::function<void(Window::Impl&, std::function<void()> done)>;
  std::deque<Op> ops;
  bool op_running = false;
  bool pumping = false;
};

} // namespace shell
