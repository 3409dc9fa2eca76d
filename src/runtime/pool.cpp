#include "runtime/pool.h"

#include <algorithm>
#include <boost/asio/strand.hpp>

namespace runtime {

namespace {
// Registered on each worker's context, so that any executor of it leads to the other workers.
struct WorkerMark : asio::execution_context::service {
  static asio::execution_context::id id;
  explicit WorkerMark(asio::execution_context& c) : asio::execution_context::service(c) {}
  void shutdown() override {}
  const Pool* pool = nullptr;
};
asio::execution_context::id WorkerMark::id;
} // namespace

struct Pool::Worker : asio::io_context {
  explicit Worker(Pool& p) : asio::io_context(1), work(get_executor()) {
    asio::use_service<WorkerMark>(*this).pool = &p;
  }
  asio::executor_work_guard<asio::io_context::executor_type> work;
  // Destroys what is still queued. Done for every worker before any is destroyed: a task left
  // on one worker may hold sockets or timers of another.
  void shut_down() { shutdown(); }
};

Pool::Pool(unsigned threads) {
  if (threads == 0)
    threads = std::max(2u, std::thread::hardware_concurrency());
  workers_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i)
    workers_.push_back(std::make_unique<Worker>(*this));
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i)
    threads_.emplace_back([w = workers_[i].get()] { w->run(); });
}

Pool::~Pool() {
  stop();
  for (auto& w : workers_)
    w->shut_down();
}

asio::any_io_executor Pool::executor() noexcept {
  const unsigned i = next_.fetch_add(1, std::memory_order_relaxed) % size();
  return workers_[i]->get_executor();
}

const asio::execution_context* context_of(const asio::any_io_executor& ex) noexcept {
  if (!ex)
    return nullptr;
  return &asio::query(ex, asio::execution::context);
}

std::vector<asio::any_io_executor> worker_executors(const asio::any_io_executor& ex) {
  if (!ex)
    return {ex};
  auto& context = asio::query(ex, asio::execution::context);
  if (!asio::has_service<WorkerMark>(context))
    return {ex};
  const Pool* pool = asio::use_service<WorkerMark>(context).pool;
  std::vector<asio::any_io_executor> out;
  out.reserve(pool->size());
  for (const auto& w : pool->workers_)
    out.emplace_back(w->get_executor());
  return out;
}

asio::any_io_executor serial_executor(const asio::any_io_executor& ex) {
  if (!ex)
    return ex;
  auto& context = asio::query(ex, asio::execution::context);
  if (asio::has_service<WorkerMark>(context)) // a strand around it goes as well
    return static_cast<asio::io_context&>(context).get_executor();
  return asio::make_strand(ex);
}

void Pool::stop() {
  for (auto& w : workers_) {
    w->work.reset();
    w->stop();
  }
  for (auto& t : threads_) {
    // A pool thread that stops the pool cannot wait for itself; it ends when its handler does.
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else if (t.joinable()) {
      t.join();
    }
  }
  threads_.clear();
}

void block_on(asio::any_io_executor ex, asio::awaitable<void> task) {
  std::promise<void> done;
  auto result = done.get_future();
  asio::co_spawn(
      ex,
      [](asio::awaitable<void> t, std::promise<void> p) -> asio::awaitable<void> {
        try {
          co_await std::move(t);
          p.set_value();
        } catch (...) {
          p.set_exception(std::current_exception());
        }
      }(std::move(task), std::move(done)),
      asio::detached);
  result.get();
}

} // namespace runtime

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer builds only. Every program and test that runs the pool links this unit, so
// the sanitizer reads these from here. They cover libraries that are not built with it: it
// sees their frees and reallocations but not the atomics and futex locks that order them.
// - GLib guards its main context with its own futex-based locks (post_to_main).
// - libstdc++ counts exception_ptr references with atomics inside the shared library; an
//   exception that crossed threads (a cancelled child task) is freed by whichever drops it last.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libglib-2.0.so\n"
         "race:std::__exception_ptr::exception_ptr::_M_release\n";
}
#endif
