#pragma once
// Test helpers: a coroutine task on its own strand with its own cancellation signal, and a
// bounded wait for a condition that other threads make true.
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "../support/bounded_block_on.h"

#include <chrono>
#include <cstdlib>
#include <exception>
#include <functional>
#include <future>
#include <source_location>
#include <thread>

namespace runtime::test {

namespace asio = boost::asio;

// Spins (yielding) until `done()` holds. The bound only keeps a broken build from hanging the
// suite; it says nothing about speed.
inline bool eventually(const std::function<bool()>& done,
                       std::source_location where = std::source_location::current()) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) {
      ADD_FAILURE_AT(where.file_name(), static_cast<int>(where.line()))
          << "the condition awaited here never came true";
      return false;
    }
    std::this_thread::yield();
  }
  return true;
}

// A spawned coroutine. Cancellation is emitted from the task's own strand, as Asio requires.
class Task {
public:
  Task(asio::any_io_executor ex, asio::awaitable<void> body) : strand_(asio::make_strand(ex)) {
    std::promise<std::exception_ptr> p;
    result_ = p.get_future();
    asio::co_spawn(
        strand_, std::move(body),
        asio::bind_cancellation_slot(
            signal_.slot(), [p = std::move(p)](std::exception_ptr e) mutable { p.set_value(e); }));
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() { finished(); } // the signal must outlive the coroutine

  void cancel() {
    asio::post(strand_, [this] { signal_.emit(asio::cancellation_type::terminal); });
  }
  // cancel(), and waits until the signal has been emitted, so that whatever the operation does
  // on cancellation has been done when this returns.
  void cancel_and_wait(std::source_location where = std::source_location::current()) {
    std::promise<void> emitted;
    auto done = emitted.get_future();
    asio::post(strand_, [this, &emitted] {
      signal_.emit(asio::cancellation_type::terminal);
      emitted.set_value();
    });
    bounded::wait(done, "the cancellation to be emitted on the task's strand", where);
  }
  // Waits for the end; the task's exception, or null when it returned.
  std::exception_ptr finished() {
    if (!ended_) {
      // A task that never ends is a lost wake-up: say so instead of hanging the suite.
      if (result_.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        ADD_FAILURE() << "task never finished";
        std::abort();
      }
      error_ = result_.get();
      ended_ = true;
    }
    return error_;
  }
  bool ready() const {
    return ended_ || result_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }
  bool aborted() {
    auto e = finished();
    if (!e)
      return false;
    try {
      std::rethrow_exception(e);
    } catch (const boost::system::system_error& se) {
      return se.code() == asio::error::operation_aborted;
    } catch (...) {
      return false;
    }
  }

private:
  asio::strand<asio::any_io_executor> strand_;
  asio::cancellation_signal signal_;
  std::future<std::exception_ptr> result_;
  std::exception_ptr error_;
  bool ended_ = false;
};

// runtime::block_on with a bound: a task that never ends is a lost wake-up.
template <class T>
T run_bounded(asio::any_io_executor ex, asio::awaitable<T> task,
              std::string_view awaited = "the task run at this line to end",
              std::source_location where = std::source_location::current()) {
  return bounded::block_on(std::move(ex), std::move(task), awaited, where);
}

// Gives other work a turn on the current executor.
inline asio::awaitable<void> yield_once() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

} // namespace runtime::test
