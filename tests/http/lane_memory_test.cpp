// What a lane keeps in memory: the trusted roots once for all its connections.
#include <gtest/gtest.h>

#include <boost/asio/use_awaitable.hpp>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <expected>
#include <fstream>
#include <memory>
#include <string>

#include "../support/bounded_block_on.h"
#include "harness.h"

namespace {

using namespace http_test;
using fakes::FakeServer;
using fakes::Reply;
namespace asio = boost::asio;

class LaneMemoryTest : public ::testing::Test {
protected:
  void TearDown() override {
    client.reset();
    http::testing::clear_overrides();
  }

  // Builds the client after the overrides that lanes read when they are made.
  void build(const core::Settings& s, http::testing::Overrides o = {}) {
    route_to(gateway, nullptr, std::move(o));
    client = *http::build_http_client(pool.executor(), s);
  }

  // The body of GET `path` at the fake gateway, sent from the same worker every time (one lane,
  // whose connections the calls share); libcurl's code when no answer came.
  std::expected<std::string, int> fetch(std::string path) {
    http::Request r;
    r.url = "https://gateway.test" + path;
    r.body_limit = http::kResponseBodyLimit;
    return bounded::block_on(
        one_worker,
        [](std::shared_ptr<http::Client> c,
           http::Request r) -> asio::awaitable<std::expected<std::string, int>> {
          auto answer = co_await c->send(std::move(r));
          if (!answer)
            co_return std::unexpected(answer.error().curl_code);
          auto body = co_await http::read_response_body(std::move(*answer));
          if (!body)
            co_return std::unexpected(-1);
          co_return text(*body);
        }(client, std::move(r)),
        "the answer and its body");
  }

  runtime::Pool pool{2};
  const asio::any_io_executor one_worker = pool.executor();
  FakeServer gateway;
  LogCapture log;
  std::shared_ptr<http::Client> client;
};

// Each new connection used to parse the whole CA file again and keep its own copy of it (with
// the system's roots, about a megabyte per connection). Now the lane parses it once: a second
// connection is checked against what the first read, even with the file gone.
TEST_F(LaneMemoryTest, ALaneReadsItsTrustedRootsOnceForAllItsConnections) {
  char path[] = "/tmp/corv-lane-roots-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::close(fd);
  std::ofstream(path) << fakes::TestCa::shared().ca_pem();
  core::Settings s = test_settings();
  s.ca_file = path;
  build(s);
  // The server ends each connection after its answer: every request sets up a new one.
  Reply closing = Reply::json(200, "ok");
  closing.headers.push_back({"Connection", "close"});
  gateway.on("GET", "/roots", closing);

  const auto first = fetch("/roots");
  std::remove(path);
  const auto second = fetch("/roots");
  ASSERT_TRUE(first) << "libcurl's code: " << first.error();
  ASSERT_TRUE(second) << "libcurl's code: " << second.error();
  EXPECT_EQ(*second, "ok");
  EXPECT_EQ(gateway.connections(), 2u);
}

} // namespace
