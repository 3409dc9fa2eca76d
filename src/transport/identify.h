#pragma once
// The agent identify route: a strictly checked challenge goes to the local agent's identify
// endpoint and the agent's answer comes back as it is.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "transport/message.h"
#include "transport/transport.h"

namespace transport {

inline constexpr std::size_t kIdentifyBodyLimit = 1024;
inline constexpr std::size_t kAgentAnswerLimit = 4096;
inline constexpr std::chrono::seconds kAgentTimeout{8};

struct Challenge {
  std::string challenge; // 64 hexadecimal digits once checked
};

// The request body as a Challenge: the object with only "challenge", or a one-string array.
std::optional<Challenge> parse_challenge(std::string_view body);
// {"challenge":"..."} without white space.
std::string write_challenge(const Challenge& c);

boost::asio::awaitable<LoopbackResponse>
handle_agent_identify(Transport& transport, LoopbackRequest request, std::string language);

} // namespace transport
