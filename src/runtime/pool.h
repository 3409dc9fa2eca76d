#pragma once
// The program's asynchronous runtime: a small pool of worker threads, each running an io_context
// of its own. Work spawned on a worker stays on its thread: a loopback connection, the outgoing
// request it makes and the answer it streams back never hand over to another thread, which would
// cost a wake-up (and a system call or two) at every step. Work is spread by giving new tasks
// and connections to the workers in turn.
// Tasks that may be cancelled from outside (a per-operation cancellation signal) belong on a
// serial executor (serial_executor(pool.executor())), with the signal emitted from there: Asio's
// cancellation slots are not safe against a concurrent emit.
//
// g++ 12 may destroy temporaries of a co_await expression twice (seen with a braced
// initialiser around co_await and with a lambda capturing a shared_ptr in the awaited call):
// build the awaitable as a named value and co_await std::move(it).
#include <atomic>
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
  ~Pool(); // stops the workers and joins their threads
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // A worker's executor, the next worker at each call.
  asio::any_io_executor executor() noexcept;
  unsigned size() const noexcept { return static_cast<unsigned>(workers_.size()); }
  void stop();

  struct Worker;

private:
  friend std::vector<asio::any_io_executor> worker_executors(const asio::any_io_executor& ex);

  std::vector<std::unique_ptr<Worker>> workers_;
  std::vector<std::thread> threads_;
  std::atomic<unsigned> next_{0};
};

// The executors of every worker of the pool that runs `ex`, in the workers' order; just `ex`
// when it is not a pool worker's (a test's own io_context, for example).
std::vector<asio::any_io_executor> worker_executors(const asio::any_io_executor& ex);

// The execution context behind an executor (strands included): two executors run on the same
// thread of a pool exactly when these are equal.
const asio::execution_context* context_of(const asio::any_io_executor& ex) noexcept;

// An executor that runs its handlers one at a time, in order: a pool worker's own executor as
// it is (a worker is a single thread), otherwise a new strand of `ex`. A strand on a worker would
// only add a queue, a lock and an executor too big for any_io_executor's inline storage (a heap
// copy at every use).
asio::any_io_executor serial_executor(const asio::any_io_executor& ex);

// Runs `task` on `ex` and blocks the calling thread until it ends; rethrows its exception.
// Only for start-up and tests (never on a runtime thread).
template <class T> T block_on(asio::any_io_executor ex, asio::awaitable<T> task);
void block_on(asio::any_io_executor ex, asio::awaitable<void> task);

} // namespace runtime

#include "runtime/pool-inl.h"
