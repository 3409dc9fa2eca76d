#pragma once
// A one-shot channel: one value from one sender to one receiver. When the sender is released
// without having sent, the receiver completes without a value. Sender and receiver may live on
// different threads; the receiver resumes on its own executor.
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <utility>

namespace runtime {

namespace detail {
template <class T> struct OneShotState;
}

template <class T> class OneShotReceiver;

template <class T> class OneShotSender {
public:
  OneShotSender() = default;
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& o) noexcept; // closes the old channel first
  ~OneShotSender();                                     // closes when nothing was sent
  // false when the receiver is gone or a value was already sent.
  bool send(T value);
  bool is_open() const noexcept;

private:
  template <class U> friend std::pair<OneShotSender<U>, OneShotReceiver<U>> make_oneshot();
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> s) : st_(std::move(s)) {}
  std::shared_ptr<detail::OneShotState<T>> st_;
};

template <class T> class OneShotReceiver {
public:
  OneShotReceiver() = default;
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&& o) noexcept; // leaves the old channel first
  ~OneShotReceiver();
  // The value, or nullopt when the sender was released unsent. Cancellable (throws
  // operation_aborted when the awaiting coroutine is cancelled). Call once.
  boost::asio::awaitable<std::optional<T>> receive();

private:
  template <class U> friend std::pair<OneShotSender<U>, OneShotReceiver<U>> make_oneshot();
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> s) : st_(std::move(s)) {}
  std::shared_ptr<detail::OneShotState<T>> st_;
};

template <class T> std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot();

} // namespace runtime

#include "runtime/oneshot-inl.h"
