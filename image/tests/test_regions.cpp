// Regions, the clipped region copy, the point-to-segment distance and the layout comparisons.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "image/pixels/Geometry.h"
#include "image/pixels/ImageLayout.h"
#include "image/pixels/Regions.h"
#include "testsupport/layouts.h"

namespace {
using namespace vtest;

// A 1-channel 16-bit source whose value encodes its position.
std::unique_ptr<PLImage> PositionSource(int64_t w, int64_t h, int32_t bottomUp = 0) {
  auto src = NewImage(w, h, 1, kPLPixel16, bottomUp);
  for (int64_t y = 0; y < h; ++y)
    for (int64_t x = 0; x < w; ++x)
      At<uint16_t>(*src, x, y, 0) = static_cast<uint16_t>(1000 + 100 * y + x);
  return src;
}

std::unique_ptr<PLImage> MarkedDestination(int64_t w, int64_t h, int32_t bottomUp = 0) {
  auto dst = NewImage(w, h, 1, kPLPixel16, bottomUp);
  for (int64_t y = 0; y < h; ++y)
    for (int64_t x = 0; x < w; ++x) At<uint16_t>(*dst, x, y, 0) = 7;
  return dst;
}

// Source pixel (i, j) at destination (x0 + i, y0 + j) over the inclusive rectangle, clipped.
void ExpectPlaced(const PLImage& dst, const PLImage& src, int32_t x0, int32_t y0, int32_t x1,
                  int32_t y1) {
  for (int64_t y = 0; y < dst.height; ++y)
    for (int64_t x = 0; x < dst.width; ++x) {
      int64_t i = x - x0, j = y - y0;
      bool inside = i >= 0 && j >= 0 && x <= x1 && y <= y1;
      uint16_t expected = inside ? At<uint16_t>(src, i, j, 0) : uint16_t(7);
      ASSERT_EQ(At<uint16_t>(dst, x, y, 0), expected) << "at " << x << "," << y;
    }
}

TEST(QVRegionCopy, PlacementsCheckedPixelByPixel) {
  struct Case {
    int32_t x0, y0, x1, y1;
  } cases[] = {
      {30, 5, 49, 14},   // inside: lands unchanged
      {90, 45, 109, 54}, // over the far corner: the first 10 columns of the first 5 rows
      {-5, 0, 14, 9},    // over the left edge: source columns 5..19 to destination 0..14
      {0, -9, 19, 0},    // over the top edge: only the last source row
      {99, 49, 118, 58}, // a single destination pixel
  };
  for (int32_t bottomUp : {0, 1}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.x0 << "," << c.y0 << " bottomUp " << bottomUp);
      auto dst = MarkedDestination(100, 50, bottomUp);
      auto src = PositionSource(20, 10, 1 - bottomUp);
      EXPECT_EQ(QVRegionCopy(dst.get(), src.get(), c.x0, c.y0, c.x1, c.y1), 0);
      ExpectPlaced(*dst, *src, c.x0, c.y0, c.x1, c.y1);
    }
  }
}

TEST(QVRegionCopy, InvertedSideIsOnePixel) {
  auto dst = MarkedDestination(20, 20);
  auto src = PositionSource(5, 5);
  EXPECT_EQ(QVRegionCopy(dst.get(), src.get(), 10, 4, 3, 6), 0);
  ExpectPlaced(*dst, *src, 10, 4, 10, 6);
}

TEST(QVRegionCopy, RefusalsWriteNothing) {
  struct Case {
    int64_t sw, sh;
    int32_t x0, y0, x1, y1, code;
  } cases[] = {
      {10, 10, 30, 5, 49, 14, 5},              // source narrower than the placed rectangle
      {20, 9, 30, 5, 49, 14, 5},               // source lower
      {20, 10, 200, 5, 219, 14, 5},            // entirely right of the destination
      {20, 10, 30, 60, 49, 69, 5},             // entirely below
      {20, 10, -40, 5, -21, 14, 5},            // entirely left
      {20, 10, INT32_MIN, 0, INT32_MAX, 5, 5}, // absurdly wide
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.x0 << "," << c.y0 << " source " << c.sw << "x" << c.sh);
    auto dst = MarkedDestination(100, 50);
    Picture before = Read(*dst);
    auto src = PositionSource(c.sw, c.sh);
    EXPECT_EQ(QVRegionCopy(dst.get(), src.get(), c.x0, c.y0, c.x1, c.y1), c.code);
    EXPECT_TRUE(Read(*dst) == before);
  }
  // Only the mapped part of the source must exist: 10 x 5 suffices at the far corner.
  auto dst = MarkedDestination(100, 50);
  auto src = PositionSource(10, 5);
  EXPECT_EQ(QVRegionCopy(dst.get(), src.get(), 90, 45, 109, 54), 0);
  ExpectPlaced(*dst, *src, 90, 45, 109, 54);
}

TEST(QVRegionCopy, MissingImagesAndRegions) {
  auto dst = MarkedDestination(4, 4);
  auto src = PositionSource(2, 2);
  EXPECT_EQ(QVRegionCopy(nullptr, src.get(), 0, 0, 1, 1), 0);
  EXPECT_EQ(QVRegionCopy(dst.get(), nullptr, 0, 0, 1, 1), 0);
  ImageRegion d(4, 4), s;
  s.useRect = 1;
  s.setPixelRect(0, 0, 1, 1);
  Picture before = Read(*dst);
  EXPECT_EQ(ImageRegionCopy(dst.get(), nullptr, src.get(), &s), 0);
  EXPECT_EQ(ImageRegionCopy(dst.get(), &d, src.get(), nullptr), 0);
  EXPECT_EQ(ImageRegionCopy(nullptr, &d, src.get(), &s), 0);
  EXPECT_EQ(ImageRegionCopy(dst.get(), &d, nullptr, &s), 0);
  EXPECT_TRUE(Read(*dst) == before);
  EXPECT_EQ(ImageRegionCopy(dst.get(), &d, src.get(), &s), 0);
  ExpectPlaced(*dst, *src, 0, 0, 1, 1);
}

TEST(QVRegionCopy, DifferentFormatsConvert) {
  // 8-bit RGBA into float RGBA: values scaled by the maximum values.
  auto dst = NewImage(4, 3, 4, kPLPixelFloat);
  auto src = NewImage(2, 2, 4, kPLPixel8);
  Set<uint8_t>(*src, 0, 0, {255, 0, 51, 255});
  Set<uint8_t>(*src, 1, 1, {102, 204, 0, 0});
  EXPECT_EQ(QVRegionCopy(dst.get(), src.get(), 2, 1, 3, 2), 0);
  const float k = 1.0f / 255.0f; // the converting copy's scale
  EXPECT_EQ(Get<float>(*dst, 2, 1), std::vector<float>({1.0f, 0.0f, k * 51.0f, 1.0f}));
  EXPECT_EQ(Get<float>(*dst, 3, 2), std::vector<float>({k * 102.0f, k * 204.0f, 0.0f, 0.0f}));
  EXPECT_EQ(Get<float>(*dst, 1, 1), std::vector<float>({0.0f, 0.0f, 0.0f, 0.0f}));
  // A one-channel matte into an RGBA frame: the channel converted, alpha made full.
  auto rgba = NewImage(3, 1, 4, kPLPixel8);
  auto matte = NewImage(1, 1, 1, kPLPixel8);
  Set<uint8_t>(*matte, 0, 0, {9});
  EXPECT_EQ(QVRegionCopy(rgba.get(), matte.get(), 1, 0, 1, 0), 0);
  EXPECT_EQ(Get<uint8_t>(*rgba, 1, 0), std::vector<uint8_t>({9, 0, 0, 255}));
}

TEST(ImageRegion, DerivedFields) {
  ImageRegion whole(100, 50);
  EXPECT_EQ(whole.frameWidth, 100);
  EXPECT_EQ(whole.frameHeight, 50);
  EXPECT_EQ(whole.useRect, 0);
  EXPECT_EQ(whole.pixelWidth, 100);
  EXPECT_EQ(whole.pixelHeight, 50);
  EXPECT_EQ(whole.cornerX1, 99);
  EXPECT_EQ(whole.cornerY1, 49);
  EXPECT_FLOAT_EQ(whole.aspect, 0.5f);
  EXPECT_EQ(whole.inverseWidth, 0.01f);

  ImageRegion empty(0, 5);
  EXPECT_EQ(empty.frameWidth, 0);
  EXPECT_EQ(empty.frameHeight, 0);
  EXPECT_EQ(empty.inverseWidth, 1.0f);
  EXPECT_TRUE(std::isfinite(empty.rect.x0) && std::isfinite(empty.aspect));

  ImageRegion def;
  EXPECT_EQ(def.frameWidth, 64);
  EXPECT_EQ(def.pixelHeight, 64);

  // Pixel corners with the rectangle applied: origin at the first corner, the box's size.
  ImageRegion placed;
  placed.useRect = 1;
  placed.setPixelRect(-5, 7, 14, 16);
  EXPECT_EQ(placed.pixelX, -5);
  EXPECT_EQ(placed.pixelY, 7);
  EXPECT_EQ(placed.pixelWidth, 20);
  EXPECT_EQ(placed.pixelHeight, 10);
  EXPECT_EQ(placed.frameWidth, 20);

  // normalize orders corners and keeps a least extent.
  ImageRegion r;
  r.rect = RegionRect{0.8f, 0.6f, 0.2f, 0.6f};
  r.normalize();
  EXPECT_EQ(r.rect.x0, 0.2f);
  EXPECT_EQ(r.rect.x1, 0.8f);
  EXPECT_EQ(r.rect.y1, 0.6f + kRegionMinExtent);
}

TEST(RegionRect, ClipTo) {
  RegionRect a{0, 0, 10, 10};
  a.clipTo(RegionRect{5, -3, 20, 8});
  EXPECT_EQ(a.x0, 5.0f);
  EXPECT_EQ(a.y0, 0.0f);
  EXPECT_EQ(a.x1, 10.0f);
  EXPECT_EQ(a.y1, 8.0f);
  // Disjoint: each side kept at the least extent.
  RegionRect b{0, 0, 1, 1};
  b.clipTo(RegionRect{0.5f, 3, 2, 4});
  EXPECT_EQ(b.y0, 3.0f);
  EXPECT_EQ(b.y1, 3.0f + kRegionMinExtent);
  // Both sides vanish in float far from 0: the rectangle collapses to the origin.
  RegionRect c{200, 200, 300, 300};
  c.clipTo(RegionRect{400, 400, 500, 500});
  EXPECT_EQ(c.x0, 0.0f);
  EXPECT_EQ(c.y1, kRegionMinExtent);
}

TEST(DistanceToSegment, Cases) {
  struct Case {
    float ax, ay, bx, by, px, py, expected;
  } cases[] = {
      {0, 0, 10, 0, 5, 3, 3.0f},          // perpendicular
      {0, 0, 10, 0, 5, 0, 0.0f},          // on the segment
      {0, 0, 10, 0, -2, 0, 2.0f},         // before the start
      {0, 0, 10, 0, 12, 0, 2.0f},         // beyond the end
      {0, 0, 10, 0, 13, 4, 5.0f},         // beyond the end, off the line
      {3, 4, 3, 4, 0, 0, 5.0f},           // a point segment: no division
      {0, 0, 0.001f, 0, 0.05f, 0, 0.05f}, // projection under the threshold: measured to the start
      {1, 1, 1, 5, 4, 3, 3.0f},           // vertical segment
  };
  for (const Case& c : cases)
    EXPECT_FLOAT_EQ(DistanceToSegment(c.ax, c.ay, c.bx, c.by, c.px, c.py), c.expected)
        << c.px << "," << c.py;
  // A projection of exactly the threshold still measures to the start, even at the far end.
  EXPECT_FLOAT_EQ(DistanceToSegment(0, 0, 0.01f, 0, 0.01f, 0), 0.01f);
  // Just above it the perpendicular rule applies.
  EXPECT_FLOAT_EQ(DistanceToSegment(0, 0, 1, 0, 0.000101f, 1), 1.0f);
}

TEST(ImageLayout, Comparisons) {
  auto f = NewImage(4, 3, 4, kPLPixelFloat), f2 = NewImage(4, 3, 4, kPLPixelFloat);
  auto b = NewImage(4, 3, 4, kPLPixel8), narrow = NewImage(3, 3, 4, kPLPixelFloat);
  auto c3 = NewImage(4, 3, 3, kPLPixelFloat);
  EXPECT_TRUE(PLSizesDiffer(nullptr, f.get()));
  EXPECT_TRUE(PLSizesDiffer(f.get(), narrow.get()));
  EXPECT_FALSE(PLSizesDiffer(f.get(), b.get()));
  EXPECT_TRUE(PLImagesIncompatible(b.get(), f.get()));
  EXPECT_TRUE(PLImagesIncompatible(c3.get(), f.get()));
  EXPECT_TRUE(PLImagesIncompatible(f.get(), nullptr));
  EXPECT_FALSE(PLImagesIncompatible(f.get(), f2.get()));
  EXPECT_EQ(PLLayoutsDiffer(f.get(), narrow.get()), true);
  EXPECT_EQ(PLLayoutsDiffer(f.get(), f2.get()), false);

  EXPECT_FALSE(f->FormatDiffers(narrow.get())); // sizes are not compared
  EXPECT_TRUE(f->FormatDiffers(b.get()));
  EXPECT_TRUE(f->FormatDiffers(c3.get()));
  EXPECT_TRUE(f->FormatDiffers(nullptr));
  f2->maxValue = std::numeric_limits<float>::quiet_NaN();
  EXPECT_TRUE(f->FormatDiffers(f2.get()));
  EXPECT_TRUE(f2->FormatDiffers(f2.get()));
  PLImage empty;
  EXPECT_TRUE(empty.FormatDiffers(&empty));
}

} // namespace
