/*
 * Checks where log lines go and that they stay whole. The first test catches a line through an
 * installed sink; the second lets many threads write to the process's real standard error, swapped
 * for a pipe that a reader thread drains. The order of closing matters there, because the reader
 * stops only once no write end of the pipe is left.
 */
#include "core/log.h"

#include "../support/bounded_wait.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace core {
namespace {

TEST(Log, SinkReceivesTheLineWithoutItsLineFeed) {
  std::vector<std::string> got;
  set_log_sink([&](std::string_view l) { got.emplace_back(l); });
  log_line("desktop-auth token-status=200");
  // The sink captures a local by reference, so it has to be removed before the test returns.
  set_log_sink({});
  EXPECT_EQ(got, std::vector<std::string>{"desktop-auth token-status=200"});
}

// Real standard error, redirected into a pipe: lines from many threads, each longer than the
// pipe's atomic write size, must arrive whole and one per line.
TEST(Log, LinesFromManyThreadsNeverMix) {
  constexpr int kThreads = 8;
  constexpr int kLines = 100;
  const std::string padding(6000, 'x');

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const int saved = ::dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  ASSERT_GE(::dup2(fds[1], STDERR_FILENO), 0);
  ::close(fds[1]);

  std::string captured;
  // Reading must go on while the writers run: 800 lines of over 6000 bytes are about 4.8 MB, more
  // than a pipe normally holds, and the writers would block.
  bounded::Thread reader([&] {
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0)
        break;
      captured.append(buf, static_cast<std::size_t>(n));
    }
  });

  std::vector<bounded::Thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t, &padding] {
      for (int i = 0; i < kLines; ++i) {
        log_line("desktop-test t=" + std::to_string(t) + " i=" + std::to_string(i) + " " + padding);
      }
    });
  }
  for (auto& w : writers)
    w.join("every thread to have logged its lines");
  ::dup2(saved, STDERR_FILENO); // closes the pipe's last write end, so the reader sees the end
  ::close(saved);
  reader.join("the end of what was logged (every write end closed)");
  ::close(fds[0]);

  std::set<std::string> seen;
  std::istringstream in(captured);
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    ++count;
    // The padding has no blank, so the last one splits the line into a key such as "desktop-test
    // t=3 i=17" and its padding. Distinct keys plus the count of 800 show that nothing was lost or
    // repeated.
    const auto pad = line.rfind(' ');
    ASSERT_NE(pad, std::string::npos);
    EXPECT_EQ(line.substr(pad + 1), padding) << "a line was cut or mixed";
    EXPECT_TRUE(line.starts_with("desktop-test t="));
    EXPECT_TRUE(seen.insert(line.substr(0, pad)).second) << "line repeated: " << line.substr(0, 40);
  }
  EXPECT_EQ(count, kThreads * kLines);
  EXPECT_EQ(captured.back(), '\n');
}

} // namespace
} // namespace core
