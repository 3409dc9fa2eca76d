// scripts/build-static-assets, run as the build runs it, on a small project root of its own
// under the build folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// Runs the script under timeout(1), so a script that hangs ends the wait with status 124.
Outcome run_script(const fs::path& root, const fs::path& dist, const fs::path& logs) {
  const std::string script = std::string(CORV_SOURCE_DIR) + "/scripts/build-static-assets";
  const std::string out_path = (logs / "stdout").string();
  const std::string err_path = (logs / "stderr").string();
  std::vector<std::string> args = {"timeout", "-k",          "5",           "120",
                                   script,    root.string(), dist.string(), CORV_MAKE_DEMO_MP4};
  std::vector<char*> argv;
  for (std::string& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, "timeout", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  Outcome outcome;
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start timeout(1): " << std::strerror(spawned);
    return outcome;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  outcome.out = read_all(out_path);
  outcome.err = read_all(err_path);
  return outcome;
}

// A checkout where scripts/setup has not run yet: the web project and its public files are
// there, its installed packages are not. Embedding web/public alone would make a program whose
// window has no start page, so the script must fail before it makes any dist/, with one line
// that names the missing folder and the command that installs it.
TEST(BuildStaticAssets, FailsWithOneLineAndNoDistWhileTheStartScreensPackagesAreMissing) {
  const fs::path root = fs::path(CORV_TEST_WORK_DIR) / "build_script_root";
  fs::remove_all(root);
  fs::create_directories(root / "web");
  fs::copy_file(fs::path(CORV_SOURCE_DIR) / "web/package.json", root / "web/package.json");
  write_file(root / "web/public/favicon.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>");
  write_file(root / "web/public/index.html", "<!doctype html><title>public only</title>");
  const fs::path dist = root / "dist";

  const Outcome outcome = run_script(root, dist, root);

  ASSERT_NE(outcome.status, 124) << "the script did not end within 120 s";
  EXPECT_NE(outcome.status, 0) << "stderr: " << outcome.err;
  EXPECT_EQ(outcome.out, "");
  const std::string modules = (root / "web/node_modules").string();
  EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1) << outcome.err;
  EXPECT_TRUE(outcome.err.ends_with('\n')) << outcome.err;
  EXPECT_THAT(outcome.err, testing::HasSubstr(modules));
  EXPECT_THAT(outcome.err, testing::HasSubstr("scripts/setup"));
  EXPECT_FALSE(fs::exists(dist)) << "the failed run left " << dist;
}

} // namespace
