#pragma once
// A certificate authority made at test time, and server certificates signed by it, so that the
// fakes speak real TLS and the clients check them against a CA file (Settings::ca_file).
#include <string>
#include <vector>

namespace fakes {

struct ServerIdentity {
  std::string cert_pem; // the server certificate followed by nothing else
  std::string key_pem;
};

class TestCa {
public:
  TestCa(); // a fresh P-256 CA; its certificate is written to a temporary file
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  // A leaf for the given DNS names; 127.0.0.1 is always added as an IP address.
  ServerIdentity issue(const std::vector<std::string>& dns_names) const;
  const std::string& ca_file() const { return ca_file_; }
  const std::string& ca_pem() const { return ca_pem_; }

  // One CA for the whole test process.
  static const TestCa& shared();

private:
  void* key_ = nullptr;  // EVP_PKEY*
  void* cert_ = nullptr; // X509*
  std::string ca_pem_;
  std::string ca_file_;
};

} // namespace fakes
