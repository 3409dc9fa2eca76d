/*
 * Decides how each request to the loopback listener is answered. A peer outside loopback is
 * refused first; the sign-in callback is then handled without a session, because its state value
 * must match a pending callback. Everything else needs a current session and must pass the Host,
 * Origin and cookie checks. Only then can a request change the shared locale, end the session,
 * reach the identify route or be relayed.
 */
#include "transport/handler.h"

#include "auth/url_predicates.h"
#include "core/ascii.h"
#include "core/log.h"
#include "core/secret.h"
#include "transport/identify.h"
#include "transport/relay.h"
#include "transport/responses.h"
#include "url/url.h"

namespace transport {

namespace {

constexpr std::string_view kLogoutPath = "/cdn-cgi/access/logout";
constexpr std::string_view kIdentifyPath = "/__desktop/agent/identify";
constexpr std::size_t kMaxCallbackQuery = 32768;
constexpr std::size_t kMaxCode = 16384;

bool allowed_method(std::string_view m) {
  return m == "GET" || m == "HEAD" || m == "POST" || m == "PUT" || m == "PATCH" || m == "DELETE";
}

// A decoded name or value of the callback query; wiped however the route ends.
struct WipedText {
  std::string text;
  WipedText() = default;
  WipedText(const WipedText&) = delete;
  WipedText& operator=(const WipedText&) = delete;
  ~WipedText() { core::wipe(text); }
};

// One half of a form pair, decoded straight into `out`: "+" as a space, then "%XX" as its byte
// (anything else, a stray "%" included, stays as it is). The buffer is sized once, so no copy
// of a code or a state is left behind in memory given back by a growing or temporary string.
void decode_form_part(std::string_view part, WipedText& out) {
  out.text.reserve(part.size());
  url::append_percent_decoded(out.text, part, /*plus_as_space=*/true);
}

// A locale cookie of exactly "es" or "en" wins; otherwise the Accept-Language of a script request
// decides by its first two letters. "es-AR" selects "es", while "fr" leaves the current locale as
// it was.
void update_language(Transport& t, const Headers& headers) {
  if (auto cookie = find_cookie(headers, kLocaleCookie);
      cookie && (*cookie == "es" || *cookie == "en")) {
    set_locale(t, *cookie);
    return;
  }
  auto lang = xhr_accept_language(header_text(first_header(headers, "Accept-Language")), headers);
  if (!lang || lang->size() < 2)
    return;
  if (lang->starts_with("en"))
    set_locale(t, "en");
  else if (lang->starts_with("es"))
    set_locale(t, "es");
}

} // namespace

bool is_loopback_peer(const boost::asio::ip::address& peer) {
  if (peer.is_v4())
    return peer.to_v4().to_bytes()[0] == 127;
  return peer.to_v6() == boost::asio::ip::address_v6::loopback();
}

// Absent and malformed both come back as nullopt, so a caller that must tell them apart has to
// look at the raw header first.
std::optional<std::string_view> header_text(std::optional<std::string_view> value) {
  if (!value || !core::is_header_text(*value))
    return std::nullopt;
  return value;
}

// The result is a view into the header's own storage, so it must not outlive the headers. Names
// match by exact case, and the value starts after the first "=": in "a=1; b=x=y", b is "x=y".
std::optional<std::string_view> find_cookie(const Headers& headers, std::string_view name) {
  auto header = header_text(first_header(headers, "Cookie"));
  if (!header)
    return std::nullopt;
  std::optional<std::string_view> found;
  std::string_view rest = *header;
  for (;;) {
    const auto semi = rest.find(';');
    std::string_view piece = core::trim_blanks(rest.substr(0, semi));
    if (const auto eq = piece.find('='); eq != std::string_view::npos) {
      if (piece.substr(0, eq) == name) {
        if (found)
          return std::nullopt; // named twice: neither counts
        found = piece.substr(eq + 1);
      }
    }
    if (semi == std::string_view::npos)
      break;
    rest.remove_prefix(semi + 1);
  }
  return found;
}

bool authorize_transport_request(const Transport& t, const Headers& headers,
                                 std::string_view token) {
  auto host_value = header_text(first_header(headers, "Host"));
  if (!host_value || *host_value != t.loopback_host())
    return false;
  // A missing Origin is accepted, but one that is present and unreadable is refused. Testing only
  // header_text's result would treat the second case like the first.
  if (auto o = first_header(headers, "Origin")) {
    auto text = header_text(o);
    if (!text || *text != t.origin)
      return false;
  }
  auto cookie = find_cookie(headers, kSessionCookie);
  return cookie && core::ct_equal(*cookie, token);
}

std::optional<std::string_view> xhr_accept_language(std::optional<std::string_view> accept_language,
                                                    const Headers& headers) {
  auto xrw = first_header(headers, "X-Requested-With");
  if (!xrw || *xrw != "XMLHttpRequest")
    return std::nullopt;
  return accept_language;
}

// Failures before the pending callback is taken leave it untouched. Once it is taken, exactly one
// result is sent to its receiver, either the code or NotAuthorized.
LoopbackResponse handle_oauth_callback(Transport& t, const LoopbackRequest& request) {
  auto failure = [&] { return render_callback_page(current_locale(t), false); };
  if (request.method != "GET")
    return failure();
  auto host = header_text(first_header(request.headers, "Host"));
  if (!host || *host != t.loopback_host())
    return failure();

  std::string_view target = request.target;
  const auto q = target.find('?');
  const std::string_view raw_query = q == std::string_view::npos ? "" : target.substr(q + 1);
  if (raw_query.size() > kMaxCallbackQuery)
    return failure();

  // Pair by pair, in order: the first fault ends the route without reading further.
  std::optional<core::Secret> code;
  std::optional<core::Secret> state;
  bool error = false;
  // A start of size + 1 marks the end. For "a=1&b=2" (7 bytes) start goes 0, 4, 8 and the loop
  // stops; a trailing "&" just yields an empty piece, which is skipped.
  for (std::size_t start = 0; start <= raw_query.size();) {
    const auto amp = raw_query.find('&', start);
    const std::string_view piece = raw_query.substr(
        start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    start = amp == std::string_view::npos ? raw_query.size() + 1 : amp + 1;
    if (piece.empty())
      continue;
    const auto eq = piece.find('=');
    WipedText name;
    WipedText value;
    // Without an "=" the whole piece is the name and the value stays empty, so a bare "error"
    // still counts.
    decode_form_part(piece.substr(0, eq), name);
    if (eq != std::string_view::npos)
      decode_form_part(piece.substr(eq + 1), value);
    if (name.text == "iss") {
      if (value.text != t.settings.gateway_origin)
        return failure();
    } else if (name.text == "code") {
      if (code)
        return failure();
      code = core::Secret::take(value.text);
    } else if (name.text == "state") {
      if (state)
        return failure();
      state = core::Secret::take(value.text);
    } else if (name.text == "error") {
      // Only noted, not returned on, so that the state can still be matched and the waiting
      // sign-in told of the refusal.
      error = true;
    }
  }
  if (!state)
    return failure();
  std::optional<PendingCallback> taken = t.take_pending_callback(state->expose());
  if (!taken)
    return failure();

  // Judged after the callback is taken: a missing, empty or oversized code also ends the waiting
  // sign-in with NotAuthorized.
  const bool success = !error && code && !code->empty() && code->size() <= kMaxCode;
  if (success) {
    // A receiver that is gone drops the value, and a Secret wipes itself as it goes.
    taken->sender.send(CallbackResult(std::in_place_index<0>, std::move(*code)));
  } else {
    taken->sender.send(CallbackResult(core::LoginPhase::NotAuthorized));
  }
  core::log_line(success ? "desktop-auth callback-state-verified success=true"
                         : "desktop-auth callback-state-verified success=false");
  return render_callback_page(current_locale(t), success);
}

// The parameters are held by value because the coroutine can suspend in the identify and relay
// routes, where references to a caller's objects could dangle.
boost::asio::awaitable<LoopbackResponse> handle_loopback_request(boost::asio::ip::address peer,
                                                                 std::shared_ptr<Transport> t,
                                                                 LoopbackRequest request) {
  if (!is_loopback_peer(peer))
    co_return empty_response(403);
  // A view tied to the request's target, so it must not be read after the request is moved into a
  // route.
  const std::string_view path = request_path(request.target);
  if (path == auth::kCallbackPath)
    co_return handle_oauth_callback(*t, request);

  const std::string entry_language = current_locale(*t);
  std::shared_ptr<Session> session = t->current_session();
  if (!session)
    co_return json_error_response(401, entry_language, "desktop.expired");
  if (!authorize_transport_request(*t, request.headers, session->token().expose()))
    co_return json_error_response(403, entry_language, "desktop.transport_failed");

  // Runs after authorization so that a refused request cannot switch the locale; the language is
  // then read again for the answers below.
  update_language(*t, request.headers);
  const std::string language = current_locale(*t);

  if (path == kLogoutPath) {
    clear_session(*t);
    co_return empty_response(204);
  }
  if (path == kIdentifyPath)
    co_return co_await handle_agent_identify(*t, std::move(request), language);
  // Must follow the two exact routes above, which share these prefixes. Other paths under them end
  // here and are not relayed.
  if (path.starts_with("/cdn-cgi/") || path.starts_with("/__desktop/"))
    co_return json_error_response(404, language, "desktop.transport_failed");
  if (!allowed_method(request.method))
    co_return json_error_response(405, language, "desktop.transport_failed");
  co_return co_await relay_request(*t, std::move(request), std::move(session), language);
}

} // namespace transport
