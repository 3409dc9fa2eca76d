/*
 * Sender and receiver share one mutex-guarded state that holds the value, the end flags and at
 * most one waiting receiver. A wake-up carries only an error code; the value stays in the state
 * until the resumed receiver takes it. Send, sender release and cancellation each remove the
 * waiter under the lock and post it after unlocking, so exactly one of them completes a given
 * wait.
 */
#pragma once
// Templates of oneshot.h.
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <mutex>

#include "runtime/erased_handler.h"

namespace runtime {

namespace detail {

template <class T> struct OneShotState {
  std::mutex m;
  std::optional<T> value;
  bool sent = false;          // a value went in (it may have been taken since)
  bool sender_closed = false; // the sender is gone
  bool receiver_gone = false;
  ErasedHandler waiter; // the receiver, while it waits

  // `sent` stays true after the value is taken, so a second receive() gets nullopt at once instead
  // of waiting for a send that cannot come.
  bool ready() const { return value.has_value() || sent || sender_closed; }

  // Takes the waiting receiver out, if any (call with `m` held).
  ErasedHandler take_waiter() { return std::move(waiter); }
};

template <class T> struct OneShotCancel {
  // Weak, so a handler left in a cancellation slot does not keep the channel or an unread value
  // alive.
  std::weak_ptr<OneShotState<T>> state;
  void operator()(boost::asio::cancellation_type_t type) {
    if (type == boost::asio::cancellation_type::none)
      return;
    auto st = state.lock();
    if (!st)
      return;
    std::unique_lock lock(st->m);
    // Empty when a send or the sender's release got here first; the cancellation then does
    // nothing.
    auto w = st->take_waiter();
    lock.unlock();
    if (w)
      std::move(w).post(boost::asio::error::operation_aborted);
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

// After a send, the value stays readable. Unsent, the waiter wakes without an error, finds no
// value and returns nullopt.
template <class T> OneShotSender<T>::~OneShotSender() {
  if (!st_)
    return;
  std::unique_lock lock(st_->m);
  st_->sender_closed = true;
  auto w = st_->take_waiter();
  lock.unlock();
  if (w)
    std::move(w).post({});
}

template <class T> bool OneShotSender<T>::send(T value) {
  if (!st_)
    return false;
  std::unique_lock lock(st_->m);
  if (st_->sent || st_->receiver_gone)
    return false; // `value` is released here
  st_->value.emplace(std::move(value));
  st_->sent = true;
  auto w = st_->take_waiter();
  lock.unlock();
  if (w)
    std::move(w).post({});
  return true;
}

template <class T> bool OneShotSender<T>::is_open() const noexcept {
  if (!st_)
    return false;
  std::lock_guard lock(st_->m);
  return !st_->sent && !st_->receiver_gone;
}

template <class T> OneShotReceiver<T>& OneShotReceiver<T>::operator=(OneShotReceiver&& o) noexcept {
  if (this != &o) {
    OneShotReceiver old(std::move(*this)); // its sender learns that nobody listens any more
    st_ = std::move(o.st_);
  }
  return *this;
}

template <class T> OneShotReceiver<T>::~OneShotReceiver() {
  if (!st_)
    return;
  // Declared before the lock guard, so it is destroyed after the unlock: T's destructor may then
  // use the channel without deadlocking.
  std::optional<T> unread; // released outside the lock
  std::lock_guard lock(st_->m);
  st_->receiver_gone = true;
  unread.swap(st_->value);
}

template <class T> boost::asio::awaitable<std::optional<T>> OneShotReceiver<T>::receive() {
  namespace asio = boost::asio;
  if (!st_)
    co_return std::nullopt;
  // Reads through `this` after the wait too, so the receiver must stay alive and unmoved until
  // receive() ends.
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
    if (ready)
      co_return take();
  }
  // Built as named values: g++ 12 may destroy temporaries of a co_await expression twice.
  auto init = [st = st_](auto handler) {
    // Read before the handler is moved from.
    auto slot = asio::get_associated_cancellation_slot(handler);
    detail::ErasedHandler w(std::move(handler), asio::system_executor());
    std::unique_lock lock(st->m);
    // Checked again under the lock that stores the waiter: a send since the first check found
    // nobody to wake, and the wait would never end.
    if (st->ready()) {
      lock.unlock();
      std::move(w).post({});
      return;
    }
    st->waiter = std::move(w);
    // Still under the lock, so no sender can resume the coroutine while its slot is being filled.
    if (slot.is_connected()) {
      slot.template emplace<detail::OneShotCancel<T>>(detail::OneShotCancel<T>{st});
    }
  };
  auto wait = asio::async_initiate<decltype(asio::use_awaitable), void(boost::system::error_code)>(
      init, asio::use_awaitable);
  co_await std::move(wait);
  co_return take();
}

} // namespace runtime
