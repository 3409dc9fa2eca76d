/*
 * Starts the desktop application and links the window shell to the Desktop state. run builds the
 * application context on a separate thread, hands the shell its setup hook and command dispatcher,
 * then runs the event loop. The setup hook needs a fixed order: the transport first, then the
 * Desktop that holds it, then the window whose callbacks and commands use that Desktop. Commands
 * from the page arrive in dispatch_command, which checks their arguments, moves the reply into a
 * job on the Desktop's executor and returns before the answer exists.
 */
#include "desktop/app.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <pthread.h>
#include <stdexcept>
#include <vector>

#include "assets/asset_source.h"
#include "core/local_origin.h"
#include "core/log.h"
#include "desktop/desktop.h"
#include "manifest/manifest.h"
#include "runtime/pool.h"
#include "shell/app.h"
#include "shell/window.h"
#include "transport/transport.h"

namespace desktop {

namespace {

constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;

// std::exit does not unwind the stack, so destructors of the callers' local objects do not run.
[[noreturn]] void fatal(std::string_view message) {
  core::log_line(message);
  std::exit(1);
}

// Window "main" as the desktop reaches it: looked up by label on every request, so requests
// made before the window exists (or after it closed) report that they could not be handed over.
class ShellWindowOps final : public WindowOps {
public:
  explicit ShellWindowOps(shell::App& app) : app_(app) {}
  bool exists() override { return main() != nullptr; }
  bool emit_status(const std::string& status) override {
    auto w = main();
    // The text is parsed back into JSON only when the window exists; malformed text would throw
    // here, so status must be valid JSON.
    return w && w->emit(std::string(kStatusEvent), nlohmann::ordered_json::parse(status));
  }
  bool navigate(const std::string& url) override {
    auto w = main();
    return w && w->navigate(url);
  }
  bool add_cookie(shell::Cookie cookie) override {
    auto w = main();
    return w && w->add_cookie(std::move(cookie));
  }
  bool delete_cookie(std::string_view name, std::string_view domain,
                     std::string_view path) override {
    auto w = main();
    return w && w->delete_cookie(std::string(name), std::string(domain), std::string(path));
  }
  bool focus() override {
    auto w = main();
    return w && w->focus();
  }
  bool post_to_main(std::function<void()> job) override {
    return app_.post_to_main(std::move(job));
  }

private:
  // The shared pointer keeps the window object alive for the length of one operation, even if the
  // window closes meanwhile.
  std::shared_ptr<shell::Window> main() { return app_.window("main"); }
  shell::App& app_;
};

// One function object shared by the test setter and the context thread. It has no lock; a hook set
// before the thread is created is visible to it.
std::function<void()>& context_thread_hook() {
  static std::function<void()> hook;
  return hook;
}

// Lives on the stack of context_on_own_thread; the new thread fills it, and it is read only after
// the join.
struct ContextJob {
  std::shared_ptr<const manifest::AppContext> context;
};

void* build_context(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  if (const auto& hook = context_thread_hook())
    hook();
  // No exception may leave a thread function, as that would terminate the process, so each one
  // becomes a log line and exit status 101, distinct from the 1 used by fatal. The hook above runs
  // outside this block and must not throw.
  try {
    job->context = std::make_shared<const manifest::AppContext>(
        manifest::generate_context(assets::AssetSource::embedded()));
  } catch (const std::exception& e) {
    std::string line = "failed to build the application context: ";
    line += e.what();
    core::log_line(line);
    std::exit(101);
  } catch (...) {
    core::log_line("failed to build the application context");
    std::exit(101);
  }
  return nullptr;
}

// The context is built on a thread of its own with a large stack, joined at once.
std::shared_ptr<const manifest::AppContext> context_on_own_thread() {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0)
    fatal("failed to spawn the context thread");
  pthread_attr_setstacksize(&attr, kContextStackBytes);
  ContextJob job;
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, &build_context, &job);
  // The attributes matter only during creation, so they are released before the result is checked,
  // on both paths.
  pthread_attr_destroy(&attr);
  if (rc != 0)
    fatal("failed to spawn the context thread");
  // job and its context are read only after this join: it guarantees that the thread has finished
  // writing and no longer points into this stack frame.
  pthread_join(thread, nullptr);
  return job.context;
}

} // namespace

namespace testing {
void on_context_thread(std::function<void()> hook) {
  context_thread_hook() = std::move(hook);
}
} // namespace testing

std::expected<void, std::string> setup_desktop(shell::App& app, const core::Settings& settings) {
  runtime::Pool& pool = app.runtime();
  auto ex = pool.executor();
  // Stays null on any failure: whichever step failed, the start-up only says that the transport
  // is unavailable.
  std::shared_ptr<transport::Transport> started;
  // block_on holds this thread until the server has started or failed. A result without a value
  // becomes null through value_or, and a std::exception leaves started null, so both end at the
  // check below.
  try {
    started =
        runtime::block_on(ex, transport::start_loopback_server(ex, settings)).value_or(nullptr);
  } catch (const std::exception&) {
  }
  if (!started)
    return std::unexpected(std::string(kTransportUnavailable));

  auto desktop =
      std::make_shared<Desktop>(started, settings, std::make_shared<ShellWindowOps>(app), ex);
  // Registered before the window is built, because dispatch_command fetches this state as soon as
  // a page sends a command.
  app.manage<Desktop>(desktop);

  // The window's callbacks hold only a weak pointer, so they do not keep the Desktop and its
  // transport alive. Once it is gone, navigations and frame loads are refused and new-window
  // requests are ignored.
  std::weak_ptr<Desktop> weak = desktop;
  auto window =
      shell::WindowBuilder(app, "main", std::string(core::kStartPageUrl))
          .title("corvinostrIA")
          .inner_size(1140, 800)
          .min_inner_size(760, 650)
          .ephemeral(true)
          .devtools(false)
          .on_navigation([weak](const std::string& address) {
            auto d = weak.lock();
            return d ? handle_navigation_text(d, address) : shell::NavigationDecision::Refuse;
          })
          .frame_rule([weak](const std::string& address) {
            auto d = weak.lock();
            return d ? handle_frame_navigation_text(d, address) : shell::NavigationDecision::Refuse;
          })
          .on_new_window([weak](const std::string& address) {
            if (auto d = weak.lock())
              handle_new_window_text(d, address);
          })
          .build();
  if (!window)
    return std::unexpected(window.error());

  // The home directory as the window shell's path service gives it.
  boost::asio::co_spawn(ex, probe_local_agent(desktop, app.home_dir()), boost::asio::detached);
  // The probe is detached and holds its own pointer to the Desktop, so setup succeeds without
  // waiting for the agent.
  return {};
}

int run(const core::Settings& settings, std::function<void(shell::App&)> on_built) {
  shell::AppBuilder builder;
  builder.name("corvinostrIA");
  builder.dispatcher(&dispatch_command);
  // Captured by reference, and the Desktop keeps a reference too, hence the caller's duty to keep
  // settings alive.
  builder.setup([&settings](shell::App& app) { return setup_desktop(app, settings); });
  builder.context(context_on_own_thread());

  auto app = builder.build();
  if (!app)
    fatal(std::string(kRuntimeUnavailable) + ": " + app.error());
  if (on_built)
    on_built(**app);
  auto status = (*app)->run();
  if (!status)
    fatal(std::string(kRuntimeUnavailable) + ": " + status.error());
  return *status;
}

namespace {

// An answer that cannot be handed over is dropped: the page that asked is gone, or was
// answered already.
void answer(shell::Reply& reply, const CommandResult& result) {
  if (result) {
    (void)reply.resolve(*result);
  } else {
    (void)reply.reject(result.error());
  }
}

} // namespace

// Returning false means the name is unknown and the reply is untouched; true means the reply has
// been answered or moved into a job, including when an argument is rejected.
bool dispatch_command(shell::App& app, shell::CommandCall& call) {
  enum class Which { Status, Cancel, Begin };
  Which which;
  if (call.command == "desktop_status") {
    which = Which::Status;
  } else if (call.command == "cancel_login") {
    which = Which::Cancel;
  } else if (call.command == "begin_login") {
    which = Which::Begin;
  } else {
    return false;
  }

  std::string locale;
  bool explicit_language = false;
  // Only begin_login takes arguments. The checks cover presence and JSON type, locale first, so a
  // call lacking both is rejected for locale. A string such as "fr" passes here and reaches
  // begin_login unchanged.
  if (which == Which::Begin) {
    auto it = call.args.find("locale");
    if (it == call.args.end() || !it->is_string()) {
      answer(call.reply, std::unexpected(shell::invalid_arguments_text(call.command, "locale")));
      return true;
    }
    locale = it->get<std::string>();
    auto ex = call.args.find("explicitLanguage");
    if (ex == call.args.end() || !ex->is_boolean()) {
      answer(call.reply,
             std::unexpected(shell::invalid_arguments_text(call.command, "explicitLanguage")));
      return true;
    }
    explicit_language = ex->get<bool>();
  }

  auto d = app.state<Desktop>();
  // The label is copied now, but the address is read only when the command asks for it. The weak
  // pointer lets the window go in the meantime; the address is then empty.
  std::weak_ptr<shell::Window> window = call.window;
  Caller caller{call.window ? call.window->label() : std::string(), [window] {
                  auto w = window.lock();
                  return w ? w->current_url() : std::string();
                }};
  // post never runs the job inline, so the shell's thread is not held up by the command. The job
  // owns the reply and a share of the Desktop; call.reply must not be used after this.
  boost::asio::post(d->executor,
                    [d, which, caller = std::move(caller), reply = std::move(call.reply),
                     locale = std::move(locale), explicit_language]() mutable {
                      switch (which) {
                      case Which::Status:
                        answer(reply, desktop_status(*d, caller));
                        break;
                      case Which::Cancel:
                        answer(reply, cancel_login(*d, caller));
                        break;
                      case Which::Begin:
                        // Takes the shared pointer, not a reference as the other two do, because
                        // the login task it can lead to outlives this job.
                        answer(reply, begin_login(d, caller, locale, explicit_language));
                        break;
                      }
                    });
  return true;
}

} // namespace desktop
