/*
 * Gathers the parts of the application in a builder, runs the GTK event loop with them, and takes
 * everything down in a fixed order. The builder moves its parts into App::Impl and connects the
 * activate signal, through which run() later reaches the setup hook. The window map and the
 * runtime pool each have their own mutex, since other threads may ask for them. Quitting is queued
 * for the main thread and guarded by a shared flag that the destructor clears.
 */
#include "shell/app.h"

#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "core/log.h"
#include "runtime/main_thread.h"
#include "runtime/pool.h"
#include "shell/detail.h"

namespace shell {

namespace {

void on_activate(GApplication*, gpointer data) {
  auto* impl = static_cast<App::Impl*>(data);
  // The loop may report "ready" more than once (a second activation); setup runs once.
  if (impl->setup_ran) {
    return;
  }
  // Set before the hook runs, so an activation arriving while it is still at work does not start
  // it again.
  impl->setup_ran = true;
  // A default-constructed expected holds success, so an application without a hook passes the
  // check below.
  std::expected<void, std::string> result;
  if (impl->setup) {
    try {
      result = impl->setup(*impl->self);
    } catch (const std::exception& e) {
      result = std::unexpected(std::string(e.what()));
    }
  }
  if (!result) {
    core::log_line("error while running " + impl->name + ": setup failed: " + result.error());
    // run() prefers a non-zero value here to the loop's own status, so a failed setup gives 1 even
    // though the loop ends normally.
    impl->exit_status = 1;
    impl->self->quit();
  }
}

void destroy_windows(App::Impl& impl) {
  std::vector<std::shared_ptr<Window>> windows;
  {
    // Only the copying happens under the lock: destroying a window runs its destroy handler, which
    // takes this same mutex and erases the map entry. The copies also keep the Window objects
    // alive meanwhile.
    std::lock_guard lock(impl.windows_mutex);
    for (auto& [label, w] : impl.windows) {
      windows.push_back(w);
    }
  }
  for (auto& w : windows) {
    if (w->impl().gtk_window != nullptr) {
      gtk_widget_destroy(w->impl().gtk_window);
    }
  }
}

} // namespace

std::string unknown_command_text(std::string_view command) {
  return "unknown command: " + std::string(command);
}

std::string invalid_arguments_text(std::string_view command, std::string_view argument) {
  return "invalid argument \"" + std::string(argument) + "\" for command " + std::string(command);
}

AppBuilder::AppBuilder() = default;

AppBuilder& AppBuilder::name(std::string product_name) {
  name_ = std::move(product_name);
  return *this;
}
AppBuilder& AppBuilder::dispatcher(CommandDispatcher dispatcher) {
  dispatcher_ = std::move(dispatcher);
  return *this;
}
AppBuilder& AppBuilder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}
AppBuilder& AppBuilder::access_check(AccessCheck check) {
  access_ = std::move(check);
  return *this;
}
AppBuilder& AppBuilder::asset_responder(AssetResponder responder) {
  responder_ = std::move(responder);
  return *this;
}
AppBuilder& AppBuilder::default_window_icon(Icon icon) {
  icon_ = std::move(icon);
  return *this;
}

std::expected<std::unique_ptr<App>, std::string> AppBuilder::build() {
  if (!gtk_init_check(nullptr, nullptr)) {
    return std::unexpected(std::string("cannot open the display"));
  }
  auto impl = std::make_unique<App::Impl>();
  // The parts leave the builder from here on; a display failure above still leaves them in place.
  impl->name = std::move(name_);
  impl->dispatcher = std::move(dispatcher_);
  impl->setup = std::move(setup_);
  impl->access = std::move(access_);
  impl->responder = std::move(responder_);
  impl->icon = std::move(icon_);
  impl->context = std::move(context_);
  impl->key = core::random_token();
  // No application id: the program is not registered with the desktop environment under one,
  // and two instances never talk to each other.
  impl->gtk = gtk_application_new(nullptr, G_APPLICATION_NON_UNIQUE);
  if (impl->gtk == nullptr) {
    return std::unexpected(std::string("cannot create the application"));
  }
  auto app = std::make_unique<App>(std::move(impl));
  // The Impl stays at this address for the App's whole life, so it can serve as signal data and as
  // the key for disconnecting later.
  App::Impl* raw = &app->impl();
  raw->self = app.get();
  g_signal_connect(raw->gtk, "activate", G_CALLBACK(on_activate), raw);
  return app;
}

App::App(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

App::~App() {
  // Managed state may own objects bound to the runtime (sockets, timers of an HTTP client): let
  // it go while the runtime still exists. A task that still holds a reference drops it when the
  // runtime stops below.
  {
    decltype(state_) states;
    {
      // Swapped out under the lock but destroyed after it is released, so a destructor that calls
      // state() or manage() cannot deadlock.
      std::lock_guard lock(state_mutex_);
      states.swap(state_);
    }
  }
  // Tasks on the runtime may still hold windows and post work; stop them first.
  {
    std::unique_ptr<runtime::Pool> pool;
    {
      // The pool's threads are joined without this lock; a task waiting for it in runtime() could
      // otherwise never finish.
      std::lock_guard lock(impl_->runtime_mutex);
      pool = std::move(impl_->pool);
    }
    pool.reset();
  }
  // The destroy handlers still use the Impl's window map and mutex, so this must precede the
  // Impl's end.
  destroy_windows(*impl_);
  *impl_->alive = false;
  detail::release_parked_replies();
  if (impl_->gtk != nullptr) {
    // The unref drops just this reference; were the object to live on, a connected handler would
    // be left with a dangling Impl.
    g_signal_handlers_disconnect_by_data(impl_->gtk, impl_.get());
    g_object_unref(impl_->gtk);
  }
}

std::expected<int, std::string> App::run() {
  GError* error = nullptr;
  // Registering before the run lets the caller receive the error text.
  if (!g_application_register(G_APPLICATION(impl_->gtk), nullptr, &error)) {
    std::string text = error != nullptr ? error->message : "cannot register the application";
    g_clear_error(&error);
    return std::unexpected(text);
  }
  const int status = g_application_run(G_APPLICATION(impl_->gtk), 0, nullptr);
  if (impl_->exit_status != 0) {
    return impl_->exit_status;
  }
  return status;
}

void App::quit() {
  // The raw pointer may outlive the Impl, so the job reads its own share of the flag first. Being
  // queued, a quit from a failed setup acts only after on_activate has returned.
  detail::defer_to_main([impl = impl_.get(), alive = impl_->alive] {
    if (!*alive) {
      return;
    }
    destroy_windows(*impl);
    g_application_quit(G_APPLICATION(impl->gtk));
  });
}

runtime::Pool& App::runtime() {
  std::lock_guard lock(impl_->runtime_mutex);
  if (!impl_->pool) {
    impl_->pool = std::make_unique<runtime::Pool>();
  }
  return *impl_->pool;
}

bool App::post_to_main(std::function<void()> job) {
  return runtime::post_to_main(std::move(job));
}

std::optional<std::string> App::home_dir() const {
  const char* home = g_get_home_dir();
  if (home == nullptr || *home == '\0') {
    return std::nullopt;
  }
  return std::string(home);
}

std::shared_ptr<Window> App::window(std::string_view label) const {
  std::lock_guard lock(impl_->windows_mutex);
  auto it = impl_->windows.find(label);
  return it == impl_->windows.end() ? nullptr : it->second;
}

} // namespace shell
