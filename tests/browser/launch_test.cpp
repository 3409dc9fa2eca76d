// The launch with a real child: an opener script of our own records what it was given. Whether
// the opener ends inside the launch's wait or outlives it is never left to the clock: an opener
// asked to hold waits for the test to release it, and the wait is as long or as short as the
// case needs.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <map>
#include <pthread.h>
#include <sstream>
#include <string_view>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "../support/bounded_wait.h"
#include "browser/browser.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Far longer than any opener here takes to end once it may, and longer than a held opener's own
// bound, so that an opener the test forgets to release ends the launch with its failure.
constexpr browser::LaunchTiming kLongWait{20s};
// Over long before a held opener can end.
constexpr browser::LaunchTiming kShortWait{20ms};

// The process has not ended yet (an ended one that nobody has reaped is a zombie).
bool still_running(pid_t pid) {
  const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  const auto state = stat.rfind(')'); // the name may hold anything; the state follows it
  return state != std::string::npos && state + 2 < stat.size() && stat[state + 2] != 'Z';
}

class Launch : public testing::Test {
protected:
  void SetUp() override {
    // A case of a table is named "Test/Case": one folder, not one inside another left behind.
    std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(name.begin(), name.end(), '/', '.');
    dir_ = fs::temp_directory_path() / ("corv-browser-" + std::to_string(getpid()) + "-" + name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // The test's end of the FIFO a held opener reads its release from. Opened for reading and
    // writing, so that neither side's open blocks and a release written before the opener
    // reads stays in the pipe.
    ASSERT_EQ(::mkfifo((dir_ / "release").c_str(), 0600), 0);
    release_fd_ = ::open((dir_ / "release").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(release_fd_, 0);
    opener_ = dir_ / "opener";
    std::ofstream(opener_)
        << "#!/bin/sh\n"
           // Read by the shell itself before it starts any program (waiting for one clears its
           // signal mask): its dispositions and mask as the launch gave them.
           "while read -r k v; do case $k in SigBlk:|SigIgn:) echo $k $v;;"
           " esac; done < /proc/$$/status > \"$RECORD/signals\"\n"
           "echo $$ > \"$RECORD/pid\"\n"
           "echo \"$#\" > \"$RECORD/argc\"\n"
           "printf '%s' \"$1\" > \"$RECORD/arg1\"\n"
           "/usr/bin/env > \"$RECORD/env\"\n"
           "/usr/bin/readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2"
           " | /usr/bin/tee \"$RECORD/fds\"\n"
           // Held until the test writes a line into the FIFO; 10 s without one, or the test's
           // end of it closed first, and the opener fails saying so.
           "if [ -n \"$HOLD\" ]; then\n"
           "  /usr/bin/touch \"$RECORD/holding\"\n"
           "  if ! /usr/bin/timeout 10 /bin/sh -c 'read -r line < \"$1\"' - \"$RECORD/release\";"
           " then\n"
           "    echo 'the test never released the opener' > \"$RECORD/never-released\"\n"
           "    exit 99\n"
           "  fi\n"
           "fi\n"
           "[ -n \"$SIGNAL\" ] && kill -\"$SIGNAL\" $$\n"
           "/usr/bin/touch \"$RECORD/done\"\n"
           "exit \"${CODE:-0}\"\n";
    fs::permissions(opener_, fs::perms::owner_all);
  }
  void TearDown() override {
    // An opener that outlived its launch may still be writing its records, or have yet to read
    // its release (which goes with the FIFO once no end of it is open): let it end first.
    const std::string pid = slurp(dir_ / "pid");
    if (pid.ends_with('\n'))
      bounded::poll_until([&] { return !still_running(std::stoi(pid)); }, "the opener to end");
    if (release_fd_ >= 0)
      ::close(release_fd_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  browser::Environment env(std::initializer_list<std::string> extra) {
    browser::Environment e{"RECORD=" + dir_.string()};
    e.insert(e.end(), extra);
    return e;
  }

  // The launch on a thread of its own, so that the test can act while it waits.
  std::future<std::expected<void, browser::LaunchError>>
  launch_in_background(browser::Environment e, browser::LaunchTiming timing) {
    return std::async(std::launch::async, [program = opener_.string(), e = std::move(e), timing] {
      return browser::launch_opener(program, "https://example.org/", e, timing);
    });
  }
  bool holding() {
    return bounded::poll_until([&] { return fs::exists(dir_ / "holding"); },
                               "the opener to hold until the test releases it");
  }
  void release() { ASSERT_EQ(::write(release_fd_, "go\n", 3), 3); }

  fs::path dir_;
  fs::path opener_;
  int release_fd_ = -1;
};

TEST_F(Launch, PassesTheAddressAsTheOnlyArgumentWithTheGivenEnvironmentAndNullStreams) {
  const std::string address = "https://example.org/a b?q=1&r=$(id)#frag";
  auto r = browser::launch_opener(opener_, address, env({"ONLY=this"}), kLongWait);
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(fs::exists(dir_ / "done")) << "the opener was still running when the launch returned";
  EXPECT_EQ(slurp(dir_ / "argc"), "1\n");
  EXPECT_EQ(slurp(dir_ / "arg1"), address);
  EXPECT_EQ(slurp(dir_ / "fds"), "/dev/null\n/dev/null\n/dev/null\n");
  std::string recorded = slurp(dir_ / "env");
  EXPECT_NE(recorded.find("ONLY=this\n"), std::string::npos);
  // Nothing of our own environment leaks in besides what the shell adds itself.
  EXPECT_EQ(recorded.find("HOME="), std::string::npos) << recorded;
}

// When the opener is released: never held, while the launch still waits for it, or once the
// launch has given its verdict.
enum class Release : std::uint8_t { NotHeld, InsideTheWait, AfterTheVerdict };

struct ExitCase {
  const char* name;
  std::vector<std::string> env;
  Release release;
  bool success;
  friend void PrintTo(const ExitCase& c, std::ostream* os) { *os << c.name; }
};

class LaunchExit : public Launch, public testing::WithParamInterface<ExitCase> {};

TEST_P(LaunchExit, ReportsHowAnEarlyExitEnded) {
  const ExitCase& c = GetParam();
  browser::Environment e = env({});
  e.insert(e.end(), c.env.begin(), c.env.end());
  if (c.release != Release::NotHeld)
    e.push_back("HOLD=1");
  auto launched =
      launch_in_background(e, c.release == Release::AfterTheVerdict ? kShortWait : kLongWait);
  if (c.release == Release::InsideTheWait) {
    ASSERT_TRUE(holding());
    EXPECT_NE(launched.wait_for(0s), std::future_status::ready)
        << "the launch returned while its opener still ran, long before the end of its wait";
    release();
  }
  auto r = bounded::get(launched, "the launch to give its verdict");
  EXPECT_EQ(r.has_value(), c.success);
  if (!r) {
    EXPECT_EQ(r.error(), browser::LaunchError::Failed);
  }
  if (c.release == Release::AfterTheVerdict) {
    ASSERT_TRUE(holding());
    EXPECT_FALSE(fs::exists(dir_ / "done"));
    release();
  }
  EXPECT_FALSE(fs::exists(dir_ / "never-released")) << slurp(dir_ / "never-released");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LaunchExit,
    testing::Values(ExitCase{"ZeroWhenReleased", {"CODE=0"}, Release::InsideTheWait, true},
                    ExitCase{"ThreeWhenReleased", {"CODE=3"}, Release::InsideTheWait, false},
                    ExitCase{"OneAtOnce", {"CODE=1"}, Release::NotHeld, false},
                    // The two sides of the wait: a failure while the launch still waits is
                    // reported, an opener still running at its end is success whatever it does
                    // later.
                    ExitCase{"SevenAfterTheWait", {"CODE=7"}, Release::AfterTheVerdict, true},
                    ExitCase{"KilledBySignal", {"SIGNAL=TERM"}, Release::NotHeld, false}),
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
  auto r = browser::launch_opener(opener_, "https://example.org/", env({}), kLongWait);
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
  auto r = browser::launch_opener(opener_, "https://example.org/", env({"HOLD=1", "CODE=7"}),
                                  kShortWait);
  ASSERT_TRUE(r.has_value()) << "a later failure is never reported";
  ASSERT_TRUE(holding());
  EXPECT_FALSE(fs::exists(dir_ / "done"));
  const pid_t pid = std::stoi(slurp(dir_ / "pid"));
  release();
  // The waiter thread reaps it: the process entry disappears instead of staying a zombie.
  EXPECT_TRUE(bounded::poll_until([&] { return !fs::exists("/proc/" + std::to_string(pid)); },
                                  "the released opener to be reaped"));
  EXPECT_TRUE(fs::exists(dir_ / "done"));
  EXPECT_FALSE(fs::exists(dir_ / "never-released")) << slurp(dir_ / "never-released");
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

  // The whole serialized address, fragment included, with the edited environment. The launch
  // waits for the opener only so long: its records are read once it has written them all.
  auto u = url::parse("https://Example.org:8443/a/../b c?q=1#frag");
  ASSERT_TRUE(u);
  browser::Environment e =
      env({"CORVINOSTRIA_DESKTOP_DMABUF_WORKAROUND=1", "WEBKIT_DISABLE_DMABUF_RENDERER=1"});
  ASSERT_TRUE(browser::open_in_system_browser(*u, settings, e));
  ASSERT_TRUE(bounded::poll_until([&] { return fs::exists(dir_ / "done"); }, "the opener to end"));
  EXPECT_EQ(slurp(dir_ / "arg1"), "https://example.org:8443/b%20c?q=1#frag");
  EXPECT_EQ(slurp(dir_ / "env").find("DMABUF"), std::string::npos);
}

} // namespace
