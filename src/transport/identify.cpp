#include "transport/identify.h"

#include <array>
#include <nlohmann/json.hpp>

#include "core/ascii.h"
#include "core/json_record.h"
#include "http/client.h"
#include "transport/relay.h"
#include "transport/responses.h"

namespace transport {

namespace {
constexpr std::string_view kFailedKey = "desktop.transport_failed";
} // namespace

std::optional<Challenge> parse_challenge(std::string_view body) {
  static constexpr std::array<core::json::Field, 1> kFields{{
      {"challenge", core::json::FieldKind::Text},
  }};
  auto record = core::json::parse_json_record(
      body, kFields,
      core::json::RecordOptions{.reject_unknown_keys = true, .allow_array_form = true});
  if (!record)
    return std::nullopt;
  return Challenge{std::get<std::string>(std::move((*record)[0]))};
}

std::string write_challenge(const Challenge& c) {
  return nlohmann::json{{"challenge", c.challenge}}.dump();
}

boost::asio::awaitable<LoopbackResponse>
handle_agent_identify(Transport& t, LoopbackRequest request, std::string language) {
  if (request.method != "POST")
    co_return json_error_response(405, language, kFailedKey);
  auto body = co_await read_body_limited(request, kIdentifyBodyLimit);
  if (!body)
    co_return json_error_response(400, language, kFailedKey);
  auto challenge = parse_challenge(*body);
  if (!challenge || !core::is_hex64(challenge->challenge))
    co_return json_error_response(400, language, kFailedKey);

  auto client = http::build_loopback_client(
      t.executor, std::chrono::duration_cast<std::chrono::milliseconds>(kAgentTimeout));
  if (!client)
    co_return json_error_response(503, language, kFailedKey);

  http::Request out;
  out.method = http::Method::Post;
  out.url = "http://" + t.settings.agent_host + ":" + std::to_string(t.settings.agent_port) +
            "/api/agent/identify";
  out.headers.push_back({"Origin", t.settings.web_origin});
  out.headers.push_back({"Content-Type", "application/json"});
  const std::string json = write_challenge(*challenge);
  out.body.assign(json.begin(), json.end());
  // The client ends the transfer as soon as the answer passes what we would ever relay: an
  // oversized body is refused there, never buffered up to the client's own high-water mark.
  out.body_limit = kAgentAnswerLimit;

  auto answer = co_await (*client)->send(std::move(out));
  if (!answer) // an answer that came but was refused by the client is a bad answer of the agent
    co_return json_error_response(answer.error().bad_answer ? 502 : 503, language, kFailedKey);
  const int status = answer->status();
  // The agent's status goes to the window as it came, as long as it is one a final answer can
  // carry: a 1xx (a bare 101 would tell the window to switch protocols) or a number past 599 is
  // a bad answer of the agent.
  if (status < 200 || status > 599)
    co_return json_error_response(502, language, kFailedKey);
  auto bytes = co_await http::collect_body(std::move(*answer), kAgentAnswerLimit);
  if (!bytes)
    co_return json_error_response(502, language, kFailedKey);
  co_return build_response(static_cast<std::uint16_t>(status),
                           std::string(bytes->begin(), bytes->end()), "application/json");
}

} // namespace transport
