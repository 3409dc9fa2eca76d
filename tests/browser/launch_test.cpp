// The launch with a real child: an opener script of our own records what it was given.
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <pthread.h>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "browser/browser.h"

namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class Launch : public testing::Test {
protected:
  void SetUp() override {
    dir_ =
        fs::temp_directory_path() / ("corv-browser-" + std::to_string(getpid()) + "-" +
                                     testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    opener_ = dir_ / "opener";
    std::ofstream(opener_) << "#!/bin/sh\n"
                              // Read by the shell itself before it starts any program (waiting
                              // for one clears its signal mask): its dispositions and mask as
                              // the launch gave them.
                              "while read -r k v; do case $k in SigBlk:|SigIgn:) echo $k $v;;"
                              " esac; done < /proc/$$/status > \"$RECORD/signals\"\n"
                              "echo $$ > \"$RECORD/pid\"\n"
                              "echo \"$#\" > \"$RECORD/argc\"\n"
                              "printf '%s' \"$1\" > \"$RECORD/arg1\"\n"
                              "/usr/bin/env > \"$RECORD/env\"\n"
                              "/usr/bin/readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2"
                              " | /usr/bin/tee \"$RECORD/fds\"\n"
                              "[ -n \"$SLEEP\" ] && /bin/sleep \"$SLEEP\"\n"
                              "[ -n \"$SIGNAL\" ] && kill -\"$SIGNAL\" $$\n"
                              "/usr/bin/touch \"$RECORD/done\"\n"
                              "exit \"${CODE:-0}\"\n";
    fs::permissions(opener_, fs::perms::owner_all);
  }
  void TearDown() override { fs::remove_all(dir_); }

  browser::Environment env(std::initializer_list<std::string> extra) {
    browser::Environment e{"RECORD=" + dir_.string()};
    e.insert(e.end(), extra);
    return e;
  }

  fs::path dir_;
  fs::path opener_;
};

TEST_F(Launch, PassesTheAddressAsTheOnlyArgumentWithTheGivenEnvironmentAndNullStreams) {
  const std::string address = "https://example.org/a b?q=1&r=$(id)#frag";
  auto r = browser::launch_opener(opener_, address, env({"ONLY=this"}));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(slurp(dir_ / "argc"), "1\n");
  EXPECT_EQ(slurp(dir_ / "arg1"), address);
  EXPECT_EQ(slurp(dir_ / "fds"), "/dev/null\n/dev/null\n/dev/null\n");
  std::string recorded = slurp(dir_ / "env");
  EXPECT_NE(recorded.find("ONLY=this\n"), std::string::npos);
  // Nothing of our own environment leaks in besides what the shell adds itself.
  EXPECT_EQ(recorded.find("HOME="), std::string::npos) << recorded;
}

struct ExitCase {
  const char* name;
  std::vector<std::string> env;
  bool success;
};

class LaunchExit : public Launch, public testing::WithParamInterface<ExitCase> {};

TEST_P(LaunchExit, ReportsHowAnEarlyExitEnded) {
  browser::Environment e = env({});
  e.insert(e.end(), GetParam().env.begin(), GetParam().env.end());
  auto r = browser::launch_opener(opener_, "https://example.org/", e);
  EXPECT_EQ(r.has_value(), GetParam().success);
  if (!r) {
    EXPECT_EQ(r.error(), browser::LaunchError::Failed);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LaunchExit,
    testing::Values(ExitCase{"ZeroAfter50ms", {"SLEEP=0.05", "CODE=0"}, true},
                    ExitCase{"ThreeAfter20ms", {"SLEEP=0.02", "CODE=3"}, false},
                    ExitCase{"OneAtOnce", {"CODE=1"}, false},
                    // The two sides of the half-second wait: a failure
                    // well inside it is reported, an opener still running
                    // well past it is success whatever it does later.
                    ExitCase{"ThreeAfter300ms", {"SLEEP=0.3", "CODE=3"}, false},
                    ExitCase{"SevenAfter700ms", {"SLEEP=0.7", "CODE=7"}, true},
                    ExitCase{"KilledBySignal", {"SIGNAL=TERM"}, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The opener starts with default signal handling whatever the launching thread has: SIGPIPE,
// which a library in our process may ignore, is back at its default (a pipeline in the opener
// relies on it to end), and no signal stays blocked. The test's changes are undone at once.
TEST_F(Launch, TheOpenerStartsWithDefaultSignalHandling) {
  struct sigaction ignore {};
  struct sigaction disposition {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, &disposition), 0);
  sigset_t usr1;
  sigset_t mask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &usr1, &mask), 0);
  auto r = browser::launch_opener(opener_, "https://example.org/", env({}));
  pthread_sigmask(SIG_SETMASK, &mask, nullptr);
  sigaction(SIGPIPE, &disposition, nullptr);
  ASSERT_TRUE(r.has_value());

  // Hexadecimal masks, bit n - 1 for signal n.
  std::map<std::string, std::uint64_t> masks;
  std::istringstream lines(slurp(dir_ / "signals"));
  for (std::string name, hex; lines >> name >> hex;)
    masks[name] = std::stoull(hex, nullptr, 16);
  ASSERT_TRUE(masks.contains("SigIgn:") && masks.contains("SigBlk:")) << slurp(dir_ / "signals");
  EXPECT_EQ(masks["SigIgn:"] >> (SIGPIPE - 1) & 1, 0u) << "SIGPIPE is still ignored";
  EXPECT_EQ(masks["SigBlk:"], 0u) << "signals are blocked";
}

TEST_F(Launch, AnOpenerStillRunningAtTheDeadlineIsSuccessAndIsReapedLater) {
  auto r = browser::launch_opener(opener_, "https://example.org/", env({"SLEEP=0.8", "CODE=7"}));
  ASSERT_TRUE(r.has_value()) << "a later failure is never reported";
  EXPECT_FALSE(fs::exists(dir_ / "done"));
  pid_t pid = std::stoi(slurp(dir_ / "pid"));
  // The waiter thread reaps it: the process entry disappears instead of staying a zombie.
  for (int i = 0; i < 1000 && fs::exists("/proc/" + std::to_string(pid)); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid)));
  EXPECT_TRUE(fs::exists(dir_ / "done"));
}

TEST_F(Launch, AProgramThatCannotBeStartedFails) {
  auto missing = browser::launch_opener(dir_ / "missing", "https://example.org/", env({}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), browser::LaunchError::NotStarted);
  fs::permissions(opener_, fs::perms::owner_read | fs::perms::owner_write);
  auto not_executable = browser::launch_opener(opener_, "https://example.org/", env({}));
  ASSERT_FALSE(not_executable);
  EXPECT_EQ(not_executable.error(), browser::LaunchError::NotStarted);
  EXPECT_FALSE(fs::exists(dir_ / "argc"));
}

} // namespace

#include "url/url.h"

namespace {

TEST_F(Launch, OnlyHttpsAddressesWithAHostAndNoCredentialsAreOpened) {
  core::Settings settings;
  settings.browser_opener = opener_.string();
  for (const char* refused :
       {"http://example.org/", "mailto:a@example.org", "corvinostria://app/index.html",
        "https://user@example.org/", "https://:secret@example.org/", "about:blank"}) {
    auto u = url::parse(refused);
    ASSERT_TRUE(u) << refused;
    auto r = browser::open_in_system_browser(*u, settings, env({}));
    ASSERT_FALSE(r) << refused;
    EXPECT_EQ(r.error(), browser::LaunchError::NotOpenable) << refused;
  }
  EXPECT_FALSE(fs::exists(dir_ / "argc"));

  // The whole serialized address, fragment included, with the edited environment.
  auto u = url::parse("https://Example.org:8443/a/../b c?q=1#frag");
  ASSERT_TRUE(u);
  browser::Environment e =
      env({"CORVINOSTRIA_DESKTOP_DMABUF_WORKAROUND=1", "WEBKIT_DISABLE_DMABUF_RENDERER=1"});
  ASSERT_TRUE(browser::open_in_system_browser(*u, settings, e));
  EXPECT_EQ(slurp(dir_ / "arg1"), "https://example.org:8443/b%20c?q=1#frag");
  EXPECT_EQ(slurp(dir_ / "env").find("DMABUF"), std::string::npos);
}

} // namespace
