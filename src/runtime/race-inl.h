#pragma once
// Templates of race.h.
#include "runtime/pool.h"
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <exception>
#include <memory>
#include <utility>

namespace runtime::detail {

boost::asio::awaitable<void> wait_until(std::chrono::steady_clock::time_point deadline);
boost::asio::awaitable<void> poll_flag(const std::atomic<bool>& flag,
                                       std::chrono::steady_clock::duration poll);

// Runs `op` and `rival` as two child tasks; the first to finish wins and the other is cancelled
// and awaited. `rival` finishing first (normally) is the loss `loss`.
template <class T>
boost::asio::awaitable<std::variant<T, RaceLoss>>
race(boost::asio::awaitable<T> op, boost::asio::awaitable<void> rival, RaceLoss loss) {
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  // The value travels outside co_spawn's completion so T needs no default constructor.
  auto slot = std::make_shared<std::optional<T>>();
  auto run_op = [](asio::awaitable<T> o,
                   std::shared_ptr<std::optional<T>> out) -> asio::awaitable<void> {
    out->emplace(co_await std::move(o));
  };
  // Each child on a serial executor: a cancellation is delivered to a child through its executor,
  // so it cannot run at the same time as the child's own code. Everything is built as named
  // values before the co_await: g++ 12 may destroy temporaries of a co_await expression twice.
  auto op_task = asio::co_spawn(serial_executor(ex), run_op(std::move(op), slot), asio::deferred);
  auto rival_task = asio::co_spawn(serial_executor(ex), std::move(rival), asio::deferred);
  auto group = asio::experimental::make_parallel_group(std::move(op_task), std::move(rival_task));
  auto both = std::move(group).async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  auto [order, op_error, rival_error] = co_await std::move(both);
  if (order[0] == 0) {
    if (op_error)
      std::rethrow_exception(op_error);
    co_return std::variant<T, RaceLoss>(std::in_place_index<0>, std::move(**slot));
  }
  if (rival_error) {
    // The rival ends with an error only when the caller itself was cancelled (or a fault).
    std::rethrow_exception(rival_error);
  }
  // A real fault of the operation while it was being cancelled is not swallowed.
  if (op_error) {
    try {
      std::rethrow_exception(op_error);
    } catch (const boost::system::system_error& e) {
      if (e.code() != asio::error::operation_aborted)
        throw;
    }
  }
  co_return std::variant<T, RaceLoss>(std::in_place_index<1>, loss);
}

} // namespace runtime::detail

namespace runtime {

template <class T>
boost::asio::awaitable<std::variant<T, RaceLoss>>
with_deadline(boost::asio::awaitable<T> op, std::chrono::steady_clock::time_point deadline) {
  return detail::race<T>(std::move(op), detail::wait_until(deadline), RaceLoss::Deadline);
}

template <class T>
boost::asio::awaitable<std::variant<T, RaceLoss>>
until_flag(boost::asio::awaitable<T> op, const std::atomic<bool>& flag,
           std::chrono::steady_clock::duration poll) {
  return detail::race<T>(std::move(op), detail::poll_flag(flag, poll), RaceLoss::Flag);
}

} // namespace runtime
