// The solver's per-level operations against the formulas they follow.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "flow/FlowOps.h"
#include "flow/OpticalFlow.h"
#include "flow_images.h"
#include "testsupport/guards.h"

using namespace vtest;

namespace {

float Noise(int64_t x, int64_t y) {
  uint32_t s = static_cast<uint32_t>(x * 73856093 ^ y * 19349663) * 2654435761u;
  return static_cast<float>((s >> 8) % 10000) / 37.0f;
}

// Mean of the one-sided differences that exist, straight from the definition.
float Difference(float before, float at, float after, bool hasBefore, bool hasAfter) {
  if (hasBefore && hasAfter) return ((at - before) + (after - at)) / 2.0f;
  if (hasBefore) return at - before;
  return after - at;
}

TEST(FlowTerms, GradientsAndStructureTerms) {
  const int64_t w = 9, h = 6;
  ImagePtr grey = FloatImage(w, h, Noise, 1);
  ImagePtr grad = NewImage(w, h, 2, kPLPixelFloat);
  ImagePtr grad2 = NewImage(w, h, 2, kPLPixelFloat, 1);
  ImagePtr a = NewImage(w, h, 3, kPLPixelFloat);
  ImagePtr a2 = NewImage(w, h, 3, kPLPixelFloat);
  PLImageCalcGrad(grad.get(), grey.get(), 3);
  PLImageCalcA(a.get(), grad.get());
  PLImageCalcGradAndA(grad2.get(), a2.get(), grey.get(), 3);
  auto g = [&](int64_t x, int64_t y) { return At(*grey, x, y); };
  for (int64_t y = 0; y < h; ++y)
    for (int64_t x = 0; x < w; ++x) {
      const float gx = Difference(x > 0 ? g(x - 1, y) : 0, g(x, y), x < w - 1 ? g(x + 1, y) : 0,
                                  x > 0, x < w - 1);
      const float gy = Difference(y > 0 ? g(x, y - 1) : 0, g(x, y), y < h - 1 ? g(x, y + 1) : 0,
                                  y > 0, y < h - 1);
      ASSERT_EQ(At(*grad, x, y, 0), gx) << x << "," << y;
      ASSERT_EQ(At(*grad, x, y, 1), gy) << x << "," << y;
      ASSERT_EQ(At(*a, x, y, 0), gx * gx);
      ASSERT_EQ(At(*a, x, y, 1), gx * gy);
      ASSERT_EQ(At(*a, x, y, 2), gy * gy);
      for (int32_t c = 0; c < 2; ++c) ASSERT_EQ(At(*grad2, x, y, c), At(*grad, x, y, c));
      for (int32_t c = 0; c < 3; ++c) ASSERT_EQ(At(*a2, x, y, c), At(*a, x, y, c));
    }

  // Lat-long: columns wrap, and the row beyond a pole is the pole row half a turn around.
  PLImageCalcGrad(grad.get(), grey.get(), 6);
  const int64_t half = w / 2;
  EXPECT_EQ(At(*grad, 0, 0, 0), ((g(0, 0) - g(w - 1, 0)) + (g(1, 0) - g(0, 0))) * 0.5f);
  EXPECT_EQ(At(*grad, w - 1, 2, 0), ((g(w - 1, 2) - g(w - 2, 2)) + (g(0, 2) - g(w - 1, 2))) * 0.5f);
  EXPECT_EQ(At(*grad, 1, 0, 1), ((g(1, 0) - g(1 + half, 0)) + (g(1, 1) - g(1, 0))) * 0.5f);
  EXPECT_EQ(At(*grad, 6, h - 1, 1),
            ((g(6, h - 1) - g(6, h - 2)) + (g((6 + half) % w, h - 1) - g(6, h - 1))) * 0.5f);
}

TEST(FlowTerms, MaskedPixelsZeroTheirNeighboursGradients) {
  ImagePtr grad = FloatFill(6, 5, 2, 1.5f);
  ImagePtr mask = FloatFill(6, 5, 1, 1.0f);
  At(*mask, 2, 2) = 0.949f;
  At(*mask, 5, 0) = 0.5f;
  PLImageUserCAdjust(grad.get(), mask.get());
  for (int64_t y = 0; y < 5; ++y)
    for (int64_t x = 0; x < 6; ++x) {
      const bool near22 = std::abs(x - 2) + std::abs(y - 2) <= 1;
      const bool near50 = std::abs(x - 5) + std::abs(y - 0) <= 1;
      const float expected = near22 || near50 ? 0.0f : 1.5f;
      ASSERT_EQ(At(*grad, x, y, 0), expected) << x << "," << y;
      ASSERT_EQ(At(*grad, x, y, 1), expected);
    }
}

TEST(FlowTerms, MismatchTerms) {
  const int64_t w = 5, h = 4;
  ImagePtr greyA = FloatFill(w, h, 1, 1.0f);
  ImagePtr greyB = FloatImage(w, h, [](int64_t x, int64_t y) { return 3.0 * x + 5.0 * y; });
  ImagePtr grad = FloatFill(w, h, 2, 0.0f);
  ImagePtr disp = FloatFill(w, h, 2, 0.0f);
  ImagePtr maskB = FloatFill(w, h, 1, 1.0f);
  ImagePtr b = FloatFill(w, h, 2, 99.0f);
  for (int64_t y = 0; y < h; ++y)
    for (int64_t x = 0; x < w; ++x) {
      At(*grad, x, y, 0) = 2.0f;
      At(*grad, x, y, 1) = -1.0f;
    }
  struct Case {
    int64_t x, y;
    float dx, dy;
    float m; // B(x - d) - A(x), or NaN where the terms are 0
  };
  const float kZero = std::numeric_limits<float>::quiet_NaN();
  const Case cases[] = {
      {1, 1, 0.5f, -0.25f, 6.75f}, // p = (0.5, 1.25): 1.5 + 6.25 - 1
      {0, 0, 0.5f, 0.0f, kZero},   // p.x below 0
      {4, 3, 0.0f, 0.0f, 26.0f},   // p on the last column and row: inside
      {4, 2, -0.01f, 0.0f, kZero}, // p.x beyond the last column
      {2, 3, 0.0f, -0.5f, kZero},  // p.y beyond the last row
      {3, 2, 2.0f, 1.0f, 7.0f},    // p = (1, 1)
  };
  for (const Case& c : cases) {
    At(*disp, c.x, c.y, 0) = c.dx;
    At(*disp, c.x, c.y, 1) = c.dy;
  }
  PLImageCalcB(b.get(), greyA.get(), greyB.get(), grad.get(), disp.get(), 0, nullptr, nullptr, 3);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.x << "," << c.y);
    const float m = std::isnan(c.m) ? 0.0f : c.m;
    EXPECT_FLOAT_EQ(At(*b, c.x, c.y, 0), m * 2.0f);
    EXPECT_FLOAT_EQ(At(*b, c.x, c.y, 1), m * -1.0f);
  }
  // With the mask flag, a sampled mask B below 0.999 zeroes the terms; 0.999 itself does not.
  At(*maskB, 1, 1) = 0.998f;
  At(*maskB, 4, 3) = 0.999f;
  PLImageCalcB(b.get(), greyA.get(), greyB.get(), grad.get(), disp.get(), 1, maskB.get(), nullptr,
               3);
  EXPECT_EQ(At(*b, 3, 2, 0), 0.0f); // p = (1, 1) reads the 0.998
  EXPECT_FLOAT_EQ(At(*b, 4, 3, 0), 52.0f);
  EXPECT_FLOAT_EQ(At(*b, 2, 2, 0), (3.0f * 2 + 5.0f * 2 - 1.0f) * 2.0f);
  // The mask flag without a mask B is refused.
  EXPECT_THROW(PLImageCalcB(b.get(), greyA.get(), greyB.get(), grad.get(), disp.get(), 1, nullptr,
                            nullptr, 3),
               PLErr);
}

// The vector rows of the mismatch terms and of the update against the scalar ones, to the bit:
// widths around the vector lengths, grey B top-down and bottom-up, displacements that put the
// sample position on the last column or row, just beyond it, on -0, or make it NaN or infinite,
// and structure terms on both sides of the update's threshold.
TEST(FlowTerms, MismatchAndUpdateVectorRowsMatchScalar) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const int64_t sizes[][2] = {{2, 2}, {7, 3}, {8, 2}, {9, 5}, {17, 6}, {40, 11}};
  for (const auto& size : sizes)
    for (int32_t bottomUp : {0, 1})
      for (int32_t threads : {1, 3}) {
        const int64_t w = size[0], h = size[1];
        SCOPED_TRACE(testing::Message()
                     << w << "x" << h << " bottom-up " << bottomUp << " threads " << threads);
        Processors guard(threads);
        ImagePtr greyA = FloatImage(w, h, Noise);
        ImagePtr greyB = FloatImage(
            w, h, [](int64_t x, int64_t y) { return Noise(x + 3, y + 1) - 100.0f; }, bottomUp);
        ImagePtr grad = NewImage(w, h, 2, kPLPixelFloat);
        ImagePtr disp = NewImage(w, h, 2, kPLPixelFloat);
        const float lastX = static_cast<float>(w - 1), lastY = static_cast<float>(h - 1);
        for (int64_t y = 0; y < h; ++y)
          for (int64_t x = 0; x < w; ++x) {
            const float xf = static_cast<float>(x), yf = static_cast<float>(y);
            At(*grad, x, y, 0) = Noise(x, y + 7) / 50.0f - 1.0f;
            At(*grad, x, y, 1) = (x + y) % 6 == 0 ? -0.0f : Noise(x + 5, y) / 70.0f;
            const float special[][2] = {{(Noise(x, y + 2) - 135.0f) / 40.0f, 0.37f},
                                        {xf - lastX, yf - lastY},
                                        {std::nextafter(xf - lastX, -inf), 0.5f},
                                        {xf, yf},
                                        {xf + 0.0f, -0.0f},
                                        {nan, 0.25f},
                                        {0.25f, nan},
                                        {inf, 0.0f},
                                        {-1e-7f, yf},
                                        {(Noise(x + 9, y) - 135.0f) / 9.0f, -1.5f}};
            const auto& v = special[(x * 7 + y * 3) % 10];
            At(*disp, x, y, 0) = v[0];
            At(*disp, x, y, 1) = v[1];
          }
        // Structure terms around the update's threshold: |o| just above 40, exactly 40, below,
        // and NaN or infinite terms.
        ImagePtr a = NewImage(w, h, 3, kPLPixelFloat);
        for (int64_t y = 0; y < h; ++y)
          for (int64_t x = 0; x < w; ++x) {
            const float special[][3] = {{(Noise(x, y) - 135.0f) / 9.0f, Noise(x + 1, y) / 20.0f,
                                         (Noise(x, y + 4) - 135.0f) / 7.0f},
                                        {-8.0f, 0.0f, 5.0f},
                                        {-8.0f, 0.0f, std::nextafter(5.0f, inf)},
                                        {1.0f, 2.0f, 3.0f},
                                        {nan, 1.0f, 2.0f},
                                        {-inf, 0.5f, 4.0f}};
            const auto& v = special[(x * 5 + y) % 6];
            for (int32_t c = 0; c < 3; ++c) At(*a, x, y, c) = v[c];
          }
        std::vector<uint8_t> terms[2], updated[2];
        for (bool simd : {false, true}) {
          const PLScopedKernelLevel held(PLKernelFamily::FlowTerms, vtest::BaselineIf(!simd));
          ImagePtr b = FloatFill(w, h, 2, 99.0f);
          PLImageCalcB(b.get(), greyA.get(), greyB.get(), grad.get(), disp.get(), 0, nullptr,
                       nullptr, 3);
          terms[simd] = Bytes(*b);
          ImagePtr d = NewImage(w, h, 2, kPLPixelFloat);
          SetBytes(*d, Bytes(*disp));
          PLImageCalcNewDisp(0, d.get(), a.get(), b.get(), nullptr, nullptr);
          updated[simd] = Bytes(*d);
        }
        EXPECT_EQ(terms[1], terms[0]);
        EXPECT_EQ(updated[1], updated[0]);
        EXPECT_NE(updated[0], Bytes(*disp)); // the update moved some vectors
      }
}

TEST(FlowTerms, GaussNewtonUpdate) {
  struct Case {
    float ixx, ixy, iyy, bx, by;
    float dx, dy; // displacement after the step, from (1, -1)
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Case cases[] = {
      {10, 0, 5, 20, 10, 3.0f, 1.0f}, // o = -50: d += (bx / 10, by / 5)
      {8, 0, 5, 20, 10, 1.0f, -1.0f}, // o = -40 exactly: kept
      // |o| just above 40: moves by the full step, d += -(iyy bx, ixx by) / o.
      {8, 0, 5.0001f, 20, 10, static_cast<float>(1.0 + 5.0001 * 20 / (8 * 5.0001)),
       static_cast<float>(-1.0 + 8.0 * 10 / (8 * 5.0001))},
      {nan, 0, 5, 20, 10, 1.0f, -1.0f}, // NaN tensor: kept
      {0, 10, 0, 20, 30, 4.0f, 1.0f},   // o = 100: d += (by / 10, bx / 10)
  };
  ImagePtr disp = FloatFill(5, 1, 2, 0.0f);
  ImagePtr a = FloatFill(5, 1, 3, 0.0f);
  ImagePtr b = FloatFill(5, 1, 2, 0.0f);
  for (int64_t i = 0; i < 5; ++i) {
    const Case& c = cases[i];
    At(*disp, i, 0, 0) = 1.0f;
    At(*disp, i, 0, 1) = -1.0f;
    At(*a, i, 0, 0) = c.ixx;
    At(*a, i, 0, 1) = c.ixy;
    At(*a, i, 0, 2) = c.iyy;
    At(*b, i, 0, 0) = c.bx;
    At(*b, i, 0, 1) = c.by;
  }
  PLImageCalcNewDisp(0, disp.get(), a.get(), b.get(), nullptr, nullptr);
  for (int64_t i : {0, 1, 3, 4}) {
    EXPECT_FLOAT_EQ(At(*disp, i, 0, 0), cases[i].dx) << i;
    EXPECT_FLOAT_EQ(At(*disp, i, 0, 1), cases[i].dy) << i;
  }
  // The step just above the threshold, in single precision against the closed form in double.
  EXPECT_NEAR(At(*disp, 2, 0, 0), cases[2].dx, 1e-5);
  EXPECT_NEAR(At(*disp, 2, 0, 1), cases[2].dy, 1e-5);
}

TEST(FlowTerms, VectorUpsampling) {
  // Corner-aligned: a linear field stays linear and the vectors grow with the level.
  ImagePtr coarse = NewImage(3, 3, 2, kPLPixelFloat);
  for (int64_t y = 0; y < 3; ++y)
    for (int64_t x = 0; x < 3; ++x) {
      At(*coarse, x, y, 0) = static_cast<float>(x);
      At(*coarse, x, y, 1) = -0.5f;
    }
  ImagePtr fine = NewImage(5, 4, 2, kPLPixelFloat, 1);
  PLReSampleAndScaleVectors(1, fine.get(), coarse.get(), 3);
  const float sy = 3.0f / 2.0f;
  for (int64_t y = 0; y < 4; ++y)
    for (int64_t x = 0; x < 5; ++x) {
      EXPECT_FLOAT_EQ(At(*fine, x, y, 0), 2.0f * (static_cast<float>(x) * 0.5f)) << x << "," << y;
      EXPECT_FLOAT_EQ(At(*fine, x, y, 1), sy * -0.5f);
    }
  // Lat-long: by the size ratio, the last column blending into the first.
  ImagePtr coarse6 = NewImage(4, 2, 2, kPLPixelFloat);
  for (int64_t y = 0; y < 2; ++y)
    for (int64_t x = 0; x < 4; ++x) At(*coarse6, x, y, 0) = x == 0 ? 1.0f : 3.0f;
  ImagePtr fine6 = NewImage(8, 4, 2, kPLPixelFloat);
  PLReSampleAndScaleVectors(1, fine6.get(), coarse6.get(), 6);
  EXPECT_FLOAT_EQ(At(*fine6, 2, 0, 0), 6.0f);
  EXPECT_FLOAT_EQ(At(*fine6, 7, 0, 0), 2.0f * 2.0f); // halfway between 3 and 1
  EXPECT_FLOAT_EQ(At(*fine6, 0, 0, 0), 2.0f);
  // The vector rows against the scalar ones, to the bit: coarse and fine sizes around the vector
  // length and the usual halving (odd sizes, a coarse level of two columns or rows, fine columns
  // landing exactly on the last coarse column), coarse levels top-down and bottom-up, with NaN,
  // infinite, -0 and very large vectors (where a + (b - a) is not b).
  const int64_t sizes[][4] = {{2, 2, 3, 3},    {2, 3, 9, 5}, {5, 4, 11, 9}, {9, 6, 19, 13},
                              {16, 9, 33, 18}, {7, 2, 4, 3}, {8, 3, 8, 5}};
  for (const auto& z : sizes)
    for (int32_t bottomUp : {0, 1}) {
      SCOPED_TRACE(testing::Message() << z[0] << "x" << z[1] << " to " << z[2] << "x" << z[3]
                                      << " bottom-up " << bottomUp);
      ImagePtr from = NewImage(z[0], z[1], 2, kPLPixelFloat, bottomUp);
      for (int64_t y = 0; y < z[1]; ++y)
        for (int64_t x = 0; x < z[0]; ++x) {
          const int64_t k = (x * 3 + y * 5) % 11;
          At(*from, x, y, 0) = k == 0   ? std::numeric_limits<float>::quiet_NaN()
                               : k == 1 ? -0.0f
                               : k == 3 ? 3e8f
                                        : (Noise(x, y) - 135.0f) / 13.0f;
          At(*from, x, y, 1) =
              k == 2 ? std::numeric_limits<float>::infinity() : (Noise(x + 2, y) - 135.0f) / 17.0f;
        }
      std::vector<uint8_t> results[2];
      for (bool simd : {false, true}) {
        const PLScopedKernelLevel held(PLKernelFamily::FlowTerms, vtest::BaselineIf(!simd));
        ImagePtr to = NewImage(z[2], z[3], 2, kPLPixelFloat);
        PLReSampleAndScaleVectors(1, to.get(), from.get(), 3);
        results[simd] = Bytes(*to);
      }
      EXPECT_EQ(results[1], results[0]);
    }
  // Other types or channel counts are refused.
  ImagePtr three = NewImage(3, 3, 3, kPLPixelFloat);
  ImagePtr bytes = NewImage(3, 3, 2, kPLPixel8);
  EXPECT_THROW(PLReSampleAndScaleVectors(1, fine.get(), three.get(), 3), PLErr);
  EXPECT_THROW(PLReSampleAndScaleVectors(1, fine.get(), bytes.get(), 3), PLErr);
}

TEST(FlowTerms, ConstraintsAndFieldTests) {
  ImagePtr disp = FloatFill(3, 2, 2, 10.0f);
  ImagePtr vectors = FloatFill(3, 2, 2, 6.0f);
  ImagePtr weights = FloatFill(3, 2, 1, 0.0f);
  At(*weights, 1, 0) = 2.0f;
  At(*weights, 2, 1) = std::numeric_limits<float>::quiet_NaN();
  PLImageUserAdjustD(disp.get(), vectors.get(), weights.get());
  EXPECT_EQ(At(*disp, 0, 0, 0), 10.0f);
  EXPECT_EQ(At(*disp, 1, 0, 0), 3.0f);
  EXPECT_TRUE(std::isnan(At(*disp, 2, 1, 1)));

  PLImage* levels[2] = {weights.get(), nullptr};
  EXPECT_TRUE(AnyNonZero(levels, 0));
  EXPECT_FALSE(AnyNonZero(levels, 1));
  EXPECT_FALSE(AnyNonZero(nullptr, 0));
  At(*weights, 1, 0) = 0.0f;
  At(*weights, 2, 1) = 0.0f;
  EXPECT_FALSE(AnyNonZero(levels, 0));
  At(*weights, 0, 1) = std::numeric_limits<float>::quiet_NaN();
  EXPECT_TRUE(AnyNonZero(levels, 0));

  // x + d outside for every pixel; one vector landing on the last pixel is inside.
  ImagePtr field = FloatFill(3, 2, 2, 3.0f);
  EXPECT_TRUE(AllVectorsOutside(field.get()));
  At(*field, 0, 0, 0) = 2.0f;
  At(*field, 0, 0, 1) = 1.0f;
  EXPECT_FALSE(AllVectorsOutside(field.get()));
}

TEST(FlowTerms, StartLevelFromScale) {
  struct Case {
    float scale;
    int32_t levels, start;
    float factor;
  };
  const Case cases[] = {
      {1.0f, 7, 6, 1.0f},  {0.8f, 7, 6, 0.356144f}, {0.5f, 7, 5, 0.0f}, {0.25f, 7, 3, 0.0f},
      {0.01f, 7, 0, 0.0f}, {4.0f, 7, 6, 1.0f},      {1.0f, 1, 0, 1.0f}, {0.0f, 3, 0, 0.0f},
  };
  for (const Case& c : cases) {
    int32_t start = -1;
    float factor = -1.0f;
    ASSERT_TRUE(FlowStartLevel(c.scale, c.levels, &start, &factor));
    EXPECT_EQ(start, c.start) << c.scale;
    EXPECT_NEAR(factor, c.factor, 1e-5) << c.scale;
  }
  int32_t start;
  float factor;
  EXPECT_FALSE(FlowStartLevel(std::numeric_limits<float>::quiet_NaN(), 7, &start, &factor));
}

TEST(FlowTerms, BadImagesAreRefused) {
  ImagePtr grey = FloatFill(4, 4, 1, 0.0f);
  ImagePtr grad = FloatFill(4, 4, 2, 0.0f);
  ImagePtr small = FloatFill(3, 4, 2, 0.0f);
  ImagePtr bytes = NewImage(4, 4, 2, kPLPixel8);
  auto refused = [](auto f) {
    try {
      f();
    } catch (PLErr e) {
      return e == kPLErrInvalid;
    }
    return false;
  };
  EXPECT_TRUE(refused([&] { PLImageCalcGrad(small.get(), grey.get(), 3); }));
  EXPECT_TRUE(refused([&] { PLImageCalcGrad(bytes.get(), grey.get(), 3); }));
  EXPECT_TRUE(refused([&] { PLImageCalcGrad(nullptr, grey.get(), 3); }));
  EXPECT_TRUE(refused([&] { PLImageCalcA(grad.get(), grad.get()); }));
  EXPECT_TRUE(refused([&] { PLImageUserCAdjust(grad.get(), small.get()); }));
  EXPECT_TRUE(refused(
      [&] { PLImageCalcNewDisp(0, grad.get(), grad.get(), grad.get(), nullptr, nullptr); }));
  EXPECT_TRUE(refused([&] { PLImageUserAdjustD(grad.get(), grad.get(), grey.get()); }));
  EXPECT_TRUE(refused([&] { PLSubSampleFilterAndDecrement(grey.get(), grey.get(), 3); }));
}

} // namespace
