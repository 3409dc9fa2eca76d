#pragma once
// Templates of oneshot.h.
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <mutex>

namespace runtime {

namespace detail {

using OneShotHandler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

struct OneShotWaiter {
  OneShotHandler handler;
  boost::asio::any_io_executor ex; // where the receiver resumes
};

// Resumes the receiver on its own executor, never inline in the sender's thread.
inline void oneshot_complete(OneShotWaiter w, boost::system::error_code ec) {
  boost::asio::post(w.ex, [h = std::move(w.handler), ec]() mutable { std::move(h)(ec); });
}

template <class T> struct OneShotState {
  std::mutex m;
  std::optional<T> value;
  bool sent = false;          // a value went in (it may have been taken since)
  bool sender_closed = false; // the sender is gone
  bool receiver_gone = false;
  std::optional<OneShotWaiter> waiter;

  bool ready() const { return value.has_value() || sent || sender_closed; }

  // Takes the waiting receiver out, if any (call with `m` held).
  std::optional<OneShotWaiter> take_waiter() {
    std::optional<OneShotWaiter> w;
    w.swap(waiter);
    return w;
  }
};

template <class T> struct OneShotCancel {
  std::weak_ptr<OneShotState<T>> state;
  void operator()(boost::asio::cancellation_type_t type) {
    if (type == boost::asio::cancellation_type::none) return;
    auto st = state.lock();
    if (!st) return;
    std::unique_lock lock(st->m);
    auto w = st->take_waiter();
    lock.unlock();
    if (w) oneshot_complete(std::move(*w), boost::asio::error::operation_aborted);
  }
};

} // namespace detail

template <class T> std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot() {
  auto st = std::make_shared<detail::OneShotState<T>>();
  return {OneShotSender<T>(st), OneShotReceiver<T>(st)};
}

template <class T> OneShotSender<T>& OneShotSender<T>::operator=(OneShotSender&& o) noexcept {
  if (this != &o) {
    OneShotSender old(std::move(*this)); // closes the old channel when it goes
    st_ = std::move(o.st_);
  }
  return *this;
}

template <class T> OneShotSender<T>::~OneShotSender() {
  if (!st_) return;
  std::unique_lock lock(st_->m);
  st_->sender_closed = true;
  auto w = st_->take_waiter();
  lock.unlock();
  if (w) detail::oneshot_complete(std::move(*w), {});
}

template <class T> bool OneShotSender<T>::send(T value) {
  if (!st_) return false;
  std::unique_lock lock(st_->m);
  if (st_->sent || st_->receiver_gone) return false; // `value` is released here
  st_->value.emplace(std::move(value));
  st_->sent = true;
  auto w = st_->take_waiter();
  lock.unlock();
  if (w) detail::oneshot_complete(std::move(*w), {});
  return true;
}

template <class T> bool OneShotSender<T>::is_open() const noexcept {
  if (!st_) return false;
  std::lock_guard lock(st_->m);
  return !st_->sent && !st_->receiver_gone;
}

template <class T> OneShotReceiver<T>::~OneShotReceiver() {
  if (!st_) return;
  std::optional<T> unread; // released outside the lock
  std::lock_guard lock(st_->m);
  st_->receiver_gone = true;
  unread.swap(st_->value);
}

template <class T> boost::asio::awaitable<std::optional<T>> OneShotReceiver<T>::receive() {
  namespace asio = boost::asio;
  if (!st_) co_return std::nullopt;
  auto take = [this]() {
    std::optional<T> v;
    std::lock_guard lock(st_->m);
    v.swap(st_->value);
    return v;
  };
  {
    std::unique_lock lock(st_->m);
    const bool ready = st_->ready();
    lock.unlock();
    if (ready) co_return take();
  }
  co_await asio::async_initiate<decltype(asio::use_awaitable), void(boost::system::error_code)>(
      [st = st_](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        asio::any_io_executor ex = asio::get_associated_executor(handler);
        detail::OneShotWaiter w{detail::OneShotHandler(std::move(handler)), std::move(ex)};
        std::unique_lock lock(st->m);
        if (st->ready()) {
          lock.unlock();
          detail::oneshot_complete(std::move(w), {});
          return;
        }
        st->waiter.emplace(std::move(w));
        if (slot.is_connected()) {
          slot.template emplace<detail::OneShotCancel<T>>(detail::OneShotCancel<T>{st});
        }
      },
      asio::use_awaitable);
  co_return take();
}

} // namespace runtime
