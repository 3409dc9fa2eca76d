// The one-time probe of the user's local agent: read its connection file, check it, ask its
// health endpoint with the token, and record whether it answered.
#include <boost/asio/co_spawn.hpp>
#include <cstdlib>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include "core/ascii.h"
#include "core/secret.h"
#include "desktop/desktop.h"
#include "http/client.h"
#include "transport/connection_file.h"

namespace desktop {

namespace {

// The whole file, or none when it cannot be read. The bytes are a secret (they hold the token).
std::optional<core::SecretString> read_whole_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return std::nullopt;
  core::SecretString bytes;
  char buf[4096];
  bool ok = true;
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      ok = false;
      break;
    }
    if (n == 0)
      break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  // The stack buffer held pieces of the token too.
  OPENSSL_cleanse(buf, sizeof buf);
  ::close(fd);
  if (!ok)
    return std::nullopt;
  return bytes;
}

} // namespace

std::optional<std::string> read_agent_token(const std::optional<std::string>& home,
                                            const core::Settings& settings) {
  if (!home)
    return std::nullopt;
  std::string path = *home;
  if (path.empty() || path.back() != '/')
    path += '/';
  path += kConnectionFile;
  auto bytes = read_whole_file(path);
  if (!bytes)
    return std::nullopt;
  auto connection =
      transport::parse_connection_file(std::string_view(bytes->data(), bytes->size()));
  core::wipe(*bytes);
  if (!connection)
    return std::nullopt;
  std::optional<std::string> token;
  // Byte for byte: no URL normalisation, so a trailing slash or another case is refused.
  if (connection->apiOrigin == settings.api_origin && core::is_hex64(connection->localToken))
    token = connection->localToken;
  core::wipe(connection->localToken);
  return token;
}

boost::asio::awaitable<std::optional<int>> agent_health_status(std::shared_ptr<Desktop> d,
                                                               std::string token) {
  auto client = http::build_loopback_client(d->executor, kProbeTimeout);
  if (!client) {
    core::wipe(token);
    co_return std::nullopt;
  }
  http::Request request;
  request.method = http::Method::Get;
  request.url = "http://127.0.0.1:" + std::to_string(d->settings.agent_port) + "/api/health";
  request.headers.push_back({"X-Corvinostria-Token", token});
  core::wipe(token);
  auto answer = co_await (*client)->send(std::move(request));
  if (!answer)
    co_return std::nullopt;
  co_return answer->status();
}

boost::asio::awaitable<void> probe_local_agent(std::shared_ptr<Desktop> d,
                                               std::optional<std::string> home) {
  bool online = false;
  if (auto token = read_agent_token(home, d->settings)) {
    auto status = co_await d->health_check(d, std::move(*token));
    online = status && *status >= 200 && *status <= 299;
    core::wipe(*token);
  }
  std::lock_guard lock(d->status_mutex);
  d->status.agent = AgentStatus{online};
  // A failed emit is ignored: the status is stored and desktop_status answers it.
  (void)d->window->emit_status(status_to_json(d->status));
}

} // namespace desktop
