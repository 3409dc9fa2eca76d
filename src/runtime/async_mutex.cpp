#include "runtime/async_mutex.h"

#include "runtime/erased_handler.h"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <list>
#include <mutex>

namespace runtime {

namespace asio = boost::asio;
using boost::system::error_code;
using Handler = detail::ErasedHandler;

namespace {
struct Waiter {
  Handler handler;
  std::move_only_function<void()> step; // run at its turn instead of taking the lock
  std::list<std::shared_ptr<Waiter>>::iterator pos;
  bool queued = false;
};
} // namespace

// Invariant: when `locked` is false the queue is empty. Handing over keeps `locked` true: the
// lock passes straight to the first waiter, so nobody can barge in between.
struct AsyncMutex::State {
  explicit State(asio::any_io_executor e) : ex(std::move(e)) {}
  asio::any_io_executor ex;
  std::mutex m;
  bool locked = false;
  std::list<std::shared_ptr<Waiter>> queue;
};

namespace {

void release_state(const std::shared_ptr<AsyncMutex::State>& st) noexcept;

// Travels with a granted waiter's completion. If the completion is destroyed without having
// run (the runtime shuts down), nobody will ever hold a Guard for this grant: pass it on.
class Grant {
public:
  explicit Grant(std::shared_ptr<AsyncMutex::State> st) : st_(std::move(st)) {}
  Grant(Grant&&) noexcept = default;
  Grant& operator=(Grant&&) = delete;
  ~Grant() {
    if (st_)
      release_state(st_);
  }
  void consume() noexcept { st_.reset(); }

private:
  std::shared_ptr<AsyncMutex::State> st_;
};

void release_state(const std::shared_ptr<AsyncMutex::State>& st) noexcept {
  for (;;) {
    std::unique_lock lock(st->m);
    if (st->queue.empty()) {
      st->locked = false;
      return;
    }
    auto w = std::move(st->queue.front());
    st->queue.pop_front();
    w->queued = false;
    Handler h = std::move(w->handler);
    lock.unlock();
    if (!w->step) {
      std::move(h).post({}, Grant(st));
      return;
    }
    // A step runs here and now, the lock still held; then the lock moves on.
    w->step();
    std::move(h).post({});
  }
}

// Installed in the waiter's cancellation slot. It holds only weak references, so a queued
// waiter never keeps itself (or the mutex) alive through its own slot.
struct CancelWaiter {
  std::weak_ptr<AsyncMutex::State> state;
  std::weak_ptr<Waiter> waiter;
  void operator()(asio::cancellation_type_t type) {
    if (type == asio::cancellation_type::none)
      return;
    auto st = state.lock();
    auto w = waiter.lock();
    if (!st || !w)
      return;
    std::unique_lock lock(st->m);
    if (!w->queued)
      return; // already granted: the Guard will release it
    st->queue.erase(w->pos);
    w->queued = false;
    Handler h = std::move(w->handler);
    lock.unlock();
    std::move(h).post(asio::error::operation_aborted);
  }
};

void enqueue(const std::shared_ptr<AsyncMutex::State>& st, Handler h, asio::cancellation_slot slot,
             std::move_only_function<void()> step = {}) {
  std::unique_lock lock(st->m);
  if (!st->locked) {
    st->locked = true;
    lock.unlock();
    if (step) {
      step();
      release_state(st);
      std::move(h).post({});
    } else {
      std::move(h).post({}, Grant(st));
    }
    return;
  }
  auto w = std::make_shared<Waiter>();
  w->handler = std::move(h);
  w->step = std::move(step);
  w->pos = st->queue.insert(st->queue.end(), w);
  w->queued = true;
  if (slot.is_connected())
    slot.template emplace<CancelWaiter>(CancelWaiter{st, w});
}

} // namespace

AsyncMutex::AsyncMutex(asio::any_io_executor ex) : st_(std::make_shared<State>(std::move(ex))) {}

AsyncMutex::~AsyncMutex() {
  // Waiters still queued would otherwise wait forever: they complete with operation_aborted.
  std::list<std::shared_ptr<Waiter>> queue;
  {
    std::lock_guard lock(st_->m);
    queue.swap(st_->queue);
  }
  for (auto& w : queue) {
    w->queued = false;
    std::move(w->handler).post(asio::error::operation_aborted);
  }
}

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  if (auto g = try_lock())
    co_return std::move(*g);
  // The state, not `this`, after the suspension: the grant keeps it alive. Everything is a
  // named value: g++ 12 may destroy temporaries of a co_await expression twice.
  std::shared_ptr<State> st = st_;
  auto init = [st](auto handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    enqueue(st, Handler(std::move(handler), st->ex), slot);
  };
  auto wait = asio::async_initiate<decltype(asio::use_awaitable), void(error_code)>(
      init, asio::use_awaitable);
  co_await std::move(wait);
  co_return Guard(std::move(st));
}

asio::awaitable<void> AsyncMutex::run_locked(std::move_only_function<void()> step) {
  if (auto g = try_lock()) {
    step();
    co_return; // the guard's release runs the steps that queued meanwhile
  }
  std::shared_ptr<State> st = st_;
  auto init = [st, &step](auto handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    enqueue(st, Handler(std::move(handler), st->ex), slot, std::move(step));
  };
  auto wait = asio::async_initiate<decltype(asio::use_awaitable), void(error_code)>(
      init, asio::use_awaitable);
  co_await std::move(wait);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lock(st_->m);
  if (st_->locked)
    return std::nullopt;
  st_->locked = true;
  return Guard(st_);
}

bool AsyncMutex::try_lock_for_test() {
  return try_lock().has_value();
}

std::size_t AsyncMutex::waiting_for_test() const {
  std::lock_guard lock(st_->m);
  return st_->queue.size();
}

AsyncMutex::Guard::Guard(Guard&& o) noexcept : st_(std::move(o.st_)) {}

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& o) noexcept {
  if (this != &o) {
    unlock();
    st_ = std::move(o.st_);
  }
  return *this;
}

AsyncMutex::Guard::~Guard() {
  unlock();
}

void AsyncMutex::Guard::unlock() noexcept {
  if (auto st = std::move(st_))
    release_state(st);
}

} // namespace runtime
