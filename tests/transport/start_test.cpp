// Setting up the loopback listener: the failing step is named in the failure value.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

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

} // namespace
} // namespace transport
