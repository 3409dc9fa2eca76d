// The agent probe against a fake agent on a real socket of the test's choosing.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "../support/bounded_block_on.h"
#include "../support/freed_blocks.h"
#include "../support/time_divisor.h"
#include "fixture.h"
#include "heap_scan.h"

namespace {

using namespace desktop_test;
namespace fs = std::filesystem;

// A one-thread HTTP agent: answers every request with a fixed status (or never answers) and
// records the request heads it saw.
class FakeAgent {
public:
  explicit FakeAgent(int status, bool answer = true, std::chrono::milliseconds delay = {})
      : status_(status), answer_(answer), delay_(delay) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 8))
      throw std::runtime_error("fake agent cannot listen");
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_.emplace([this] { serve(); });
  }
  ~FakeAgent() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_->join("the fake agent to finish its last request");
    for (int c : held_)
      ::close(c);
  }
  std::uint16_t port() const { return port_; }
  std::vector<std::string> requests() {
    std::lock_guard l(m_);
    return requests_;
  }
  // Waits, bounded, until the agent has read `n` request heads.
  void wait_for_requests(std::size_t n) {
    std::unique_lock l(m_);
    if (!cv_.wait_for(l, bounded::kWaitBound, [&] { return requests_.size() >= n; }))
      bounded::give_up("the fake agent to receive the probe's request");
  }

private:
  void serve() {
    heap_scan::ignore_this_thread(); // it holds the tokens it was sent
    while (true) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0)
        return;
      std::string head;
      char buf[1024];
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0)
          break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      {
        std::lock_guard l(m_);
        requests_.push_back(head);
        cv_.notify_all();
      }
      if (!answer_) {
        held_.push_back(c);
        continue;
      }
      std::this_thread::sleep_for(delay_);
      std::string reply = "HTTP/1.1 " + std::to_string(status_) + " X\r\nContent-Length: 0\r\n";
      if (status_ / 100 == 3)
        reply += "Location: http://127.0.0.1:" + std::to_string(port_) + "/ok\r\n";
      reply += "Connection: close\r\n\r\n";
      (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL); // the probe may be gone
      ::close(c);
    }
  }
  int status_;
  bool answer_;
  std::chrono::milliseconds delay_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::optional<bounded::Thread> thread_;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> requests_;
  std::vector<int> held_;
};

const std::string kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

class Probe : public testing::Test {
protected:
  Probe()
      : pool_(2), window_(std::make_shared<RecordingWindow>()),
        home_(scratch_dir() /
              ("home-" +
               std::string(testing::UnitTest::GetInstance()->current_test_info()->name()))) {
    fs::remove_all(home_);
  }
  ~Probe() override { fs::remove_all(home_); }

  fs::path connection_path() const {
    return home_ / ".local/share/corvinostrIA/agent/connection.json";
  }
  void write_connection(const std::string& json) {
    fs::create_directories(connection_path().parent_path());
    std::ofstream(connection_path()) << json;
  }
  static std::string record(const std::string& origin, const std::string& token) {
    return "{\"localToken\":\"" + token + "\",\"apiOrigin\":\"" + origin + "\"}";
  }

  // Runs the probe with the agent on `port`; the emitted status.
  std::vector<std::string> run(std::uint16_t port, std::optional<std::string> home,
                               std::string_view awaited = "the probe of the local agent") {
    settings_ = test_settings();
    settings_.agent_port = port;
    auto transport = transport::new_transport("http://127.0.0.1:4567", settings_, pool_.executor());
    auto d = std::make_shared<desktop::Desktop>(transport, settings_, window_, pool_.executor());
    bounded::block_on(pool_.executor(), desktop::probe_local_agent(d, std::move(home)), awaited);
    return window_->events_copy();
  }
  std::vector<std::string> run(std::uint16_t port) { return run(port, home_.string()); }

  core::Settings settings_;
  runtime::Pool pool_;
  std::shared_ptr<RecordingWindow> window_;
  fs::path home_;
};

const std::string kOnline = status("idle", "{\"online\":true}");
const std::string kOffline = status("idle", "{\"online\":false}");

TEST_F(Probe, WithoutHomeOrFileTheAgentIsOfflineAndNotAsked) {
  FakeAgent agent(200);
  EXPECT_EQ(run(agent.port(), std::nullopt), std::vector<std::string>{kOffline});
  window_->events.clear();
  EXPECT_EQ(run(agent.port()), std::vector<std::string>{kOffline});
  EXPECT_TRUE(agent.requests().empty());
}

TEST_F(Probe, FileChecksRefuseBeforeAnyRequest) {
  const std::vector<std::string> bad = {
      record("https://api.corvinostria.ai/", kToken),
      record("https://API.corvinostria.ai", kToken),
      record("https://api.corvinostria.ai:443", kToken),
      record("https://app.corvinostria.ai", kToken),
      record("https://api.corvinostria.ai", kToken.substr(1)),
      record("https://api.corvinostria.ai", kToken + "0"),
      record("https://api.corvinostria.ai", kToken.substr(1) + "g"),
      record("https://api.corvinostria.ai", kToken.substr(1) + " "),
      record("https://api.corvinostria.ai", kToken.substr(2) + "\xc3\xa9"),
      "{\"localToken\":\"" + kToken + "\"}",
      "not json",
  };
  FakeAgent agent(200);
  for (const auto& json : bad) {
    window_->events.clear();
    write_connection(json);
    EXPECT_EQ(run(agent.port()), std::vector<std::string>{kOffline}) << json;
  }
  EXPECT_TRUE(agent.requests().empty());
}

// Something at the file's path that is not a regular file counts as a file that cannot be read:
// the probe must neither wait in open() for a writer that never comes nor read a device's
// endless stream.
struct NotAFile {
  const char* name;
  // Puts it at `path`; gives the descriptors the test holds open while the probe runs.
  std::vector<int> (*make)(const fs::path& path);
  friend void PrintTo(const NotAFile& c, std::ostream* os) { *os << c.name; }
};

class ProbeNotAFile : public Probe, public testing::WithParamInterface<NotAFile> {};

TEST_P(ProbeNotAFile, IsOfflineAtOnce) {
  fs::create_directories(connection_path().parent_path());
  const std::vector<int> held = GetParam().make(connection_path());
  FakeAgent agent(200);
  EXPECT_EQ(run(agent.port(), home_.string(),
                "the probe to give up on a connection file that is not a regular file"),
            std::vector<std::string>{kOffline});
  EXPECT_TRUE(agent.requests().empty());
  for (int fd : held)
    ::close(fd);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, ProbeNotAFile,
    testing::Values(
        NotAFile{"fifo_nobody_writes",
                 [](const fs::path& path) {
                   if (::mkfifo(path.c_str(), 0600) != 0)
                     throw std::runtime_error("mkfifo");
                   return std::vector<int>{};
                 }},
        // A valid record waits in the pipe and its writer has gone, so a reader that opened it
        // would get the record and then its end: only the file's kind keeps the agent offline.
        NotAFile{"fifo_holding_a_record",
                 [](const fs::path& path) {
                   if (::mkfifo(path.c_str(), 0600) != 0)
                     throw std::runtime_error("mkfifo");
                   // A reader of ours keeps the pipe, and what was written into it, alive.
                   const int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
                   const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                   const std::string json = "{\"localToken\":\"" + kToken +
                                            "\",\"apiOrigin\":\"https://api.corvinostria.ai\"}";
                   if (reader < 0 || writer < 0 ||
                       ::write(writer, json.data(), json.size()) !=
                           static_cast<ssize_t>(json.size()))
                     throw std::runtime_error("cannot fill the fifo");
                   ::close(writer);
                   return std::vector<int>{reader};
                 }},
        NotAFile{"link_to_dev_null",
                 [](const fs::path& path) {
                   fs::create_symlink("/dev/null", path);
                   return std::vector<int>{};
                 }},
        NotAFile{"link_to_dev_zero",
                 [](const fs::path& path) {
                   fs::create_symlink("/dev/zero", path);
                   return std::vector<int>{};
                 }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Probe, SendsTheTokenUnchangedToTheHealthEndpoint) {
  const std::string upper = "0123456789ABCDEF0123456789abcdefABCDEF0123456789abcdef0123456789";
  write_connection(record("https://api.corvinostria.ai", upper));
  FakeAgent agent(200);
  EXPECT_EQ(run(agent.port()), std::vector<std::string>{kOnline});
  auto requests = agent.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].starts_with("GET /api/health HTTP/1.1\r\n")) << requests[0];
  EXPECT_NE(requests[0].find("X-Corvinostria-Token: " + upper + "\r\n"), std::string::npos);
  EXPECT_EQ(requests[0].find("User-Agent"), std::string::npos);
}

TEST_F(Probe, OnlineOnlyForSuccessStatuses) {
  write_connection(record("https://api.corvinostria.ai", kToken));
  for (auto [code, online] : std::vector<std::pair<int, bool>>{{200, true},
                                                               {204, true},
                                                               {299, true},
                                                               {300, false},
                                                               {301, false},
                                                               {307, false},
                                                               {401, false},
                                                               {500, false}}) {
    window_->events.clear();
    FakeAgent agent(code);
    EXPECT_EQ(run(agent.port()), std::vector<std::string>{online ? kOnline : kOffline}) << code;
    EXPECT_EQ(agent.requests().size(), 1u) << "redirects are not followed: " << code;
  }
}

TEST_F(Probe, AnAgentThatIsNotListeningOrNeverAnswersIsOffline) {
  time_divisor::TimeDivisor shorter(10); // the probe's 5 seconds pass in 0.5
  write_connection(record("https://api.corvinostria.ai", kToken));
  std::uint16_t closed_port;
  {
    FakeAgent gone(200);
    closed_port = gone.port();
  }
  EXPECT_EQ(run(closed_port), std::vector<std::string>{kOffline});
  window_->events.clear();
  FakeAgent silent(200, false);
  EXPECT_EQ(run(silent.port()), std::vector<std::string>{kOffline});
}

// The probe waits 5 seconds for the agent, at 1/5 here. It gives up on an agent that never
// answers, and not before the 5 seconds are up: no time-out comes early, so a loaded machine can
// only make it later. An answer 7 s late does not count whenever the probe's thread gets to it:
// libcurl looks at the time left before it reads what has come.
TEST_F(Probe, TheAgentHasFiveSecondsToAnswer) {
  time_divisor::TimeDivisor shorter(5);
  write_connection(record("https://api.corvinostria.ai", kToken));
  struct Case {
    const char* name;
    bool answer;
    std::chrono::milliseconds late;
  } cases[] = {{"never answers", false, {}}, {"answers 7 s late", true, std::chrono::seconds(7)}};
  for (const auto& c : cases) {
    window_->events.clear();
    FakeAgent agent(200, c.answer, core::scaled(c.late));
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(run(agent.port()), std::vector<std::string>{kOffline}) << c.name;
    EXPECT_GE(std::chrono::steady_clock::now() - started, core::scaled(std::chrono::seconds(5)))
        << c.name << ": the probe gave up before its 5 seconds were up";
  }
}

// The token's bytes must not outlive the probe in memory it gives back, on any path: sent,
// refused by a check, in a record the reader refuses, or abandoned while the agent is silent.
// What the runtime's one thread frees while the probe runs is searched for a piece of the token.
constexpr std::string_view kTokenMarker = "c0ffee5eedc0ffee5eed";
const std::string kMarkedToken = "c0ffee5eedc0ffee5eedc0ffee5eedc0ffee5eedc0ffee5eedc0ffee5eedc0ff";
const std::string kApi = "https://api.corvinostria.ai";

struct ScanCase {
  const char* name;
  std::string file;
  bool agent_answers;
  // Cancelled once the agent holds the request, instead of awaiting its end.
  bool cancel;
  std::size_t requests;
  std::vector<std::string> events;
  friend void PrintTo(const ScanCase& c, std::ostream* os) { *os << c.name; }
};

std::string marked_record(const std::string& origin, const std::string& token) {
  return "{\"localToken\":\"" + token + "\",\"apiOrigin\":\"" + origin + "\"}";
}

class ProbeSecrets : public Probe, public testing::WithParamInterface<ScanCase> {
protected:
  ~ProbeSecrets() override { freed_blocks::g_scanning = false; }
  runtime::Pool single_{1};
};

TEST_P(ProbeSecrets, LeaveNoTokenBytesInFreedMemory) {
  namespace asio = boost::asio;
  const ScanCase& c = GetParam();
  ASSERT_EQ(kMarkedToken.size(), 64u);
  write_connection(c.file);
  FakeAgent agent(200, c.agent_answers);
  settings_ = test_settings();
  settings_.agent_port = agent.port();
  auto transport = transport::new_transport("http://127.0.0.1:4567", settings_, single_.executor());
  auto d = std::make_shared<desktop::Desktop>(transport, settings_, window_, single_.executor());

  freed_blocks::set_markers({kTokenMarker});
  freed_blocks::g_thread = bounded::block_on(
      single_.executor(),
      []() -> asio::awaitable<std::thread::id> { co_return std::this_thread::get_id(); }(),
      "the runtime thread to say who it is");
  freed_blocks::g_found = 0;
  freed_blocks::g_scanning = true;
  asio::cancellation_signal cancel;
  auto done = asio::co_spawn(single_.executor(), desktop::probe_local_agent(d, home_.string()),
                             asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  if (c.cancel) {
    agent.wait_for_requests(1);
    std::promise<void> emitted;
    asio::post(single_.executor(), [&cancel, &emitted] {
      cancel.emit(asio::cancellation_type::terminal);
      emitted.set_value();
    });
    bounded::get(emitted.get_future(), "the cancellation to reach the probe");
  }
  bounded::wait(done, "the probe of the local agent to end");
  freed_blocks::g_scanning = false;

  EXPECT_EQ(freed_blocks::g_found.load(), 0) << "a freed block held token bytes: " << c.name;
  const auto requests = agent.requests();
  ASSERT_EQ(requests.size(), c.requests) << c.name;
  if (!requests.empty()) { // otherwise the scan looked for bytes that were never read
    EXPECT_NE(requests[0].find("X-Corvinostria-Token: " + kMarkedToken + "\r\n"),
              std::string::npos);
  }
  EXPECT_EQ(window_->events_copy(), c.events) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Paths, ProbeSecrets,
    testing::Values(
        ScanCase{"sent", marked_record(kApi, kMarkedToken), true, false, 1, {kOnline}},
        // Longer than one read, so the buffer it is read into grows.
        ScanCase{"sent_from_a_long_file",
                 marked_record(kApi, kMarkedToken) + std::string(10000, ' '),
                 true,
                 false,
                 1,
                 {kOnline}},
        ScanCase{"wrong_origin",
                 marked_record("https://app.corvinostria.ai", kMarkedToken),
                 true,
                 false,
                 0,
                 {kOffline}},
        ScanCase{
            "token_too_long", marked_record(kApi, kMarkedToken + "0"), true, false, 0, {kOffline}},
        ScanCase{"unreadable_record",
                 marked_record(kApi, kMarkedToken) + "x",
                 true,
                 false,
                 0,
                 {kOffline}},
        // Abandoned while it waits for the agent: it reports nothing.
        ScanCase{"cancelled", marked_record(kApi, kMarkedToken), false, true, 1, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// The same through libcurl's buffers, which it releases with a plain free: the request head that
// carries the token, and the handle and connection that go with the probe's client. Every block
// freed anywhere but on the agent's thread is searched, until the runtime is gone too.
TEST_F(Probe, TheTokenLeavesNoBytesInAnyBlockReleasedAnywhere) {
  if (!heap_scan::available())
    GTEST_SKIP() << "only the AddressSanitizer build sees every block the heap takes back";
  write_connection(marked_record(kApi, kMarkedToken));
  FakeAgent agent(200);
  settings_ = test_settings();
  settings_.agent_port = agent.port();
  std::optional<runtime::Pool> pool(std::in_place, 1);
  auto transport = transport::new_transport("http://127.0.0.1:4567", settings_, pool->executor());
  auto d = std::make_shared<desktop::Desktop>(transport, settings_, window_, pool->executor());

  heap_scan::Scan scan{kTokenMarker};
  bounded::block_on(pool->executor(), desktop::probe_local_agent(d, home_.string()),
                    "the probe of the local agent");
  d.reset();
  transport.reset();
  pool.reset();
  scan.stop();

  EXPECT_EQ(scan.found(), 0) << scan.first();
  EXPECT_EQ(window_->events_copy(), std::vector<std::string>{kOnline});
  const auto requests = agent.requests(); // otherwise the scan looked for bytes never there
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].find("X-Corvinostria-Token: " + kMarkedToken + "\r\n"), std::string::npos);
}

} // namespace
