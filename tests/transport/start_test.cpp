// Setting up the loopback listener: where it listens, and the failing step named in the failure
// value.
#include <cstring>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>

#include "../support/open_descriptors.h"
#include "fixture.h"
#include "transport/transport.h"

namespace transport {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

TEST(ListenOn, APortInUseFailsAtBind) {
  asio::io_context io;
  auto first = listen_on(io.get_executor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  ASSERT_TRUE(first);
  const tcp::endpoint taken = first->local_endpoint();
  auto second = listen_on(io.get_executor(), taken);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), ListenStep::Bind);
}

// The started server's listener is bound to 127.0.0.1 itself: its origin naming loopback would
// read the same if it listened on every address. Read from the listening socket, found among the
// process's descriptors by its port.
TEST(StartLoopbackServer, ListensOnLoopbackOnly) {
  test::TransportFixture f;
  std::vector<std::string> listeners;
  for (const int fd : support::open_descriptors()) {
    int listening = 0;
    socklen_t size = sizeof listening;
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || !listening ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        (address.ss_family != AF_INET && address.ss_family != AF_INET6))
      continue;
    tcp::endpoint local;
    std::memcpy(local.data(), &address, length);
    local.resize(length);
    if (local.port() == f.port())
      listeners.push_back(local.address().to_string());
  }
  EXPECT_EQ(listeners, std::vector<std::string>{"127.0.0.1"});
}

} // namespace
} // namespace transport
