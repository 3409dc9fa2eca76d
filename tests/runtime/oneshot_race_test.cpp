#include "core/secret.h"
#include "runtime/oneshot.h"
#include "runtime/pool.h"
#include "runtime/race.h"
#include "task_helpers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <set>
#include <stdexcept>
#include <thread>

namespace runtime {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using test::run_bounded;
using test::Task;

class RuntimeTest : public ::testing::Test {
protected:
  Pool pool{4};
  asio::any_io_executor ex() { return pool.executor(); }
};

// Two tasks that each wait, blocking their thread, for the other to have started: this only
// ends when the pool runs them on two threads at once.
TEST(Pool, DefaultRunsAtLeastTwoThreads) {
  Pool pool;
  std::atomic<int> started{0};
  auto meet = [](std::atomic<int>* n) -> asio::awaitable<void> {
    ++*n;
    while (n->load() < 2)
      std::this_thread::yield();
    co_return;
  };
  Task a(pool.executor(), meet(&started));
  Task b(pool.executor(), meet(&started));
  EXPECT_EQ(a.finished(), nullptr);
  EXPECT_EQ(b.finished(), nullptr);
}

// Each worker runs a context of its own; executor() hands them out in turn, and a task stays
// on its worker's thread across its suspensions.
TEST(Pool, WorkersTakeTurnsAndTasksStayOnTheirThread) {
  Pool pool{3};
  std::set<const asio::execution_context*> seen;
  for (int i = 0; i < 3; ++i)
    seen.insert(context_of(pool.executor()));
  EXPECT_EQ(seen.size(), 3u);
  const auto ex = pool.executor();
  const auto workers = worker_executors(ex);
  ASSERT_EQ(workers.size(), 3u);
  EXPECT_TRUE(seen.contains(context_of(workers[0])));
  auto stays = [](asio::any_io_executor ex) -> asio::awaitable<bool> {
    const auto first = std::this_thread::get_id();
    for (int i = 0; i < 5; ++i) {
      asio::steady_timer t(ex, std::chrono::milliseconds(1));
      co_await t.async_wait(asio::use_awaitable);
      if (std::this_thread::get_id() != first)
        co_return false;
    }
    co_return true;
  };
  EXPECT_TRUE(run_bounded(workers[1], stays(workers[1])));

  asio::io_context own;
  EXPECT_EQ(worker_executors(own.get_executor()).size(), 1u);
}

template <class T> asio::awaitable<std::optional<T>> receive_from(OneShotReceiver<T>* r) {
  co_return co_await r->receive();
}

TEST_F(RuntimeTest, OneShotDeliversOneValue) {
  // Sent before the receiver asks.
  {
    auto [tx, rx] = make_oneshot<core::Secret>();
    EXPECT_TRUE(tx.is_open());
    EXPECT_TRUE(tx.send(core::Secret("code-1")));
    EXPECT_FALSE(tx.is_open());
    EXPECT_FALSE(tx.send(core::Secret("code-2")));
    auto got = run_bounded(ex(), receive_from(&rx));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->expose(), "code-1");
  }
  // Sent from another thread while the receiver waits.
  {
    auto [tx, rx] = make_oneshot<std::unique_ptr<int>>();
    std::thread sender(
        [tx = std::move(tx)]() mutable { EXPECT_TRUE(tx.send(std::make_unique<int>(7))); });
    auto got = run_bounded(ex(), receive_from(&rx));
    sender.join();
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(**got, 7);
  }
}

TEST_F(RuntimeTest, OneShotClosedWithoutValue) {
  // The sender goes away unsent before and while the receiver waits.
  for (bool while_waiting : {false, true}) {
    auto [tx, rx] = make_oneshot<int>();
    std::optional<OneShotSender<int>> sender(std::move(tx));
    if (!while_waiting)
      sender.reset();
    std::thread closer([&] {
      if (while_waiting)
        sender.reset();
    });
    EXPECT_EQ(run_bounded(ex(), receive_from(&rx)), std::nullopt) << while_waiting;
    closer.join();
  }
  // Reassigning a sender closes its old channel.
  auto [tx1, rx1] = make_oneshot<int>();
  auto [tx2, rx2] = make_oneshot<int>();
  tx1 = std::move(tx2);
  EXPECT_EQ(run_bounded(ex(), receive_from(&rx1)), std::nullopt);
  EXPECT_TRUE(tx1.send(3));
  EXPECT_EQ(run_bounded(ex(), receive_from(&rx2)), 3);
}

TEST_F(RuntimeTest, OneShotSendAfterReceiverGone) {
  auto [tx, rx] = make_oneshot<int>();
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.is_open());
  EXPECT_FALSE(tx.send(1));

  // A receiver overwritten by another one is gone for its old sender too.
  auto [tx1, rx1] = make_oneshot<int>();
  auto [tx2, rx2] = make_oneshot<int>();
  rx1 = std::move(rx2);
  EXPECT_FALSE(tx1.send(1));
  EXPECT_TRUE(tx2.send(2));
  EXPECT_EQ(run_bounded(ex(), receive_from(&rx1)), 2);
}

TEST_F(RuntimeTest, OneShotReceiveIsCancellable) {
  auto [tx, rx] = make_oneshot<int>();
  std::atomic<bool> cancel{false};
  std::thread flagger([&] {
    std::this_thread::sleep_for(5ms);
    cancel = true;
  });
  auto r = run_bounded(ex(), until_flag(receive_from(&rx), cancel, 1ms));
  flagger.join();
  EXPECT_EQ(std::get<RaceLoss>(r), RaceLoss::Flag);
  // The receiver is still there: a later value is accepted and can be read.
  EXPECT_TRUE(tx.send(9));
  EXPECT_EQ(run_bounded(ex(), receive_from(&rx)), 9);
}

// Notes that its scope was left, however the coroutine ended.
struct ScopeMark {
  std::atomic<bool>* left;
  ~ScopeMark() { *left = true; }
};

asio::awaitable<int> value_after(std::chrono::steady_clock::duration d, int v,
                                 std::atomic<bool>* started, std::atomic<bool>* left) {
  ScopeMark mark{left};
  *started = true;
  co_await sleep_for(d);
  co_return v;
}

TEST_F(RuntimeTest, WithDeadlineBothOutcomes) {
  std::atomic<bool> started{false}, left{false};
  // The operation first: its value; the hour-long deadline does not hold the caller.
  auto won = run_bounded(ex(), with_deadline(value_after(0ms, 7, &started, &left),
                                             std::chrono::steady_clock::now() + 1h));
  EXPECT_EQ(std::get<int>(won), 7);

  // The deadline first: the operation was cancelled and had unwound before the result.
  started = left = false;
  auto lost = run_bounded(ex(), with_deadline(value_after(1h, 7, &started, &left),
                                              std::chrono::steady_clock::now() + 10ms));
  EXPECT_EQ(std::get<RaceLoss>(lost), RaceLoss::Deadline);
  EXPECT_TRUE(started);
  EXPECT_TRUE(left);

  // Without a value.
  auto v = run_bounded(ex(), with_deadline(sleep_for(0ms), std::chrono::steady_clock::now() + 1h));
  EXPECT_EQ(v.index(), 0u);
}

TEST_F(RuntimeTest, UntilFlagBothOutcomes) {
  std::atomic<bool> flag{false}, started{false}, left{false};
  auto won = run_bounded(ex(), until_flag(value_after(0ms, 5, &started, &left), flag, 1ms));
  EXPECT_EQ(std::get<int>(won), 5);

  started = left = false;
  std::thread setter([&] {
    eventually([&] { return started.load(); });
    flag = true;
  });
  auto lost = run_bounded(ex(), until_flag(value_after(1h, 5, &started, &left), flag, 1ms));
  setter.join();
  EXPECT_EQ(std::get<RaceLoss>(lost), RaceLoss::Flag);
  EXPECT_TRUE(left);

  std::atomic<bool> raised{true};
  auto v = run_bounded(ex(), until_flag(sleep_for(1h), raised, 1ms));
  EXPECT_EQ(std::get<RaceLoss>(v), RaceLoss::Flag);
}

asio::awaitable<int> throws_fault() {
  co_await sleep_for(0ms);
  throw std::logic_error("fault");
}

TEST_F(RuntimeTest, RaceRethrowsAFaultOfTheOperation) {
  EXPECT_THROW(
      run_bounded(ex(), with_deadline(throws_fault(), std::chrono::steady_clock::now() + 1h)),
      std::logic_error);
  EXPECT_THROW(run_bounded(ex(), throws_fault()), std::logic_error);
}

asio::awaitable<void> nested_race(std::atomic<bool>* started, std::atomic<bool>* left) {
  auto r = co_await with_deadline(value_after(1h, 1, started, left),
                                  std::chrono::steady_clock::now() + 1h);
  (void)r;
}

// Cancelling the caller of a race cancels the operation inside it.
TEST_F(RuntimeTest, CancellingTheRaceCancelsTheOperation) {
  std::atomic<bool> started{false}, left{false};
  Task t(ex(), nested_race(&started, &left));
  eventually([&] { return started.load(); });
  t.cancel();
  EXPECT_TRUE(t.aborted());
  EXPECT_TRUE(left);
}

} // namespace
} // namespace runtime
