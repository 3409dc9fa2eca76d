/*
 * Runs the graphics work-arounds against an in-memory environment and checks what they set and
 * log. Each row gives the variables present beforehand and whether a driver probe file exists; the
 * single parameterized test builds both, collects the log through a temporary sink, then compares
 * the whole environment and the log lines with the row. The rows cover the choice between the
 * Wayland and X11 work-arounds, the video sink one that goes with either, and variables that are
 * already set.
 */
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <unistd.h>

#include "core/log.h"
#include "desktop/graphics.h"

namespace {

class MapEnvironment final : public desktop::EnvironmentAccess {
public:
  // Tells an absent variable (nullopt) from one that is present but empty (an engaged optional
  // holding ""). The rows with an empty WAYLAND_DISPLAY or an empty preset depend on that
  // difference.
  std::optional<std::string> get(std::string_view name) const override {
    auto it = vars.find(std::string(name));
    if (it == vars.end())
      return std::nullopt;
    return it->second;
  }
  void set(std::string_view name, std::string_view value) override {
    // Overwrites an existing value, so a work-around that replaced a preset "0" with "1" would
    // show up in the final comparison.
    vars[std::string(name)] = std::string(value);
  }
  std::map<std::string, std::string> vars;
};

const std::string kSync = "__NV_DISABLE_EXPLICIT_SYNC";
const std::string kSyncMarker = "CORVINOSTRIA_DESKTOP_NV_SYNC_WORKAROUND";
const std::string kDmabuf = "WEBKIT_DISABLE_DMABUF_RENDERER";
const std::string kDmabufMarker = "CORVINOSTRIA_DESKTOP_DMABUF_WORKAROUND";
const std::string kSink = "WEBKIT_GST_DISABLE_GL_SINK";
const std::string kSinkMarker = "CORVINOSTRIA_DESKTOP_VIDEO_SINK_WORKAROUND";
const std::string kLineA = "desktop-graphics nvidia-wayland explicit-sync=disabled";
const std::string kLineB = "desktop-graphics nvidia-x11 dmabuf=disabled";
const std::string kLineC = "desktop-graphics nvidia-video gl-sink=disabled";

struct Case {
  const char* name;
  bool nvidia;
  // Both the starting environment and the base of the expected one, so a preset listed here must
  // also survive unchanged.
  std::map<std::string, std::string> before;
  std::map<std::string, std::string> added; // what the work-arounds set
  // Compared as a sequence: the sync or dmabuf line comes before the sink line.
  std::vector<std::string> lines;
};

class Workarounds : public testing::TestWithParam<Case> {
protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time from seeing each other's probe
    // file.
    probe_ = std::filesystem::temp_directory_path() /
             ("corv-nvidia-" + std::to_string(getpid()) + "-version");
    // A file left by an earlier process with the same id would make the rows without a driver look
    // as if they had one.
    std::filesystem::remove(probe_);
  }
  void TearDown() override { std::filesystem::remove(probe_); }
  std::filesystem::path probe_;
};

TEST_P(Workarounds, ApplyOnlyWhereUnsetWithMarkersAndLines) {
  const Case& c = GetParam();
  // The temporary stream closes at the end of the statement, so an empty file exists before the
  // work-arounds run.
  if (c.nvidia)
    std::ofstream(probe_) << "";
  MapEnvironment env;
  env.vars = c.before;
  std::vector<std::string> lines;
  core::set_log_sink([&](std::string_view l) { lines.emplace_back(l); });
  desktop::apply_graphics_workarounds(env, probe_.string());
  // The sink refers to the local `lines`, so it is taken out before that vector goes away.
  core::set_log_sink({});

  // Comparing whole maps also catches a variable or marker that should not have been set. For
  // SinkPreset the result is the sink still at "0" plus the dmabuf variable and its marker at "1",
  // with no sink marker.
  auto expected = c.before;
  for (const auto& [k, v] : c.added)
    expected[k] = v;
  EXPECT_EQ(env.vars, expected);
  EXPECT_EQ(lines, c.lines);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, Workarounds,
    testing::Values(
        Case{"NoDriverOnWayland", false, {{"WAYLAND_DISPLAY", "wayland-0"}}, {}, {}},
        Case{"NoDriverOnX11", false, {}, {}, {}},
        Case{"WaylandNothingPreset",
             true,
             {{"WAYLAND_DISPLAY", "wayland-0"}},
             {{kSync, "1"}, {kSyncMarker, "1"}, {kSink, "1"}, {kSinkMarker, "1"}},
             {kLineA, kLineC}},
        Case{"X11NothingPreset",
             true,
             {},
             {{kDmabuf, "1"}, {kDmabufMarker, "1"}, {kSink, "1"}, {kSinkMarker, "1"}},
             {kLineB, kLineC}},
        // A preset variable, even empty or "0", skips its row entirely.
        Case{"WaylandSyncPresetEmpty",
             true,
             {{"WAYLAND_DISPLAY", "w"}, {kSync, ""}},
             {{kSink, "1"}, {kSinkMarker, "1"}},
             {kLineC}},
        Case{"WaylandSyncPresetZero",
             true,
             {{"WAYLAND_DISPLAY", "w"}, {kSync, "0"}},
             {{kSink, "1"}, {kSinkMarker, "1"}},
             {kLineC}},
        Case{"SinkPreset", true, {{kSink, "0"}}, {{kDmabuf, "1"}, {kDmabufMarker, "1"}}, {kLineB}},
        // GDK_BACKEND exactly "x11" makes a Wayland display count as X11 ...
        Case{"WaylandDisplayButX11Backend",
             true,
             {{"WAYLAND_DISPLAY", "wayland-0"}, {"GDK_BACKEND", "x11"}},
             {{kDmabuf, "1"}, {kDmabufMarker, "1"}, {kSink, "1"}, {kSinkMarker, "1"}},
             {kLineB, kLineC}},
        // ... but a list, another case or bytes that are not UTF-8 do not.
        Case{"BackendList",
             true,
             {{"WAYLAND_DISPLAY", "w"}, {"GDK_BACKEND", "x11,wayland"}},
             {{kSync, "1"}, {kSyncMarker, "1"}, {kSink, "1"}, {kSinkMarker, "1"}},
             {kLineA, kLineC}},
        Case{"BackendUpperCase",
             true,
             {{"WAYLAND_DISPLAY", "w"}, {"GDK_BACKEND", "X11"}},
             {{kSync, "1"}, {kSyncMarker, "1"}, {kSink, "1"}, {kSinkMarker, "1"}},
             {kLineA, kLineC}},
        Case{"BackendNotUtf8",
             true,
             {{"WAYLAND_DISPLAY", "w"}, {"GDK_BACKEND", "x11\xff"}},
             {{kSync, "1"}, {kSyncMarker, "1"}, {kSink, "1"}, {kSinkMarker, "1"}},
             {kLineA, kLineC}},
        // An empty WAYLAND_DISPLAY is still present.
        Case{"EmptyWaylandDisplay",
             true,
             {{"WAYLAND_DISPLAY", ""}},
             {{kSync, "1"}, {kSyncMarker, "1"}, {kSink, "1"}, {kSinkMarker, "1"}},
             {kLineA, kLineC}},
        // Without a Wayland display GDK_BACKEND does not matter.
        Case{"X11WithWaylandBackend",
             true,
             {{"GDK_BACKEND", "wayland"}},
             {{kDmabuf, "1"}, {kDmabufMarker, "1"}, {kSink, "1"}, {kSinkMarker, "1"}},
             {kLineB, kLineC}}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
