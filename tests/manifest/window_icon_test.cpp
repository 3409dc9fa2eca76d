/*
 * Checks the built-in window icon by its size, by sampled pixels and by its symmetry, with the
 * tests reading colours through one small pixel helper.
 */
#include <gtest/gtest.h>

#include <array>

#include "manifest/manifest.h"

namespace {

using Pixel = std::array<int, 4>;

Pixel at(int x, int y) {
  const auto& icon = manifest::window_icon();
  // Rows run top to bottom with four channels per pixel: (1, 16) is pixel 16 * 32 + 1 = 513 and
  // starts at index 2052. Both coordinates must stay within 0 to 31.
  const auto* p = &icon.rgba[static_cast<std::size_t>(y * 32 + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

constexpr Pixel kTile = {16, 18, 20, 255};
constexpr Pixel kBlue = {40, 124, 255, 255};
constexpr Pixel kClear = {0, 0, 0, 0};

TEST(WindowIcon, IsA32By32RgbaPicture) {
  EXPECT_EQ(manifest::window_icon().rgba.size(), 4096u);
  EXPECT_EQ(manifest::WindowIcon::kWidth, 32);
  EXPECT_EQ(manifest::WindowIcon::kHeight, 32);
}

TEST(WindowIcon, DrawsTheMarkOnADarkRoundedSquare) {
  struct Case {
    int x, y;
    Pixel expected;
    const char* what;
  };
  const Case cases[] = {
      {0, 0, kClear, "top-left corner"},
      {31, 0, kClear, "top-right corner"},
      {0, 31, kClear, "bottom-left corner"},
      {31, 31, kClear, "bottom-right corner"},
      {16, 1, kTile, "tile above the mark"},
      {1, 16, kTile, "tile left of the mark"},
      {8, 10, kBlue, "upper-left block"},
      {24, 22, kBlue, "lower-right block"},
      {19, 8, kTile, "zig-zag gap near the top"},
      {12, 23, kTile, "zig-zag gap near the bottom"},
      {24, 4, kTile, "right block stops short of the top"},
      {7, 27, kTile, "left block stops short of the bottom"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(at(c.x, c.y), c.expected) << c.what;
}

TEST(WindowIcon, IsUnchangedByAHalfTurn) {
  // A half turn sends (x, y) to (31 - x, 31 - y), so the sampled gap at (19, 8) lands on the one
  // at (12, 23).
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x)
      ASSERT_EQ(at(x, y), at(31 - x, 31 - y)) << x << "," << y;
  }
}

} // namespace
