// Window, quadrilateral and circle masks, and the alpha and channel inversions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "colour/ColourOps.h"
#include "testsupport/random.h"

using namespace vtest;

namespace {

// 8-bit RGBA image with colour noise and full alpha.
std::unique_ptr<PLImage> Opaque(int64_t w, int64_t h, int32_t bottomUp = 0) {
  auto img = NewImage(w, h, 4, kPLPixel8, bottomUp);
  SetBytes(*img, NoiseBytes(static_cast<size_t>(w * h * 4), 11u));
  // The noise also filled the alpha bytes, so alpha is set after it. From a full 255, a mask that
  // keeps or clears alpha leaves just 255 or 0, which the tests compare directly.
  for (int64_t y = 0; y < h; ++y)
    for (int64_t x = 0; x < w; ++x) At<uint8_t>(*img, x, y, 3) = 255;
  return img;
}

// Reads through pixel coordinates, so the order is row by row from y = 0 however the image is
// stored. It expects 8-bit pixels with four channels.
std::vector<uint8_t> Alphas(const PLImage& img) {
  std::vector<uint8_t> a;
  for (int64_t y = 0; y < img.height; ++y)
    for (int64_t x = 0; x < img.width; ++x) a.push_back(At<uint8_t>(img, x, y, 3));
  return a;
}

// Colour bytes only (alpha masked out).
std::vector<uint8_t> Colours(const PLImage& img) {
  // These bytes are in storage order, with alpha taken to be every fourth byte. Compare two
  // results only when both come from images of the same size, format and row direction.
  auto b = Bytes(img);
  for (size_t i = 3; i < b.size(); i += 4) b[i] = 0;
  return b;
}

} // namespace

// The window takes both x edges first, then both y edges, in either order, and both ends count as
// inside. So 2.5 to 7.25 keeps columns 3 to 7, while 0.1 to 0.2 holds no whole row and clears the
// entire alpha.
TEST(WindowMask, MatchesThePlainRuleForEveryCornerOrder) {
  struct Case {
    double x0, x1, y0, y1;
    bool invert;
  } cases[] = {
      {3, 9, 2, 6, false},         {9, 3, 6, 2, false},      {3, 9, 2, 6, true},
      {2.5, 7.25, -4, 3.5, false}, {-10, 100, 5, 5.9, true}, {0, 16, 0, 11, false},
      {12.5, 40, 0.1, 0.2, false},
  };
  for (const Case& c : cases) {
    for (int32_t bottomUp : {0, 1}) {
      auto img = Opaque(17, 12, bottomUp);
      const auto colours = Colours(*img);
      ASSERT_EQ(QVWindowMask(img.get(), c.x0, c.x1, c.y0, c.y1, c.invert, 1), 0);
      // The expected edges are sorted and then narrowed to float, so the comparison with the pixel
      // index below is made in float as well.
      const float lx = static_cast<float>(std::min(c.x0, c.x1)),
                  hx = static_cast<float>(std::max(c.x0, c.x1));
      const float ly = static_cast<float>(std::min(c.y0, c.y1)),
                  hy = static_cast<float>(std::max(c.y0, c.y1));
      for (int64_t y = 0; y < 12; ++y)
        for (int64_t x = 0; x < 17; ++x) {
          const bool inside = lx <= x && x <= hx && ly <= y && y <= hy;
          // Comparing inside with invert swaps the two results when invert is set: for the rows 5
          // to 5.9 inverted, row 5 goes to 0 and the other rows stay at 255.
          EXPECT_EQ(At<uint8_t>(*img, x, y, 3), inside != c.invert ? 255 : 0)
              << c.x0 << "," << c.x1 << "," << c.y0 << "," << c.y1 << " at " << x << "," << y;
        }
      EXPECT_EQ(Colours(*img), colours);
    }
  }
}

// Equal edges on either axis succeed and change nothing, inverted or not. The inclusive rule alone
// would have kept column 3 for the window 3 to 3 and cleared the rest, so this case is separate
// from a thin window that merely misses the pixel centres.
TEST(WindowMask, DegenerateWindowsAndRefusals) {
  for (bool invert : {false, true}) {
    auto img = Opaque(8, 8);
    const auto before = Bytes(*img);
    EXPECT_EQ(QVWindowMask(img.get(), 3, 3, 0, 7, invert, 0), 0);
    EXPECT_EQ(QVWindowMask(img.get(), 0, 7, 5, 5, invert, 0), 0);
    EXPECT_EQ(Bytes(*img), before);
  }
  auto img = Opaque(8, 8);
  const auto before = Bytes(*img);
  // A null image has its own code; a NaN edge and a three-channel image both give kPLErrInvalid.
  // The byte comparison at the end shows that the NaN call left the image as it was.
  EXPECT_EQ(QVWindowMask(nullptr, 0, 1, 0, 1, false, 0), kPLErrIncompatible);
  EXPECT_EQ(QVWindowMask(img.get(), 0, NAN, 0, 1, false, 0), kPLErrInvalid);
  auto three = NewImage(4, 4, 3, kPLPixel8);
  EXPECT_EQ(QVWindowMask(three.get(), 0, 1, 0, 1, false, 0), kPLErrInvalid);
  EXPECT_EQ(Bytes(*img), before);
}

TEST(WindowMask, AlphaMode2UndoesPremultiplicationFirst) {
  auto img = NewImage(4, 1, 4, kPLPixelFloat);
  for (int64_t x = 0; x < 4; ++x) Set<float>(*img, x, 0, {0.25f, 0.1f, 0.0f, 0.5f});
  // Colour is divided by alpha before the mask acts: 0.25 / 0.5 = 0.5. Pixel 3 lies outside the
  // window yet has the divided colour too, which could not be had once its alpha was 0. Pixel 0
  // keeps its alpha of 0.5 and is not raised to 1.
  ASSERT_EQ(QVWindowMask(img.get(), 0, 1, 0, 0.5, false, 2), 0);
  EXPECT_EQ(At<float>(*img, 0, 0, 0), 0.5f);
  EXPECT_EQ(At<float>(*img, 0, 0, 3), 0.5f);
  EXPECT_EQ(At<float>(*img, 3, 0, 0), 0.5f);
  EXPECT_EQ(At<float>(*img, 3, 0, 3), 0.0f);
}

TEST(QuadMask, RectangleEqualsTheWindowAndConvexShapesMatchInsideTest) {
  // A rectangle fills what the same window keeps.
  for (int32_t type : {kPLPixel8, kPLPixel16, kPLPixelFloat}) {
    auto quad = NewImage(20, 15, 4, type, 1);
    // The window starts opaque because its mask keeps the alpha inside, whereas the quadrilateral
    // writes full alpha itself.
    auto window = Opaque(20, 15);
    // The corners run round the shape, all four x values before the four y values. Edges at halves
    // touch no pixel centre, so both masks cover columns 4 to 13 and rows 3 to 10 whatever they do
    // with a pixel exactly on an edge.
    ASSERT_EQ(QVQuadMask(quad.get(), 3.5, 13.5, 13.5, 3.5, 2.5, 2.5, 10.5, 10.5, false), 0);
    ASSERT_EQ(QVWindowMask(window.get(), 3.5, 13.5, 2.5, 10.5, false, 0), 0);
    for (int64_t y = 0; y < 15; ++y)
      for (int64_t x = 0; x < 20; ++x) {
        const bool inside = At<uint8_t>(*window, x, y, 3) == 255;
        const bool full = type == kPLPixel8    ? At<uint8_t>(*quad, x, y, 3) == 255
                          : type == kPLPixel16 ? At<uint16_t>(*quad, x, y, 3) == 65535
                                               : At<float>(*quad, x, y, 3) == 1.0f;
        EXPECT_EQ(full, inside) << x << "," << y;
      }
  }
  // Integer corners: the scan lines take the top edge and leave the bottom one, both side edges
  // are taken.
  auto quad = NewImage(20, 15, 4, kPLPixel8);
  ASSERT_EQ(QVQuadMask(quad.get(), 4, 13, 13, 4, 3, 3, 10, 10, false), 0);
  for (int64_t y = 0; y < 15; ++y)
    for (int64_t x = 0; x < 20; ++x)
      EXPECT_EQ(At<uint8_t>(*quad, x, y, 3), x >= 4 && x <= 13 && y >= 3 && y <= 9 ? 255 : 0);
  // A diamond with no pixel centre on its boundary: filled pixels are those inside it.
  const double xs[4] = {10.5, 18.25, 10.5, 2.75}, ys[4] = {2.25, 10.5, 18.75, 10.5};
  // With four channels the fill goes to alpha, with one channel to that channel; channels - 1
  // picks the right one for both.
  for (int32_t channels : {4, 1}) {
    auto img = NewImage(21, 21, channels, kPLPixel8);
    ASSERT_EQ(QVQuadMask(img.get(), xs[0], xs[1], xs[2], xs[3], ys[0], ys[1], ys[2], ys[3], false),
              0);
    for (int64_t y = 0; y < 21; ++y)
      for (int64_t x = 0; x < 21; ++x) {
        bool inside = true;
        for (int i = 0; i < 4; ++i) {
          const int j = (i + 1) % 4;
          // The corners go top, right, bottom, left with y pointing down, so a point inside has a
          // cross product of at least 0 against all four edges. Listing them the other way round
          // would flip the sign and the test would find nothing inside.
          const double cross = (xs[j] - xs[i]) * (y - ys[i]) - (ys[j] - ys[i]) * (x - xs[i]);
          inside = inside && cross >= 0.0;
        }
        EXPECT_EQ(At<uint8_t>(*img, x, y, channels - 1), inside ? 255 : 0) << x << "," << y;
      }
  }
}

TEST(QuadMask, DegenerateAndOutsideRegions) {
  // The two flat shapes fill nothing, although integer corners otherwise take the top edge and
  // both side edges. The oversized one must be held to the image: 10 x 8 gives the 80 filled
  // pixels counted below.
  struct Case {
    double x[4], y[4];
    int expectFilled; // -1 none, 1 every pixel
  } cases[] = {
      {{1, 8, 8, 1}, {4, 4, 4, 4}, -1},            // all on one horizontal line
      {{1, 8, 8, 1}, {-9, -9, -2, -2}, -1},        // above the image
      {{1, 8, 8, 1}, {20, 20, 30, 30}, -1},        // below the image
      {{-50, 50, 50, -50}, {-50, -50, 60, 60}, 1}, // larger than the image
      {{3, 3, 3, 3}, {1, 5, 6, 2}, -1},            // all on one vertical line
  };
  for (const Case& c : cases) {
    auto img = NewImage(10, 8, 4, kPLPixel8);
    ASSERT_EQ(QVQuadMask(img.get(), c.x[0], c.x[1], c.x[2], c.x[3], c.y[0], c.y[1], c.y[2], c.y[3],
                         false),
              0);
    const auto a = Alphas(*img);
    EXPECT_EQ(std::count(a.begin(), a.end(), 255), c.expectFilled == 1 ? 80 : 0);
  }
  auto img = NewImage(10, 8, 4, kPLPixel8);
  EXPECT_EQ(QVQuadMask(nullptr, 0, 1, 1, 0, 0, 0, 1, 1, false), kPLErrIncompatible);
  EXPECT_EQ(QVQuadMask(img.get(), 0, 1, INFINITY, 0, 0, 0, 1, 1, false), kPLErrInvalid);
  // 1e300 is finite as a double but beyond the range of a float, and it is refused like the
  // infinity above.
  EXPECT_EQ(QVQuadMask(img.get(), 0, 1, 1, 0, 0, 0, 1e300, 1, false), kPLErrInvalid);
  auto two = NewImage(4, 4, 2, kPLPixel8);
  EXPECT_EQ(QVQuadMask(two.get(), 0, 1, 1, 0, 0, 0, 1, 1, false), kPLErrInvalid);
}

TEST(QuadMask, InvertFlipsTheFilledChannel) {
  auto rgba = NewImage(6, 6, 4, kPLPixel16);
  auto mono = NewImage(6, 6, 1, kPLPixelFloat);
  // Without inversion the fill would be columns 1 to 4 and rows 1 to 3, the bottom edge at 4 being
  // left out. Inverting turns over the filled channel alone, so the colour of the RGBA image stays
  // 0.
  ASSERT_EQ(QVQuadMask(rgba.get(), 1, 4, 4, 1, 1, 1, 4, 4, true), 0);
  ASSERT_EQ(QVQuadMask(mono.get(), 1, 4, 4, 1, 1, 1, 4, 4, true), 0);
  for (int64_t y = 0; y < 6; ++y)
    for (int64_t x = 0; x < 6; ++x) {
      const bool inside = x >= 1 && x <= 4 && y >= 1 && y <= 3;
      EXPECT_EQ(At<uint16_t>(*rgba, x, y, 3), inside ? 0 : 65535);
      EXPECT_EQ(At<uint16_t>(*rgba, x, y, 0), 0);
      EXPECT_EQ(At<float>(*mono, x, y, 0), inside ? 0.0f : 1.0f);
    }
}

TEST(CircularRings, InnerRingAndOutsideOnAnExactGeometry) {
  // 8 x 6: half the diagonal is 5, so a radius fraction 0.4 gives R = 2; centre at (0, 0).
  auto img = NewImage(8, 6, 4, kPLPixel8);
  SetAll<uint8_t>(*img, {10, 20, 30, 200});
  // The radius is a fraction of the half diagonal but the ring width is in pixels, so alpha fades
  // from R = 2 to the outer radius 4.
  ASSERT_EQ(DrawCircularRingsAlpha(img.get(), 0.4f, 2.0f, 0.0f, 0.0f), 0);
  EXPECT_EQ(At<uint8_t>(*img, 1, 1, 3), 200); // d 1.41, inside
  EXPECT_EQ(At<uint8_t>(*img, 2, 0, 3), 200); // d = R
  EXPECT_EQ(At<uint8_t>(*img, 3, 0, 3), 100); // half way: 200 x 0.5 + 0.5 truncated
  EXPECT_EQ(At<uint8_t>(*img, 0, 3, 3), 100);
  EXPECT_EQ(At<uint8_t>(*img, 4, 0, 3), 0); // d = outer
  EXPECT_EQ(At<uint8_t>(*img, 7, 5, 3), 0);
  EXPECT_EQ(At<uint8_t>(*img, 3, 0, 0), 10); // colour untouched

  // Ring width 0: everything from the inner radius outward is cleared; float alpha scales exactly.
  for (float ring : {0.0f, 1e-6f}) {
    auto f = NewImage(8, 6, 4, kPLPixelFloat, 1);
    SetAll<float>(*f, {0.1f, 0.2f, 0.3f, 0.8f});
    ASSERT_EQ(DrawCircularRingsAlpha(f.get(), 0.4f, ring, 0.0f, 0.0f), 0);
    for (int64_t y = 0; y < 6; ++y)
      for (int64_t x = 0; x < 8; ++x) {
        const float d = std::sqrt(static_cast<float>(x * x + y * y));
        // The two widths differ only at d = 2, at (2, 0) and (0, 2): width 0 clears these pixels,
        // while 1e-6 puts the outer radius just above 2 and they keep 0.8. The next distance, the
        // root of 5, is beyond both.
        const float expected = d >= 2.0f + ring ? 0.0f : 0.8f;
        EXPECT_EQ(At<float>(*f, x, y, 3), expected) << x << "," << y;
      }
  }
  auto f = NewImage(8, 6, 4, kPLPixelFloat);
  SetAll<float>(*f, {0.0f, 0.0f, 0.0f, 0.8f});
  ASSERT_EQ(DrawCircularRingsAlpha(f.get(), 0.4f, 2.0f, 0.0f, 0.0f), 0);
  EXPECT_EQ(At<float>(*f, 3, 0, 3), 0.8f * 0.5f);
  EXPECT_EQ(DrawCircularRingsAlpha(f.get(), NAN, 2.0f, 0.0f, 0.0f), kPLErrInvalid);
}

TEST(Inversions, AlphaAndOneChannel) {
  auto img = NewImage(3, 2, 4, kPLPixel8);
  SetAll<uint8_t>(*img, {1, 2, 3, 40});
  ASSERT_EQ(InvertAlpha(img.get()), 0);
  EXPECT_EQ(At<uint8_t>(*img, 2, 1, 3), 215);
  EXPECT_EQ(At<uint8_t>(*img, 2, 1, 0), 1);
  ASSERT_EQ(InvertChannel(img.get(), 1), 0);
  EXPECT_EQ(At<uint8_t>(*img, 0, 0, 1), 253);
  const auto before = Bytes(*img);
  EXPECT_EQ(InvertChannel(img.get(), 4), kPLErrInvalid);
  EXPECT_EQ(InvertChannel(img.get(), -1), kPLErrInvalid);
  EXPECT_EQ(Bytes(*img), before);

  auto f = NewImage(2, 2, 2, kPLPixelFloat);
  SetAll<float>(*f, {0.25f, 1.5f});
  ASSERT_EQ(InvertChannel(f.get(), 1), 0);
  // Float channels are inverted as 1 - v with no clamp, so 1.5 becomes -0.5. Integer channels
  // subtract from their maximum: 255 - 40 = 215 above, 65535 - 1000 = 64535 below.
  EXPECT_EQ(At<float>(*f, 1, 1, 1), -0.5f);
  EXPECT_EQ(At<float>(*f, 1, 1, 0), 0.25f);
  auto s = NewImage(2, 2, 1, kPLPixel16);
  SetAll<uint16_t>(*s, {1000});
  ASSERT_EQ(InvertChannel(s.get(), 0), 0);
  EXPECT_EQ(At<uint16_t>(*s, 0, 1, 0), 64535);
  // InvertChannel accepts a one-channel image, but InvertAlpha refuses it.
  EXPECT_EQ(InvertAlpha(s.get()), kPLErrInvalid);
}
