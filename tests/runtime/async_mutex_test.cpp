#include "runtime/async_mutex.h"
#include "runtime/pool.h"
#include "runtime/race.h"
#include "task_helpers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace runtime {
namespace {

using test::eventually;
using test::run_bounded;
using test::Task;
using test::yield_once;

// What the tasks saw, shared by reference.
struct Journal {
  std::mutex m;
  std::vector<std::string> order;
  std::atomic<bool> inside{false};
  std::atomic<int> overlaps{0};
  void enter(const std::string& who) {
    if (inside.exchange(true))
      ++overlaps;
    std::lock_guard lock(m);
    order.push_back(who);
  }
  void leave() { inside = false; }
  std::vector<std::string> snapshot() {
    std::lock_guard lock(m);
    return order;
  }
};

// Takes the lock, notes the entry, holds the lock over one more suspension point, releases.
// Leaves the critical section however the coroutine ends (a cancellation at the yield too),
// before the guard declared ahead of it releases the lock.
struct Leave {
  Journal* j;
  ~Leave() { j->leave(); }
};

asio::awaitable<void> lock_and_note(AsyncMutex* m, Journal* j, std::string who) {
  auto g = co_await m->lock();
  j->enter(who);
  Leave leave{j};
  co_await yield_once();
}

class AsyncMutexTest : public ::testing::Test {
protected:
  Pool pool{4};
  AsyncMutex mutex{pool.executor()};
  Journal journal;
  std::vector<std::unique_ptr<Task>> tasks;

  Task& spawn(asio::awaitable<void> body) {
    tasks.push_back(std::make_unique<Task>(pool.executor(), std::move(body)));
    return *tasks.back();
  }
  void queue_behind(const std::string& who, std::size_t waiting_after) {
    spawn(lock_and_note(&mutex, &journal, who));
    eventually([&] { return mutex.waiting_for_test() == waiting_after; });
  }
};

TEST_F(AsyncMutexTest, WaitersAreServedInArrivalOrder) {
  auto holder = mutex.try_lock();
  ASSERT_TRUE(holder);
  EXPECT_FALSE(mutex.try_lock());
  std::vector<std::string> want;
  for (int i = 0; i < 40; ++i) {
    want.push_back(std::to_string(i));
    queue_behind(want.back(), want.size());
  }
  holder->unlock();
  for (auto& t : tasks)
    EXPECT_EQ(t->finished(), nullptr);
  EXPECT_EQ(journal.snapshot(), want);
  EXPECT_EQ(journal.overlaps, 0);
  EXPECT_TRUE(mutex.try_lock_for_test());
}

asio::awaitable<void> hammer(AsyncMutex* m, Journal* j, int* counter, int rounds) {
  for (int i = 0; i < rounds; ++i) {
    auto g = co_await m->lock();
    if (j->inside.exchange(true))
      ++j->overlaps;
    ++*counter; // plain int: only the mutex keeps this race-free
    if (i % 3 == 0)
      co_await yield_once();
    j->inside = false;
  }
}

TEST_F(AsyncMutexTest, MutualExclusionUnderContention) {
  int counter = 0;
  for (int t = 0; t < 16; ++t)
    spawn(hammer(&mutex, &journal, &counter, 200));
  for (auto& t : tasks)
    EXPECT_EQ(t->finished(), nullptr);
  EXPECT_EQ(counter, 16 * 200);
  EXPECT_EQ(journal.overlaps, 0);
  EXPECT_TRUE(mutex.try_lock_for_test());
}

enum class CancelBy { Signal, LostRace };

class CancelledWaiter : public AsyncMutexTest, public ::testing::WithParamInterface<CancelBy> {};

asio::awaitable<void> lock_unless_flag(AsyncMutex* m, Journal* j, const std::atomic<bool>* flag,
                                       std::atomic<bool>* lost) {
  auto r = co_await until_flag(lock_and_note(m, j, "B"), *flag, std::chrono::milliseconds(1));
  *lost = std::holds_alternative<RaceLoss>(r);
}

// A waiter cancelled while queued leaves the queue: it never gets the lock, the one behind it
// does, and the lock ends up free.
TEST_P(CancelledWaiter, LeavesTheQueueAndNeverGetsTheLock) {
  auto holder = mutex.try_lock();
  ASSERT_TRUE(holder);
  queue_behind("A", 1);
  std::atomic<bool> flag{false}, lost{false};
  Task* b = nullptr;
  if (GetParam() == CancelBy::Signal) {
    b = &spawn(lock_and_note(&mutex, &journal, "B"));
  } else {
    b = &spawn(lock_unless_flag(&mutex, &journal, &flag, &lost));
  }
  eventually([&] { return mutex.waiting_for_test() == 2; });
  queue_behind("C", 3);

  if (GetParam() == CancelBy::Signal) {
    b->cancel();
    EXPECT_TRUE(b->aborted());
  } else {
    flag = true;
    EXPECT_EQ(b->finished(), nullptr);
    EXPECT_TRUE(lost);
  }
  EXPECT_EQ(mutex.waiting_for_test(), 2u);

  holder->unlock();
  for (auto& t : tasks)
    t->finished();
  EXPECT_EQ(journal.snapshot(), (std::vector<std::string>{"A", "C"}));
  EXPECT_EQ(mutex.waiting_for_test(), 0u);
  EXPECT_TRUE(mutex.try_lock_for_test());
}

INSTANTIATE_TEST_SUITE_P(Ways, CancelledWaiter,
                         ::testing::Values(CancelBy::Signal, CancelBy::LostRace),
                         [](const auto& info) {
                           return info.param == CancelBy::Signal ? "Signal" : "LostRace";
                         });

// Cancellations race with hand-overs on several threads. Every task that is not cancelled gets
// the lock; a cancelled one either left the queue or, when the lock reached it first, gives it
// back at its next suspension point. Nothing is lost: the lock ends up free.
TEST_F(AsyncMutexTest, CancellationsRacingHandOvers) {
  constexpr int kTasks = 120;
  auto holder = mutex.try_lock();
  ASSERT_TRUE(holder);
  for (int i = 0; i < kTasks; ++i)
    spawn(lock_and_note(&mutex, &journal, std::to_string(i)));
  eventually([&] { return mutex.waiting_for_test() == kTasks; });

  std::thread canceller([&] {
    for (int i = 1; i < kTasks; i += 2)
      tasks[static_cast<std::size_t>(i)]->cancel();
  });
  holder->unlock();
  canceller.join();
  for (auto& t : tasks)
    t->finished();

  const auto order = journal.snapshot();
  const std::set<std::string> entered(order.begin(), order.end());
  EXPECT_EQ(entered.size(), order.size()) << "a task entered twice";
  for (int i = 0; i < kTasks; ++i) {
    Task& t = *tasks[static_cast<std::size_t>(i)];
    const bool got_lock = entered.contains(std::to_string(i));
    if (i % 2 == 0 || !t.aborted()) {
      EXPECT_EQ(t.finished(), nullptr) << "task " << i;
      EXPECT_TRUE(got_lock) << "task " << i << " was never served";
    }
  }
  EXPECT_GE(entered.size(), static_cast<std::size_t>(kTasks / 2));
  EXPECT_EQ(journal.overlaps, 0);
  EXPECT_EQ(mutex.waiting_for_test(), 0u);
  EXPECT_TRUE(mutex.try_lock_for_test());
}

// A step that, once its turn came, holds the releasing thread until `go` is ready.
asio::awaitable<void> step_held_until(AsyncMutex* m, Journal* j, std::promise<void>* running,
                                      std::future<void>* go) {
  auto step = m->run_locked([j, running, go] {
    j->enter("held step");
    running->set_value();
    bounded::wait(*go, "the test to cancel the task whose step runs");
    j->leave();
  });
  co_await std::move(step);
}

// A step runs on the thread that releases the lock, after its waiter has left the queue. A
// cancellation that reaches the waiter while the step runs comes too late: it must leave the
// queue alone, the task completes as served and the lock moves on to the next waiter.
TEST_F(AsyncMutexTest, ACancellationWhileTheStepRunsComesTooLate) {
  auto holder = mutex.try_lock();
  ASSERT_TRUE(holder);
  std::promise<void> running, go;
  std::future<void> running_seen = running.get_future(), go_seen = go.get_future();
  Task& stepper = spawn(step_held_until(&mutex, &journal, &running, &go_seen));
  eventually([&] { return mutex.waiting_for_test() == 1; });
  queue_behind("next", 2);

  bounded::Thread releaser([&] { holder->unlock(); });
  bounded::wait(running_seen, "the held step to start on the releasing thread");
  stepper.cancel_and_wait();
  go.set_value();
  releaser.join("the releasing thread to hand the lock on after the held step");

  EXPECT_EQ(stepper.finished(), nullptr);
  EXPECT_EQ(tasks.back()->finished(), nullptr);
  EXPECT_EQ(journal.snapshot(), (std::vector<std::string>{"held step", "next"}));
  EXPECT_EQ(journal.overlaps, 0);
  EXPECT_EQ(mutex.waiting_for_test(), 0u);
  EXPECT_TRUE(mutex.try_lock_for_test());
}

asio::awaitable<void> hold_and_sleep(AsyncMutex* m, std::atomic<bool>* holding) {
  auto g = co_await m->lock();
  *holding = true;
  co_await sleep_for(std::chrono::hours(1));
}

TEST_F(AsyncMutexTest, GuardReleasedWhenHolderIsCancelledLater) {
  std::atomic<bool> holding{false};
  Task& t = spawn(hold_and_sleep(&mutex, &holding));
  eventually([&] { return holding.load(); });
  queue_behind("next", 1);
  t.cancel();
  EXPECT_TRUE(t.aborted());
  tasks.back()->finished();
  EXPECT_EQ(journal.snapshot(), std::vector<std::string>{"next"});
  EXPECT_TRUE(mutex.try_lock_for_test());
}

// At shutdown the owner of a lock may go first: its queued waiters are aborted and a guard
// still held releases safely afterwards.
TEST_F(AsyncMutexTest, GuardAndWaitersOutliveTheMutex) {
  auto doomed = std::make_unique<AsyncMutex>(pool.executor());
  auto holder = doomed->try_lock();
  ASSERT_TRUE(holder);
  Task& waiter = spawn(lock_and_note(doomed.get(), &journal, "late"));
  eventually([&] { return doomed->waiting_for_test() == 1; });
  doomed.reset();
  EXPECT_TRUE(waiter.aborted());
  holder.reset();
  EXPECT_TRUE(journal.snapshot().empty());
}

asio::awaitable<void> step_and_note(AsyncMutex* m, Journal* j, std::string who) {
  auto step = m->run_locked([j, who] {
    j->enter(who);
    j->leave();
  });
  co_await std::move(step);
}

// A step queued behind the holder runs at its turn, between the lock waiters around it, and
// never alongside a holder; when the lock is free it runs at once.
TEST_F(AsyncMutexTest, StepsTakeTheirTurnBetweenLockWaiters) {
  auto holder = mutex.try_lock();
  ASSERT_TRUE(holder);
  queue_behind("A", 1);
  spawn(step_and_note(&mutex, &journal, "B"));
  eventually([&] { return mutex.waiting_for_test() == 2; });
  queue_behind("C", 3);
  spawn(step_and_note(&mutex, &journal, "D"));
  eventually([&] { return mutex.waiting_for_test() == 4; });
  holder->unlock();
  for (auto& t : tasks)
    EXPECT_EQ(t->finished(), nullptr);
  EXPECT_EQ(journal.snapshot(), (std::vector<std::string>{"A", "B", "C", "D"}));
  EXPECT_EQ(journal.overlaps, 0);

  EXPECT_EQ(spawn(step_and_note(&mutex, &journal, "E")).finished(), nullptr);
  EXPECT_EQ(journal.snapshot().back(), "E");
  EXPECT_TRUE(mutex.try_lock_for_test());
}

TEST_F(AsyncMutexTest, StepsAndLocksUnderContention) {
  int counter = 0;
  for (int t = 0; t < 8; ++t)
    spawn(hammer(&mutex, &journal, &counter, 200));
  auto stepper = [](AsyncMutex* m, Journal* j, int* n) -> asio::awaitable<void> {
    for (int i = 0; i < 200; ++i) {
      auto step = m->run_locked([j, n] {
        if (j->inside.exchange(true))
          ++j->overlaps;
        ++*n;
        j->inside = false;
      });
      co_await std::move(step);
    }
  };
  for (int t = 0; t < 8; ++t)
    spawn(stepper(&mutex, &journal, &counter));
  for (auto& t : tasks)
    EXPECT_EQ(t->finished(), nullptr);
  EXPECT_EQ(counter, 16 * 200);
  EXPECT_EQ(journal.overlaps, 0);
  EXPECT_TRUE(mutex.try_lock_for_test());
}

TEST_F(AsyncMutexTest, ACancelledStepNeverRuns) {
  auto holder = mutex.try_lock();
  ASSERT_TRUE(holder);
  Task& step = spawn(step_and_note(&mutex, &journal, "never"));
  eventually([&] { return mutex.waiting_for_test() == 1; });
  step.cancel();
  EXPECT_TRUE(step.aborted());
  EXPECT_EQ(mutex.waiting_for_test(), 0u);
  holder->unlock();
  EXPECT_TRUE(journal.snapshot().empty());
  EXPECT_TRUE(mutex.try_lock_for_test());
}

TEST_F(AsyncMutexTest, GuardedValue) {
  AsyncGuarded<std::vector<int>> guarded(pool.executor());
  run_bounded(pool.executor(), [](AsyncGuarded<std::vector<int>>* g) -> asio::awaitable<void> {
    auto locked = co_await g->lock();
    locked->push_back(1);
  }(&guarded));
  auto size = run_bounded(pool.executor(),
                          [](AsyncGuarded<std::vector<int>>* g) -> asio::awaitable<std::size_t> {
                            auto locked = co_await g->lock();
                            co_return locked->size();
                          }(&guarded));
  EXPECT_EQ(size, 1u);
  auto read = run_bounded(pool.executor(),
                          [](AsyncGuarded<std::vector<int>>* g) -> asio::awaitable<std::size_t> {
                            auto r = g->read_locked([](std::vector<int>& v) { return v.size(); });
                            co_return co_await std::move(r);
                          }(&guarded));
  EXPECT_EQ(read, 1u);
  EXPECT_THROW(run_bounded(pool.executor(),
                           [](AsyncGuarded<std::vector<int>>* g) -> asio::awaitable<int> {
                             auto r = g->read_locked([](std::vector<int>& v) -> int {
                               return static_cast<int>(v.at(5));
                             });
                             co_return co_await std::move(r);
                           }(&guarded)),
               std::out_of_range);
}

} // namespace
} // namespace runtime
