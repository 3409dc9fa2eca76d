#pragma once
// A desktop over a real transport state and runtime, with a window that records what it was
// asked to do instead of a GTK window.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unistd.h>
#include <vector>

#include "../support/bounded_block_on.h"
#include "../support/bounded_wait.h"
#include "core/log.h"
#include "core/settings.h"
#include "desktop/desktop.h"
#include "runtime/pool.h"
#include "runtime/race.h"
#include "test_world.h"
#include "transport/transport.h"

namespace desktop_test {

// Where the tests' opener records the addresses it was asked to open, one per line.
inline std::filesystem::path scratch_dir() {
  static const std::filesystem::path dir = [] {
    auto d =
        std::filesystem::temp_directory_path() / ("corv-desktop-tests-" + std::to_string(getpid()));
    std::filesystem::create_directories(d);
    std::ofstream(d / "opener") << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \""
                                << (d / "opened").string() << "\"\n";
    std::filesystem::permissions(d / "opener", std::filesystem::perms::owner_all);
    return d;
  }();
  return dir;
}

inline std::vector<std::string> opened_addresses() {
  std::vector<std::string> out;
  std::ifstream in(scratch_dir() / "opened");
  for (std::string line; std::getline(in, line);)
    out.push_back(line);
  return out;
}

// The recorded addresses once there are at least `count` of them. The launch waits for the
// opener only half a second, so its record may come after the launch has returned; a record that
// never comes fails the test when the bound runs out.
inline std::vector<std::string> opened_addresses(std::size_t count) {
  std::vector<std::string> opened;
  bounded::poll_until(
      [&] {
        opened = opened_addresses();
        return opened.size() >= count;
      },
      "the opener to record " + std::to_string(count) + (count == 1 ? " address" : " addresses"));
  return opened;
}

inline void forget_opened() {
  std::filesystem::remove(scratch_dir() / "opened");
}

inline core::Settings test_settings() {
  core::Settings s = core::production_settings();
  s.browser_opener = (scratch_dir() / "opener").string();
  return s;
}

class RecordingWindow final : public desktop::WindowOps {
public:
  bool exists() override { return present; }
  bool emit_status(const std::string& json) override {
    if (on_emit)
      on_emit(json); // with the status lock (and, from set_phase_if_current, the slot lock) held
    std::lock_guard l(m);
    events.push_back(json);
    cv.notify_all();
    return present;
  }
  bool navigate(const std::string& url) override {
    std::lock_guard l(m);
    navigations.push_back(url);
    cv.notify_all();
    return present && accept_navigation;
  }
  bool add_cookie(shell::Cookie c) override {
    std::lock_guard l(m);
    cookies.push_back(Cookie{c.name, std::string(c.value.expose()), c.domain, c.path, c.http_only,
                             c.same_site == shell::SameSite::Lax});
    return present && accept_cookies;
  }
  bool delete_cookie(std::string_view name, std::string_view domain,
                     std::string_view path) override {
    std::lock_guard l(m);
    deleted.push_back(std::string(name) + "|" + std::string(domain) + "|" + std::string(path));
    return present;
  }
  bool focus() override {
    std::lock_guard l(m);
    ++focused;
    return present;
  }
  bool post_to_main(std::function<void()> job) override {
    job(); // the test's thread plays the main thread
    return true;
  }

  struct Cookie {
    std::string name, value, domain, path;
    bool http_only, lax;
  };
  std::vector<std::string> events_copy() {
    std::lock_guard l(m);
    return events;
  }
  std::vector<std::string> navigations_copy() {
    std::lock_guard l(m);
    return navigations;
  }
  // Waits (bounded) until `pred` holds under the lock.
  template <class Pred> bool wait_for(Pred pred) {
    std::unique_lock l(m);
    return cv.wait_for(l, std::chrono::seconds(20), pred);
  }

  std::mutex m;
  std::condition_variable cv;
  bool present = true;
  bool accept_navigation = true;
  bool accept_cookies = true;
  std::vector<std::string> events;
  std::vector<std::string> navigations;
  std::vector<Cookie> cookies;
  std::vector<std::string> deleted;
  int focused = 0;
  // Called with every status the window is sent, before it is recorded.
  std::function<void(const std::string&)> on_emit;
};

// Captures the log lines for the life of the fixture.
class LogCapture : public fakes::LogCapture {
public:
  std::vector<std::string> phase_lines() const {
    std::vector<std::string> out;
    for (auto& l : lines())
      if (l.starts_with("desktop-auth phase="))
        out.push_back(l);
    return out;
  }
};

class DesktopFixture : public testing::Test {
protected:
  explicit DesktopFixture(unsigned threads = 2)
      : pool_(threads), window_(std::make_shared<RecordingWindow>()),
        transport_(transport::new_transport("http://127.0.0.1:4567", settings_, pool_.executor())),
        desktop_(
            std::make_shared<desktop::Desktop>(transport_, settings_, window_, pool_.executor())) {}

  desktop::Caller local_caller() {
    return {"main", [] { return std::string("corvinostria://app/index.html"); }};
  }

  // Runs `task` on the runtime for at most 20 s: its value, or nothing (the task cancelled)
  // with a failure of the running test saying what it waited for.
  template <class T>
  std::optional<T> run_bounded(boost::asio::awaitable<T> task, std::string_view awaited) {
    constexpr std::chrono::seconds kBound{20};
    // The outer bound ends the run should the task not heed its cancellation.
    auto r = bounded::block_on(
        pool_.executor(),
        runtime::with_deadline(std::move(task), std::chrono::steady_clock::now() + kBound),
        "the cancelled task to unwind");
    if (r.index() != 0) {
      ADD_FAILURE() << "nothing came within " << kBound.count() << " s while the test waited for "
                    << awaited;
      return std::nullopt;
    }
    return std::get<0>(std::move(r));
  }

  static inline const core::Settings settings_ = test_settings();
  LogCapture log_;
  runtime::Pool pool_;
  std::shared_ptr<RecordingWindow> window_;
  std::shared_ptr<transport::Transport> transport_;
  std::shared_ptr<desktop::Desktop> desktop_;
};

inline std::string status(std::string_view phase, std::string_view agent = "null",
                          std::string_view locale = "null") {
  return std::string("{\"phase\":\"") + std::string(phase) + "\",\"agent\":" + std::string(agent) +
         ",\"locale\":" + std::string(locale) + "}";
}

} // namespace desktop_test
