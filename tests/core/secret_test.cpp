/*
 * Checks that secret data is zeroed before its memory goes back, and tests the comparison,
 * encoding, hashing and random helpers beside it. Blocks of the wiping allocator are seen through
 * a release observer that the WipedOnRelease fixture installs; plain strings and vectors are
 * followed through a watched block address instead. Short texts held inside the string object are
 * never freed on their own, so those tests read the bytes directly. The remaining tests use tables
 * and known answers.
 */
#include "core/secret.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "../support/freed_blocks.h"

using freed_blocks::g_watched;
using freed_blocks::g_watched_result;

namespace core {
namespace {

// Every block the wiping allocator gives back, with whether it was all zeros at that moment.
struct Released {
  std::size_t bytes;
  bool all_zero;
};
std::mutex g_released_mutex;
std::vector<Released>* g_released = nullptr;

// Runs while the block can still be read and looks at all its bytes, not just those in use. The
// record goes into a vector with the ordinary allocator, so noting a release does not trigger
// another one.
void observe(const void* block, std::size_t bytes) {
  const auto* b = static_cast<const unsigned char*>(block);
  const bool zero = std::all_of(b, b + bytes, [](unsigned char c) { return c == 0; });
  std::lock_guard lock(g_released_mutex);
  if (g_released)
    g_released->push_back({bytes, zero});
}

class WipedOnRelease : public ::testing::Test {
protected:
  // The list is in place before the observer is installed, and TearDown removes the observer
  // before the list, so a release is never reported against a list that is gone.
  void SetUp() override {
    g_released = &released_;
    detail::set_release_observer(observe);
  }
  void TearDown() override {
    detail::set_release_observer(nullptr);
    g_released = nullptr;
  }
  void expect_all_zero() const {
    for (const auto& r : released_)
      EXPECT_TRUE(r.all_zero) << r.bytes << "-byte block";
  }
  std::vector<Released> released_;
};

// Where capacity doubles from 15 inline characters, 200 appends pass through blocks for 30, 60,
// 120 and 240: three are released while growing and the fourth at the end of the scope.
TEST_F(WipedOnRelease, GrowingSecretStringWipesEveryOldBlock) {
  {
    SecretString s;
    for (int i = 0; i < 200; ++i)
      s.push_back('S'); // several reallocations
    EXPECT_GE(released_.size(), 3u);
  }
  expect_all_zero();
  EXPECT_GE(released_.size(), 4u); // the last block too, at destruction
}

TEST_F(WipedOnRelease, GrowingSecretBytesAndWipe) {
  SecretBytes v;
  for (int i = 0; i < 100; ++i)
    v.push_back(0xAB);
  const std::size_t before = released_.size();
  EXPECT_GE(before, 3u);
  wipe(v);
  // Exactly one more release, together with a capacity of 0, shows that wipe gives the block back
  // and does not merely clear the length.
  EXPECT_EQ(released_.size(), before + 1);
  EXPECT_EQ(v.size(), 0u);
  EXPECT_EQ(v.capacity(), 0u);
  expect_all_zero();
}

// A hundred characters are too many for the inline buffer, so the moves hand over one heap block
// from a to b to c. Only that block and the temporary copy are certain to be released.
TEST_F(WipedOnRelease, SecretDestructionAndMoves) {
  const std::string text(100, 'k');
  {
    Secret a(text);
    Secret b(std::move(a));
    EXPECT_TRUE(a.empty());
    EXPECT_EQ(b.expose(), text);
    Secret c;
    c = std::move(b);
    EXPECT_EQ(c.expose(), text);
    EXPECT_EQ(c.copy().expose(), text); // the copy is released (wiped) at once
  }
  ASSERT_GE(released_.size(), 2u); // the copy and the one heap block that moved along
  for (const auto& r : released_)
    EXPECT_GE(r.bytes, text.size());
  expect_all_zero();
}

TEST(Secret, MovedFromShortSecretKeepsNoBytes) {
  // A short text lives inside the object, not on the heap; moving must not leave it there.
  Secret a("hunter2");
  Secret b(std::move(a));
  const char* inline_buf = a.buffer().data();
  // Runs to the capacity rather than the size, since a size of zero would say nothing about bytes
  // left behind.
  for (std::size_t i = 0; i < a.buffer().capacity(); ++i)
    EXPECT_EQ(inline_buf[i], 0) << i;
  EXPECT_EQ(b.expose(), "hunter2");
}

TEST(Secret, TakeWipesTheSource) {
  std::string source(64, 'T');
  const void* block = source.data();
  // The address has to be noted before the call, as the source no longer has the block afterwards.
  // The result is set to -1 first so that an earlier test's 1 cannot pass for this one.
  g_watched = block;
  g_watched_result = -1;
  Secret s = Secret::take(source);
  EXPECT_EQ(g_watched_result.load(), 1);
  EXPECT_TRUE(source.empty());
  EXPECT_EQ(s.expose(), std::string(64, 'T'));
}

// After the resize, 90 old characters lie beyond the length; wiping only the 10 still in use would
// leave them in the freed block.
TEST(Wipe, PlainStringWholeCapacityZeroedBeforeFree) {
  std::string s(100, 'P');
  s.resize(10); // the old bytes stay in the capacity beyond the length
  g_watched = s.data();
  g_watched_result = -1;
  wipe(s);
  EXPECT_EQ(g_watched_result.load(), 1);
  EXPECT_TRUE(s.empty());
  // An emptied string falls back to its inline buffer, so its capacity drops but need not be 0,
  // unlike the vector's below.
  EXPECT_LT(s.capacity(), 100u); // the block went back
}

TEST(Wipe, PlainVectorWholeCapacityZeroedBeforeFree) {
  std::vector<std::uint8_t> v(100, 0x5A);
  v.resize(3);
  g_watched = v.data();
  g_watched_result = -1;
  wipe(v);
  EXPECT_EQ(g_watched_result.load(), 1);
  EXPECT_EQ(v.capacity(), 0u);
}

TEST(Wipe, ShortStringInlineBufferZeroed) {
  std::string s = "short";
  wipe(s);
  EXPECT_TRUE(s.empty());
  for (std::size_t i = 0; i < s.capacity(); ++i)
    EXPECT_EQ(s.data()[i], 0) << i;
}

// The rows differ in the first byte, the last byte or the length alone. The ones with a NUL inside
// differ only after it, so a comparison that stopped at the NUL would call them equal.
TEST(CtEqual, Table) {
  struct Row {
    std::string_view a, b;
    bool eq;
  };
  const Row rows[] = {
      {"", "", true},
      {"a", "a", true},
      {"token-123", "token-123", true},
      {"a", "b", false},
      {"abc", "abd", false},
      {"xbc", "abc", false},
      {"abc", "ab", false},
      {"ab", "abc", false},
      {"", "a", false},
      {std::string_view("a\0b", 3), std::string_view("a\0c", 3), false},
      {std::string_view("a\0b", 3), std::string_view("a\0b", 3), true},
  };
  for (const auto& r : rows)
    EXPECT_EQ(ct_equal(r.a, r.b), r.eq) << r.a << " / " << r.b;
}

// Gives a view, not a copy: the text must outlive the span.
std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The rows from "f" to "foobar" go through each remainder of three, and so through two, one and no
// padding signs. The last two hit the digits where the alphabets part: FB FF splits into 62, 63
// and 60, giving "+/8" or "-_8".
TEST(Base64, KnownVectors) {
  struct Row {
    std::string_view in, std_form, url_form;
  };
  const Row rows[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xFB\xFF", "+/8=", "-_8"},
      {"\xFF\xEF\xBE", "/+++", "_---"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(base64_std(bytes(r.in)), r.std_form) << r.in;
    EXPECT_EQ(base64url_nopad(bytes(r.in)), r.url_form) << r.in;
  }
}

// High half first: the byte 0xE3 becomes "e3", so a digest gives 64 lower-case characters.
std::string hex(const std::array<std::uint8_t, 32>& d) {
  static constexpr char k[] = "0123456789abcdef";
  std::string out;
  for (auto b : d) {
    out.push_back(k[b >> 4]);
    out.push_back(k[b & 15]);
  }
  return out;
}

TEST(Sha256, KnownVectors) {
  EXPECT_EQ(hex(sha256(std::string_view(""))),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hex(sha256(std::string_view("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // These 56 bytes fill less than one 64-byte block, but the marker byte and the 8-byte length
  // make 65, so the padding spills into a second block.
  EXPECT_EQ(hex(sha256(bytes("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"))),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  // RFC 7636's example: the S256 challenge of its verifier.
  EXPECT_EQ(
      base64url_nopad(sha256(std::string_view("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"))),
      "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(Random, TokenIs43UrlSafeCharactersAndFresh) {
  const Secret a = random_token();
  const Secret b = random_token();
  for (const Secret* t : {&a, &b}) {
    // 43 characters are what 32 bytes take in unpadded base64url: 256 bits at 6 a character,
    // rounded up.
    ASSERT_EQ(t->size(), 43u);
    for (char c : t->expose()) {
      EXPECT_TRUE((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '_')
          << c;
    }
  }
  EXPECT_FALSE(ct_equal(a.expose(), b.expose()));

  // Both start as zeros, so a call that filled nothing would leave them equal and fail the
  // comparison.
  std::array<std::uint8_t, 32> x{}, y{};
  os_random(x);
  os_random(y);
  EXPECT_NE(x, y);
  os_random(std::span<std::uint8_t>{}); // nothing to fill is fine
}

} // namespace
} // namespace core
