/*
 * Checks that jobs posted from several threads all run on the thread that iterates GLib's default
 * main context, here the test's own.
 */
#include "runtime/main_thread.h"
#include "task_helpers.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace runtime {
namespace {

TEST(PostToMain, JobsFromManyThreadsRunOnTheLoopThread) {
  constexpr int kThreads = 4, kJobs = 50;
  std::atomic<int> ran{0}, elsewhere{0};
  const auto loop_thread = std::this_thread::get_id();
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&] {
      for (int i = 0; i < kJobs; ++i) {
        EXPECT_TRUE(post_to_main([&] {
          if (std::this_thread::get_id() != loop_thread)
            ++elsewhere;
          ++ran;
        }));
      }
    });
  }
  for (auto& p : posters)
    p.join();
  test::eventually([&] {
    // Nothing else here iterates the context; FALSE keeps the call from blocking, so the time
    // limit in eventually still applies if fewer than 4 * 50 = 200 jobs arrive.
    g_main_context_iteration(nullptr, FALSE);
    return ran.load() == kThreads * kJobs;
  });
  EXPECT_EQ(elsewhere, 0);
  EXPECT_FALSE(post_to_main({}));
}

} // namespace
} // namespace runtime
