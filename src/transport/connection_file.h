#pragma once
// The local agent's connection file: where it listens and the token it expects.
#include <expected>
#include <string>
#include <string_view>

namespace transport {

struct Connection {
  std::string localToken;
  std::string apiOrigin;
};

// The reader's failure. Callers treat any failure as "agent offline" and never show it.
struct ConnectionFileError {};

// One JSON object with the string members "localToken" and "apiOrigin" (others are skipped),
// or an array of exactly those two strings; only JSON white space around it.
std::expected<Connection, ConnectionFileError> parse_connection_file(std::string_view bytes);

} // namespace transport
