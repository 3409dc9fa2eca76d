#pragma once
// A FIFO asynchronous mutex. Waiters are served in arrival order and never block a thread.
// A waiter whose coroutine is cancelled while waiting leaves the queue and never gets the lock.
// The lock is held by a Guard (RAII): destroying it, also when a coroutine is cancelled at any
// later co_await, hands the lock to the next waiter.
//
// The state is guarded by a std::mutex, so lock, unlock and cancellation may come from any
// runtime thread. A granted or cancelled waiter resumes on its own executor. Asio cancellation
// slots themselves are not thread-safe: emit a per-operation cancellation signal from the
// waiting coroutine's executor (spawn cancellable tasks on a serial executor, post the emit there).
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace runtime {

class AsyncMutex {
public:
  class Guard;
  struct State;
  explicit AsyncMutex(boost::asio::any_io_executor ex);
  ~AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Completes with the lock held; throws operation_aborted when cancelled while waiting.
  boost::asio::awaitable<Guard> lock();
  // The lock when it is free and nobody waits; never waits itself.
  std::optional<Guard> try_lock();
  // Runs `step` (which must not throw) with the lock held, at its turn in the same order as
  // lock(), and completes once it has run. When the lock is busy, the step is run by whoever
  // releases it, right at the release, so the lock never waits for this caller's thread to
  // wake up: short critical sections do not queue up behind the hand-over. Cancelled before
  // its turn, the step never runs and this throws operation_aborted.
  boost::asio::awaitable<void> run_locked(std::move_only_function<void()> step);
  // true when the lock was free (it is taken and given back at once, so it stays free).
  bool try_lock_for_test();
  // How many coroutines wait for the lock now (for tests that need a known arrival order).
  std::size_t waiting_for_test() const;

  class Guard {
  public:
    Guard() = default;
    Guard(Guard&& o) noexcept;
    Guard& operator=(Guard&& o) noexcept;
    ~Guard();
    void unlock() noexcept;
    bool owns_lock() const noexcept { return st_ != nullptr; }

  private:
    friend class AsyncMutex;
    explicit Guard(std::shared_ptr<State> st) noexcept : st_(std::move(st)) {}
    // The lock's state, not the AsyncMutex: a guard may outlive the object that owned the
    // lock (a task still unwinding at shutdown) and still hands the lock on safely.
    std::shared_ptr<State> st_;
  };

private:
  std::shared_ptr<State> st_;
};

// A value guarded by an AsyncMutex (the sign-in lock with its cached registration, a token set).
template <class T> class AsyncGuarded {
public:
  explicit AsyncGuarded(boost::asio::any_io_executor ex, T value = T{})
      : mutex_(ex), value_(std::move(value)) {}
  struct Locked {
    AsyncMutex::Guard guard;
    T* value;
    T& operator*() const { return *value; }
    T* operator->() const { return value; }
  };
  boost::asio::awaitable<Locked> lock() {
    // Named values only: g++ 12 destroys temporaries of a co_await expression twice, which
    // here would release the lock twice.
    auto wait = mutex_.lock();
    AsyncMutex::Guard guard = co_await std::move(wait);
    Locked out{std::move(guard), &value_};
    co_return out;
  }
  // `read(value)` with the lock held (see AsyncMutex::run_locked); its result is returned.
  // An exception it throws is rethrown here.
  template <class F> boost::asio::awaitable<std::invoke_result_t<F&, T&>> read_locked(F read) {
    using R = std::invoke_result_t<F&, T&>;
    auto out = std::make_shared<std::optional<R>>();
    auto failure = std::make_shared<std::exception_ptr>();
    auto wait = mutex_.run_locked([this, read = std::move(read), out, failure]() mutable {
      try {
        out->emplace(read(value_));
      } catch (...) {
        *failure = std::current_exception();
      }
    });
    co_await std::move(wait);
    if (*failure)
      std::rethrow_exception(*failure);
    co_return std::move(**out);
  }

private:
  AsyncMutex mutex_;
  T value_;
};

} // namespace runtime
