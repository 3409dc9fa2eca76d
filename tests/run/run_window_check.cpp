// run_window_check TITLE LOG -- COMMAND [ARGUMENT...]
//
// Runs COMMAND (its output into LOG), waits until a window titled TITLE is shown on $DISPLAY,
// closes it the way a window manager does when its user clicks the close button (a
// WM_PROTOCOLS/WM_DELETE_WINDOW client message; there is no window manager under Xvfb to send
// it), and expects COMMAND to exit with status 0. Says what went wrong and exits 1 otherwise.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Long enough for a cold start on a loaded two-core machine; the build is done before.
constexpr auto kAppearTimeout = 180s;
constexpr auto kExitTimeout = 60s;
constexpr auto kPoll = 100ms;

[[noreturn]] void fail(const std::string& text) {
  std::fprintf(stderr, "run_window_check: %s\n", text.c_str());
  std::exit(1);
}

// A window can vanish between listing it and reading its properties: that is no error here.
int ignore_x_error(Display*, XErrorEvent*) {
  return 0;
}

std::optional<std::string> title_of(Display* display, Window window) {
  const Atom net_wm_name = XInternAtom(display, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, net_wm_name, 0, 1024, False, utf8, &type, &format, &count,
                         &after, &data) == Success &&
      data != nullptr) {
    std::string title(reinterpret_cast<const char*>(data), count);
    XFree(data);
    if (type == utf8 && format == 8)
      return title;
  }
  char* name = nullptr;
  if (XFetchName(display, window, &name) != 0 && name != nullptr) {
    std::string title(name);
    XFree(name);
    return title;
  }
  return std::nullopt;
}

// Depth first: without a window manager a top-level window is a child of the root; with one, of
// its frame.
Window find_shown(Display* display, Window under, const std::string& title) {
  Window root = None;
  Window parent = None;
  Window* children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(display, under, &root, &parent, &children, &count) == 0)
    return None;
  Window found = None;
  for (unsigned int i = 0; i < count && found == None; ++i) {
    XWindowAttributes attributes;
    if (XGetWindowAttributes(display, children[i], &attributes) != 0 &&
        attributes.map_state == IsViewable && title_of(display, children[i]) == title)
      found = children[i];
    else
      found = find_shown(display, children[i], title);
  }
  if (children != nullptr)
    XFree(children);
  return found;
}

bool takes_delete_window(Display* display, Window window, Atom delete_window) {
  Atom* protocols = nullptr;
  int count = 0;
  bool takes = false;
  if (XGetWMProtocols(display, window, &protocols, &count) != 0) {
    for (int i = 0; i < count; ++i)
      takes = takes || protocols[i] == delete_window;
    XFree(protocols);
  }
  return takes;
}

// False when the window does not take the protocol: a window manager would kill its client.
bool send_delete_window(Display* display, Window window) {
  const Atom wm_protocols = XInternAtom(display, "WM_PROTOCOLS", False);
  const Atom delete_window = XInternAtom(display, "WM_DELETE_WINDOW", False);
  if (!takes_delete_window(display, window, delete_window))
    return false;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = wm_protocols;
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(delete_window);
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, window, False, NoEventMask, &event);
  XFlush(display);
  return true;
}

std::string status_text(int status) {
  if (WIFEXITED(status))
    return "exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status))
    return std::string("was killed by signal ") + strsignal(WTERMSIG(status));
  return "stopped";
}

pid_t start(char** command, const char* log_path) {
  const pid_t pid = fork();
  if (pid < 0)
    fail(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    // A group of its own, so that a command that hangs is stopped with all its children.
    setpgid(0, 0);
    const int log = open(log_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (log < 0 || null < 0 || dup2(null, 0) < 0 || dup2(log, 1) < 0 || dup2(log, 2) < 0)
      _exit(126);
    execvp(command[0], command);
    std::fprintf(stderr, "run_window_check: cannot run %s: %s\n", command[0], std::strerror(errno));
    _exit(127);
  }
  setpgid(pid, pid);
  return pid;
}

std::optional<int> exited(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, WNOHANG) == pid)
    return status;
  return std::nullopt;
}

[[noreturn]] void stop_and_fail(pid_t pid, const std::string& text) {
  kill(-pid, SIGTERM);
  const auto deadline = Clock::now() + 5s;
  while (!exited(pid) && Clock::now() < deadline)
    std::this_thread::sleep_for(kPoll);
  kill(-pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  fail(text);
}

} // namespace

int main(int argc, char** argv) {
  if (argc < 5 || std::strcmp(argv[3], "--") != 0)
    fail("usage: run_window_check TITLE LOG -- COMMAND [ARGUMENT...]");
  const std::string title = argv[1];
  const char* log_path = argv[2];
  char** command = argv + 4;
  const std::string quoted = std::string("'") + title + "'";

  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr)
    fail("cannot open the display (DISPLAY is " +
         std::string(std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "unset") + ")");
  XSetErrorHandler(&ignore_x_error);

  const pid_t pid = start(command, log_path);
  Window window = None;
  for (const auto deadline = Clock::now() + kAppearTimeout; window == None;) {
    if (auto status = exited(pid))
      fail(std::string(command[0]) + " " + status_text(*status) + " before a window titled " +
           quoted + " was shown");
    if (Clock::now() > deadline)
      stop_and_fail(pid, "no window titled " + quoted + " was shown within " +
                             std::to_string(kAppearTimeout.count()) + " s");
    window = find_shown(display, DefaultRootWindow(display), title);
    if (window == None)
      std::this_thread::sleep_for(kPoll);
  }

  if (!send_delete_window(display, window))
    stop_and_fail(pid, "the window " + quoted + " does not take WM_DELETE_WINDOW");
  for (const auto deadline = Clock::now() + kExitTimeout;;) {
    if (auto status = exited(pid)) {
      XCloseDisplay(display);
      if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0)
        fail(std::string(command[0]) + " " + status_text(*status) + " after its window " + quoted +
             " was closed");
      std::printf("run_window_check: %s showed its window %s and exited with status 0 when it "
                  "was closed\n",
                  command[0], quoted.c_str());
      return 0;
    }
    if (Clock::now() > deadline)
      stop_and_fail(pid, std::string(command[0]) + " still runs " +
                             std::to_string(kExitTimeout.count()) + " s after its window " +
                             quoted + " was closed");
    std::this_thread::sleep_for(kPoll);
  }
}
