#pragma once
// An HTTPS upstream that sends one large chunked body in fixed pieces and counts how much of
// it the network has taken, so a test can see whether the relay reads ahead of its client.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

namespace transport::test {

class StreamingUpstream {
public:
  StreamingUpstream(std::size_t total, std::size_t piece);
  ~StreamingUpstream();
  std::uint16_t port() const { return port_; }
  // Body bytes written to the connection so far.
  std::size_t sent() const { return sent_.load(); }
  bool received_request() const { return requests_.load() > 0; }

  struct Impl;

private:
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
  std::atomic<std::size_t> sent_{0};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

} // namespace transport::test
