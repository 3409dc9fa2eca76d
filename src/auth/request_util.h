#pragma once
// Small pieces shared by the sign-in steps: form bodies built in wiping memory, status lines and
// the common way of sending a request whose failure ends the step (`request_record`).
#include <boost/asio/awaitable.hpp>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/login_phase.h"
#include "core/secret.h"
#include "http/client.h"

namespace auth::detail {

// application/x-www-form-urlencoded pairs, in order, into a buffer that is wiped on release.
core::SecretString
form_body(std::initializer_list<std::pair<std::string_view, std::string_view>> pairs);

// The address a gateway endpoint is requested at: the endpoint text as the URL parser reads it
// (its serialization), so the request goes exactly where the metadata checks looked, and texts
// those checks accept (surrounding blanks, backslashes, an upper-case host) stay usable. A text
// that does not parse is handed on as it is; the client then refuses it before connecting.
std::string endpoint_url(std::string_view endpoint);

// "desktop-auth <key>=<status>"
void log_status(std::string_view key, int status);

inline bool is_success(int status) {
  return status >= 200 && status <= 299;
}

inline std::string_view view(const core::SecretBytes& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// The usual judgement of a status outside 200 to 299: the step fails with `phase` at once,
// without reading the body.
struct FailUnread {
  core::LoginPhase phase;
  boost::asio::awaitable<core::LoginPhase> operator()(http::Response answer) const;
};

// One request of a sign-in step, whose answer is one JSON record, in the order every step keeps:
//  1. send `req`; no answer: the request-failed line, and `Failed`;
//  2. the status line "desktop-auth <status_key>=<status>", whatever the status;
//  3. the judgement: a status outside 200 to 299 ends the step with what `refusal` (called with
//     the answer, which it may read) makes of it, for most steps `FailUnread`;
//  4. read the body (its own failure ends the step), `parse` it into the record, wipe the body;
//     a body that is not the record gives `unparsable`.
// The checks of the record are the caller's, once this has returned it.
template <class Record, class Refusal>
boost::asio::awaitable<std::expected<Record, core::LoginPhase>>
request_record(http::Client& client, http::Request req, std::string_view status_key,
               Refusal refusal, std::optional<Record> (*parse)(std::string_view body),
               core::LoginPhase unparsable) {
  auto answer = co_await client.send(std::move(req));
  if (!answer)
    co_return std::unexpected(http::log_request_failure(answer.error()));
  const int status = answer->status();
  log_status(status_key, status);
  if (!is_success(status)) {
    const core::LoginPhase refused = co_await refusal(std::move(*answer));
    co_return std::unexpected(refused);
  }
  auto body = co_await http::read_response_body(std::move(*answer));
  if (!body)
    co_return std::unexpected(body.error());
  std::optional<Record> record = parse(view(*body));
  core::wipe(*body);
  if (!record)
    co_return std::unexpected(unparsable);
  // Built as a named value first: g++ 12 mishandles some temporaries in co_return.
  std::expected<Record, core::LoginPhase> out(std::move(*record));
  co_return out;
}

} // namespace auth::detail
