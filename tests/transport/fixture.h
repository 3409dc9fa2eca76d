/*
 * Starts a real loopback server for a test and sends it requests over TCP. The constructor blocks
 * until the server listens, then reads the port from the transport's origin, so a constructed
 * fixture is ready for use. Tests reach shared state through transport() and talk to the server
 * through send().
 */
#pragma once
// A running loopback transport on a port of its own, for the handler, relay and identify tests.
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "../support/bounded_block_on.h"
#include "core/log.h"
#include "core/settings.h"
#include "runtime/pool.h"
#include "test_ca.h"
#include "test_world.h"
#include "transport/transport.h"
#include "wire.h"

namespace transport::test {

using fakes::LogCapture;
using fakes::test_settings;

class TransportFixture {
public:
  explicit TransportFixture(core::Settings settings = test_settings(), ServerLimits limits = {})
      : settings_(std::move(settings)) {
    auto started = bounded::block_on(pool_.executor(),
                                     start_loopback_server(pool_.executor(), settings_, limits),
                                     "the loopback server to start");
    transport_ = *started;
    port_ = static_cast<std::uint16_t>(std::stoi(transport_->origin.substr(17)));
  }
  Transport& transport() { return *transport_; }
  std::shared_ptr<Transport> shared() { return transport_; }
  std::uint16_t port() const { return port_; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  runtime::Pool& pool() { return pool_; }
  const core::Settings& settings() const { return settings_; }

  // One request on a fresh connection.
  std::optional<WireResponse> send(std::string_view method, std::string_view target,
                                   const Headers& headers, std::string_view body = {}) {
    WireClient c(port_);
    c.send(make_request(method, target, headers, body));
    // A HEAD answer may declare a length yet carries no body, so the reader must be told not to
    // wait for one.
    return c.read(method == "HEAD");
  }

private:
  // Members are destroyed in reverse order, so the fixture releases its transport before the pool
  // that runs it goes.
  core::Settings settings_;
  runtime::Pool pool_{2};
  std::shared_ptr<Transport> transport_;
  std::uint16_t port_ = 0;
};

} // namespace transport::test
