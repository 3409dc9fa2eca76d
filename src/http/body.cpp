/*
 * Gathers an answer's body piece by piece into wiping memory under a size cap, and turns failures
 * into the login phase that sign-in callers return. Partial bodies are wiped before an error goes
 * back.
 */
#include <string>

#include "core/fault.h"
#include "core/log.h"
#include "http/client.h"

namespace http {

core::LoginPhase log_request_failure(const Error& error) {
  std::string line = "desktop-auth request-failed timeout=";
  line += error.timeout ? "true" : "false";
  line += " connect=";
  line += error.connect ? "true" : "false";
  core::log_line(line);
  return core::LoginPhase::Failed;
}

asio::awaitable<std::expected<core::SecretBytes, BodyError>> collect_body(Response answer,
                                                                          std::size_t limit) {
  // Refuses early on a declared length; without one, the running count below decides.
  if (auto declared = answer.content_length(); declared && *declared > limit)
    co_return std::unexpected(BodyError{BodyFailure::TooLarge, {}});
  core::SecretBytes body; // no capacity reserved in advance
  for (;;) {
    auto piece = co_await answer.read_some();
    if (!piece) {
      core::wipe(body);
      // A read stopped by the request's own limit counts as TooLarge, so read_response_body does
      // not log it.
      const BodyFailure kind = piece.error().too_large ? BodyFailure::TooLarge : BodyFailure::Read;
      co_return std::unexpected(BodyError{kind, piece.error()});
    }
    if (piece->empty())
      co_return body;
    // With a limit of 10 and 8 bytes held, a piece of 2 fits and a piece of 3 is refused.
    if (body.size() + piece->size() > limit) {
      core::wipe(body);
      co_return std::unexpected(BodyError{BodyFailure::TooLarge, {}});
    }
    body.insert(body.end(), piece->begin(), piece->end());
  }
}

asio::awaitable<std::expected<core::SecretBytes, core::LoginPhase>>
read_response_body(Response answer) {
  // Must run before the answer is moved away below.
  if (auto limit = answer.body_limit(); !limit || *limit > kResponseBodyLimit)
    core::invariant_broken("sign-in-request-carries-body-limit");
  auto body = co_await collect_body(std::move(answer), kResponseBodyLimit);
  if (body)
    co_return std::move(*body);
  if (body.error().kind == BodyFailure::Read)
    log_request_failure(body.error().error);
  co_return std::unexpected(core::LoginPhase::Failed);
}

} // namespace http
