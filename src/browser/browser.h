#pragma once
// Opening an https address in the user's default browser. The opener program is started with an
// edited copy of our environment (never our own environment changed), and the caller waits at
// most half a second: an opener that fails at once is reported, a browser that keeps running is
// left to a detached waiter thread.
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "core/settings.h"

namespace url {
class Url;
}

namespace browser {

// An environment as the process sees it: "NAME=value" entries, in order.
using Environment = std::vector<std::string>;

// A copy of the process environment, read afresh.
Environment current_environment();

// The value of `name` in `env` (the first entry wins, as getenv does), or nullptr when absent.
const std::string* find_variable(const Environment& env, std::string_view name);

// The entries of XDG_DATA_DIRS (split at every ':', empty entries kept) that do not lie under
// the application directory, in their order. Path components are compared whole; repeated or
// trailing separators and interior "." components do not count.
std::vector<std::string> filter_data_dirs(std::string_view data_dirs, std::string_view app_dir);

enum class JoinError { SeparatorInEntry };
// Joins entries with ':'. Fails for an entry that itself contains ':'.
std::expected<std::string, JoinError> join_data_dirs(std::vector<std::string> entries);

// The opener's environment: `parent` with the AppImage paths taken out (when both APPIMAGE and
// APPDIR are present) and every graphics work-around variable that our start-up set itself
// (its marker is present) removed together with its marker.
Environment child_environment(const Environment& parent);

// Why nothing was opened. The launch knows nothing of who asked; each caller decides what a
// failure means to it.
enum class LaunchError : std::uint8_t {
  NotOpenable, // the address is not one we open; nothing was started
  NotStarted,  // the opener could not be started
  Failed,      // the opener ended with a failure within the wait, or could not be watched
};

struct LaunchTiming {
  std::chrono::steady_clock::duration wait = std::chrono::milliseconds(500);
  std::chrono::steady_clock::duration poll = std::chrono::milliseconds(10);
};

// Starts `program` with `argument` as its only argument, the given environment and null
// standard streams, then waits as described above. No search along PATH, no shell.
std::expected<void, LaunchError> launch_opener(const std::string& program,
                                               const std::string& argument, const Environment& env,
                                               LaunchTiming timing = {});

// The body of the waiter thread: reaps the child, ignoring its status and any failure.
void wait_for_browser_exit(pid_t child);

// Only https addresses with a host and without user name or password are opened.
bool is_openable(const url::Url& u);

// Checks the address, then launches settings.browser_opener with its serialized text and the
// child environment derived from `env`.
std::expected<void, LaunchError>
open_in_system_browser(const url::Url& u, const core::Settings& settings, const Environment& env);
// The same with the current process environment.
std::expected<void, LaunchError> open_in_system_browser(const url::Url& u,
                                                        const core::Settings& settings);

} // namespace browser
