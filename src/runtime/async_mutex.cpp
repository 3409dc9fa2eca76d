#include "runtime/async_mutex.h"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_executor.hpp>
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
using Handler = asio::any_completion_handler<void(error_code)>;

namespace {
struct Waiter {
  Handler handler;
  asio::any_io_executor ex; // where the waiter resumes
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
    if (st_) release_state(st_);
  }
  void consume() noexcept { st_.reset(); }

private:
  std::shared_ptr<AsyncMutex::State> st_;
};

// Resumes the waiter on its own executor, never inline in the releasing or cancelling thread.
void complete(Handler h, const asio::any_io_executor& ex, error_code ec,
              std::optional<Grant> grant) {
  asio::post(ex, [h = std::move(h), ec, grant = std::move(grant)]() mutable {
    if (grant) grant->consume();
    std::move(h)(ec);
  });
}

void release_state(const std::shared_ptr<AsyncMutex::State>& st) noexcept {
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
  complete(std::move(h), w->ex, {}, Grant(st));
}

// Installed in the waiter's cancellation slot. It holds only weak references, so a queued
// waiter never keeps itself (or the mutex) alive through its own slot.
struct CancelWaiter {
  std::weak_ptr<AsyncMutex::State> state;
  std::weak_ptr<Waiter> waiter;
  void operator()(asio::cancellation_type_t type) {
    if (type == asio::cancellation_type::none) return;
    auto st = state.lock();
    auto w = waiter.lock();
    if (!st || !w) return;
    std::unique_lock lock(st->m);
    if (!w->queued) return; // already granted: the Guard will release it
    st->queue.erase(w->pos);
    w->queued = false;
    Handler h = std::move(w->handler);
    lock.unlock();
    complete(std::move(h), w->ex, asio::error::operation_aborted, std::nullopt);
  }
};

void enqueue(const std::shared_ptr<AsyncMutex::State>& st, Handler h, asio::any_io_executor ex) {
  auto slot = h.get_cancellation_slot();
  std::unique_lock lock(st->m);
  if (!st->locked) {
    st->locked = true;
    lock.unlock();
    complete(std::move(h), ex, {}, Grant(st));
    return;
  }
  auto w = std::make_shared<Waiter>();
  w->handler = std::move(h);
  w->ex = std::move(ex);
  w->pos = st->queue.insert(st->queue.end(), w);
  w->queued = true;
  if (slot.is_connected()) slot.template emplace<CancelWaiter>(CancelWaiter{st, w});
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
    complete(std::move(w->handler), w->ex, asio::error::operation_aborted, std::nullopt);
  }
}

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  if (auto g = try_lock()) co_return std::move(*g);
  co_await asio::async_initiate<decltype(asio::use_awaitable), void(error_code)>(
      [st = st_](auto handler) {
        asio::any_io_executor ex = asio::get_associated_executor(handler, st->ex);
        enqueue(st, Handler(std::move(handler)), std::move(ex));
      },
      asio::use_awaitable);
  co_return Guard(this);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lock(st_->m);
  if (st_->locked) return std::nullopt;
  st_->locked = true;
  return Guard(this);
}

bool AsyncMutex::try_lock_for_test() { return try_lock().has_value(); }

std::size_t AsyncMutex::waiting_for_test() const {
  std::lock_guard lock(st_->m);
  return st_->queue.size();
}

void AsyncMutex::release() noexcept { release_state(st_); }

AsyncMutex::Guard::Guard(Guard&& o) noexcept : m_(o.m_) { o.m_ = nullptr; }

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& o) noexcept {
  if (this != &o) {
    unlock();
    m_ = o.m_;
    o.m_ = nullptr;
  }
  return *this;
}

AsyncMutex::Guard::~Guard() { unlock(); }

void AsyncMutex::Guard::unlock() noexcept {
  if (auto* m = m_) {
    m_ = nullptr;
    m->release();
  }
}

} // namespace runtime
