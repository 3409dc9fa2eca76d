/*
 * Makes a throwaway P-256 certificate authority with OpenSSL and signs server certificates with
 * it. The constructor self-signs a root, keeps its key and certificate for later signing, and
 * writes the PEM to a temporary file, which the destructor removes. Each leaf gets a new key and
 * leaves here as PEM text only. A failed check throws std::runtime_error.
 */
#include "test_ca.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace fakes {
namespace {

void check(bool ok, const char* what) {
  if (!ok)
    throw std::runtime_error(std::string("test CA: ") + what);
}

EVP_PKEY* new_key() {
  EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  check(k != nullptr, "keygen");
  return k;
}

// `value` is in OpenSSL's configuration syntax. Call it after the public key is set, since "hash"
// is computed from it, and before signing, since the signature covers the extensions.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  // Adds a copy, so `ext` is still ours to free.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

X509* new_cert(EVP_PKEY* key, const char* cn, X509* issuer) {
  static std::atomic<long> serial{1000};
  X509* c = X509_new();
  // The field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), serial++);
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 7L * 24 * 3600);
  X509_set_pubkey(c, key);
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  // Without an issuer the certificate names itself, as a root does.
  X509_set_issuer_name(c, issuer ? X509_get_subject_name(issuer) : name);
  return c;
}

std::string pem_of(X509* c) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, c);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  // `data` points into the BIO's own memory, so it is copied before the BIO goes.
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(b);
  return out;
}

std::string pem_of(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(b);
  return out;
}

} // namespace

TestCa::TestCa() {
  EVP_PKEY* key = new_key();
  X509* cert = new_cert(key, "corvinostria test CA", nullptr);
  add_ext(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
  add_ext(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  // The leaves' "keyid" extension is taken from this identifier.
  add_ext(cert, cert, NID_subject_key_identifier, "hash");
  check(X509_sign(cert, key, EVP_sha256()) > 0, "sign CA");
  key_ = key;
  cert_ = cert;
  ca_pem_ = pem_of(cert);
  char path[] = "/tmp/corv-test-ca-XXXXXX";
  // mkstemp writes the final name over the X's, hence the writable array.
  int fd = mkstemp(path);
  check(fd >= 0, "temp file");
  check(write(fd, ca_pem_.data(), ca_pem_.size()) == static_cast<ssize_t>(ca_pem_.size()), "write");
  close(fd);
  ca_file_ = path;
}

TestCa::~TestCa() {
  X509_free(static_cast<X509*>(cert_));
  EVP_PKEY_free(static_cast<EVP_PKEY*>(key_));
  std::remove(ca_file_.c_str());
}

ServerIdentity TestCa::issue(const std::vector<std::string>& dns_names) const {
  auto* ca_cert = static_cast<X509*>(cert_);
  auto* ca_key = static_cast<EVP_PKEY*>(key_);
  EVP_PKEY* key = new_key();
  X509* cert = new_cert(key, dns_names.empty() ? "127.0.0.1" : dns_names.front().c_str(), ca_cert);
  std::string san = "IP:127.0.0.1";
  for (const auto& n : dns_names)
    san += ",DNS:" + n;
  add_ext(cert, ca_cert, NID_subject_alt_name, san.c_str());
  add_ext(cert, ca_cert, NID_basic_constraints, "critical,CA:FALSE");
  add_ext(cert, ca_cert, NID_ext_key_usage, "serverAuth");
  add_ext(cert, ca_cert, NID_authority_key_identifier, "keyid");
  check(X509_sign(cert, ca_key, EVP_sha256()) > 0, "sign leaf");
  ServerIdentity id{pem_of(cert), pem_of(key)};
  X509_free(cert);
  EVP_PKEY_free(key);
  return id;
}

// Built on first use and destroyed at process exit, which also deletes its CA file.
const TestCa& TestCa::shared() {
  static TestCa ca;
  return ca;
}

} // namespace fakes
