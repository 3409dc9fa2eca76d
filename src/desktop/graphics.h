#pragma once
// Graphics work-arounds for the NVIDIA driver, decided from the environment before any other
// thread exists (setenv is not safe once threads may read the environment).
#include <optional>
#include <string>
#include <string_view>

namespace desktop {

// The process environment as the work-arounds see it; tests substitute their own.
class EnvironmentAccess {
public:
  virtual ~EnvironmentAccess() = default;
  virtual std::optional<std::string> get(std::string_view name) const = 0;
  virtual void set(std::string_view name, std::string_view value) = 0;
};

// The real process environment (getenv/setenv).
EnvironmentAccess& process_environment();

inline constexpr std::string_view kNvidiaProbePath = "/sys/module/nvidia/version";

// Sets, only where unset, the variables that keep our web view working on the NVIDIA driver,
// each with its marker, and writes one "desktop-graphics" line per work-around applied.
void apply_graphics_workarounds(EnvironmentAccess& env, std::string_view nvidia_probe_path);

} // namespace desktop
