#pragma once
// Templates of pool.h.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <exception>
#include <future>
#include <utility>

namespace runtime {

template <class T> T block_on(asio::any_io_executor ex, asio::awaitable<T> task) {
  std::promise<T> done;
  auto result = done.get_future();
  // A wrapper instead of co_spawn's own completion, so T needs no default constructor.
  asio::co_spawn(
      ex,
      [](asio::awaitable<T> t, std::promise<T> p) -> asio::awaitable<void> {
        try {
          p.set_value(co_await std::move(t));
        } catch (...) {
          p.set_exception(std::current_exception());
        }
      }(std::move(task), std::move(done)),
      asio::detached);
  return result.get();
}

} // namespace runtime
