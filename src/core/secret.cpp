#include "core/secret.h"

#include <atomic>
#include <climits>
#include <new>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "core/fault.h"

namespace core {

namespace detail {

namespace {
std::atomic<ReleaseObserver> g_release_observer{nullptr};
std::atomic<RandomSource> g_random_source{nullptr};
} // namespace

void set_release_observer(ReleaseObserver observer) {
  g_release_observer.store(observer);
}

void set_random_source(RandomSource source) {
  g_random_source.store(source);
}

void release_block(void* p, std::size_t n) noexcept {
  if (p == nullptr)
    return;
  OPENSSL_cleanse(p, n);
  if (auto observer = g_release_observer.load())
    observer(p, n);
  // Pairs with std::allocator<T>::allocate, which takes the block from ::operator new(n).
  ::operator delete(p, n);
}

} // namespace detail

namespace {

// The tail beyond the length first (resize fills it with zeros without reallocating), then the
// whole buffer with a write the compiler cannot drop; then length zero; then the memory goes
// back through a swap with an empty container, which also leaves no heap block behind.
template <class Container> void wipe_container(Container& c) noexcept {
  c.resize(c.capacity());
  OPENSSL_cleanse(c.data(), c.size() * sizeof(typename Container::value_type));
  c.clear();
  Container empty;
  empty.swap(c);
  // An inline (short-string) buffer now sits in `empty`; it holds only zeros.
}

constexpr char kB64Std[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kB64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

template <class Str>
void base64_append(Str& out, std::span<const std::uint8_t> in, const char* alphabet, bool pad) {
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const std::uint32_t v =
        (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  const std::size_t rest = in.size() - i;
  if (rest == 1) {
    const std::uint32_t v = std::uint32_t{in[i]} << 16;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (pad)
      out.append("==");
  } else if (rest == 2) {
    const std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    if (pad)
      out.push_back('=');
  }
}

std::size_t base64_len(std::size_t n, bool pad) {
  return pad ? (n + 2) / 3 * 4 : (n * 4 + 2) / 3;
}

} // namespace

void wipe(std::string& s) noexcept {
  wipe_container(s);
}
void wipe(std::vector<std::uint8_t>& v) noexcept {
  wipe_container(v);
}
void wipe(SecretString& s) noexcept {
  wipe_container(s);
}
void wipe(SecretBytes& v) noexcept {
  wipe_container(v);
}

Secret Secret::take(std::string& source) {
  Secret s(source);
  wipe(source);
  return s;
}

// A moved-from short string keeps its old bytes in its inline buffer: wipe the source.
Secret::Secret(Secret&& o) noexcept : s_(std::move(o.s_)) {
  wipe(o.s_);
}

Secret& Secret::operator=(Secret&& o) noexcept {
  if (this != &o) {
    wipe(s_);
    s_ = std::move(o.s_);
    wipe(o.s_);
  }
  return *this;
}

Secret::~Secret() {
  wipe(s_);
}

bool ct_equal(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size())
    return false;
  if (a.empty())
    return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void os_random(std::span<std::uint8_t> out) {
  if (auto source = detail::g_random_source.load()) {
    source(out);
    return;
  }
  while (!out.empty()) {
    const std::size_t chunk = std::min<std::size_t>(out.size(), INT_MAX);
    if (RAND_bytes(out.data(), static_cast<int>(chunk)) != 1)
      invariant_broken("os-random-works");
    out = out.subspan(chunk);
  }
}

Secret random_token() {
  SecretBytes raw(32);
  os_random(raw);
  Secret token;
  token.buffer().reserve(base64_len(raw.size(), false));
  base64_append(token.buffer(), raw, kB64Url, false);
  wipe(raw);
  return token;
}

std::string base64url_nopad(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(base64_len(bytes.size(), false));
  base64_append(out, bytes, kB64Url, false);
  return out;
}

std::string base64_std(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(base64_len(bytes.size(), true));
  base64_append(out, bytes, kB64Std, true);
  return out;
}

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> bytes) {
  std::array<std::uint8_t, 32> digest{};
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &len, EVP_sha256(), nullptr) != 1 ||
      len != digest.size()) {
    invariant_broken("sha256-works"); // the hash is built in: a broken library, not a value
  }
  return digest;
}

std::array<std::uint8_t, 32> sha256(std::string_view text) {
  return sha256(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

} // namespace core
