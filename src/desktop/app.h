#pragma once
// Start-up: building and running the window-shell application, and its setup hook.
#include <expected>
#include <string>

#include "core/settings.h"

namespace shell {
class App;
}

namespace desktop {

// Builds and runs the application with these settings; returns the process exit status once
// the application ends. The program passes its compiled-in settings; test builds their own.
// `settings` must outlive the call.
int run(const core::Settings& settings);

// The setup hook: starts the loopback transport (before any window), registers the Desktop
// state, builds window "main" and spawns the agent probe.
std::expected<void, std::string> setup_desktop(shell::App& app, const core::Settings& settings);

inline constexpr std::string_view kTransportUnavailable = "Desktop transport unavailable";
inline constexpr std::string_view kRuntimeUnavailable = "corvinostrIA desktop runtime unavailable";

} // namespace desktop
