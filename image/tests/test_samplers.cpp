/*
 * Checks bilinear sampling with clamped edges, bilinear sampling on a latitude-longitude picture,
 * and the wrapping of float positions into such a picture. The sampler tests build small images
 * from a linear ramp, so a blend can be worked out by hand, and read the expected pixels back
 * through P. Pixel centres sit at whole coordinates. Most comparisons are exact, since the chosen
 * fractions such as 0.25 and 0.5 are exact in binary.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

#include "image/filtering/Samplers.h"
#include "testsupport/images.h"

using namespace vtest;

namespace {

// Pixel (x, y) channel c holds 10 * x + 100 * y + c (fits 8 bits for small images).
std::unique_ptr<PLImage> Ramp(int64_t w, int64_t h, int ch, int type, int bottomUp = 0) {
  auto im = std::make_unique<PLImage>(w, h, ch, type, bottomUp);
  for (int64_t y = 0; y < h; ++y)
    for (int64_t x = 0; x < w; ++x)
      for (int c = 0; c < ch; ++c) Set(*im, x, y, c, static_cast<float>(10 * x + 40 * y + c));
  return im;
}

float P(const PLImage& im, int64_t x, int64_t y, int c = 0) { return Get(im, x, y, c); }

TEST(SampleBilinearClamp, CornersAndEdges) {
  // The same logical positions must give the same values whichever way the rows are stored.
  for (int bottomUp : {0, 1}) {
    auto imOwner = Ramp(5, 4, 1, kPLPixel8, bottomUp);
    PLImage& im = *imOwner;
    EXPECT_EQ(SampleBilinearClamp_U8_1ch(&im, 4, 3).v[0], P(im, 4, 3));
    // x = 15.7 clamps to column 4, leaving only the blend of rows 0 and 1: (40 + 80) / 2 = 60.
    EXPECT_EQ(SampleBilinearClamp_U8_1ch(&im, 5 + 10.7f, 0.5f).v[0],
              (P(im, 4, 0) + P(im, 4, 1)) / 2);
    // y = 7 clamps to row 3 while x still blends: 140 + (150 - 140) * 0.25 = 142.5.
    EXPECT_EQ(SampleBilinearClamp_U8_1ch(&im, 2.25f, 4 + 3).v[0],
              P(im, 2, 3) + (P(im, 3, 3) - P(im, 2, 3)) * 0.25f);
    EXPECT_EQ(SampleBilinearClamp_U8_1ch(&im, 3.5f, 2.5f).v[0], 10 * 3.5f + 40 * 2.5f);
    // Negative positions read the first column and row.
    EXPECT_EQ(SampleBilinearClamp_U8_1ch(&im, -0.5f, -7.0f).v[0], P(im, 0, 0));
  }
}

TEST(SampleBilinearClamp, UnusedLanesAreZeroAndValuesUnscaled) {
  auto gOwner = Ramp(3, 3, 1, kPLPixel8);
  PLImage& g = *gOwner;
  PLVec4 v = SampleBilinearClamp_U8_1ch(&g, 1, 1);
  EXPECT_EQ(v.v[1], 0.0f);
  EXPECT_EQ(v.v[2], 0.0f);
  EXPECT_EQ(v.v[3], 0.0f);
  auto rgbOwner = Ramp(3, 3, 3, kPLPixelFloat);
  PLImage& rgb = *rgbOwner;
  EXPECT_EQ(SampleBilinearClamp_F32_3ch(&rgb, 1, 1).v[3], 0.0f);
  EXPECT_EQ(SampleBilinearClamp_F32_3ch(&rgb, 1, 1).v[2], P(rgb, 1, 1, 2));
  PLImage w(2, 2, 2, kPLPixel16, 0);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 2; ++x) Set(w, x, y, 1, 65535);
  // Channel 1 is 65535 in all four pixels, so any weights must give back exactly that, not a value
  // scaled to 0..1.
  EXPECT_EQ(SampleBilinearClamp_U16_2ch(&w, 0.3f, 0.6f).v[1], 65535.0f);
}

// One-pixel-wide or -high images are read inside the image.
TEST(SampleBilinearClamp, SinglePixelAxes) {
  auto columnOwner = Ramp(1, 4, 1, kPLPixelFloat);
  PLImage& column = *columnOwner;
  EXPECT_EQ(SampleBilinearClamp_F32_1ch(&column, 0.0f, 1.5f).v[0], 60.0f);
  EXPECT_EQ(SampleBilinearClamp_F32_1ch(&column, 3.0f, 9.0f).v[0], 120.0f);
  auto rowOwner = Ramp(4, 1, 2, kPLPixel16);
  PLImage& row = *rowOwner;
  EXPECT_EQ(SampleBilinearClamp_U16_2ch(&row, 2.5f, 0.0f).v[1], 26.0f);
  auto oneOwner = Ramp(1, 1, 4, kPLPixel8);
  PLImage& one = *oneOwner;
  EXPECT_EQ(SampleBilinearClamp_U8_4ch(&one, 0.7f, 0.2f).v[3], 3.0f);
}

TEST(SampleBilinearLatLong, SeamAndPole) {
  // An even and an odd width, because the half turn across a pole is a whole number of columns: 4
  // for 8, and 2 for 5.
  for (int64_t w : {8, 5}) {
    auto imOwner = Ramp(w, 3, 2, kPLPixelFloat);
    PLImage& im = *imOwner;
    const int64_t half = w / 2;
    EXPECT_EQ(SampleBilinearLatLong_F32_2ch(&im, w - 0.5f, 0).v[0],
              (P(im, w - 1, 0) + P(im, 0, 0)) / 2);
    // Half a row below the last one, the second row of the blend is row 2 again, half a turn away.
    // For w = 8 that pairs columns 3 and 7: (111 + 151) / 2 = 131.
    EXPECT_EQ(SampleBilinearLatLong_F32_2ch(&im, 3, 2.5f).v[1],
              (P(im, 3, 2, 1) + P(im, (3 + half) % w, 2, 1)) / 2);
    // Seam and pole together: both rows of the blend also cross the seam. For w = 5, top is (120 +
    // 80) / 2 = 100, bottom is (90 + 100) / 2 = 95, and the result is 97.5.
    const float top = (P(im, w - 1, 2) + P(im, 0, 2)) / 2;
    const float bottom = (P(im, (w - 1 + half) % w, 2) + P(im, half, 2)) / 2;
    EXPECT_EQ(SampleBilinearLatLong_F32_2ch(&im, w - 0.5f, 2.5f).v[0], top + (bottom - top) * 0.5f);
  }
  auto u8Owner = Ramp(4, 2, 1, kPLPixel8, 1);
  PLImage& u8 = *u8Owner;
  EXPECT_EQ(SampleBilinearLatLong_U8_1ch(&u8, 1.0f, 1.0f).v[0], P(u8, 1, 1));
  EXPECT_EQ(SampleBilinearLatLong_U8_1ch(&u8, 0.0f, 0.5f).v[0], (P(u8, 0, 0) + P(u8, 0, 1)) / 2);
  auto oneOwner = Ramp(1, 1, 1, kPLPixel16);
  PLImage& one = *oneOwner;
  EXPECT_EQ(SampleBilinearLatLong_U16_1ch(&one, 0.5f, 0.5f).v[0], 0.0f);
  // Out of contract positions are read at the nearest index inside the image.
  auto imOwner = Ramp(4, 3, 1, kPLPixelFloat);
  PLImage& im = *imOwner;
  EXPECT_TRUE(std::isfinite(SampleBilinearLatLong_F32_1ch(&im, 9.0f, -3.0f).v[0]));
}

// Crossing a pole mirrors y and turns x by w / 2, here a float: width 5 takes 0.5 to 3. Two
// crossings cancel the turn, so y = -50.25 keeps x = 10. A y of exactly 50 or -50 gives row 0 with
// one half turn.
TEST(WrapLatLong, Table) {
  struct Case {
    float w, h, x, y, wantX, wantY;
  } cases[] = {
      {100, 50, -1, 0, 99, 0},
      {100, 50, 10, -0.25f, 60, 0.25f},
      {100, 50, 10, 50.25f, 60, 49.75f},
      {100, 50, 10, -50.25f, 10, 49.75f},
      {100, 50, 10, -50, 60, 0},
      {100, 50, 10, 50, 60, 0},
      {100, 50, 70, -0.25f, 20, 0.25f},
      {5, 4, 0.5f, -0.25f, 3, 0.25f},
      {100, 50, 250.5f, 99.5f, 0.5f, 0.5f},
      {100, 50, 250.5f, 120.5f, 50.5f, 20.5f},
  };
  for (const Case& c : cases) {
    float x = c.x, y = c.y;
    WrapLatLong(x, y, c.w, c.h);
    EXPECT_EQ(x, c.wantX) << c.x << ", " << c.y;
    EXPECT_EQ(y, c.wantY) << c.x << ", " << c.y;
  }
}

TEST(WrapLatLong, StaysInsideAndTerminates) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  float x = nan, y = 3;
  WrapLatLong(x, y, 100, 50);
  EXPECT_TRUE(std::isnan(x));
  // At these sizes float spacing swallows small steps (1e30f - 100 is still 1e30f), so wrapping by
  // repeated subtraction would never end. Only the range is checked.
  for (float far : {1e30f, -1e30f, 1e9f, -3.0e7f, std::numeric_limits<float>::infinity()}) {
    float fx = far, fy = far;
    WrapLatLong(fx, fy, 100, 50);
    if (std::isnan(fx)) continue; // infinities have no position
    EXPECT_TRUE(fx >= 0 && fx < 100) << far;
    EXPECT_TRUE(fy >= 0 && fy < 50) << far;
  }
  // Just past a pole: mirrored onto the last row, never onto row height.
  float px = 10, py = -50 + 1e-6f;
  WrapLatLong(px, py, 100, 50);
  // The bound is strict because y = h would already lie outside the half-open range 0 to h.
  EXPECT_LT(py, 50.0f);
  EXPECT_GE(py, 0.0f);
}

} // namespace
