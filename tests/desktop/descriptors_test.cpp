// No descriptor of ours reaches a program we start: with the loopback server listening and a
// relayed request in flight (the window's connection and the upstream one both open), the
// browser opener, started through the real launch, holds nothing but its standard streams.
#include <arpa/inet.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "../support/bounded_block_on.h"
#include "../support/open_descriptors.h"
#include "auth/tokens.h"
#include "browser/browser.h"
#include "core/clock.h"
#include "fake_server.h"
#include "http/testing.h"
#include "runtime/pool.h"
#include "test_world.h"
#include "transport/transport.h"
#include "url/url.h"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;

struct SocketEnds {
  int family = AF_UNSPEC;
  int local_port = -1;
  int peer_port = -1; // -1: not connected (a listener)
};

std::optional<SocketEnds> socket_ends(int fd) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return std::nullopt;
  SocketEnds ends;
  ends.family = a.ss_family;
  if (a.ss_family != AF_INET)
    return ends;
  ends.local_port = ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
  len = sizeof a;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    ends.peer_port = ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
  return ends;
}

std::string describe(int fd) {
  std::error_code ec;
  return std::to_string(fd) + " -> " +
         fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).string();
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(Descriptors, NoneOfOursReachesAProgramWeStart) {
  const std::vector<int> inherited = support::open_descriptors(); // the test runner's own
  const fs::path dir = fs::temp_directory_path() / ("corv-descriptors-" + std::to_string(getpid()));
  fs::create_directories(dir);
  // The opener becomes a sleep that keeps exactly the descriptors it was started with.
  std::ofstream(dir / "opener") << "#!/bin/sh\necho $$ > \"$RECORD/pid\"\nexec /bin/sleep 30\n";
  fs::permissions(dir / "opener", fs::perms::owner_all);

  fakes::FakeServer web{fakes::FakeServer::Tls::On};
  web.otherwise([](const fakes::Received&) {
    fakes::Reply silent;
    silent.never_answer = true; // the relayed request stays in flight
    return silent;
  });
  http::testing::Overrides o;
  o.connect_to = {"web.test:443:127.0.0.1:" + std::to_string(web.port())};
  http::testing::set_overrides(o);

  core::Settings settings = fakes::test_settings();
  settings.browser_opener = (dir / "opener").string();
  runtime::Pool pool(2);
  auto started = bounded::block_on(pool.executor(),
                                   transport::start_loopback_server(pool.executor(), settings),
                                   "the loopback server to start");
  ASSERT_TRUE(started);
  std::shared_ptr<transport::Transport> transport = *started;
  const int loopback_port = std::stoi(transport->origin.substr(17));

  auth::Metadata m;
  m.issuer = "https://gateway.test";
  auth::RegisteredClient client{"client-1", transport->origin + "/__desktop/oauth/callback", m};
  auto http_client = http::build_http_client(pool.executor(), settings);
  ASSERT_TRUE(http_client);
  auto credentials = std::make_shared<auth::Credentials>(
      client, *http_client,
      auth::TokenSet{core::Secret("cvnat_access"), std::nullopt, 4'000'000'000}, 4'000'000'000,
      settings);
  const std::string token(transport::create_session(*transport, credentials).expose());

  asio::io_context io;
  asio::ip::tcp::socket window(io);
  window.connect({asio::ip::address_v4::loopback(), static_cast<std::uint16_t>(loopback_port)});
  const std::string request =
      "GET /x HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(loopback_port) +
      "\r\nCookie: corvinostria_desktop_session=" + token + "\r\n\r\n";
  asio::write(window, asio::buffer(request));
  ASSERT_TRUE(web.wait_for_requests(1));

  // Every descriptor the program opened is close-on-exec, so that no program started by anyone
  // in the process (the web view's helpers included) holds it. The test's own sockets (the fake
  // service's, the window's end) are not the program's.
  bool listener = false, accepted = false, upstream = false;
  for (const int fd : support::open_descriptors()) {
    if (std::binary_search(inherited.begin(), inherited.end(), fd) || fd == window.native_handle())
      continue;
    const auto ends = socket_ends(fd);
    if (ends && ends->family == AF_INET && ends->local_port == web.port())
      continue;
    listener = listener || (ends && ends->local_port == loopback_port && ends->peer_port < 0);
    accepted = accepted || (ends && ends->local_port == loopback_port && ends->peer_port >= 0);
    upstream = upstream || (ends && ends->peer_port == web.port());
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << describe(fd);
  }
  EXPECT_TRUE(listener && accepted && upstream) << listener << accepted << upstream;

  browser::Environment env = browser::current_environment();
  env.push_back("RECORD=" + dir.string());
  auto address = url::parse("https://example.org/");
  ASSERT_TRUE(browser::open_in_system_browser(*address, settings, env));

  // The opener writes its pid, then becomes the sleep: wait for both.
  std::string pid_text;
  for (int i = 0; i < 400 && !pid_text.ends_with('\n'); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    pid_text = slurp(dir / "pid");
  }
  ASSERT_TRUE(pid_text.ends_with('\n')) << pid_text;
  const pid_t child = std::stoi(pid_text);
  const fs::path proc = "/proc/" + std::to_string(child);
  for (int i = 0; i < 400 && slurp(proc / "comm") != "sleep\n"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(slurp(proc / "comm"), "sleep\n");
  std::vector<std::string> held;
  for (const auto& entry : fs::directory_iterator(proc / "fd"))
    held.push_back(entry.path().filename().string());
  std::sort(held.begin(), held.end());
  ::kill(child, SIGKILL); // its waiter thread reaps it
  EXPECT_EQ(held, (std::vector<std::string>{"0", "1", "2"}));

  transport::create_session(*transport, nullptr); // let go of the session without a revocation
  credentials.reset();
  http::testing::clear_overrides();
  fs::remove_all(dir);
}

} // namespace
