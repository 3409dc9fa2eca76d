#pragma once
// Seams for tests only; the program never calls these. They let a test reach fakes that listen
// on 127.0.0.1 with a port chosen by the OS under the names the settings use, and shorten the
// time-outs so that a server that never answers does not cost the test 30 seconds.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace http::testing {

struct Overrides {
  // libcurl "connect to" entries, "HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT", for example
  // "gateway.test:443:127.0.0.1:40123". Names, certificates and Host headers stay unchanged.
  std::vector<std::string> connect_to;
  std::optional<std::chrono::milliseconds> connect_timeout;
  // Caps every total time-out: the client's own and every per-request one.
  std::optional<std::chrono::milliseconds> total_timeout_cap;
};

// Process-wide; applies to requests started afterwards, on every client.
void set_overrides(Overrides o);
void clear_overrides();

// How many times, so far in the process, a client held libcurl back because the consumer of a
// streamed body was behind.
std::uint64_t pause_count();

// How many transfers, so far in the process, a client ended itself because the body passed the
// request's `body_limit`.
std::uint64_t limit_stop_count();

} // namespace http::testing
