// Starting the opener. posix_spawn with an explicit argv and envp: no shell ever sees the
// address, and our own environment is never touched (other threads may be reading it).
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>

#include "browser/browser.h"

namespace browser {

namespace {

class SpawnActions {
public:
  SpawnActions() { ok_ = posix_spawn_file_actions_init(&fa_) == 0; }
  ~SpawnActions() {
    if (ok_)
      posix_spawn_file_actions_destroy(&fa_);
  }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  // The three standard streams on the null device and nothing else: whatever a library left
  // without close-on-exec (or opened in the instant before the launch) stays with us, never with
  // a browser that may outlive us.
  bool null_streams_only() {
    return ok_ && posix_spawn_file_actions_addopen(&fa_, 0, "/dev/null", O_RDONLY, 0) == 0 &&
           posix_spawn_file_actions_addopen(&fa_, 1, "/dev/null", O_WRONLY, 0) == 0 &&
           posix_spawn_file_actions_addopen(&fa_, 2, "/dev/null", O_WRONLY, 0) == 0 &&
           posix_spawn_file_actions_addclosefrom_np(&fa_, 3) == 0;
  }
  const posix_spawn_file_actions_t* get() const { return &fa_; }

private:
  posix_spawn_file_actions_t fa_{};
  bool ok_ = false;
};

class SpawnAttributes {
public:
  SpawnAttributes() { ok_ = posix_spawnattr_init(&attr_) == 0; }
  ~SpawnAttributes() {
    if (ok_)
      posix_spawnattr_destroy(&attr_);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  // The child starts with no signal blocked and SIGPIPE at its default, whatever our threads
  // have set up for themselves.
  bool plain_signals() {
    if (!ok_)
      return false;
    sigset_t none;
    sigset_t defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    return posix_spawnattr_setsigmask(&attr_, &none) == 0 &&
           posix_spawnattr_setsigdefault(&attr_, &defaults) == 0 &&
           posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0;
  }
  const posix_spawnattr_t* get() const { return &attr_; }

private:
  posix_spawnattr_t attr_{};
  bool ok_ = false;
};

} // namespace

void wait_for_browser_exit(pid_t child) {
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
}

std::expected<void, LaunchError> launch_opener(const std::string& program,
                                               const std::string& argument, const Environment& env,
                                               LaunchTiming timing) {
  const auto not_started = std::unexpected(LaunchError::NotStarted);
  const auto failed = std::unexpected(LaunchError::Failed);
  SpawnActions actions;
  SpawnAttributes attributes;
  if (!actions.null_streams_only() || !attributes.plain_signals())
    return not_started;

  std::vector<char*> argv{const_cast<char*>(program.c_str()), const_cast<char*>(argument.c_str()),
                          nullptr};
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (const auto& e : env)
    envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t child = -1;
  if (posix_spawn(&child, program.c_str(), actions.get(), attributes.get(), argv.data(),
                  envp.data()) != 0)
    return not_started;

  const auto deadline = std::chrono::steady_clock::now() + timing.wait;
  while (true) {
    int status = 0;
    pid_t r = waitpid(child, &status, WNOHANG);
    if (r < 0) {
      if (errno == EINTR)
        continue;
      return failed;
    }
    if (r == child) {
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return {};
      return failed;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      try {
        std::thread(wait_for_browser_exit, child).detach();
      } catch (const std::system_error&) {
        // No thread to reap it: the browser keeps running and stays unreaped until we exit.
        // The launch itself did succeed, so that is still what we report.
      }
      return {};
    }
    std::this_thread::sleep_for(timing.poll);
  }
}

} // namespace browser
