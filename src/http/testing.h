#pragma once
// Seams for tests only; the program never calls these. They let a test reach fakes that listen
// on 127.0.0.1 with a port chosen by the OS under the names the settings use, and shorten the
// time-outs so that a server that never answers does not cost the test 30 seconds.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace http::testing {

// Moments in a lane's work at which a test may step in (Overrides::lane_hook). Each comes on the
// lane's own worker thread.
enum class LaneMoment : std::uint8_t {
  // A new request is about to be given to libcurl, which may hand it an idle connection (socket
  // -1: libcurl picks the connection only then).
  NextRequest,
  // A request's head has just gone out on the connection with this socket (-1: a connection
  // the lane cannot name); libcurl has not yet read from it.
  RequestSent,
};

struct Overrides {
  // libcurl "connect to" entries, "HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT", for example
  // "gateway.test:443:127.0.0.1:40123". Names, certificates and Host headers stay unchanged.
  std::vector<std::string> connect_to;
  std::optional<std::chrono::milliseconds> connect_timeout;
  // Caps every total time-out: the client's own and every per-request one.
  std::optional<std::chrono::milliseconds> total_timeout_cap;
  // Called at each LaneMoment. Whether bytes reach a socket before or after the worker next
  // polls decides some of the lane's paths; a test holds the worker here, as a busy worker would
  // be held, until what it waits for has reached the socket, so that such a path is taken every
  // time rather than by luck. It blocks the lane: every wait in it must be bounded.
  std::function<void(LaneMoment, int socket)> lane_hook;
  // How long a lane goes without a transfer before it closes the connections it keeps and trims
  // the heap (default: 20 s, detail::kIdleRelease); read when a client is built.
  std::optional<std::chrono::milliseconds> idle_release_after;
  // Stands in for a lane's idle-release timer (read when a client is built), so that a test says
  // when the wait is over instead of waiting for it: each time the lane would set its timer, this
  // is called on the lane's worker with a call that makes the timer go off as at the moment it
  // was set for. That call may be made from any thread, once.
  std::function<void(std::function<void()> go_off)> release_timer;
  // Called on the lane's worker with the TLS context (an OpenSSL SSL_CTX*) of each connection
  // it sets up, once libcurl has put the trusted roots in it and before the handshake.
  std::function<void(void* ssl_ctx)> tls_context_hook;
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
