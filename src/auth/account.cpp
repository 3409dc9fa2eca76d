/*
 * Asks the web service who the signed-in user is and turns the answer into a login outcome.
 * check_account obtains a current access token, ask_account sends it, and request_record hands a
 * 2xx body to parse_account and any other status to judge_refusal, which logs a content-free
 * summary built by analyse_rejection and rejection_line. A failure, a missing token included,
 * leads to revoke_tokens, which takes the token lock itself, so a caller must not hold that lock.
 */
#include "auth/account.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <nlohmann/json.hpp>

#include "auth/request_util.h"
#include "core/ascii.h"
#include "core/json_record.h"
#include "core/log.h"

namespace auth {

namespace {

using core::LoginPhase;
using core::json::Field;
using core::json::FieldKind;

// Values come back in this order, and parse_account picks them by index: 0 is the id, 1 the email.
constexpr Field kAccountFields[] = {
    {"id", FieldKind::Text},
    {"email", FieldKind::Text},
};

// Unicode lower-casing of the whole text (root locale, full case mapping).
std::string lower(const std::string& text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(text);
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

bool has(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}

} // namespace

// Empty texts pass here; ask_account turns them down later as NotAuthorized, while a body that
// does not parse is Failed.
std::optional<Account> parse_account(std::string_view body) {
  auto r = core::json::parse_json_record(body, kAccountFields);
  if (!r)
    return std::nullopt;
  return Account{std::move(std::get<std::string>((*r)[0])),
                 std::move(std::get<std::string>((*r)[1]))};
}

RejectionShape analyse_rejection(const std::string* content_type, bool challenged,
                                 std::string_view body) {
  RejectionShape shape;
  // A case-sensitive substring test, so "application/json; charset=utf-8" counts.
  shape.json =
      content_type && core::is_header_text(*content_type) && has(*content_type, "application/json");
  shape.challenged = challenged;
  // Any JSON shape; a body that is not JSON counts as null.
  nlohmann::json value = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded())
    value = nullptr;
  std::string message;
  const nlohmann::json::json_pointer pointer("/error/message");
  // contains() guards the at() below, which would throw on a missing path; a message that is
  // absent or not a string stays empty and is reported as missing.
  if (value.is_object() && value.contains(pointer)) {
    const auto& m = value.at(pointer);
    if (m.is_string())
      message = m.get<std::string>();
  }
  std::string lowered = lower(message);
  shape.message_missing = lowered.empty();
  // Matches English and Spanish texts by fragment; the escaped bytes are "á" in UTF-8, so "no
  // válida" and "inválida" both set the flag.
  shape.message_invalid = has(lowered, "invalid") || has(lowered, "v\xc3\xa1lida");
  shape.message_signin =
      has(lowered, "sign in") || has(lowered, "identific") || has(lowered, "accede");
  shape.bytes = body.size();
  core::wipe(message);
  core::wipe(lowered);
  return shape;
}

std::string rejection_line(const RejectionShape& s) {
  auto b = [](bool v) { return v ? "true" : "false"; };
  std::string line = "desktop-auth account-rejection json=";
  line += b(s.json);
  line += " challenged=";
  line += b(s.challenged);
  line += " message-missing=";
  line += b(s.message_missing);
  line += " message-invalid=";
  line += b(s.message_invalid);
  line += " message-signin=";
  line += b(s.message_signin);
  line += " bytes=";
  line += std::to_string(s.bytes);
  return line;
}

namespace {

// The judgement of an account answer outside 200 to 299: 403 means not authorized, its body
// unread; any other status is a refusal whose shape (never its content) is logged.
boost::asio::awaitable<LoginPhase> judge_refusal(http::Response answer) {
  if (answer.status() == 403)
    co_return LoginPhase::NotAuthorized;
  // The header facts are taken before the answer is moved into read_response_body, since
  // find_header returns a pointer that should not be used after the move.
  std::optional<std::string> content_type;
  if (const std::string* v = answer.find_header("content-type"))
    content_type = *v;
  const bool challenged = answer.find_header("www-authenticate") != nullptr;
  auto body = co_await http::read_response_body(std::move(answer));
  if (!body)
    co_return body.error();
  RejectionShape shape =
      analyse_rejection(content_type ? &*content_type : nullptr, challenged, detail::view(*body));
  core::wipe(*body);
  core::log_line(rejection_line(shape));
  co_return LoginPhase::Failed;
}

// The outcome of the account request itself; the caller revokes on any failure.
boost::asio::awaitable<std::expected<void, LoginPhase>>
ask_account(Credentials& c, const core::Secret& token, const std::string& language) {
  http::Request req;
  // Joined without a separator, so the base has to end in "/".
  req.url = c.settings.desktop_base_url + "api/me";
  req.body_limit = http::kResponseBodyLimit;
  std::string authorization;
  // 7 is the length of "Bearer "; reserving the full size keeps the appends from reallocating and
  // leaving a stray copy of the token.
  authorization.reserve(7 + token.size());
  authorization.append("Bearer ").append(token.expose());
  req.headers.push_back({"Authorization", std::move(authorization)});
  req.headers.push_back({"Accept-Language", language});
  auto account =
      co_await detail::request_record(*c.http, std::move(req), "account-status", &judge_refusal,
                                      &parse_account, LoginPhase::Failed);
  if (!account)
    co_return std::unexpected(account.error());
  if (account->id.empty() || account->email.empty())
    co_return std::unexpected(LoginPhase::NotAuthorized);
  co_return std::expected<void, LoginPhase>{};
}

} // namespace

boost::asio::awaitable<std::expected<void, LoginPhase>>
check_account(std::shared_ptr<Credentials> credentials, std::string language) {
  std::expected<void, LoginPhase> outcome;
  {
    auto token = co_await valid_access_token(credentials);
    if (!token) {
      outcome = std::unexpected(token.error());
    } else {
      outcome = co_await ask_account(*credentials, *token, language);
    } // the token copy is wiped here
  }
  // Revokes whatever the cause, even Expired from valid_access_token; the caller still gets the
  // first failure, not the result of the revocation.
  if (!outcome)
    co_await revoke_tokens(credentials);
  co_return outcome;
}

} // namespace auth
