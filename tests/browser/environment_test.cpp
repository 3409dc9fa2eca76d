#include <algorithm>
#include <gtest/gtest.h>

#include "browser/browser.h"

namespace {

using browser::Environment;

struct FilterCase {
  const char* data_dirs;
  const char* app_dir;
  std::vector<std::string> kept;
};

class FilterDataDirs : public testing::TestWithParam<FilterCase> {};

TEST_P(FilterDataDirs, KeepsEntriesOutsideTheApplicationDirectory) {
  const auto& c = GetParam();
  EXPECT_EQ(browser::filter_data_dirs(c.data_dirs, c.app_dir), c.kept)
      << "XDG_DATA_DIRS=" << c.data_dirs << " APPDIR=" << c.app_dir;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FilterDataDirs,
    testing::Values(
        // The empty entry stays, and a sibling whose name only starts like APPDIR is not under it.
        FilterCase{"/tmp/.mount_x/usr/share::/usr/share:/tmp/.mount_xy/share",
                   "/tmp/.mount_x",
                   {"", "/usr/share", "/tmp/.mount_xy/share"}},
        FilterCase{"/tmp/.mount_ab/usr/share:/tmp/.mount_ab/:/tmp/.mount_abc/usr/share",
                   "/tmp/.mount_ab",
                   {"/tmp/.mount_abc/usr/share"}},
        // Repeated and trailing separators and interior "." do not count, on either side.
        FilterCase{"/tmp//.mount_ab/./usr:/tmp/.mount_ab:/usr", "/tmp/.mount_ab//", {"/usr"}},
        FilterCase{"/a/b", "/a/./b/", {}},
        // Relative or empty entries are never under an absolute directory.
        FilterCase{"tmp/.mount_ab/usr::./tmp/.mount_ab",
                   "/tmp/.mount_ab",
                   {"tmp/.mount_ab/usr", "", "./tmp/.mount_ab"}},
        // An empty application directory covers everything, the empty entry included.
        FilterCase{"/usr/share::rel", "", {}}, FilterCase{"", "", {}}, FilterCase{"", "/x", {""}},
        // The root directory covers every absolute entry.
        FilterCase{"/usr:rel", "/", {"rel"}}));

TEST(JoinDataDirs, JoinsWithColonAndRefusesAnEntryHoldingOne) {
  EXPECT_EQ(browser::join_data_dirs({"", "/usr/share", "/opt"}).value(), ":/usr/share:/opt");
  EXPECT_EQ(browser::join_data_dirs({}).value(), "");
  EXPECT_EQ(browser::join_data_dirs({""}).value(), "");
  EXPECT_FALSE(browser::join_data_dirs({"/a", "/b:/c"}).has_value());
}

std::optional<std::string> get(const Environment& env, std::string_view name) {
  const std::string* e = browser::find_variable(env, name);
  if (!e)
    return std::nullopt;
  return e->substr(name.size() + 1);
}

const std::vector<std::string> kAppImagePaths = {"LD_LIBRARY_PATH",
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
                                                 "GTK_THEME"};

Environment with_app_paths(Environment env) {
  for (const auto& n : kAppImagePaths)
    env.push_back(n + "=/img/" + n);
  env.push_back("PATH=/img/usr/bin:/usr/bin");
  env.push_back("HOME=/home/u");
  return env;
}

TEST(ChildEnvironment, OutsideAnAppImageOnlyTheMarkerRuleApplies) {
  // APPIMAGE alone, or APPDIR alone, is not an AppImage.
  for (const Environment& extra :
       {Environment{}, Environment{"APPIMAGE=/x.AppImage"}, Environment{"APPDIR=/tmp/.mount_x"}}) {
    Environment parent = with_app_paths(extra);
    parent.push_back("XDG_DATA_DIRS=/tmp/.mount_x/share:/usr/share");
    Environment child = browser::child_environment(parent);
    EXPECT_EQ(child, parent);
  }
}

TEST(ChildEnvironment, UnderAnAppImageStripsImagePathsAndResetsPath) {
  Environment parent = with_app_paths({"APPIMAGE=", "APPDIR=/tmp/.mount_x",
                                       "XDG_DATA_DIRS=/tmp/.mount_x/usr/share::/usr/share:"
                                       "/tmp/.mount_xy/share"});
  Environment child = browser::child_environment(parent);
  for (const auto& n : kAppImagePaths)
    EXPECT_FALSE(get(child, n)) << n;
  EXPECT_EQ(get(child, "PATH"), "/usr/local/bin:/usr/bin:/bin");
  EXPECT_EQ(get(child, "XDG_DATA_DIRS"), ":/usr/share:/tmp/.mount_xy/share");
  EXPECT_EQ(get(child, "HOME"), "/home/u");
  EXPECT_EQ(get(child, "APPIMAGE"), "");
  EXPECT_EQ(get(child, "APPDIR"), "/tmp/.mount_x");
}

TEST(ChildEnvironment, UnderAnAppImageDataDirsAreSetEmptyOrLeftAbsent) {
  // An empty APPDIR covers every entry: the variable stays, with the empty value.
  Environment child =
      browser::child_environment({"APPIMAGE=/x", "APPDIR=", "XDG_DATA_DIRS=/usr/share:/opt/share"});
  EXPECT_EQ(get(child, "XDG_DATA_DIRS"), "");
  // Absent stays absent, and PATH is set even when the parent had none.
  child = browser::child_environment({"APPIMAGE=/x", "APPDIR=/tmp/.mount_x"});
  EXPECT_FALSE(get(child, "XDG_DATA_DIRS"));
  EXPECT_EQ(get(child, "PATH"), "/usr/local/bin:/usr/bin:/bin");
}

TEST(ChildEnvironment, RemovesOnlyTheWorkaroundsOurStartUpSet) {
  Environment parent = {// Set by our start-up: marker present (any value).
                        "WEBKIT_DISABLE_DMABUF_RENDERER=1",
                        "CORVINOSTRIA_DESKTOP_DMABUF_WORKAROUND=1", "__NV_DISABLE_EXPLICIT_SYNC=1",
                        "CORVINOSTRIA_DESKTOP_NV_SYNC_WORKAROUND=",
                        // Preset by the user: no marker, so the browser inherits it.
                        "WEBKIT_GST_DISABLE_GL_SINK=0", "OTHER=1"};
  Environment child = browser::child_environment(parent);
  EXPECT_EQ(child, (Environment{"WEBKIT_GST_DISABLE_GL_SINK=0", "OTHER=1"}));

  // A marker without its variable still removes itself.
  child = browser::child_environment({"CORVINOSTRIA_DESKTOP_VIDEO_SINK_WORKAROUND=1", "A=b"});
  EXPECT_EQ(child, (Environment{"A=b"}));
}

TEST(ChildEnvironment, FindVariableTakesTheFirstEntryAndNeedsAnEqualsSign) {
  Environment env = {"NOEQUALS", "A=1", "A=2", "AB=3"};
  EXPECT_EQ(get(env, "A"), "1");
  EXPECT_FALSE(get(env, "NOEQUALS"));
  EXPECT_FALSE(get(env, "B"));
}

} // namespace
