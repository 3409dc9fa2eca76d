#pragma once
// Racing an operation against a deadline or a polled flag; the loser is cancelled (its
// coroutine sees operation_aborted at its current co_await, so its RAII guards release).
// Both return only after the loser has finished unwinding. The operation runs as a child task
// on a serial executor of the caller's (runtime::serial_executor). An exception of the operation
// other than its cancellation is passed on; when the caller itself is cancelled, operation_aborted
// is thrown.
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <variant>

namespace runtime {

enum class RaceLoss { Deadline, Flag };

// The operation's value, or Deadline when the steady-clock deadline passed first.
template <class T>
boost::asio::awaitable<std::variant<T, RaceLoss>>
with_deadline(boost::asio::awaitable<T> op, std::chrono::steady_clock::time_point deadline);

// The operation's value, or Flag when `flag` was seen true (checked every `poll`) first.
// `flag` must outlive the race.
template <class T>
boost::asio::awaitable<std::variant<T, RaceLoss>>
until_flag(boost::asio::awaitable<T> op, const std::atomic<bool>& flag,
           std::chrono::steady_clock::duration poll);

// For an operation without a value: monostate when it finished first.
boost::asio::awaitable<std::variant<std::monostate, RaceLoss>>
with_deadline(boost::asio::awaitable<void> op, std::chrono::steady_clock::time_point deadline);
boost::asio::awaitable<std::variant<std::monostate, RaceLoss>>
until_flag(boost::asio::awaitable<void> op, const std::atomic<bool>& flag,
           std::chrono::steady_clock::duration poll);

// Sleeps on the current executor.
boost::asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d);

} // namespace runtime

#include "runtime/race-inl.h"
