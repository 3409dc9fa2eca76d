/*
 * Checks brotli_decode() against streams made by embed::brotli_encode(): encoded data must come
 * back byte for byte, and input that is not exactly one whole stream must give an empty optional.
 */
#include "assets/brotli.h"

#include <gtest/gtest.h>

#include <random>

#include "embed_lib.h"
#include "test_util.h"

namespace {

using assets::brotli_decode;
using assets_test::bytes;

TEST(Brotli, RoundTripsEmptyTextAndBinary) {
  std::vector<std::uint8_t> random(200000);
  // The fixed seed yields the same bytes on each run, so a failure can be repeated.
  std::mt19937 gen(7);
  for (auto& b : random)
    b = static_cast<std::uint8_t>(gen());
  const std::vector<std::vector<std::uint8_t>> inputs = {
      {}, bytes("<!DOCTYPE html><p>hola</p>"), std::vector<std::uint8_t>(100000, 'a'), random};
  for (const auto& input : inputs) {
    const auto decoded = brotli_decode(embed::brotli_encode(input));
    ASSERT_TRUE(decoded.has_value()) << "size " << input.size();
    EXPECT_EQ(*decoded, input) << "size " << input.size();
  }
}

TEST(Brotli, RejectsStreamsThatAreNotOneCompleteStream) {
  const auto good = embed::brotli_encode(bytes(std::string(5000, 'x') + "tail"));
  auto truncated = good;
  truncated.resize(good.size() / 2);
  auto trailing = good;
  trailing.push_back(0);
  // Covers empty input, a stream cut in half, a complete stream with one extra byte, and plain
  // text.
  const std::vector<std::vector<std::uint8_t>> bad = {
      {}, truncated, trailing, bytes("this is not brotli at all")};
  for (const auto& stream : bad) {
    EXPECT_FALSE(brotli_decode(stream).has_value()) << "size " << stream.size();
  }
}

} // namespace
