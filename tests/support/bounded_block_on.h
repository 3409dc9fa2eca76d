// runtime::block_on for the tests, with the bound of bounded_wait.h. Apart from it since it needs
// Asio, which not every test links.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <exception>
#include <future>
#include <source_location>
#include <string_view>
#include <type_traits>
#include <utility>

#include "bounded_wait.h"

namespace bounded {

// runtime::block_on with a bound: runs `task` on `ex`, blocks until it ends and rethrows its
// exception.
template <class T>
T block_on(boost::asio::any_io_executor ex, boost::asio::awaitable<T> task,
           std::string_view awaited, std::source_location where = std::source_location::current()) {
  std::promise<T> done;
  auto result = done.get_future();
  // A wrapper instead of co_spawn's own completion, so T needs no default constructor.
  boost::asio::co_spawn(
      ex,
      [](boost::asio::awaitable<T> t, std::promise<T> p) -> boost::asio::awaitable<void> {
        try {
          if constexpr (std::is_void_v<T>) {
            co_await std::move(t);
            p.set_value();
          } else {
            p.set_value(co_await std::move(t));
          }
        } catch (...) {
          p.set_exception(std::current_exception());
        }
      }(std::move(task), std::move(done)),
      boost::asio::detached);
  return get(result, awaited, where);
}

} // namespace bounded
