// The one-time probe of the user's local agent: read its connection file, check it, ask its
// health endpoint with the token, and record whether it answered.
#include <boost/asio/co_spawn.hpp>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/ascii.h"
#include "core/secret.h"
#include "desktop/desktop.h"
#include "http/client.h"
#include "transport/connection_file.h"

namespace desktop {

namespace {

// Closes the file on every way out of the read.
struct FileGuard {
  int fd;
  ~FileGuard() { ::close(fd); }
};

// The whole file, or none when it cannot be read. The bytes are a secret (they hold the token),
// so they are read straight into wiping memory: no buffer of ours holds a piece of them
// unwiped, and each block left behind as the text grows is wiped by its allocator.
//
// Only a regular file is read; anything else at the path cannot be read. A FIFO would hold the
// worker in open() until someone writes to it (O_NONBLOCK opens it at once, and changes nothing
// for a regular file), and a device such as /dev/zero never ends.
std::optional<core::SecretString> read_whole_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0)
    return std::nullopt;
  const FileGuard file{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
    return std::nullopt;
  constexpr std::size_t kChunk = 4096;
  core::SecretString bytes;
  std::size_t used = 0;
  while (true) {
    bytes.resize(used + kChunk);
    const ssize_t n = ::read(fd, bytes.data() + used, kChunk);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return std::nullopt;
    }
    if (n == 0)
      break;
    used += static_cast<std::size_t>(n);
  }
  bytes.resize(used);
  return bytes;
}

} // namespace

std::optional<core::Secret> read_agent_token(const std::optional<std::string>& home,
                                             const core::Settings& settings) {
  if (!home)
    return std::nullopt;
  std::string path = *home;
  if (path.empty() || path.back() != '/')
    path += '/';
  path += kConnectionFile;
  const auto bytes = read_whole_file(path);
  if (!bytes)
    return std::nullopt;
  // A reader that fails wipes what it had read.
  auto connection =
      transport::parse_connection_file(std::string_view(bytes->data(), bytes->size()));
  if (!connection)
    return std::nullopt;
  // The reader hands the token over in an ordinary string: it moves into wiping memory before
  // anything else is done with it, and the string is wiped on the way.
  core::Secret token = core::Secret::take(connection->localToken);
  // Byte for byte: no URL normalisation, so a trailing slash or another case is refused.
  if (connection->apiOrigin != settings.api_origin || !core::is_hex64(token.expose()))
    return std::nullopt;
  return token;
}

boost::asio::awaitable<std::optional<int>> agent_health_status(std::shared_ptr<Desktop> d,
                                                               core::Secret token) {
  auto client = http::build_loopback_client(d->executor, kProbeTimeout);
  if (!client)
    co_return std::nullopt;
  http::Request request;
  request.method = http::Method::Get;
  request.url = "http://127.0.0.1:" + std::to_string(d->settings.agent_port) + "/api/health";
  // The request wipes its header values when it is released, whichever way this ends.
  request.headers.push_back({"X-Corvinostria-Token", std::string(token.expose())});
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
  }
  std::lock_guard lock(d->status_mutex);
  d->status.agent = AgentStatus{online};
  // A failed emit is ignored: the status is stored and desktop_status answers it.
  (void)d->window->emit_status(status_to_json(d->status));
}

} // namespace desktop
