#pragma once
// Start-up: building and running the window-shell application, and its setup hook.
#include <expected>
#include <functional>
#include <string>

#include "core/settings.h"

namespace shell {
class App;
}

namespace desktop {

// Builds and runs the application with these settings; returns the process exit status once
// the application ends. The program passes its compiled-in settings; test builds their own.
// `settings` must outlive the call. `on_built`, when given, sees the application once it is
// built and before its event loop starts (a test build uses it to drive and end the run).
int run(const core::Settings& settings, std::function<void(shell::App&)> on_built = {});

// The setup hook: starts the loopback transport (before any window), registers the Desktop
// state, builds window "main" and spawns the agent probe.
std::expected<void, std::string> setup_desktop(shell::App& app, const core::Settings& settings);

namespace testing {
// Test-only: `hook` runs on the thread that builds the application context, just before it does;
// an empty function runs nothing. Set it while no `run` is under way.
void on_context_thread(std::function<void()> hook);
} // namespace testing

inline constexpr std::string_view kTransportUnavailable = "Desktop transport unavailable";
inline constexpr std::string_view kRuntimeUnavailable = "corvinostrIA desktop runtime unavailable";

} // namespace desktop
