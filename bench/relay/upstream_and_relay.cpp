// The two servers of the relay benchmark: a fast HTTPS upstream (keep-alive, certificate of a
// CA made at start-up) that answers /__desktop/small (1 KiB) and /__desktop/large (1 MiB), and
// our loopback relay with a signed-in session whose access token is far from expiry, pointed at
// that upstream. scripts/bench-relay starts it, points nginx at the same upstream and drives
// both with wrk. The upstream runs in a child process, so that the relay's process holds the
// relay's memory and CPU time alone; it also answers /__desktop/accepted with the number of
// connections it has accepted so far (that one included), for counting the connections each
// side opens.
//
// Usage: bench_relay_upstream_and_relay [--threads N] [--upstream-threads M]
//   N: the relay's runtime threads (default: the program's own default, the core count)
//   M: the upstream's threads (default: N)
// Prints one line on stdout, then serves until SIGINT or SIGTERM (the upstream ends with it):
//   relay_port=P upstream_port=Q threads=N cookie=TOKEN bearer=ACCESS ca_file=PATH
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/read.hpp>

#include <curl/curl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "auth/registration.h"
#include "auth/tokens.h"
#include "core/clock.h"
#include "core/settings.h"
#include "http/client.h"
#include "http/testing.h"
#include "runtime/pool.h"
#include "test_ca.h"
#include "transport/transport.h"

namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

constexpr std::string_view kAccessToken = "cvnat_bench_access_token";

std::string answer(std::size_t body_size) {
  std::string body(body_size, 'x');
  for (std::size_t i = 0; i < body_size; ++i)
    body[i] = static_cast<char>('a' + i % 26);
  return "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
         std::to_string(body_size) + "\r\n\r\n" + body;
}

struct Answers {
  std::string small = answer(1024);
  std::string large = answer(1024 * 1024);
  std::string missing = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
};

std::atomic<std::uint64_t> g_accepted{0};

std::string accepted_answer() {
  const std::string body = std::to_string(g_accepted.load());
  return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

asio::awaitable<void> upstream_connection(ssl::stream<tcp::socket> stream, const Answers& answers) {
  constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
  stream.next_layer().set_option(tcp::no_delay(true));
  auto [hs] = co_await stream.async_handshake(ssl::stream_base::server, tuple);
  if (hs)
    co_return;
  beast::flat_buffer buffer;
  for (;;) {
    beast::http::request<beast::http::empty_body> request;
    auto [ec, n] = co_await beast::http::async_read(stream, buffer, request, tuple);
    if (ec)
      co_return;
    const std::string_view target = request.target();
    std::string counted;
    if (target == "/__desktop/accepted")
      counted = accepted_answer();
    const std::string* a = target == "/__desktop/small"      ? &answers.small
                           : target == "/__desktop/large"    ? &answers.large
                           : target == "/__desktop/accepted" ? &counted
                                                             : &answers.missing;
    auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(*a), tuple);
    if (wec || !request.keep_alive())
      co_return;
  }
}

asio::awaitable<void> upstream_accept(tcp::acceptor acceptor, ssl::context& tls,
                                      const Answers& answers) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::make_strand(acceptor.get_executor()),
                                                       asio::as_tuple(asio::use_awaitable));
    if (ec)
      continue;
    g_accepted.fetch_add(1, std::memory_order_relaxed);
    auto ex = socket.get_executor();
    asio::co_spawn(ex,
                   upstream_connection(ssl::stream<tcp::socket>(std::move(socket), tls), answers),
                   asio::detached);
  }
}

// A listening socket on 127.0.0.1 with a port the system picks, made before the upstream's
// process is split off so that the relay knows the port.
int listen_on_loopback(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, SOMAXCONN) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &len) != 0) {
    std::perror("upstream socket");
    std::exit(1);
  }
  port = ntohs(address.sin_port);
  return fd;
}

// The upstream's process: serves on the listening socket until its parent, the relay, ends.
[[noreturn]] void run_upstream(int listen_fd, unsigned threads,
                               const fakes::ServerIdentity& identity,
                               const sigset_t& stop_signals) {
  static const Answers answers;
  ssl::context tls(ssl::context::tls_server);
  tls.use_certificate_chain(asio::buffer(identity.cert_pem));
  tls.use_private_key(asio::buffer(identity.key_pem), ssl::context::pem);
  asio::io_context ctx(static_cast<int>(threads));
  tcp::acceptor acceptor(ctx, tcp::v4(), listen_fd);
  asio::co_spawn(ctx, upstream_accept(std::move(acceptor), tls, answers), asio::detached);
  std::vector<std::thread> run;
  for (unsigned i = 0; i < threads; ++i)
    run.emplace_back([&] { ctx.run(); });
  int signal = 0;
  sigwait(&stop_signals, &signal);
  std::_Exit(0);
}

// A file of libcurl's own trusted roots followed by the benchmark's CA: the relay then sets up
// its connections as the program does, whose roots are libcurl's (checking a certificate
// against a hundred-odd roots costs more than against one).
std::string trusted_roots(const fakes::TestCa& ca) {
  std::string pem;
  CURL* e = curl_easy_init();
  char* system_file = nullptr;
  if (e && curl_easy_getinfo(e, CURLINFO_CAINFO, &system_file) == CURLE_OK && system_file) {
    if (std::FILE* f = std::fopen(system_file, "rb")) {
      char buffer[64 * 1024];
      for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;)
        pem.append(buffer, n);
      std::fclose(f);
    }
  }
  if (e)
    curl_easy_cleanup(e);
  pem += "\n" + ca.ca_pem();
  std::string path = ca.ca_file() + "-with-system-roots.pem";
  std::FILE* out = std::fopen(path.c_str(), "wb");
  if (!out || std::fwrite(pem.data(), 1, pem.size(), out) != pem.size() || std::fclose(out) != 0) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::exit(1);
  }
  return path;
}

unsigned parse_count(const char* text) {
  const long v = std::strtol(text, nullptr, 10);
  if (v < 1 || v > 256) {
    std::fprintf(stderr, "bad thread count: %s\n", text);
    std::exit(2);
  }
  return static_cast<unsigned>(v);
}

} // namespace

int main(int argc, char** argv) {
  unsigned threads = std::max(2u, std::thread::hardware_concurrency()); // the program's default
  unsigned upstream_threads = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--threads") == 0)
      threads = parse_count(argv[i + 1]);
    else if (std::strcmp(argv[i], "--upstream-threads") == 0)
      upstream_threads = parse_count(argv[i + 1]);
  }
  if (upstream_threads == 0)
    upstream_threads = threads;

  // Every thread started below inherits this mask; the main thread waits for the signals.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  const fakes::TestCa& ca = fakes::TestCa::shared();
  const fakes::ServerIdentity identity = ca.issue({"web.test"});

  // The upstream, in a process of its own that ends with this one. Split off before any thread
  // is started.
  std::uint16_t upstream_port = 0;
  const int listen_fd = listen_on_loopback(upstream_port);
  const pid_t relay_pid = ::getpid();
  const pid_t upstream_pid = ::fork();
  if (upstream_pid < 0) {
    std::perror("fork");
    return 1;
  }
  if (upstream_pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != relay_pid)
      std::_Exit(0); // the relay is already gone
    run_upstream(listen_fd, upstream_threads, identity, stop_signals);
  }
  ::close(listen_fd);

  // The relay, with the web service's name mapped onto the upstream's port.
  static core::Settings settings = core::production_settings();
  settings.web_origin = "https://web.test";
  settings.web_host = "web.test";
  settings.desktop_base_url = "https://web.test/__desktop/";
  settings.gateway_origin = "https://gateway.test";
  settings.gateway_host = "gateway.test";
  // The relay trusts what the program trusts, libcurl's own set of roots, and the benchmark's CA.
  const std::string ca_file = trusted_roots(ca);
  settings.ca_file = ca_file;
  http::testing::Overrides overrides;
  overrides.connect_to = {"web.test:443:127.0.0.1:" + std::to_string(upstream_port)};
  http::testing::set_overrides(overrides);

  runtime::Pool pool(threads);
  auto started = runtime::block_on(pool.executor(),
                                   transport::start_loopback_server(pool.executor(), settings));
  if (!started) {
    std::fprintf(stderr, "the relay did not start\n");
    return 1;
  }
  std::shared_ptr<transport::Transport> transport = *started;

  auth::Metadata metadata;
  metadata.issuer = "https://gateway.test";
  metadata.token_endpoint = "https://gateway.test/cdn-cgi/access/oauth/token";
  metadata.revocation_endpoint = "https://gateway.test/cdn-cgi/access/oauth/revoke";
  auth::RegisteredClient client{"bench-client", transport->origin + "/__desktop/oauth/callback",
                                metadata};
  auto http_client = http::build_http_client(pool.executor(), settings);
  if (!http_client) {
    std::fprintf(stderr, "no HTTP client\n");
    return 1;
  }
  const std::uint64_t far = core::unix_now() + 365ull * 86400;
  auth::TokenSet tokens{core::Secret(std::string(kAccessToken)), std::nullopt, far};
  auto credentials =
      std::make_shared<auth::Credentials>(client, *http_client, std::move(tokens), far, settings);
  const core::Secret cookie = transport::create_session(*transport, credentials);

  const std::string relay_port = transport->origin.substr(transport->origin.rfind(':') + 1);
  std::printf("relay_port=%s upstream_port=%u threads=%u cookie=%.*s bearer=%.*s ca_file=%s\n",
              relay_port.c_str(), static_cast<unsigned>(upstream_port), threads,
              static_cast<int>(cookie.expose().size()), cookie.expose().data(),
              static_cast<int>(kAccessToken.size()), kAccessToken.data(), ca_file.c_str());
  std::fflush(stdout);

  int signal = 0;
  sigwait(&stop_signals, &signal);
  // No orderly teardown: the OS takes the sockets; only the CA file needs removing.
  std::remove(ca.ca_file().c_str());
  std::remove(ca_file.c_str());
  std::_Exit(0);
}
