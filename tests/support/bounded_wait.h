// Waits with a bound, for the tests. A wait that gives up fails the running test saying what it
// waited for, and then ends the run: whatever was to end the wait (a task on the runtime, a
// thread) is still running and may point into the test's own state, so neither returning to
// the test nor waiting on is safe. (poll_until, for conditions nothing still running can spoil,
// returns instead.)
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <source_location>
#include <string_view>
#include <thread>
#include <utility>

namespace bounded {

// Far beyond anything these tests wait for, even on a loaded machine under a sanitizer; it only
// keeps a broken build from hanging the suite and says nothing about speed.
inline constexpr std::chrono::seconds kWaitBound{30};

[[noreturn]] inline void give_up(std::string_view awaited, std::chrono::seconds waited = kWaitBound,
                                 std::source_location where = std::source_location::current()) {
  ADD_FAILURE_AT(where.file_name(), static_cast<int>(where.line()))
      << "nothing came within " << waited.count() << " s while the test waited for " << awaited;
  std::fflush(stdout);
  std::fflush(stderr);
  std::abort();
}

// Polls `done` every few milliseconds until it holds. For a condition nothing still running can
// spoil once the test goes on (a file some child wrote, a process that ended): a bound that runs
// out fails the test saying what it waited for and returns false instead of ending the run.
inline bool poll_until(const std::function<bool()>& done, std::string_view awaited,
                       std::source_location where = std::source_location::current()) {
  const auto until = std::chrono::steady_clock::now() + kWaitBound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) {
      ADD_FAILURE_AT(where.file_name(), static_cast<int>(where.line()))
          << "nothing came within " << kWaitBound.count() << " s while the test waited for "
          << awaited;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Waits until `f` is ready.
template <class Future>
void wait(const Future& f, std::string_view awaited,
          std::source_location where = std::source_location::current()) {
  if (f.wait_for(kWaitBound) != std::future_status::ready)
    give_up(awaited, kWaitBound, where);
}

// The value (or exception) of `f`.
template <class T>
T get(std::future<T>& f, std::string_view awaited,
      std::source_location where = std::source_location::current()) {
  wait(f, awaited, where);
  return f.get();
}
template <class T>
T get(std::future<T>&& f, std::string_view awaited,
      std::source_location where = std::source_location::current()) {
  return get(f, awaited, where);
}

// A thread whose end is awaited with a bound.
class Thread {
public:
  template <class F> explicit Thread(F body) {
    std::promise<void> ended;
    ended_ = ended.get_future();
    thread_ = std::thread([body = std::move(body), ended = std::move(ended)]() mutable {
      struct Signal {
        std::promise<void>& p;
        ~Signal() { p.set_value(); }
      } signal{ended};
      body();
    });
  }
  Thread(Thread&&) = default;
  Thread& operator=(Thread&&) = delete;
  ~Thread() {
    if (thread_.joinable())
      join("the end of a thread of the test");
  }

  void join(std::string_view awaited,
            std::source_location where = std::source_location::current()) {
    wait(ended_, awaited, where);
    thread_.join();
  }
  bool joinable() const { return thread_.joinable(); }

private:
  std::future<void> ended_;
  std::thread thread_;
};

} // namespace bounded
