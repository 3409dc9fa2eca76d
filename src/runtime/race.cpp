/*
 * Timer coroutines that serve as the rivals in a race, and the overloads for operations without a
 * value. A rival that returns normally wins; a cancelled one leaves its timer wait with
 * operation_aborted, which race() tells apart from a win.
 */
#include "runtime/race.h"

namespace runtime {

namespace asio = boost::asio;

namespace detail {

asio::awaitable<void> wait_until(std::chrono::steady_clock::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> poll_flag(const std::atomic<bool>& flag,
                                std::chrono::steady_clock::duration poll) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // Tested before the first sleep, so a flag already set wins without a delay. With a poll of 50
  // ms, a flag set at 120 ms is noticed at about 150 ms.
  while (!flag.load()) {
    timer.expires_after(poll);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

namespace {
// race() keeps the result in an optional<T>, which cannot hold void.
asio::awaitable<std::monostate> with_monostate(asio::awaitable<void> op) {
  co_await std::move(op);
  co_return std::monostate{};
}
} // namespace

} // namespace detail

asio::awaitable<std::variant<std::monostate, RaceLoss>>
with_deadline(asio::awaitable<void> op, std::chrono::steady_clock::time_point deadline) {
  return detail::race<std::monostate>(detail::with_monostate(std::move(op)),
                                      detail::wait_until(deadline), RaceLoss::Deadline);
}

asio::awaitable<std::variant<std::monostate, RaceLoss>>
until_flag(asio::awaitable<void> op, const std::atomic<bool>& flag,
           std::chrono::steady_clock::duration poll) {
  return detail::race<std::monostate>(detail::with_monostate(std::move(op)),
                                      detail::poll_flag(flag, poll), RaceLoss::Flag);
}

// The time counts from when the result is awaited, not from the call.
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

} // namespace runtime
