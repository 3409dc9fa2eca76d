// The opener's environment. Under an AppImage our process carries library, plug-in and data
// paths that point into the mounted image; a browser started with them would load our bundled
// libraries instead of its own. The graphics work-arounds are for our web view only, so a
// browser must not inherit the ones we set ourselves (a value the user set stays).
#include <array>
#include <string_view>
#include <unistd.h>

#include "browser/browser.h"

extern char** environ;

namespace browser {

namespace {

constexpr std::array<std::string_view, 19> kAppImagePathVariables = {
    "LD_LIBRARY_PATH",
    "LD_PRELOAD",
    "GTK_PATH",
    "GTK_EXE_PREFIX",
    "GTK_DATA_PREFIX",
    "GDK_PIXBUF_MODULE_FILE",
    "GDK_PIXBUF_MODULEDIR",
    "GIO_MODULE_DIR",
    "GST_PLUGIN_PATH",
    "GST_PLUGIN_SYSTEM_PATH",
    "GST_PLUGIN_SCANNER",
    "GST_PLUGIN_PATH_1_0",
    "GST_PLUGIN_SYSTEM_PATH_1_0",
    "GST_PLUGIN_SCANNER_1_0",
    "GST_PTP_HELPER_1_0",
    "WEBKIT_EXEC_PATH",
    "GSETTINGS_SCHEMA_DIR",
    "GI_TYPELIB_PATH",
    "GTK_THEME",
};

constexpr std::string_view kSystemPath = "/usr/local/bin:/usr/bin:/bin";

struct WorkaroundPair {
  std::string_view marker;
  std::string_view variable;
};
constexpr std::array<WorkaroundPair, 3> kWorkaroundPairs = {{
    {"CORVINOSTRIA_DESKTOP_NV_SYNC_WORKAROUND", "__NV_DISABLE_EXPLICIT_SYNC"},
    {"CORVINOSTRIA_DESKTOP_DMABUF_WORKAROUND", "WEBKIT_DISABLE_DMABUF_RENDERER"},
    {"CORVINOSTRIA_DESKTOP_VIDEO_SINK_WORKAROUND", "WEBKIT_GST_DISABLE_GL_SINK"},
}};

std::string_view entry_name(std::string_view entry) {
  auto eq = entry.find('=');
  return eq == std::string_view::npos ? entry : entry.substr(0, eq);
}

void remove_variable(Environment& env, std::string_view name) {
  std::erase_if(env, [&](const std::string& e) { return entry_name(e) == name; });
}

void set_variable(Environment& env, std::string_view name, std::string_view value) {
  remove_variable(env, name);
  std::string entry(name);
  entry += '=';
  entry += value;
  env.push_back(std::move(entry));
}

// Path components as a path library sees them: a root marker for an absolute path, then every
// non-empty component; "." counts only at the very start of a relative path.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  bool absolute = !path.empty() && path.front() == '/';
  if (absolute)
    out.emplace_back("/");
  std::size_t i = 0;
  while (i <= path.size()) {
    auto end = path.find('/', i);
    if (end == std::string_view::npos)
      end = path.size();
    auto part = path.substr(i, end - i);
    if (!part.empty() && (part != "." || (i == 0 && !absolute)))
      out.push_back(part);
    i = end + 1;
  }
  return out;
}

bool lies_under(std::string_view entry, const std::vector<std::string_view>& dir) {
  auto parts = components(entry);
  if (parts.size() < dir.size())
    return false;
  for (std::size_t k = 0; k < dir.size(); ++k)
    if (parts[k] != dir[k])
      return false;
  return true;
}

} // namespace

Environment current_environment() {
  Environment env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e)
    env.emplace_back(*e);
  return env;
}

const std::string* find_variable(const Environment& env, std::string_view name) {
  for (const auto& e : env) {
    auto eq = e.find('=');
    if (eq != std::string::npos && std::string_view(e).substr(0, eq) == name)
      return &e;
  }
  return nullptr;
}

namespace {
std::string_view value_of(const std::string& entry) {
  return std::string_view(entry).substr(entry.find('=') + 1);
}
} // namespace

std::vector<std::string> filter_data_dirs(std::string_view data_dirs, std::string_view app_dir) {
  auto dir = components(app_dir);
  std::vector<std::string> kept;
  std::size_t i = 0;
  while (true) {
    auto end = data_dirs.find(':', i);
    auto entry =
        data_dirs.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
    if (!lies_under(entry, dir))
      kept.emplace_back(entry);
    if (end == std::string_view::npos)
      break;
    i = end + 1;
  }
  return kept;
}

std::expected<std::string, JoinError> join_data_dirs(std::vector<std::string> entries) {
  std::string out;
  for (std::size_t k = 0; k < entries.size(); ++k) {
    if (entries[k].find(':') != std::string::npos)
      return std::unexpected(JoinError::SeparatorInEntry);
    if (k > 0)
      out += ':';
    out += entries[k];
  }
  return out;
}

Environment child_environment(const Environment& parent) {
  Environment child = parent;
  const std::string* appimage = find_variable(parent, "APPIMAGE");
  const std::string* appdir = appimage ? find_variable(parent, "APPDIR") : nullptr;
  if (appimage && appdir) {
    for (auto name : kAppImagePathVariables)
      remove_variable(child, name);
    set_variable(child, "PATH", kSystemPath);
    if (const std::string* dirs = find_variable(parent, "XDG_DATA_DIRS")) {
      // Entries come from splitting at ':', so joining them again cannot fail.
      auto joined = join_data_dirs(filter_data_dirs(value_of(*dirs), value_of(*appdir)));
      set_variable(child, "XDG_DATA_DIRS", joined.value_or(std::string{}));
    }
  }
  for (const auto& pair : kWorkaroundPairs) {
    if (find_variable(parent, pair.marker)) {
      remove_variable(child, pair.variable);
      remove_variable(child, pair.marker);
    }
  }
  return child;
}

} // namespace browser
