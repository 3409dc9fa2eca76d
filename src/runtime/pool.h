#pragma once
// The program's asynchronous runtime: one io_context run by a small pool of threads.
// Tasks that may be cancelled from outside (a per-operation cancellation signal) belong on a
// strand (asio::make_strand(pool.executor())), with the signal emitted from that strand: Asio's
// cancellation slots are not safe against a concurrent emit.
//
// g++ 12 may destroy temporaries of a co_await expression twice (seen with a braced
// initialiser around co_await and with a lambda capturing a shared_ptr in the awaited call):
// build the awaitable as a named value and co_await std::move(it).
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <thread>
#include <vector>

namespace runtime {

namespace asio = boost::asio;

class Pool {
public:
  // threads == 0: hardware_concurrency(), at least 2.
  explicit Pool(unsigned threads = 0);
  ~Pool(); // stops the context and joins the threads
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  asio::io_context& context() noexcept { return ctx_; }
  asio::any_io_executor executor() noexcept { return ctx_.get_executor(); }
  void stop();

private:
  asio::io_context ctx_;
  std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

// Runs `task` on `ex` and blocks the calling thread until it ends; rethrows its exception.
// Only for start-up and tests (never on a runtime thread).
template <class T> T block_on(asio::any_io_executor ex, asio::awaitable<T> task);
void block_on(asio::any_io_executor ex, asio::awaitable<void> task);

} // namespace runtime

#include "runtime/pool-inl.h"
