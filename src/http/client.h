#pragma once
// Outbound HTTP over libcurl, driven by the Asio runtime through libcurl's multi-socket interface:
// a client has one lane per worker of the runtime, each a libcurl multi handle whose every call
// happens on that worker's own single thread (its serial executor; a worker needs no strand);
// sockets and timers are Asio objects, and no thread is ever blocked waiting for the network. A
// request runs on one lane from start to end: the lane of the worker the caller runs on, so that it
// never changes threads.
//
// Two kinds of client exist:
//  - the sign-in client (`build_http_client`): https only, a fixed User-Agent, no redirects,
//    kSignInConnectTimeout to connect, kSignInTotalTimeout per request, the environment's proxy
//    variables, HTTP/1.1, no content decoding, no cookie store. It is shared by the sign-in, the
//    refresh, the revocation and the relay; the client's connections (spread over its lanes) serve
//    all of them.
//  - plain loopback clients for the local agent (`build_loopback_client`): http only, proxies off,
//    no redirects, no User-Agent, one total time-out.
//
// An answer arrives in two steps: `Client::send` completes once the status line and the header
// lines are in (`Response`), then the body is pulled piece by piece with `Response::read_some`
// (libcurl is paused while the consumer is behind) or collected whole by `read_response_body`.
//
// Cancellation: every awaitable here can be abandoned (a lost `||` race, a cancelled coroutine,
// or the cancellation slot given to `send`, `read_some` or `read_text`, which then stands in for
// the coroutine's own). The operation then completes with operation_aborted (thrown by
// use_awaitable) and the request is dropped from the client; destroying a `Response` does the
// same for a body still arriving.
// Clients and responses must be released before the io_context they run on is destroyed.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/login_phase.h"
#include "core/secret.h"
#include "core/settings.h"

namespace http {

namespace asio = boost::asio;

namespace detail {
struct Multi;
struct Transfer;
} // namespace detail

enum class Method : std::uint8_t { Get, Head, Post, Put, Patch, Delete };

// "GET", "HEAD", "POST", "PUT", "PATCH", "DELETE" (exact case); anything else: nullopt.
std::optional<Method> method_from_text(std::string_view text);
std::string_view method_text(Method m);

struct Header {
  std::string name;  // as sent / as received (compare case-insensitively)
  std::string value; // bytes; received values have their surrounding blanks trimmed
};

// One request. Header values and the body may carry secrets (a bearer token, a code, a refresh
// token): both are wiped when the request is released.
struct Request {
  Method method = Method::Get;
  std::string url;
  // Sent in this order; a name may repeat (each line goes out). A request that sets its own
  // Accept replaces the default "*/*". Names must be tokens and values free of CR, LF and NUL,
  // else the request fails before connecting.
  std::vector<Header> headers;
  // Attached (with its Content-Length) when not empty; an empty body is not attached.
  core::SecretString body;
  // Replaces the client's total time-out for this request (the connect time-out stays).
  std::optional<std::chrono::milliseconds> total_timeout;
  // Whether the answer's body may carry a secret (a token answer): it is then held in wiping
  // buffers only. False for an answer that is passed on as it is (the relay's): its body goes
  // to `Response::read_text` in ordinary buffers, copied once on its way.
  bool secret_answer = true;
  // The most of the answer's body this request may ever hold: the transfer ends as soon as the
  // bytes received pass it (the body then reads as an Error with `too_large`), so no more than
  // this is ever buffered, whatever the answer declares and however slowly it is read.
  std::optional<std::size_t> body_limit;

  Request() = default;
  Request(Request&&) noexcept = default;
  Request& operator=(Request&&) noexcept = default;
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;
  ~Request();
};

// Why a request produced no answer, or why its body could not be read. Never logged as such:
// `log_request_failure` turns it into the two flags of the diagnostic line.
struct Error {
  bool timeout = false;   // a time-out: the client's connect or total time-out, or the OS's
  bool connect = false;   // it arose while the connection was being set up
  int curl_code = 0;      // libcurl's CURLcode, for tests and debugging only (0: refused by us)
  bool too_large = false; // the body passed the request's `body_limit`
  // An answer came, but its head was refused: it ended before its blank line, a line of it could
  // not be read (no status line, a CR or NUL in a line), or it was unsound: a status
  // outside 200-599, a name that is no token, a body it could frame more than one way (see
  // detail::answer_head_is_sound). Its connection was closed.
  bool bad_answer = false;
};

// Writes "desktop-auth request-failed timeout={} connect={}" and gives `Failed`.
core::LoginPhase log_request_failure(const Error& error);

// An answer whose status line and header lines have arrived. Move-only; releasing it drops the
// request (the rest of the body is not read; the connection is closed unless it had finished).
class Response {
public:
  Response() = default;
  explicit Response(std::shared_ptr<detail::Transfer> t);
  Response(Response&&) noexcept = default;
  Response& operator=(Response&& o) noexcept;
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;
  ~Response();

  int status() const;
  // Every header line of the final answer, in the order received (1xx answers and a proxy's
  // CONNECT answer are not included; trailers are skipped).
  const std::vector<Header>& headers() const;
  // The first value of the named header (case-insensitive name), raw bytes; nullptr if absent.
  const std::string* find_header(std::string_view name) const;
  // The body length the answer declares with a well-formed Content-Length, if any; none when
  // the answer also carries a Transfer-Encoding, which frames the body instead.
  std::optional<std::uint64_t> content_length() const;
  // The `body_limit` of the request this answers.
  std::optional<std::size_t> body_limit() const;

  // The next piece of the body: a non-empty buffer, or an empty one at the end of the body; or
  // the error that ended it (a read error, the total time-out). After the end or an error, every
  // further call gives the same outcome.
  asio::awaitable<std::expected<core::SecretBytes, Error>>
  read_some(asio::cancellation_slot cancel = {});
  // What `read_some` would give at once without waiting, if anything (the body that came with
  // the head, or the end right after it): a non-empty buffer, or an empty one at the end.
  std::optional<core::SecretBytes> read_ready();
  // The same two for an answer whose request set `secret_answer` to false, in ordinary text.
  asio::awaitable<std::expected<std::string, Error>> read_text(asio::cancellation_slot cancel = {});
  std::optional<std::string> read_ready_text();

private:
  std::shared_ptr<detail::Transfer> t_;
};

inline constexpr std::chrono::seconds kSignInConnectTimeout{10};
inline constexpr std::chrono::seconds kSignInTotalTimeout{30};

// What a client is configured with; readable so that tests can check the fixed values.
struct ClientSettings {
  std::string user_agent;        // empty: no User-Agent header
  std::string protocols;         // libcurl's scheme list: "https" or "http"
  bool environment_proxy = true; // false: proxies switched off whatever the environment says
  std::chrono::milliseconds connect_timeout = kSignInConnectTimeout;
  std::chrono::milliseconds total_timeout = kSignInTotalTimeout;
  std::string ca_file; // empty: libcurl's built-in roots
};

class Client {
public:
  // Sends the request and completes once the answer's head has arrived. An Error means no
  // answer: the request was refused before connecting (both flags false), or it failed.
  asio::awaitable<std::expected<Response, Error>> send(Request request,
                                                       asio::cancellation_slot cancel = {});

  const ClientSettings& settings() const noexcept;
  asio::any_io_executor executor() const noexcept;

  explicit Client(std::vector<std::shared_ptr<detail::Multi>> lanes) : lanes_(std::move(lanes)) {}
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

private:
  // The lane for a new request: the caller's worker's own; for a caller outside the runtime's
  // workers, the least busy lane, the first among equals, so that requests one after another
  // keep reusing the same connection.
  const std::shared_ptr<detail::Multi>&
  pick_lane(const asio::any_io_executor& caller) const noexcept;

  std::vector<std::shared_ptr<detail::Multi>> lanes_;
};

inline constexpr std::string_view kUserAgent = "corvinostria-desktop/1.0.0";

// The sign-in client. On failure the reason has been logged by `log_request_failure`.
std::expected<std::shared_ptr<Client>, core::LoginPhase>
build_http_client(asio::any_io_executor ex, const core::Settings& settings);

// The settings `build_http_client` uses (tests check them).
ClientSettings sign_in_client_settings(const core::Settings& settings);

// A plain-http client for the local agent: proxies off, no redirects, no User-Agent, the given
// total time-out (also the bound for connecting).
std::expected<std::shared_ptr<Client>, Error>
build_loopback_client(asio::any_io_executor ex, std::chrono::milliseconds total_timeout);

// Largest body `read_response_body` accepts.
inline constexpr std::size_t kResponseBodyLimit = 128 * 1024;

// The whole body, at most kResponseBodyLimit bytes, of an answer to a request sent with a
// `body_limit` of at most kResponseBodyLimit (anything else is a broken invariant: the limit
// must hold while the body arrives, not only once it is read). A declared Content-Length over
// the limit fails at once without reading; a body that grows past it fails as soon as the
// crossing piece arrives; neither is logged. A read error (the total time-out included) is
// logged by `log_request_failure`. The bytes collected so far are wiped on every failure.
// Consumes the answer.
asio::awaitable<std::expected<core::SecretBytes, core::LoginPhase>>
read_response_body(Response answer);

enum class BodyFailure : std::uint8_t { TooLarge, Read };
struct BodyError {
  BodyFailure kind;
  Error error; // meaningful for Read
};
// The same collection with any limit and without logging (the agent's answers, for example).
asio::awaitable<std::expected<core::SecretBytes, BodyError>> collect_body(Response answer,
                                                                          std::size_t limit);

} // namespace http
