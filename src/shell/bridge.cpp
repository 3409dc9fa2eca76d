// The command bridge between page script and the program: the script that local pages receive,
// the checks every message passes (key, origin class, access), the shell's own event
// subscription commands, and the answer path back to the page.
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "core/local_origin.h"
#include "core/log.h"
#include "runtime/main_thread.h"
#include "shell/detail.h"

namespace shell {

namespace detail {

namespace {

// Replies held without an answer (main thread only). Bounded, so that a page posting junk
// cannot grow it without end; the oldest is released first (WebKit then answers undefined).
constexpr std::size_t kMaxParkedReplies = 64;
std::deque<WebKitScriptMessageReply*>& parked() {
  static std::deque<WebKitScriptMessageReply*> replies;
  return replies;
}

std::string js_string(std::string_view text) {
  return nlohmann::json(std::string(text))
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace

void defer_to_main(std::function<void()> job) {
  // runtime::post_to_main always queues, even on the main thread itself.
  runtime::post_to_main(std::move(job));
}

bool is_local_page(std::string_view uri) {
  const std::string origin =
      std::string(core::kLocalScheme) + "://" + std::string(core::kLocalHost);
  if (!uri.starts_with(origin)) {
    return false;
  }
  if (uri.size() == origin.size()) {
    return true;
  }
  const char next = uri[origin.size()];
  return next == '/' || next == '?' || next == '#';
}

bool shows_local_page(const Window::Impl& w) {
  if (w.view == nullptr || !is_local_page(w.committed_url)) {
    return false;
  }
  const char* uri = webkit_web_view_get_uri(w.view);
  return uri != nullptr && is_local_page(uri);
}

void park_reply(WebKitScriptMessageReply* reply) {
  auto& replies = parked();
  replies.push_back(webkit_script_message_reply_ref(reply));
  while (replies.size() > kMaxParkedReplies) {
    webkit_script_message_reply_unref(replies.front());
    replies.pop_front();
  }
}

void release_parked_replies() {
  auto& replies = parked();
  for (auto* r : replies) {
    webkit_script_message_reply_unref(r);
  }
  replies.clear();
}

std::string bridge_script(std::string_view key) {
  // The script keeps its own references to the message port and the key in a closure that page
  // script cannot reach, and exposes a frozen, non-enumerable object that cannot be replaced.
  std::string s;
  s += "(function () {\n'use strict';\n";
  s += "if (location.protocol !== " + js_string(std::string(core::kLocalScheme) + ":") +
       " || location.host !== " + js_string(core::kLocalHost) + ") { return; }\n";
  s += "var handlers = window.webkit && window.webkit.messageHandlers;\n";
  s += "var port = handlers && handlers[" + js_string(kMessageHandler) + "];\n";
  s += "if (!port || window.hasOwnProperty(" + js_string(kBridgeGlobal) + ")) { return; }\n";
  s += "var post = port.postMessage.bind(port);\n";
  s += "var KEY = " + js_string(key) + ";\n";
  s += "var LISTEN = " + js_string(kListenCommand) + ";\n";
  s += "var UNLISTEN = " + js_string(kUnlistenCommand) + ";\n";
  s += R"JS(var listeners = new Map();
var nextId = 1;
function textOf(e) {
  if (typeof e === 'string') { return e; }
  if (e && typeof e.message === 'string') { return e.message; }
  return String(e);
}
function invoke(command, args) {
  var message;
  try {
    message = JSON.stringify({ key: KEY, command: String(command),
                               args: args === undefined ? {} : args });
  } catch (e) {
    return Promise.reject(textOf(e));
  }
  // Results travel as JSON text: WebKit's hand-over of an object value loses the order of its
  // members, which callers rely on.
  return post(message).then(function (text) { return JSON.parse(text); },
                            function (e) { throw textOf(e); });
}
function listen(event, handler) {
  if (typeof handler !== 'function') {
    return Promise.reject('listen needs a handler function');
  }
  var name = String(event);
  return invoke(LISTEN, { event: name }).then(function () {
    var id = nextId++;
    listeners.set(id, { event: name, handler: handler });
    return function unlisten() {
      if (!listeners.delete(id)) { return Promise.resolve(null); }
      return invoke(UNLISTEN, { event: name });
    };
  });
}
function deliver(key, event, payload) {
  if (key !== KEY) { return; }
  listeners.forEach(function (l) {
    if (l.event !== event) { return; }
    try { l.handler(payload); } catch (e) { console.error(e); }
  });
}
)JS";
  s += "Object.defineProperty(window, " + js_string(kBridgeGlobal) +
       ", { value: Object.freeze({ invoke: invoke, listen: listen, deliver: deliver }),"
       " enumerable: false, writable: false, configurable: false });\n";
  s += "})();\n";
  return s;
}

std::string event_script(std::string_view key, std::string_view event,
                         const nlohmann::ordered_json& payload) {
  // The web view runs this in whatever page it shows when the script arrives, which may no
  // longer be the page emit checked. So the address is checked first, and only through
  // `location`, whose members no page can redefine; nothing the page can put a getter on (the
  // bridge's global above all) is touched before that. Strict, so that a getter the page did
  // manage to plant could not reach this function (and the key in its text) through `caller`.
  std::string s;
  s += "(function () { 'use strict';";
  s += " if (location.protocol !== " + js_string(std::string(core::kLocalScheme) + ":") +
       " || location.host !== " + js_string(core::kLocalHost) + ") { return; }";
  s += " var b = window[" + js_string(kBridgeGlobal) + "];";
  s += " if (b) { b.deliver(" + js_string(key) + ", " + js_string(event) + ", " +
       payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "); } })();";
  return s;
}

void run_event_script(Window::Impl& w, std::string_view event,
                      const nlohmann::ordered_json& payload, std::function<void(bool)> ran) {
  const std::string script = event_script(w.app->impl().key.expose(), event, payload);
  if (w.event_script_seen) {
    w.event_script_seen(script);
  }
  GAsyncReadyCallback finished = nullptr;
  gpointer data = nullptr;
  if (ran) {
    finished = [](GObject* source, GAsyncResult* result, gpointer data) {
      std::unique_ptr<std::function<void(bool)>> told(
          static_cast<std::function<void(bool)>*>(data));
      GError* error = nullptr;
      JSCValue* value =
          webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
      const bool ok = error == nullptr;
      g_clear_object(&value);
      g_clear_error(&error);
      (*told)(ok);
    };
    data = new std::function<void(bool)>(std::move(ran));
  }
  webkit_web_view_evaluate_javascript(w.view, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, finished, data);
}

void handle_bridge_message(Window& window, JSCValue* message, WebKitScriptMessageReply* reply) {
  Window::Impl& w = window.impl();
  App& app = *w.app;
  App::Impl& a = app.impl();

  // Anything but a well-formed message with the right key is dropped without an answer.
  if (w.view == nullptr || !jsc_value_is_string(message)) {
    park_reply(reply);
    return;
  }
  char* raw = jsc_value_to_string(message);
  nlohmann::json parsed = nlohmann::json::parse(raw != nullptr ? raw : "", nullptr, false);
  g_free(raw);
  if (!parsed.is_object()) {
    park_reply(reply);
    return;
  }
  auto key = parsed.find("key");
  auto command = parsed.find("command");
  if (key == parsed.end() || !key->is_string() || command == parsed.end() ||
      !command->is_string() ||
      !core::ct_equal(key->get_ref<const std::string&>(), a.key.expose())) {
    park_reply(reply);
    return;
  }
  const std::string name = command->get<std::string>();

  auto state = std::make_shared<Reply::State>();
  state->reply = webkit_script_message_reply_ref(reply);
  state->context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)));
  Reply answer(std::move(state));

  // The origin class comes from the address the web view shows now, never from the page.
  const auto origin =
      shows_local_page(w) ? manifest::OriginClass::Local : manifest::OriginClass::Remote;
  const manifest::CommandCall call{name, w.label, w.label, origin};
  std::expected<void, std::string> allowed = std::unexpected("command not allowed: " + name);
  if (a.access) {
    try {
      allowed = a.access(call);
    } catch (const std::exception& e) {
      core::log_line(std::string("shell: access check failed: ") + e.what());
      allowed = std::unexpected("command not allowed: " + name);
    }
  }
  if (!allowed) {
    answer.reject(allowed.error());
    return;
  }

  auto args = parsed.find("args");
  nlohmann::json arguments = nlohmann::json::object();
  if (args != parsed.end()) {
    if (!args->is_object()) {
      answer.reject(invalid_arguments_text(name, "args"));
      return;
    }
    arguments = std::move(*args);
  }

  if (name == kListenCommand || name == kUnlistenCommand) {
    auto event = arguments.find("event");
    if (event == arguments.end() || !event->is_string() ||
        event->get_ref<const std::string&>().empty()) {
      answer.reject(invalid_arguments_text(name, "event"));
      return;
    }
    // Delivery is filtered by the page's own listeners; the shell keeps no subscription list.
    answer.resolve(nullptr);
    return;
  }

  auto self = w.self.lock();
  CommandCall dispatched{self, name, std::move(arguments), std::move(answer)};
  bool handled = false;
  if (a.dispatcher) {
    try {
      handled = a.dispatcher(app, dispatched);
    } catch (const std::exception& e) {
      // A fault in the dispatcher: the call gets no answer.
      core::log_line(std::string("shell: command dispatcher failed: ") + e.what());
      return;
    }
  }
  if (!handled && dispatched.reply) {
    dispatched.reply.reject(unknown_command_text(name));
  }
}

} // namespace detail

// --- Reply -------------------------------------------------------------------------------

Reply::State::~State() {
  if (reply != nullptr) {
    if (!answered) {
      detail::park_reply(reply);
    }
    webkit_script_message_reply_unref(reply);
  }
  if (context != nullptr) {
    g_object_unref(context);
  }
}

Reply::~Reply() {
  if (state_) {
    // The last reference goes on the main thread, where WebKit objects may be released.
    detail::defer_to_main([s = std::move(state_)]() mutable { s.reset(); });
  }
}

bool Reply::resolve(const nlohmann::ordered_json& result) {
  if (!state_ || state_->answered.exchange(true)) {
    return false;
  }
  std::string text = result.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  detail::defer_to_main([s = state_, text = std::move(text)] {
    JSCValue* value = jsc_value_new_string(s->context, text.c_str());
    webkit_script_message_reply_return_value(s->reply, value);
    g_object_unref(value);
  });
  return true;
}

bool Reply::reject(std::string_view error_text) {
  if (!state_ || state_->answered.exchange(true)) {
    return false;
  }
  detail::defer_to_main([s = state_, text = std::string(error_text)] {
    webkit_script_message_reply_return_error_message(s->reply, text.c_str());
  });
  return true;
}

} // namespace shell
