#pragma once
// Secret-bearing bytes. "Wiping" means: overwrite the whole reserved capacity with zeros, set
// the length to zero, and only then release the memory. Every container here wipes a block
// before it goes back to the heap, including the old block when it grows and reallocates.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace core {

namespace detail {
// Test hook: called with each block right after it was wiped and right before it is freed.
using ReleaseObserver = void (*)(const void* block, std::size_t bytes);
void set_release_observer(ReleaseObserver observer);
void release_block(void* p, std::size_t n) noexcept; // wipes, notifies, frees
// Test hook: where `os_random` takes its bytes from (nullptr: the operating system). A test
// installs a scripted source so that what a draw does with its bytes can be checked exactly.
using RandomSource = void (*)(std::span<std::uint8_t> out);
void set_random_source(RandomSource source);
} // namespace detail

template <class T> struct WipingAllocator {
  using value_type = T;
  WipingAllocator() noexcept = default;
  template <class U> WipingAllocator(const WipingAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept { detail::release_block(p, n * sizeof(T)); }
  template <class U> bool operator==(const WipingAllocator<U>&) const noexcept { return true; }
};

using SecretString = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;
using SecretBytes = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;

// Overwrite the whole capacity of an ordinary string or buffer, then empty it and give its
// memory back. For secrets that had to pass through a std::string (a library handed it over).
void wipe(std::string& s) noexcept;
void wipe(std::vector<std::uint8_t>& v) noexcept;
void wipe(SecretString& s) noexcept;
void wipe(SecretBytes& v) noexcept;

// A move-only secret text. Never printable: there is no operator<< and no implicit conversion;
// `expose()` is the one explicit way to read it.
class Secret {
public:
  Secret() = default;
  explicit Secret(std::string_view text) : s_(text.data(), text.size()) {}
  // Takes the text and wipes the source string.
  static Secret take(std::string& source);
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  Secret(Secret&& o) noexcept;
  Secret& operator=(Secret&& o) noexcept;
  ~Secret();

  std::string_view expose() const noexcept { return {s_.data(), s_.size()}; }
  std::size_t size() const noexcept { return s_.size(); }
  bool empty() const noexcept { return s_.empty(); }
  void append(std::string_view more) { s_.append(more.data(), more.size()); }
  void clear() noexcept { wipe(s_); }
  Secret copy() const { return Secret(expose()); }
  SecretString& buffer() noexcept { return s_; }

private:
  SecretString s_;
};

// Constant-time equality: equal length first, then every byte, no early exit.
bool ct_equal(std::string_view a, std::string_view b) noexcept;

// Fills `out` from the operating system's random source (or a test's, see above). A failing
// source is a program fault (invariant_broken), never a value.
void os_random(std::span<std::uint8_t> out);
// 32 random bytes as 43 characters of URL-safe base64 without padding.
Secret random_token();

std::string base64url_nopad(std::span<const std::uint8_t> bytes);
std::string base64_std(std::span<const std::uint8_t> bytes); // with padding
std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> bytes);
std::array<std::uint8_t, 32> sha256(std::string_view text);

} // namespace core
