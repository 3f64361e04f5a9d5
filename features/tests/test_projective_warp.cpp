// The projective warp: its geometry helpers, both roads (copies, shifts, cover weights, exact
// quarter turns, round trips), the anti-aliased edge band, refusals and invariants.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "features/projection/ProjectiveWarp.h"
#include "features/projection/WarpGeometry.h"
#include "features/projection/WarpSamplers.h"
#include "features_test_util.h"
#include "image/OpenCL/qvBuffer.h"
#include "image/filtering/Resize.h"

namespace {

using vtest::At;

// Draws one generator value per channel before looking at the type, so equal sizes, channel counts
// and seeds give the same picture in every type, only scaled. The draw order follows x and y
// alone, whatever bottomUp says, which is what lets a top-down and a bottom-up source be compared.
// Tests also call it twice with one seed to get an untouched twin of a destination.
std::unique_ptr<PLImage> RandomImage(int64_t w, int64_t h, int32_t channels, int32_t type,
                                     uint32_t seed, int32_t bottomUp = 0) {
  auto img = vtest::NewImage(w, h, channels, type, bottomUp);
  std::mt19937 rng(seed);
  for (int64_t y = 0; y < h; ++y)
    for (int64_t x = 0; x < w; ++x)
      for (int32_t c = 0; c < channels; ++c) {
        // The range 0 to 255 is spread over each type's full range: 255 becomes 255 in bytes, 255
        // * 257 = 65535 in 16 bits and 1.0 in float.
        const uint32_t v = rng() % 256;
        if (type == kPLPixel8)
          At<uint8_t>(*img, x, y, c) = uint8_t(v);
        else if (type == kPLPixel16)
          At<uint16_t>(*img, x, y, c) = uint16_t(v * 257);
        else
          At<float>(*img, x, y, c) = float(v) / 255.0f;
      }
  return img;
}

// A smooth float RGBA picture, so that resampling twice stays close to the original.
std::unique_ptr<PLImage> SmoothImage(int64_t w, int64_t h) {
  // The waves repeat after about 57, 70 and 126 pixels and keep the colours within 0.1 to 0.9, so
  // the first channel changes by at most 0.4 * 0.11 = 0.044 from one column to the next. That slow
  // change is what makes a tight round-trip tolerance possible.
  auto img = vtest::NewImage(w, h, 4, kPLPixelFloat);
  for (int64_t y = 0; y < h; ++y)
    for (int64_t x = 0; x < w; ++x)
      vtest::Set<float>(*img, x, y,
                        {0.5f + 0.4f * std::sin(float(x) * 0.11f),
                         0.5f + 0.4f * std::cos(float(y) * 0.09f),
                         0.5f + 0.3f * std::sin(float(x + y) * 0.05f), 1.0f});
  return img;
}

// The value is in the type's own units and is truncated for bytes. Ask for 8-bit or float images
// only: every type other than kPLPixel8 takes the float branch, whose four-byte writes would
// overrun narrower samples.
std::unique_ptr<PLImage> Filled(int64_t w, int64_t h, int32_t type, float value) {
  auto img = vtest::NewImage(w, h, 4, type);
  for (int64_t y = 0; y < h; ++y)
    for (int64_t x = 0; x < w; ++x)
      for (int c = 0; c < 4; ++c) {
        if (type == kPLPixel8)
          At<uint8_t>(*img, x, y, c) = uint8_t(value);
        else
          At<float>(*img, x, y, c) = value;
      }
  return img;
}

// Points are row vectors here: x' = a * x + c * y + tx and y' = b * x + d * y + ty, so b and c sit
// the other way round from a column-vector matrix. For (0, 1, -1, 0, 30, 4) the point (2, 5) goes
// to (25, 6). The entries not set keep the identity's values, which leaves the map affine until a
// test writes m[2] or m[5].
Transform3x3 Affine(double a, double b, double c, double d, double tx, double ty) {
  Transform3x3 t;
  t.m[0] = a;
  t.m[1] = b;
  t.m[3] = c;
  t.m[4] = d;
  t.m[6] = tx;
  t.m[7] = ty;
  return t;
}

// Compares raw bytes, taking the pixel size from the first image, so both images must share type
// and channel count. Float samples must agree bit for bit, which is stricter than a numeric
// comparison.
bool SamePixel(const PLImage& a, int64_t ax, int64_t ay, const PLImage& b, int64_t bx, int64_t by) {
  return std::memcmp(a.RawPixelAddress(ax, ay), b.RawPixelAddress(bx, by),
                     size_t(a.bytesPerPixel)) == 0;
}

// A forward map followed by the inverse built from its four image corners has to return the
// rectangle. The corners are kept as floats, hence a tolerance of a thousandth of a pixel and not
// equality.
TEST(WarpGeometry, QuadToRectTransformMapsTheCornersBack) {
  Transform3x3 persp = Affine(0.9, 0.12, -0.08, 1.1, 17.0, -4.0);
  // With these two terms the divisor varies over the rectangle: at (163, 5) it is 1 + 163 * 4e-4 -
  // 5 * 2e-4 = 1.0642. Without them the division by out[2] further down would go untested.
  persp.m[2] = 4e-4;
  persp.m[5] = -2e-4;
  const WarpRect rect{3, 5, 163, 125};
  for (const Transform3x3& t : {persp, Affine(1.5, 0.3, -0.2, 0.8, 7.0, 9.0)}) {
    const WarpQuad quad = MapRectCorners(rect, t);
    const Transform3x3 back = QuadToRectTransform(rect, quad);
    // The corners run around the rectangle from (x0, y0) along the top, and both helpers have to
    // agree on that order.
    const double xs[4] = {3, 163, 163, 3}, ys[4] = {5, 5, 125, 125};
    for (int k = 0; k < 4; ++k) {
      const double v[3] = {quad.points[k][0], quad.points[k][1], 1.0};
      double out[3];
      back.applyToVector(v, out);
      EXPECT_NEAR(out[0] / out[2], xs[k], 1e-3) << k;
      EXPECT_NEAR(out[1] / out[2], ys[k], 1e-3) << k;
    }
  }
  // No mapping: a flat rectangle, or three corners on one line.
  WarpQuad line;
  for (int k = 0; k < 4; ++k) line.points[k][0] = float(k);
  // Filled with a recognisable scale of 2 first, so the check after the refusal shows that a
  // failed mapping leaves its output alone. QuadToRectTransform behaves differently in the same
  // situation: it answers with the identity.
  Transform3x3 out = Affine(2, 0, 0, 2, 0, 0);
  EXPECT_FALSE(QuadToRectMapping(rect, line, out));
  EXPECT_EQ(out.m[0], 2.0);
  EXPECT_TRUE(QuadToRectTransform(WarpRect{0, 0, 0, 5}, MapRectCorners(rect, persp)).isIdentity());
  EXPECT_TRUE(QuadToRectTransform(rect, line).isIdentity());
}

TEST(WarpGeometry, RectanglesAndEdgeDistances) {
  struct Case {
    float sx, sy, tx, ty;
    WarpRect want;
  };
  // Edges round to the nearest pixel and are then held to the 20 x 10 destination. With scale 0.5
  // and offset 1.2, the 11 columns span 1.2 to 6.7 and give 1 to 7. Only the far side is held from
  // above: a source pushed 30 to the left keeps x1 = -19, so callers must treat a negative width
  // as empty. The offset of 1e30 must not overflow the integer conversion.
  for (const Case& c :
       {Case{1, 1, 0, 0, {0, 0, 11, 7}}, Case{1, 1, 2.6f, -3, {3, 0, 14, 4}},
        Case{0.5f, 2, 1.2f, 0.4f, {1, 0, 7, 10}}, Case{1, 1, -30, 0, {0, 0, -19, 7}},
        Case{3, 3, 1e30f, 0, {20, 0, 20, 10}}}) {
    const WarpRect r = ScaledSourceRect(c.sx, c.sy, c.tx, c.ty, 11, 7, 20, 10);
    EXPECT_EQ(r.x0, c.want.x0) << c.tx;
    EXPECT_EQ(r.y0, c.want.y0) << c.ty;
    EXPECT_EQ(r.x1, c.want.x1) << c.tx;
    EXPECT_EQ(r.y1, c.want.y1) << c.ty;
  }
  const WarpQuad quad = MapRectCorners(WarpRect{0, 0, 10, 6}, Affine(1, 0, 0, 1, 2.3f, 1.6f));
  // The box grows by the margins and then rounds outwards: 2.3 - 3 = -0.7 goes down to -1, and
  // 12.3 + 3 = 15.3 goes up to 16. It is not clipped to any image, so negative edges are expected.
  const WarpRect box = QuadBoundingRect(quad, 3.0f, 3.0f);
  EXPECT_EQ(box.x0, -1);
  EXPECT_EQ(box.y0, -2);
  EXPECT_EQ(box.x1, 16);
  EXPECT_EQ(box.y1, 11);
  // Corners round to (2, 2), (12, 2), (12, 8), (2, 8).
  EXPECT_EQ(QuadEdgeDistance(quad, 5, 4), 2.0f);
  EXPECT_EQ(QuadEdgeDistance(quad, 7, 5), 3.0f);
  // Distance is measured to the edges' lines and carries no sign. (0, 0) lies outside and 2.83
  // from the corner (2, 2), yet gives 2, its distance from the lines x = 2 and y = 2. Callers that
  // need to know the side must test it separately.
  EXPECT_EQ(QuadEdgeDistance(quad, 0, 0), 2.0f);
  // An undefined corner yields the bound 100000 instead of an undefined integer conversion. A
  // quadrilateral shrunk to one point has no edge with a direction, and its distance is the same
  // large number, which places every pixel far from an edge.
  WarpQuad far = quad;
  far.points[2][0] = NAN;
  EXPECT_EQ(QuadBoundingRect(far, 0, 0).x1, 100000);
  WarpQuad point{};
  EXPECT_EQ(QuadEdgeDistance(point, 3, 4), 100000.0f);
}

TEST(ResamplerSetup, ScaleOffsetFields) {
  Resampler r;
  ASSERT_EQ(r.setupScaleOffset(11, 7, 20, 10, 0.5f, 2.0f, 1.2f, 0.4f, 4, 1.5f), 0);
  // Ring: ceil(2 x max(0.5, 2 x 1.5 x max(1, 1 / 2))) = 6 rows.
  EXPECT_EQ(r.ringLength, 6);
  EXPECT_EQ(r.accumulationLine.width, 11);
  EXPECT_EQ(r.outputLine.width, 6);
  EXPECT_EQ(r.destinationOffsetX, 1);
  EXPECT_EQ(r.destinationOffsetY, 0);
  // The offset is the centre of the first covered destination pixel measured from the source's
  // scaled origin: column 1 has its centre at 1.5, which is 0.3 past the offset 1.2. Dividing by
  // the scale then gives a source position, as the direct-sum test below does by hand.
  EXPECT_FLOAT_EQ(r.horizontalOffset, 1.0f + 0.5f - 1.2f);
  EXPECT_FLOAT_EQ(r.verticalOffset, 0.5f - 0.4f);
  EXPECT_FLOAT_EQ(r.endX, 1.7f);
  EXPECT_FLOAT_EQ(r.endY, 2.4f);
  EXPECT_TRUE(r.edgeTop && r.edgeLeft && r.edgeRight);
  EXPECT_FALSE(r.edgeBottom); // 7 x 2 + 0.4 reaches past 10
  ASSERT_EQ(r.setupPreScale(11, 7, 22, 14, 2.0f, 2.0f, 1, 1.0f), 0);
  EXPECT_FLOAT_EQ(r.horizontalOffset, 1.0f);
  EXPECT_EQ(r.outputLine.width, 22);
  {
    // The resampler still holds buffers from the successful setup above. A setup that fails for
    // lack of memory must leave it empty, with neither the old lines nor the old ring length, so
    // that it cannot be used half built.
    vtest::RefusingAllocator refuse;
    EXPECT_EQ(r.setupScaleOffset(11, 7, 20, 10, 1, 1, 0, 0, 1, 1.0f), kPLErrMemory);
  }
  EXPECT_EQ(r.outputLine.data, nullptr);
  EXPECT_EQ(r.ringLength, 0);
}

TEST(PLWarpPerspective, IdentityCopiesTheOverlapAndLeavesOrClearsTheRest) {
  for (int32_t type : {kPLPixel8, kPLPixel16, kPLPixelFloat}) {
    // The source is narrower but taller than the 17 x 7 destination, so one call covers both the
    // columns without a source and the source rows that are cut off.
    auto src = RandomImage(13, 9, 3, type, 5);
    for (bool clear : {false, true}) {
      auto zero = vtest::NewImage(17, 7, 3, type);
      // Both images come from seed 9: one is warped, the other shows what columns 13 to 16 must
      // still hold when no clearing is asked for.
      auto bigger = RandomImage(17, 7, 3, type, 9);
      auto before = RandomImage(17, 7, 3, type, 9);
      ASSERT_EQ(PLWarpPerspective(src.get(), bigger.get(), Transform3x3(), 1, 1.0f, clear), 0);
      for (int64_t y = 0; y < 7; ++y)
        for (int64_t x = 0; x < 17; ++x) {
          if (x < 13)
            ASSERT_TRUE(SamePixel(*bigger, x, y, *src, x, y));
          else if (clear)
            ASSERT_TRUE(SamePixel(*bigger, x, y, *zero, x, y));
          else
            ASSERT_TRUE(SamePixel(*bigger, x, y, *before, x, y));
        }
    }
  }
}

TEST(PLWarpPerspective, IntegerShiftIsAShiftedCopyAndPartPixelsAreWeightedByCover) {
  auto src = RandomImage(20, 15, 4, kPLPixel8, 11);
  for (int32_t mode : {0, 1}) {
    auto dst = RandomImage(30, 25, 4, kPLPixel8, 2);
    ASSERT_EQ(PLWarpPerspective(src.get(), dst.get(), Affine(1, 0, 0, 1, 5, 3), mode, 1.0f, true),
              0);
    for (int64_t y = 0; y < 25; ++y)
      for (int64_t x = 0; x < 30; ++x) {
        // The 20 x 15 source moved by (5, 3) fills columns 5 to 24 and rows 3 to 17 exactly. A
        // whole-pixel shift has no partly covered pixels, so even the filtering mode 1 must copy
        // bytes. Outside, reading a pixel as one uint32_t checks its four 8-bit channels together.
        const bool inside = x >= 5 && x < 25 && y >= 3 && y < 18;
        if (inside)
          ASSERT_TRUE(SamePixel(*dst, x, y, *src, x - 5, y - 3)) << x << "," << y;
        else
          ASSERT_EQ(At<uint32_t>(*dst, x, y), 0u);
      }
  }
  // A constant source moved by a quarter pixel: the first column and row are covered in part.
  auto flat = Filled(10, 8, kPLPixelFloat, 0.8f);
  auto dst = Filled(16, 12, kPLPixelFloat, 0.0f);
  // The source now spans columns 2.25 to 12.25 and rows 1.25 to 9.25. Column 2 and row 1 are
  // covered for 0.75 of their width, and at their crossing the two factors multiply: 0.8 * 0.75 *
  // 0.75 = 0.45.
  ASSERT_EQ(PLWarpPerspective(flat.get(), dst.get(), Affine(1, 0, 0, 1, 2.25, 1.25), 1, 1.0f, true),
            0);
  EXPECT_FLOAT_EQ(At<float>(*dst, 2, 1), 0.8f * 0.75f * 0.75f);
  EXPECT_FLOAT_EQ(At<float>(*dst, 5, 1), 0.8f * 0.75f);
  EXPECT_FLOAT_EQ(At<float>(*dst, 2, 4), 0.8f * 0.75f);
  EXPECT_FLOAT_EQ(At<float>(*dst, 5, 4), 0.8f);
  EXPECT_FLOAT_EQ(At<float>(*dst, 11, 8), 0.8f); // last covered column and row, wholly inside
  // Column 12 is touched for a quarter of its width, but the far edge 12.25 rounds to 12 and ends
  // the rectangle before it, so the column stays clear.
  EXPECT_EQ(At<float>(*dst, 12, 4), 0.0f);
}

TEST(PLWarpPerspective, QuarterTurnIsExactInsideAndAntiAliasedAtTheEdge) {
  auto src = RandomImage(24, 16, 4, kPLPixelFloat, 21);
  // (x, y) -> (-y + 30, x + 4): a quarter turn placed inside a 40 x 40 destination.
  const Transform3x3 turn = Affine(0, 1, -1, 0, 30, 4);
  for (int32_t mode : {0, 1, 3}) {
    // The value 0.3 differs from both the cleared 0 and the opaque alpha of 1, so a pixel the warp
    // forgot to clear shows up.
    auto dst = Filled(40, 40, kPLPixelFloat, 0.3f); // cleared first
    ASSERT_EQ(PLWarpPerspective(src.get(), dst.get(), turn, mode, 1.0f, true), 0);
    for (int64_t y = 0; y < 40; ++y)
      for (int64_t x = 0; x < 40; ++x) {
        // Solves x = 30 - sy and y = sx + 4 for the source pixel. Pixel indices are mapped, not
        // pixel centres, so source row 0 lands on column 30 and row 15 on column 15: the picture
        // fills columns 15 to 30 although the quadrilateral's edges are x = 14 and x = 30.
        const int64_t sx = y - 4, sy = 30 - x; // the source pixel that lands on (x, y)
        const bool inside = sx >= 0 && sx < 24 && sy >= 0 && sy < 16;
        // Quad edges: x = 30 and x = 14, y = 4 and y = 28.
        const int64_t edge =
            std::min({std::abs(x - 30), std::abs(x - 14), std::abs(y - 4), std::abs(y - 28)});
        // Three pixels or more from an edge line, sampling hits whole source pixels and every mode
        // must copy them bit for bit. Closer in, modes 1 and 3 blend, so only the range of alpha
        // can be stated.
        if (mode == 0 || edge >= 3) {
          // Mode 0 has no edge band: every pixel is the source pixel or 0.
          if (inside)
            ASSERT_TRUE(SamePixel(*dst, x, y, *src, sx, sy)) << mode << " " << x << "," << y;
          else
            ASSERT_EQ(At<float>(*dst, x, y, 3), 0.0f) << mode << " " << x << "," << y;
        } else if (x > 14 && x < 30 && y > 4 && y < 28) {
          // Inside the band the alpha of 1 fades against 0 over the sub-samples.
          const float a = At<float>(*dst, x, y, 3);
          ASSERT_GT(a, 0.0f);
          ASSERT_LE(a, 1.0f);
        }
      }
  }
}

TEST(PLWarpPerspective, RotationAndItsInverseReturnTheInterior) {
  auto src = SmoothImage(96, 80);
  Transform3x3 a;
  a.rotateAbout(9.0, 48.0, 40.0);
  a.m[2] = 2e-4; // a touch of perspective
  Transform3x3 inverse = a;
  // A zero result would mean the matrix has no inverse, and the second warp below would then prove
  // nothing.
  ASSERT_NE(inverse.invert(), 0.0);
  for (int32_t mode : {1, 3, 4}) {
    auto mid = Filled(96, 80, kPLPixelFloat, 0.0f);
    auto back = Filled(96, 80, kPLPixelFloat, 0.0f);
    ASSERT_EQ(PLWarpPerspective(src.get(), mid.get(), a, mode, 1.0f, true), 0);
    ASSERT_EQ(PLWarpPerspective(mid.get(), back.get(), inverse, mode, 1.0f, true), 0);
    double worst = 0.0;
    // The window reaches about 23 pixels from the turning centre (48, 40), while the nearest
    // border is 40 away. Neither warp can therefore bring the faded edges or the empty
    // surroundings of the middle image into the comparison.
    for (int64_t y = 25; y < 55; ++y)
      for (int64_t x = 30; x < 66; ++x)
        for (int c = 0; c < 4; ++c)
          worst = std::max(worst,
                           double(std::fabs(At<float>(*back, x, y, c) - At<float>(*src, x, y, c))));
    EXPECT_LT(worst, 0.02) << "mode " << mode;
  }
}

TEST(PLWarpPerspective, ShrinkAndEnlargeKeepAConstantInterior) {
  auto flat = Filled(60, 50, kPLPixelFloat, 0.5f);
  Transform3x3 shrink;
  shrink.rotateAbout(20.0, 30.0, 25.0);
  shrink.scale(0.45, 0.45);
  Transform3x3 grow = Affine(1.7, 0.4, -0.3, 1.6, -10.0, -8.0);
  for (const Transform3x3& t : {shrink, grow})
    for (int32_t mode : {1, 2, 3, 5}) {
      auto dst = Filled(60, 50, kPLPixelFloat, 0.0f);
      ASSERT_EQ(PLWarpPerspective(flat.get(), dst.get(), t, mode, 1.0f, true), 0);
      const WarpQuad quad = MapRectCorners(WarpRect{0, 0, 60, 50}, t);
      int inner = 0;
      for (int64_t y = 0; y < 50; ++y)
        for (int64_t x = 0; x < 60; ++x) {
          const float v = At<float>(*dst, x, y);
          // These two bounds hold for every pixel, the edge band included: blending a constant
          // against 0 may lower it but must neither go negative nor overshoot, even with filters
          // that have negative weights.
          ASSERT_GE(v, -1e-6f);
          // The resize's taps drop insignificant trailing weights (below 1.5 / 32768 each), so a
          // filtered constant may move by that much per pass.
          ASSERT_LE(v, 0.5f + 1e-4f);
          float p[3] = {float(x), float(y), 1.0f}, uv[2];
          Transform3x3 inv = t;
          inv.invert();
          inv.applyToPoint(p, uv, 1.0f);
          // The edge distance alone is not enough, because it is just as large for pixels far
          // outside the quadrilateral. The mapped position settles the side, and its margin of 4
          // source pixels keeps the filter's reach away from the source border.
          if (QuadEdgeDistance(quad, float(x), float(y)) > 6.0f && uv[0] > 4 && uv[0] < 56 &&
              uv[1] > 4 && uv[1] < 46) {
            ASSERT_NEAR(v, 0.5f, 1e-4f) << mode << " " << x << "," << y;
            ++inner;
          }
        }
      // Guards against an empty comparison: if the transform left no interior pixels, the checks
      // above would pass without testing anything.
      EXPECT_GT(inner, 50);
    }
}

// The general road against its parts: the pre-scaled copy made on its own, then every pixel
// away from the edge band mapped back through the quadrilateral's inverse and sampled.
TEST(PLWarpPerspective, GeneralRoadEqualsPreScaleThenSampling) {
  auto src = RandomImage(48, 40, 4, kPLPixelFloat, 13);
  Transform3x3 shrink;
  shrink.rotateAbout(25.0, 24.0, 20.0);
  shrink.scale(0.7, 0.7);
  shrink.translate(10.0, 6.0);
  Transform3x3 grow = Affine(1.3, 0.35, -0.25, 1.2, -6.0, -4.0);
  grow.m[2] = 1e-3;
  struct Case {
    const Transform3x3* t;
    int32_t mode;
    float m, blur; // the pre-scale the road must choose
    bool force;
    WarpFloat4 (*sample)(const PLImage&, float, float);
    bool edgeBand;
  };
  // When shrinking, the copy keeps its size (m = 1) and is blurred by the inverse of the smallest
  // scale, held at 130. When enlarging, the copy grows by the largest scale, held at 2, and is not
  // blurred. Mode 0 skips the edge band, so its pixels are compared right up to the edges, and
  // mode 4 is the case that forces the filter.
  const float e = shrink.minScale();
  const Case cases[] = {
      {&shrink, 3, 1.0f, std::min(1.0f / e, 130.0f), false, &SampleBilinear_F32_4ch, true},
      {&shrink, 0, 1.0f, std::min(1.0f / e, 130.0f), false, &SampleNearest_F32_4ch, false},
      {&grow, 5, std::min(grow.maxScale(), 2.0f), 1.0f, false, &SampleCatmullRom_F32_4ch, true},
      {&grow, 4, std::min(grow.maxScale(), 2.0f), 1.0f, true, &SampleCubic_F32_4ch, true},
      {&grow, 1, std::min(grow.maxScale(), 2.0f), 1.0f, false, &SampleBilinear_F32_4ch, true},
  };
  const WarpRect whole{0, 0, 48, 40};
  for (const Case& c : cases) {
    auto dst = Filled(64, 56, kPLPixelFloat, 0.0f);
    ASSERT_EQ(PLWarpPerspective(src.get(), dst.get(), *c.t, c.mode, 1.0f, true), 0);
    // The size of the copy is truncated, as the road does it. A different rounding would shift the
    // resize and the inside test, and the bitwise comparison below would fail.
    const int32_t pw = int32_t(48.0f * c.m), ph = int32_t(40.0f * c.m);
    auto pre = vtest::NewImage(pw, ph, 4, kPLPixelFloat);
    ASSERT_EQ(PLPreScaleForWarp(*src, *pre, c.m, c.m, 0, 0, c.mode, c.blur, c.force), 0);
    const WarpQuad quad = MapRectCorners(whole, *c.t);
    // Taken from the float corners and not by inverting the matrix: the two agree only up to
    // rounding, while the expected samples must match bit for bit.
    const Transform3x3 inverse = QuadToRectTransform(whole, quad);
    int compared = 0;
    for (int64_t y = 0; y < 56; ++y)
      for (int64_t x = 0; x < 64; ++x) {
        if (c.edgeBand && QuadEdgeDistance(quad, float(x), float(y)) < 3.0f) continue;
        const float p[3] = {float(x), float(y), 1.0f};
        float uv[2];
        // The last argument scales the result, so uv is in pixels of the pre-scaled copy. With m =
        // 2, source position (10, 4) becomes (20, 8), and the bounds are pw and ph instead of 48
        // and 40.
        inverse.applyToPoint(p, uv, c.m);
        const bool inside = uv[0] >= 0 && uv[0] < float(pw) && uv[1] >= 0 && uv[1] < float(ph);
        const WarpFloat4 want = inside ? c.sample(*pre, uv[0], uv[1]) : WarpFloat4{0, 0, 0, 0};
        for (int ch = 0; ch < 4; ++ch)
          ASSERT_EQ(At<float>(*dst, x, y, ch), want[ch])
              << "mode " << c.mode << " " << x << "," << y;
        compared += inside;
      }
    EXPECT_GT(compared, 300) << c.mode;
  }
}

// The general road called on its own, with the pre-scale, sampler type, blur and filter forcing
// the warp chooses for a transform, writes what the warp writes (without a clearing).
TEST(PLWarpPerspective, GeneralRoadOnItsOwnIsTheWarpsGeneralRoad) {
  auto src = RandomImage(48, 40, 4, kPLPixel16, 17);
  Transform3x3 shrink;
  shrink.rotateAbout(25.0, 24.0, 20.0);
  shrink.scale(0.7, 0.7);
  Transform3x3 grow = Affine(1.3, 0.35, -0.25, 1.2, -6.0, -4.0);
  grow.m[2] = 1e-3;
  struct Case {
    const Transform3x3* t;
    int32_t mode, type;
    float m, blur;
    bool force;
  };
  const float e = shrink.minScale();
  const Case cases[] = {{&shrink, 3, 1, 1.0f, std::min(1.0f / e, 130.0f), false},
                        {&grow, 4, 4, std::min(grow.maxScale(), 2.0f), 1.0f, true},
                        {&grow, 0, 0, 1.0f, 1.0f, false}};
  const WarpRect whole{0, 0, 48, 40};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << c.mode);
    // Equal seeds give both destinations the same contents. As no clearing is asked for, the byte
    // comparison also covers the pixels that neither call may write and the band that blends with
    // what was there.
    auto warped = RandomImage(64, 56, 4, kPLPixel16, 5);
    auto alone = RandomImage(64, 56, 4, kPLPixel16, 5);
    ASSERT_EQ(PLWarpPerspective(src.get(), warped.get(), *c.t, c.mode, 1.0f, false), 0);
    const Transform3x3 inverse = QuadToRectTransform(whole, MapRectCorners(whole, *c.t));
    ASSERT_EQ(
        PLWarpPerspectiveCPU(*src, *alone, *c.t, inverse, c.m, c.mode, c.type, c.blur, c.force), 0);
    EXPECT_EQ(vtest::Bytes(*alone), vtest::Bytes(*warped));
  }
  // Images without pixels: a source is refused, a destination leaves no row to draw; half
  // floats, which the rows cannot write, and a destination that is the source are refused.
  PLImage empty;
  auto dst = RandomImage(64, 56, 4, kPLPixel16, 5);
  const Transform3x3 t = Affine(0.9, 0.2, -0.2, 0.9, 10.0, 8.0); // the origin lands inside
  const Transform3x3 inverse = QuadToRectTransform(whole, MapRectCorners(whole, t));
  EXPECT_EQ(PLWarpPerspectiveCPU(empty, *dst, t, inverse, 1.0f, 1, 1, 1.0f, false),
            kPLErrIncompatible);
  // The full warp refuses an empty destination with kPLErrIncompatible, as the refusal test shows.
  // Called directly, the general road merely finds no rows and reports success.
  EXPECT_EQ(PLWarpPerspectiveCPU(*src, empty, t, inverse, 1.0f, 1, 1, 1.0f, false), 0);
  auto half = vtest::NewImage(64, 56, 4, kPLPixelHalf);
  EXPECT_EQ(PLWarpPerspectiveCPU(*src, *half, t, inverse, 1.0f, 1, 1, 1.0f, false), kPLErrInvalid);
  EXPECT_EQ(PLWarpPerspectiveCPU(*src, *src, t, inverse, 1.0f, 1, 1, 1.0f, false), kPLErrInvalid);
}

// The separable road against the formulas: per rectangle pixel the vertical taps weigh the
// source rows, the horizontal taps the columns, and the first row and column take their cover.
TEST(PLWarpPerspective, ScaleAndOffsetEqualsTheDirectSum) {
  auto src = RandomImage(23, 17, 4, kPLPixelFloat, 31);
  const float sx = 1.5f, sy = 0.75f, tx = 3.25f, ty = 2.5f;
  auto dst = Filled(50, 30, kPLPixelFloat, 0.0f);
  ASSERT_EQ(PLWarpPerspective(src.get(), dst.get(), Affine(sx, 0, 0, sy, tx, ty), 2, 1.0f, true),
            0);
  const WarpRect rect = ScaledSourceRect(sx, sy, tx, ty, 23, 17, 50, 30);
  auto vr = std::make_unique<FilterContribution4>();
  auto hr = std::make_unique<FilterContribution4>();
  for (int32_t r = 0; r < rect.height(); ++r) {
    // Row r maps back from its centre: for r = 0 this is (3 + 0.5 - 2.5) / 0.75 = 1.33 in source
    // rows. Shrinking by 0.75 widens the filter to 1 / 0.75 = 1.33, while the horizontal
    // enlargement by 1.5 keeps width 1.
    ComputeContributions4((float(r) + (float(rect.y0) + 0.5f - ty)) / sy, 17,
                          std::max(1.0f, 1.0f / sy), 2, *vr);
    // Rows are summed first into one full source-wide line, and the columns are taken from that
    // line. The order, and weighting each pass separately, matter because the result is compared
    // for equality and float sums depend on their order.
    std::vector<float> acc(23 * 4, 0.0f);
    for (int32_t i = vr->first; i < vr->last; ++i) {
      const float w = vr->weights[i - vr->first][0];
      if (w == 0.0f) continue;
      for (int32_t k = 0; k < 23 * 4; ++k)
        acc[size_t(k)] = acc[size_t(k)] + At<float>(*src, k / 4, i, k % 4) * w;
    }
    for (int32_t j = 0; j < rect.width(); ++j) {
      ComputeContributions4((float(j) + (float(rect.x0) + 0.5f - tx)) / sx, 23,
                            std::max(1.0f, 1.0f / sx), 2, *hr);
      for (int ch = 0; ch < 4; ++ch) {
        float v = 0.0f;
        for (int32_t i = hr->first; i < hr->last; ++i)
          v = v + acc[size_t(i * 4 + ch)] * hr->weights[i - hr->first][0];
        // The first column, [3, 4], is covered from 3.25 on, the last, [37, 38], up to 37.75;
        // the first row starts at 3, past the source's edge at 2.5, and the last ends inside.
        if (j == 0) v *= 0.75f;
        // The rectangle is 35 columns wide, so this is column 37. The cover is applied after the
        // sum, as a factor on the finished value.
        if (j == rect.width() - 1) v *= 0.75f;
        ASSERT_EQ(At<float>(*dst, rect.x0 + j, rect.y0 + r, ch), v) << j << "," << r;
      }
    }
  }
  EXPECT_EQ(rect.x0, 3);
  EXPECT_EQ(rect.x1, 38);
  EXPECT_EQ(rect.y0, 3);
  EXPECT_EQ(rect.y1, 15); // the source ends at 17 x 0.75 + 2.5 = 15.25
  EXPECT_EQ(At<float>(*dst, rect.x0 - 1, rect.y0, 3), 0.0f);
}

TEST(PLWarpPerspective, RefusalsAndNothingToDraw) {
  auto src = RandomImage(20, 20, 4, kPLPixel8, 1);
  auto dst = RandomImage(20, 20, 4, kPLPixel8, 2);
  PLImage empty;
  EXPECT_EQ(PLWarpPerspective(nullptr, dst.get(), Transform3x3(), 1, 1.0f, false),
            kPLErrIncompatible);
  EXPECT_EQ(PLWarpPerspective(src.get(), &empty, Transform3x3(), 1, 1.0f, false),
            kPLErrIncompatible);
  EXPECT_EQ(PLWarpPerspective(src.get(), dst.get(), Transform3x3(), 9, 1.0f, false), kPLErrInvalid);
  // A factor of 0 in the fifth argument is refused, just as an unknown mode or an undefined matrix
  // entry is.
  EXPECT_EQ(PLWarpPerspective(src.get(), dst.get(), Transform3x3(), 1, 0.0f, false), kPLErrInvalid);
  Transform3x3 nan;
  nan.m[6] = NAN;
  EXPECT_EQ(PLWarpPerspective(src.get(), dst.get(), nan, 1, 1.0f, false), kPLErrInvalid);
  auto half = vtest::NewImage(20, 20, 4, kPLPixelHalf);
  EXPECT_EQ(PLWarpPerspective(half.get(), dst.get(), Transform3x3(), 1, 1.0f, false),
            kPLErrInvalid);
  // Warping in place is refused, since rows already written would be read again as source.
  EXPECT_EQ(PLWarpPerspective(src.get(), src.get(), Affine(1, 0, 0, 1, 2, 0), 1, 1.0f, false),
            kPLErrInvalid);
  // A source moved off the destination draws nothing, but the clearing asked for is done.
  EXPECT_EQ(PLWarpPerspective(src.get(), dst.get(), Affine(1, 0, 0, 1, 0, 500), 1, 1.0f, true), 0);
  EXPECT_EQ(vtest::Bytes(*dst), vtest::Bytes(*vtest::NewImage(20, 20, 4, kPLPixel8)));
  // The previous call left the image all zero. Fresh contents are needed, or the clearing checked
  // next could not be seen.
  dst = RandomImage(20, 20, 4, kPLPixel8, 2);
  // A degenerate transform is refused after the clearing it asked for.
  EXPECT_EQ(PLWarpPerspective(src.get(), dst.get(), Affine(1e-7, 0, 0, 1e-7, 3, 3), 1, 1.0f, true),
            kPLErrInvalid);
  for (int64_t y = 0; y < 20; ++y) ASSERT_EQ(At<uint32_t>(*dst, 7, y), 0u);
  // A horizon across the source: part of it would land beyond infinity.
  Transform3x3 horizon;
  // The divisor becomes 1 - 0.1 * x, which is 0 at x = 10, in the middle of the 20-pixel source,
  // and negative beyond it.
  horizon.m[2] = -0.1;
  EXPECT_EQ(PLWarpPerspective(src.get(), dst.get(), horizon, 1, 1.0f, false), kPLErrInvalid);
  // Too small a rectangle for the filter (width + 1 <= 2 x 1 + 3 with mode 1): nothing drawn.
  auto tiny = RandomImage(4, 4, 4, kPLPixel8, 3);
  auto tinyBefore = RandomImage(4, 4, 4, kPLPixel8, 3);
  Transform3x3 turn;
  turn.rotateAbout(30.0, 2.0, 2.0);
  EXPECT_EQ(PLWarpPerspective(src.get(), tiny.get(), turn, 1, 1.0f, false), 0);
  EXPECT_EQ(vtest::Bytes(*tiny), vtest::Bytes(*tinyBefore));
  // Modes without a sampler draw nothing on the general road (a quarter turn keeps the scale 1);
  // a clearing asked for is still done.
  EXPECT_EQ(PLWarpPerspective(src.get(), tiny.get(), Affine(0, 1, -1, 0, 20, 0), 7, 1.0f, false),
            0);
  EXPECT_EQ(vtest::Bytes(*tiny), vtest::Bytes(*tinyBefore));
  EXPECT_EQ(PLWarpPerspective(src.get(), tiny.get(), Affine(0, 1, -1, 0, 20, 0), 7, 1.0f, true), 0);
  EXPECT_EQ(vtest::Bytes(*tiny), vtest::Bytes(*vtest::NewImage(4, 4, 4, kPLPixel8)));
  {
    // The turn takes the general road and the half-pixel shift the separable one, so both have to
    // report a failed allocation.
    vtest::RefusingAllocator refuse;
    EXPECT_EQ(PLWarpPerspective(src.get(), dst.get(), turn, 1, 1.0f, false), kPLErrMemory);
    EXPECT_EQ(PLWarpPerspective(src.get(), dst.get(), Affine(1, 0, 0, 1, 0.5, 0), 1, 1.0f, false),
              kPLErrMemory);
  }
}

TEST(PLWarpPerspective, LayoutAndThreadsDoNotChangeTheResult) {
  auto src = RandomImage(57, 43, 4, kPLPixel16, 8);
  auto srcUp = RandomImage(57, 43, 4, kPLPixel16, 8, 1);
  Transform3x3 t = Affine(0.93, 0.21, -0.17, 1.04, 6.0, -3.0);
  t.m[5] = 3e-4;
  std::vector<uint8_t> results[3];
  // Run 0 uses one thread, run 1 eight, and run 2 eight with source and destination both
  // bottom-up. All three must give the same bytes.
  for (int k = 0; k < 3; ++k) {
    auto dst = vtest::NewImage(61, 47, 4, kPLPixel16, k == 2);
    vtest::WithProcessors(k == 0 ? 1 : 8, [&] {
      ASSERT_EQ(PLWarpPerspective(k == 2 ? srcUp.get() : src.get(), dst.get(), t, 2, 1.0f, true),
                0);
    });
    results[k] = vtest::Bytes(*dst);
  }
  EXPECT_EQ(results[0], results[1]);
  EXPECT_EQ(results[0], results[2]);

  // A float RGBA source is sampled in place: rows that are only 4-byte aligned read the same.
  auto packed = RandomImage(33, 21, 4, kPLPixelFloat, 6);
  // Each row has one spare float, and the image starts one float into the buffer. The row step is
  // 133 * 4 = 532 bytes, 4 more than a multiple of 16, so successive rows run through all four
  // positions relative to a 16-byte boundary.
  std::vector<float> storage(size_t(33 * 4 + 1) * 21 + 1);
  PLImage padded(storage.data() + 1, 33, 21, (33 * 4 + 1) * 4, 4, kPLPixelFloat, 0);
  // Copies the 528 bytes of pixels per row and leaves the spare float out; a plain copy of the
  // whole block would ignore the different row steps.
  for (int64_t y = 0; y < 21; ++y)
    std::memcpy(padded.PixelAddress(0, y), packed->PixelAddress(0, y), 33 * 16);
  const Transform3x3 turn = Affine(0, 1, -1, 0, 25, 2);
  auto a = vtest::NewImage(30, 40, 4, kPLPixelFloat);
  auto b = vtest::NewImage(30, 40, 4, kPLPixelFloat);
  ASSERT_EQ(PLWarpPerspective(packed.get(), a.get(), turn, 3, 1.0f, true), 0);
  ASSERT_EQ(PLWarpPerspective(&padded, b.get(), turn, 3, 1.0f, true), 0);
  EXPECT_EQ(vtest::Bytes(*a), vtest::Bytes(*b));
}

TEST(PLWarpPerspective, HalfFloatDestinationIsWarpedInFloat) {
  auto src = RandomImage(30, 20, 4, kPLPixelFloat, 4);
  Transform3x3 t;
  t.rotateAbout(12.0, 15.0, 10.0);
  auto viaFloat = vtest::NewImage(30, 20, 4, kPLPixelFloat);
  auto half = vtest::NewImage(30, 20, 4, kPLPixelHalf);
  for (int64_t y = 0; y < 20; ++y)
    for (int64_t x = 0; x < 30; ++x)
      for (int c = 0; c < 4; ++c) {
        // 0.25 is exact in half precision, so both destinations begin with the same background and
        // edge pixels blend against equal values.
        At<uint16_t>(*half, x, y, c) = FloatToHalf(0.25f);
        At<float>(*viaFloat, x, y, c) = 0.25f;
      }
  ASSERT_EQ(PLWarpPerspective(src.get(), viaFloat.get(), t, 1, 1.0f, false), 0);
  // The general road by itself refuses half floats, so the warp has to work in float and convert
  // at the end. The comparison demands exactly one conversion of the float result; rounding any
  // earlier would show up as a difference.
  ASSERT_EQ(PLWarpPerspective(src.get(), half.get(), t, 1, 1.0f, false), 0);
  for (int64_t y = 0; y < 20; ++y)
    for (int64_t x = 0; x < 30; ++x)
      for (int c = 0; c < 4; ++c)
        ASSERT_EQ(At<uint16_t>(*half, x, y, c), FloatToHalf(At<float>(*viaFloat, x, y, c)));
}

} // namespace
