#pragma once
// The window shell's application: our own thin layer over GTK 3 and WebKitGTK. It owns the
// event loop (main thread), the asynchronous runtime (created on first use), the managed state
// looked up by type, the windows by label, the per-start bridge key, and the command bridge that
// takes page calls through the access check to the command dispatcher.
//
// No GTK or WebKit header is included here: callers never need one.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "manifest/manifest.h"

namespace runtime {
class Pool;
}

namespace shell {

class App;
class Window;

// The bridge's own commands for a page's event subscription. They pass the access check like
// every other command; they never reach the dispatcher.
inline constexpr std::string_view kListenCommand = manifest::kEventListenCommand;
inline constexpr std::string_view kUnlistenCommand = manifest::kEventUnlistenCommand;

// The global object that the bridge script gives pages of the local asset origin:
//   corvinostriaBridge.invoke(command, args) -> Promise<result>; rejects with the error text
//   corvinostriaBridge.listen(event, handler) -> Promise<unlisten: () -> Promise>
// The handler receives the event's JSON payload.
inline constexpr std::string_view kBridgeGlobal = "corvinostriaBridge";

// The answer end of one command call. Move-only; resolve or reject at most once, from any
// thread: the answer is posted to the main thread. Dropped without an answer, the page's call
// gets none either.
class Reply {
public:
  struct State;
  Reply() = default;
  explicit Reply(std::shared_ptr<State> state) : state_(std::move(state)) {}
  Reply(Reply&&) noexcept = default;
  Reply& operator=(Reply&&) noexcept = default;
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply();

  // false when the call was already answered or the answer could not be handed over.
  // Ordered JSON: members reach the page in the order the caller wrote them.
  bool resolve(const nlohmann::ordered_json& result);
  bool reject(std::string_view error_text);
  explicit operator bool() const noexcept { return state_ != nullptr; }

private:
  std::shared_ptr<State> state_;
};

// One command call from a page that passed the key and the access check.
struct CommandCall {
  std::shared_ptr<Window> window; // the calling window
  std::string command;
  nlohmann::json args; // always a JSON object
  Reply reply;
};

// The dispatcher runs on the main thread. It returns false when it does not know the command
// (the shell then rejects the call with its unknown-command text); otherwise it takes
// `call.reply` (typically into a task on the runtime) and answers later.
using CommandDispatcher = std::function<bool(App& app, CommandCall& call)>;

// Runs once, on the main thread, when the event loop first reports that it is ready. An error
// stops the program with the shell's setup-failure message carrying the text.
using SetupHook = std::function<std::expected<void, std::string>(App& app)>;

// Decides whether a page call may go on: ok, or the refusal text the page's call fails with.
using AccessCheck = std::function<std::expected<void, std::string>(const manifest::CommandCall&)>;

// One answer of the local asset origin. `headers` must hold Content-Type too.
struct LocalResponse {
  int status = 200;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::uint8_t> body;
};
// Answers a request of the local asset origin, given its whole URL. Main thread.
using AssetResponder = std::function<LocalResponse(std::string_view url)>;

// An RGBA8 picture, rows top to bottom.
struct Icon {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
};

// The wording of the shell's own rejections, for the dispatcher's argument errors too.
std::string unknown_command_text(std::string_view command);
std::string invalid_arguments_text(std::string_view command, std::string_view argument);

class AppBuilder {
public:
  AppBuilder();
  AppBuilder& name(std::string product_name); // used in the shell's fatal messages
  AppBuilder& dispatcher(CommandDispatcher dispatcher);
  AppBuilder& setup(SetupHook hook);
  AppBuilder& access_check(AccessCheck check);
  AppBuilder& asset_responder(AssetResponder responder);
  AppBuilder& default_window_icon(Icon icon);
  // The application context: wires the command authority as the access check, the asset source
  // as the responder of the local asset origin and the window icon as the default icon.
  AppBuilder& context(std::shared_ptr<const manifest::AppContext> context);

  // Main thread. Fails when the window system cannot be opened.
  std::expected<std::unique_ptr<App>, std::string> build();

private:
  friend class App;
  std::string name_ = "application";
  CommandDispatcher dispatcher_;
  SetupHook setup_;
  AccessCheck access_;
  AssetResponder responder_;
  Icon icon_;
  std::shared_ptr<const manifest::AppContext> context_;
};

class App {
public:
  struct Impl;
  explicit App(std::unique_ptr<Impl> impl);
  ~App(); // stops the runtime (joining its threads) before the windows go
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Runs the event loop on the main thread until the last window closes or quit() is called.
  // Returns the process exit status: 0, or 1 after a failed setup hook (whose message the shell
  // has written to standard error). An error when the loop cannot start.
  std::expected<int, std::string> run();
  // Ends the event loop; any thread.
  void quit();

  // The asynchronous runtime, created on first use; any thread.
  runtime::Pool& runtime();

  // Queues `job` on the main thread; false when it could not be handed over. Any thread.
  bool post_to_main(std::function<void()> job);

  // The user's home directory as the platform knows it (HOME, else the password database);
  // nothing when there is none. Any thread.
  std::optional<std::string> home_dir() const;

  // The window with this label, or null; any thread.
  std::shared_ptr<Window> window(std::string_view label) const;

  // State looked up by type. Fetching a type that was never registered is a program fault
  // (std::logic_error). Any thread.
  template <class T> void manage(std::shared_ptr<T> value) {
    std::lock_guard lock(state_mutex_);
    state_[std::type_index(typeid(T))] = std::move(value);
  }
  template <class T> std::shared_ptr<T> state() const {
    std::lock_guard lock(state_mutex_);
    auto it = state_.find(std::type_index(typeid(T)));
    if (it == state_.end()) {
      throw std::logic_error(std::string("state not registered: ") + typeid(T).name());
    }
    return std::static_pointer_cast<T>(it->second);
  }

  Impl& impl() noexcept { return *impl_; }

private:
  std::unique_ptr<Impl> impl_;
  mutable std::mutex state_mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> state_;
};

} // namespace shell
