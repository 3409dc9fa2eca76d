/*
 * Chooses environment variables for the NVIDIA driver from a fixed table. The session type and a
 * probe path decide which rows apply, and each applied row sets its variable and marker and logs
 * its line. All reads and writes of variables go through EnvironmentAccess, while the probe checks
 * the real file system.
 */
#include "desktop/graphics.h"

#include <array>
#include <cstdlib>
#include <sys/stat.h>

#include "core/fault.h"
#include "core/log.h"

namespace desktop {

namespace {

class ProcessEnvironment final : public EnvironmentAccess {
public:
  std::optional<std::string> get(std::string_view name) const override {
    const char* v = std::getenv(std::string(name).c_str());
    // Null means unset; a variable set to an empty string comes back as an empty string and so
    // still counts as present.
    if (v == nullptr)
      return std::nullopt;
    return std::string(v);
  }
  void set(std::string_view name, std::string_view value) override {
    // Fixed names and values: a failure here is a program fault.
    if (setenv(std::string(name).c_str(), std::string(value).c_str(), 1) != 0)
      core::invariant_broken("workaround-variable-set");
  }
};

// The first two exclude each other by session type; Nvidia can apply alongside either.
enum class Condition { WaylandNvidia, X11Nvidia, Nvidia };

struct Workaround {
  Condition condition;
  std::string_view variable;
  std::string_view marker;
  std::string_view line;
};

constexpr std::array<Workaround, 3> kWorkarounds = {{
    {Condition::WaylandNvidia, "__NV_DISABLE_EXPLICIT_SYNC",
     "CORVINOSTRIA_DESKTOP_NV_SYNC_WORKAROUND",
     "desktop-graphics nvidia-wayland explicit-sync=disabled"},
    {Condition::X11Nvidia, "WEBKIT_DISABLE_DMABUF_RENDERER",
     "CORVINOSTRIA_DESKTOP_DMABUF_WORKAROUND", "desktop-graphics nvidia-x11 dmabuf=disabled"},
    {Condition::Nvidia, "WEBKIT_GST_DISABLE_GL_SINK", "CORVINOSTRIA_DESKTOP_VIDEO_SINK_WORKAROUND",
     "desktop-graphics nvidia-video gl-sink=disabled"},
}};

// Any stat failure counts as absent, including a path that may not be searched.
bool path_exists(std::string_view path) {
  struct stat st {};
  return ::stat(std::string(path).c_str(), &st) == 0;
}

} // namespace

EnvironmentAccess& process_environment() {
  static ProcessEnvironment env;
  return env;
}

void apply_graphics_workarounds(EnvironmentAccess& env, std::string_view nvidia_probe_path) {
  // GDK_BACKEND is read only for a Wayland display; any value but exactly "x11" (a list, other
  // case, bytes that are not UTF-8) leaves the session on Wayland.
  bool wayland = false;
  if (env.get("WAYLAND_DISPLAY")) {
    auto backend = env.get("GDK_BACKEND");
    wayland = !(backend && *backend == "x11");
  }
  const bool nvidia = path_exists(nvidia_probe_path);

  // With the driver present and no WAYLAND_DISPLAY, the second and third rows apply and the first
  // does not.
  for (const auto& w : kWorkarounds) {
    // Any existing value, even "0" or empty, wins: the variable, its marker and the log are then
    // all left alone.
    const bool preset = env.get(w.variable).has_value();
    bool applies = false;
    switch (w.condition) {
    case Condition::WaylandNvidia:
      applies = wayland && nvidia;
      break;
    case Condition::X11Nvidia:
      applies = !wayland && nvidia;
      break;
    case Condition::Nvidia:
      applies = nvidia;
      break;
    }
    if (preset || !applies)
      continue;
    env.set(w.variable, "1");
    env.set(w.marker, "1");
    core::log_line(w.line);
  }
}

} // namespace desktop
