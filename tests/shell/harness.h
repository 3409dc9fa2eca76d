/*
 * Lets a test act as the program's main thread while the real loop keeps turning. Harness::run
 * configures an App, and its setup hook opens the window, waits for the start page, hands control
 * to the scenario and then quits, so run returns only when everything has ended. Since the
 * scenario occupies the main thread, each asynchronous step is awaited through wait_until, which
 * eval and wait_loaded build on. The shell's callbacks append to Harness's vectors, which stay
 * readable after run, unlike the window and the App. LoopbackServer works on its own thread and
 * shares its request list under a mutex.
 */
#pragma once
// A real App with one real window under the virtual X server, a tiny asset responder for the
// local asset origin, a recording dispatcher and access check, and helpers that drive page
// script and wait on the main loop.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "runtime/pool.h"
#include "shell/app.h"
#include "shell/detail.h"
#include "shell/window.h"

namespace shell_test {

using nlohmann::json;

// Runs the main loop until `pred` holds. The limit only keeps a broken run from hanging; it is
// not a measure of speed.
inline bool wait_until(const std::function<bool()>& pred, int seconds = 30) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  // The iteration below blocks until some source fires. This empty 20 ms timer guarantees a
  // wake-up, so the predicate and the deadline are checked again even when nothing else happens on
  // the loop.
  const guint tick = g_timeout_add(
      20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool ok = true;
  // The predicate is tested before the deadline, so a condition that already holds succeeds
  // without turning the loop. It may itself call eval, which nests another wait_until with its own
  // timer.
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) {
      ok = false;
      break;
    }
    g_main_context_iteration(nullptr, TRUE);
  }
  g_source_remove(tick);
  return ok;
}

// Runs everything already queued on the main loop.
inline void drain() {
  // Stops at the first pass that finds nothing ready. Work still under way in the web process or
  // on another thread is not waited for; use wait_until for that.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

// Runs `body` as the body of an async function in the page and answers its JSON result.
inline std::expected<json, std::string> eval(WebKitWebView* view, const std::string& body) {
  struct Result {
    bool done = false;
    std::expected<json, std::string> value;
  };
  // Shared between this frame and the callback: if the wait times out and eval returns first, a
  // late callback still writes into live memory.
  auto result = std::make_shared<Result>();
  // The C callback gets a single raw pointer, so a heap copy of the shared_ptr travels through it;
  // the callback's unique_ptr takes it over and frees it.
  auto* hold = new std::shared_ptr<Result>(result);
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        std::unique_ptr<std::shared_ptr<Result>> r(static_cast<std::shared_ptr<Result>*>(data));
        GError* error = nullptr;
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                            res, &error);
        // No value means the script threw or its promise was rejected; the message becomes the
        // error side of the result.
        if (v == nullptr) {
          (*r)->value = std::unexpected(std::string(error != nullptr ? error->message : "?"));
          g_clear_error(&error);
        } else {
          // A result with no JSON form, such as undefined, yields no text and becomes JSON null.
          // Parsing runs with exceptions off, so none can unwind through the C caller.
          char* text = jsc_value_to_json(v, 0);
          (*r)->value = text != nullptr ? json::parse(text, nullptr, false) : json();
          g_free(text);
          g_object_unref(v);
        }
        (*r)->done = true;
      },
      hold);
  if (!wait_until([&] { return result->done; })) {
    return std::unexpected(std::string("script did not finish"));
  }
  return result->value;
}

// A plain HTTP server on 127.0.0.1 (port chosen by the system) that answers every request with
// a small page and records the request heads.
class LoopbackServer {
public:
  LoopbackServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free one; getsockname below reads back which, for origin().
    addr.sin_port = 0;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 16) != 0) {
      throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, once the socket listens and all members exist, including the mutex declared
    // after the thread.
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackServer() {
    // The order matters: raise the flag, join, then close, so the thread never polls a closed
    // descriptor. An idle server notices within about 50 ms, but one waiting on a silent client
    // can take 5 seconds.
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> requests() const {
    // Returns a copy made under the lock, so callers can iterate while the server thread keeps
    // appending.
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // The head of the first request whose request line names `path`, or empty.
  std::string request_for(const std::string& path) const {
    for (const auto& r : requests()) {
      // The trailing space makes the match exact: "/first" finds "GET /first HTTP/1.1" but not
      // "GET /first?x=1 HTTP/1.1".
      if (r.starts_with("GET " + path + " ")) {
        return r;
      }
    }
    return {};
  }

private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) {
        continue;
      }
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) {
        continue;
      }
      std::string head;
      char buf[4096];
      // Reads up to the blank line that ends the head. The size is checked before each read of at
      // most 4096 bytes, so the head can end slightly above 65536. A timeout or a closed
      // connection keeps what came so far, possibly nothing, and that is still recorded and
      // answered.
      while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 5000) <= 0) {
          break;
        }
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) {
          break;
        }
        head.append(buf, static_cast<std::size_t>(n));
      }
      {
        // Recorded before the answer is written, so once a page has loaded its request is already
        // in the list.
        std::lock_guard lock(mutex_);
        requests_.push_back(head);
      }
      const std::string body = "<!doctype html><html><body>loopback</body></html>";
      const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                                 std::to_string(body.size()) +
                                 "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + body;
      (void)!::write(c, answer.data(), answer.size());
      ::close(c);
    }
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
};

inline const std::string kStart = "corvinostria://app/index.html";

// Holds its own copies of the command and label, so entries can be read after the call they
// describe is gone.
struct AccessSeen {
  std::string command;
  std::string window;
  manifest::OriginClass origin;
};

// One App with the window "main" on the local start page; `scenario` runs inside the setup hook
// (on the main thread, with the loop running nested) and the App quits afterwards.
class Harness {
public:
  // Both are set only while run is active and are reset before it returns. With a setup override,
  // win stays null unless the override sets it.
  std::unique_ptr<shell::App> app;
  std::shared_ptr<shell::Window> win;

  // Recorded on the main thread.
  std::vector<std::string> dispatched;
  // Runs parallel to dispatched, one label per command; empty when the call has no window.
  std::vector<std::string> dispatched_labels;
  std::vector<AccessSeen> access_seen;
  std::vector<std::string> navigations;
  std::vector<std::string> new_windows;
  std::vector<std::string> served;

  // Commands the access check refuses, and whether remote pages are refused (the grant table's
  // rule: every grant is for local pages only).
  std::set<std::string> denied;
  // When set, the real application context decides access and serves the local origin.
  std::shared_ptr<const manifest::AppContext> context;

  // Requires win, so call it only from inside a scenario.
  WebKitWebView* view() { return win->impl().view; }

  // Both conditions are needed: "not loading" alone can still describe the previous page before
  // the new load begins.
  bool wait_loaded(const std::string& url) {
    return wait_until(
        [&] { return win->current_url() == url && !webkit_web_view_is_loading(view()); });
  }

  static shell::LocalResponse respond(std::string_view url) {
    static const std::map<std::string, std::pair<std::string, std::string>> files = {
        {"/index.html",
         {"text/html", "<!doctype html><html><head><script src=\"app.js\"></script>"
                       "<script>window.inlineRan = true;</script></head>"
                       "<body>start</body></html>"}},
        {"/other.html", {"text/html", "<!doctype html><html><body>other</body></html>"}},
        {"/blocked.html", {"text/html", "<!doctype html><html><body>blocked</body></html>"}},
        {"/app.js", {"text/javascript", "window.scriptRan = true;"}},
        {"/data.json", {"application/json", "{\"ok\":true}"}},
        {"/file.bin", {"application/octet-stream", std::string("\x00\x01binary", 8)}},
    };
    std::string path(url.substr(std::string_view("corvinostria://app").size()));
    path = path.substr(0, path.find_first_of("?#"));
    shell::LocalResponse r;
    auto it = files.find(path);
    if (it == files.end()) {
      // A missing asset answers 500 with a text naming the path, and carries no X-Test header,
      // which tests use to tell the two kinds of answer apart.
      r.status = 500;
      r.content_type = "text/plain";
      r.headers = {{"Content-Type", "text/plain"}};
      const std::string body = "no such asset: " + path;
      r.body.assign(body.begin(), body.end());
      return r;
    }
    r.content_type = it->second.first;
    r.headers = {{"Content-Type", it->second.first},
                 {"X-Content-Type-Options", "nosniff"},
                 {"X-Test", "served"}};
    // script-src 'self' without 'unsafe-inline' lets app.js run but blocks the inline script of
    // index.html, so window.inlineRan stays undefined.
    if (r.content_type == "text/html") {
      r.headers.emplace_back("Content-Security-Policy",
                             "default-src 'self'; script-src 'self'; connect-src 'self'");
    }
    r.body.assign(it->second.second.begin(), it->second.second.end());
    return r;
  }

  // Builds and runs the App; answers run()'s exit status.
  int run(const std::function<void(Harness&)>& scenario,
          shell::SetupHook setup_override = nullptr) {
    shell::AppBuilder builder;
    builder.name("corvinostrIA").dispatcher([this](shell::App& a, shell::CommandCall& call) {
      dispatched.push_back(call.command);
      dispatched_labels.push_back(call.window ? call.window->label() : "");
      if (call.command == "echo" || call.command == "fail" || call.command == "desktop_status") {
        // Answer from a runtime thread, as real commands do.
        boost::asio::post(a.runtime().executor(), [reply = std::move(call.reply), args = call.args,
                                                   command = call.command]() mutable {
          if (command == "fail") {
            reply.reject("DESKTOP_LOCAL_UI_REQUIRED");
          } else if (command == "desktop_status") {
            // Ordered JSON keeps phase, agent, locale as written; plain json would sort them to
            // agent, locale, phase.
            reply.resolve(
                nlohmann::ordered_json{{"phase", "idle"}, {"agent", nullptr}, {"locale", nullptr}});
          } else {
            reply.resolve(json{{"echo", args}});
          }
        });
        return true;
      }
      if (call.command == "silent") {
        // The reply is destroyed here unanswered, while returning true still claims the command,
        // so the page's promise never settles.
        shell::Reply dropped = std::move(call.reply);
        return true;
      }
      // False means the command is unknown here, and the shell answers with its own text.
      return false;
    });
    // With a real context neither recorder below is installed: access_seen and served stay empty
    // and denied has no effect. The dispatcher above still records.
    if (context) {
      builder.context(context);
    } else {
      builder
          .access_check([this](const manifest::CommandCall& c) -> std::expected<void, std::string> {
            // Noted before the decision, so refused calls appear too. A remote origin is refused
            // whatever the command; denied matters only for local pages.
            access_seen.push_back({std::string(c.command), std::string(c.window_label), c.origin});
            if (c.origin != manifest::OriginClass::Local ||
                denied.contains(std::string(c.command))) {
              return std::unexpected("command not allowed: " + std::string(c.command));
            }
            return {};
          })
          .asset_responder([this](std::string_view url) {
            served.emplace_back(url);
            return respond(url);
          });
    }
    builder.setup(setup_override
                      ? std::move(setup_override)
                      : shell::SetupHook(
                            [this, &scenario](shell::App& a) -> std::expected<void, std::string> {
                              auto w = shell::WindowBuilder(a, "main", kStart)
                                           .title("corvinostrIA")
                                           .inner_size(1140, 800)
                                           .min_inner_size(760, 650)
                                           .on_navigation([this](const std::string& u) {
                                             // Noted before answering, so refused addresses are
                                             // listed as well. Any address containing "blocked" is
                                             // refused, "blocked.html?again" included.
                                             navigations.push_back(u);
                                             return u.find("blocked") == std::string::npos
                                                        ? shell::NavigationDecision::Allow
                                                        : shell::NavigationDecision::Refuse;
                                           })
                                           .on_new_window([this](const std::string& u) {
                                             new_windows.push_back(u);
                                           })
                                           .build();
                              if (!w) {
                                return std::unexpected(w.error());
                              }
                              // Must be set before wait_loaded, which reads the window through it.
                              win = *w;
                              if (wait_loaded(kStart)) {
                                scenario(*this);
                              } else {
                                ADD_FAILURE() << "the start page did not load";
                              }
                              // Reached even when an ASSERT fails in the scenario, since that only
                              // returns from the scenario; without it the loop would keep running.
                              a.quit();
                              return {};
                            }));
    auto built = builder.build();
    if (!built) {
      ADD_FAILURE() << built.error();
      return -1;
    }
    app = std::move(*built);
    auto status = app->run();
    win.reset();
    app.reset();
    if (!status) {
      ADD_FAILURE() << status.error();
      return -1;
    }
    return *status;
  }
};

// A page-side call of the bridge that reports its outcome instead of throwing.
inline std::string invoke_js(const std::string& command, const std::string& args_js) {
  // The command is quoted as a JSON string, but args_js is pasted in as script source, so a test
  // can pass "undefined" or "[1, 2]". A rejection's value is returned as it is, which shows
  // whether it was bare text.
  return "try { return { ok: await window.corvinostriaBridge.invoke(" + json(command).dump() +
         ", " + args_js + ") }; } catch (e) { return { err: e }; }";
}

} // namespace shell_test
