#pragma once
// A FIFO asynchronous mutex. Waiters are served in arrival order and never block a thread.
// A waiter whose coroutine is cancelled while waiting leaves the queue and never gets the lock.
// The lock is held by a Guard (RAII): destroying it, also when a coroutine is cancelled at any
// later co_await, hands the lock to the next waiter.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace runtime {

class AsyncMutex {
public:
  class Guard;
  explicit AsyncMutex(boost::asio::any_io_executor ex);
  ~AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Completes with the lock held; throws operation_aborted when cancelled while waiting.
  boost::asio::awaitable<Guard> lock();
  bool try_lock_for_test(); // true when it was free (and now is held by nobody but the caller)

  class Guard {
  public:
    Guard() = default;
    Guard(Guard&& o) noexcept;
    Guard& operator=(Guard&& o) noexcept;
    ~Guard();
    void unlock() noexcept;
    bool owns_lock() const noexcept { return m_ != nullptr; }

  private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* m) noexcept : m_(m) {}
    AsyncMutex* m_ = nullptr;
  };

private:
  struct State;
  void release() noexcept;
  State* st_;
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
  boost::asio::awaitable<Locked> lock() { co_return Locked{co_await mutex_.lock(), &value_}; }

private:
  AsyncMutex mutex_;
  T value_;
};

} // namespace runtime
