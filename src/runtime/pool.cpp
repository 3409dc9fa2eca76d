#include "runtime/pool.h"

#include <algorithm>

namespace runtime {

Pool::Pool(unsigned threads)
    : work_(std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(
          ctx_.get_executor())) {
  if (threads == 0)
    threads = std::max(2u, std::thread::hardware_concurrency());
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i)
    threads_.emplace_back([this] { ctx_.run(); });
}

Pool::~Pool() {
  stop();
}

void Pool::stop() {
  work_.reset();
  ctx_.stop();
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
