// Block-matching cost and the four propagation passes, against a literal walk of each line.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <utility>

#include "flow/VectorAdjust.h"
#include "flow_images.h"
#include "image/core/Progress.h"
#include "image/core/ThreadPool.h"
#include "testsupport/guards.h"

using namespace vtest;

namespace {

float Noise(int64_t x, int64_t y, uint32_t seed) {
  uint32_t s =
      (static_cast<uint32_t>(x) * 73856093u) ^ (static_cast<uint32_t>(y) * 19349663u) ^ seed;
  s = s * 2654435761u + 12345u;
  s ^= s >> 13;
  return static_cast<float>(s % 20000u) / 100.0f;
}

// A noisy vector at (x, y): a quarter of the pixels (where the first noise is low) share one
// vector, the others spread over about -4..4 by -2.5..2.5.
float NoisyVectorX(int64_t x, int64_t y, uint32_t seed) {
  const float r = Noise(x, y, seed);
  return r < 50 ? -1.5f : (r - 100.0f) / 25.0f;
}
float NoisyVectorY(int64_t x, int64_t y, uint32_t seed, uint32_t seedY) {
  return Noise(x, y, seed) < 50 ? 0.75f : (Noise(x, y, seedY) - 100.0f) / 40.0f;
}

double Bilinear(const PLImage& image, double x, double y) {
  const int64_t ix = std::min<int64_t>(static_cast<int64_t>(x), image.width - 2);
  const int64_t iy = std::min<int64_t>(static_cast<int64_t>(y), image.height - 2);
  const double fx = x - ix, fy = y - iy;
  return (1 - fx) * (1 - fy) * At(image, ix, iy) + fx * (1 - fy) * At(image, ix + 1, iy) +
         (1 - fx) * fy * At(image, ix, iy + 1) + fx * fy * At(image, ix + 1, iy + 1);
}

TEST(BlockMatchCost, AgainstDirectSumAndValidRange) {
  const int64_t w = 8, h = 6;
  ImagePtr b = FloatImage(w, h, [](int64_t x, int64_t y) { return Noise(x, y, 1); });
  float a[9];
  for (int k = 0; k < 9; ++k) a[k] = Noise(k, 0, 2);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float x, y;
    bool valid;
  };
  const Case cases[] = {
      {1.0f, 1.0f, true},    {3.5f, 2.25f, true},   {6.0f, 4.0f, true},  {5.999f, 3.5f, true},
      {0.999f, 2.0f, false}, {6.001f, 2.0f, false}, {2.0f, 4.5f, false}, {2.0f, 0.5f, false},
      {-3.0f, 2.0f, false},  {nan, 2.0f, false},    {2.0f, nan, false},  {1e30f, 2.0f, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.x << "," << c.y);
    float cost = -1.0f;
    ASSERT_EQ(BlockMatchCost3x3(a, b.get(), c.x, c.y, &cost), c.valid);
    if (!c.valid) {
      EXPECT_EQ(cost, -1.0f);
      continue;
    }
    double expected = 0;
    for (int m = 0; m < 3; ++m)
      for (int k = 0; k < 3; ++k) {
        const double d = a[3 * m + k] - Bilinear(*b, c.x - 1.0 + k, c.y - 1.0 + m);
        expected += d * d;
      }
    EXPECT_NEAR(cost, expected, 1e-4 * expected + 1e-3);
  }

  // The masked form: any of the sixteen mask values under the sample below 0.95 invalidates.
  ImagePtr mask = FloatFill(w, h, 1, 1.0f);
  float plain = 0, masked = 0;
  ASSERT_TRUE(BlockMatchCost3x3(a, b.get(), 3.5f, 2.25f, &plain));
  ASSERT_TRUE(BlockMatchCost3x3Masked(a, b.get(), mask.get(), 3.5f, 2.25f, &masked));
  EXPECT_EQ(plain, masked);
  At(*mask, 5, 4) = 0.9499f; // (ix + 2, iy + 2) of the cell at (3, 2)
  EXPECT_FALSE(BlockMatchCost3x3Masked(a, b.get(), mask.get(), 3.5f, 2.25f, &masked));
  EXPECT_TRUE(BlockMatchCost3x3Masked(a, b.get(), mask.get(), 2.5f, 2.25f, &masked));
}

// One pass walked literally: lines in order, each pixel offered its neighbour's current vector.
void ReferencePass(int pass, const PLImage& ga, const PLImage& gb, PLImage& d, const PLImage* ma,
                   const PLImage* mb) {
  const int64_t w = ga.width, h = ga.height;
  auto visit = [&](int64_t x, int64_t y, int64_t nx, int64_t ny) {
    const float dx = At(d, x, y, 0), dy = At(d, x, y, 1);
    const float px = static_cast<float>(x) - dx, py = static_cast<float>(y) - dy;
    if (px < 0 || px > static_cast<float>(w - 1) || py < 0 || py > static_cast<float>(h - 1))
      return;
    if (ma)
      for (int64_t j = -1; j <= 1; ++j)
        for (int64_t i = -1; i <= 1; ++i)
          if (At(*ma, x + i, y + j) < 0.95f) return;
    float a[9];
    for (int m = 0; m < 3; ++m)
      for (int k = 0; k < 3; ++k) a[3 * m + k] = At(ga, x - 1 + k, y - 1 + m);
    auto cost = [&](float qx, float qy, float* c) {
      return mb ? BlockMatchCost3x3Masked(a, &gb, mb, qx, qy, c)
                : BlockMatchCost3x3(a, &gb, qx, qy, c);
    };
    float c0, c1;
    if (!cost(px, py, &c0)) return;
    const float vx = At(d, nx, ny, 0), vy = At(d, nx, ny, 1);
    if (!cost(static_cast<float>(x) - vx, static_cast<float>(y) - vy, &c1)) return;
    if (c0 > c1) {
      At(d, x, y, 0) = vx;
      At(d, x, y, 1) = vy;
    }
  };
  if (pass == 1)
    for (int64_t y = 1; y <= h - 2; ++y)
      for (int64_t x = 1; x <= w - 2; ++x) visit(x, y, x - 1, y);
  if (pass == 2)
    for (int64_t y = 1; y <= h - 2; ++y)
      for (int64_t x = w - 2; x >= 1; --x) visit(x, y, x + 1, y);
  if (pass == 3)
    for (int64_t x = 1; x <= w - 2; ++x)
      for (int64_t y = 1; y <= h - 2; ++y) visit(x, y, x, y - 1);
  if (pass == 4)
    for (int64_t x = 1; x <= w - 2; ++x)
      for (int64_t y = h - 2; y >= 1; --y) visit(x, y, x, y + 1);
}

// Random fields over a shifted texture, plain and masked, on 1 and 8 threads: every pass gives
// the literal walk's field bit for bit.
TEST(AdjustVectors, PassesMatchLiteralWalk) {
  const int64_t w = 53, h = 41;
  ImagePtr ga = FloatImage(w, h, [](int64_t x, int64_t y) { return Texture(x, y); });
  ImagePtr gb = FloatImage(w, h, [](int64_t x, int64_t y) { return Texture(x - 1.5, y + 0.75); });
  ImagePtr ma =
      FloatImage(w, h, [](int64_t x, int64_t y) { return Noise(x, y, 7) < 180 ? 1.0 : 0.3; });
  ImagePtr mb =
      FloatImage(w, h, [](int64_t x, int64_t y) { return Noise(x, y, 8) < 190 ? 1.0 : 0.0; });
  for (bool masked : {false, true}) {
    for (int pass = 1; pass <= 4; ++pass) {
      SCOPED_TRACE(testing::Message() << "pass " << pass << (masked ? " masked" : ""));
      ImagePtr expected = NewImage(w, h, 2, kPLPixelFloat);
      for (int64_t y = 0; y < h; ++y)
        for (int64_t x = 0; x < w; ++x) {
          // A mix of near-right vectors, wrong ones and exact repeats of the neighbour's.
          const float r = Noise(x, y, static_cast<uint32_t>(pass));
          At(*expected, x, y, 0) = r < 60 ? -1.5f : (r - 100.0f) / 25.0f;
          At(*expected, x, y, 1) = r < 60 ? 0.75f : (Noise(x, y, 99) - 100.0f) / 40.0f;
        }
      std::vector<uint8_t> before = Bytes(*expected);
      ImagePtr d1 = NewImage(w, h, 2, kPLPixelFloat);
      ImagePtr d8 = NewImage(w, h, 2, kPLPixelFloat, 1);
      for (int64_t y = 0; y < h; ++y)
        for (int64_t x = 0; x < w; ++x)
          for (int32_t c = 0; c < 2; ++c)
            At(*d1, x, y, c) = At(*d8, x, y, c) = At(*expected, x, y, c);
      ReferencePass(pass, *ga, *gb, *expected, masked ? ma.get() : nullptr,
                    masked ? mb.get() : nullptr);
      EXPECT_NE(Bytes(*expected), before); // the case exercises replacements
      {
        Processors one(1);
        AdjustVectorsPass(pass, ga.get(), gb.get(), d1.get(), masked ? ma.get() : nullptr,
                          masked ? mb.get() : nullptr, false);
      }
      {
        Processors eight(8);
        AdjustVectorsPass(pass, ga.get(), gb.get(), d8.get(), masked ? ma.get() : nullptr,
                          masked ? mb.get() : nullptr, false);
      }
      EXPECT_EQ(Bytes(*d1), Bytes(*expected));
      EXPECT_EQ(Bytes(*d8), Bytes(*expected));
    }
    // All four passes in a row, keeping each pixel's cost in a work image between passes.
    ImagePtr field = NewImage(w, h, 2, kPLPixelFloat);
    for (int64_t y = 0; y < h; ++y)
      for (int64_t x = 0; x < w; ++x) {
        At(*field, x, y, 0) = NoisyVectorX(x, y, 11);
        At(*field, x, y, 1) = NoisyVectorY(x, y, 11, 12);
      }
    ImagePtr reference = NewImage(w, h, 2, kPLPixelFloat);
    for (int64_t y = 0; y < h; ++y)
      for (int64_t x = 0; x < w; ++x)
        for (int32_t c = 0; c < 2; ++c) At(*reference, x, y, c) = At(*field, x, y, c);
    for (int pass = 1; pass <= 4; ++pass)
      ReferencePass(pass, *ga, *gb, *reference, masked ? ma.get() : nullptr,
                    masked ? mb.get() : nullptr);
    // Both column visits: the vector one where the processor has it, and the scalar one; on one
    // worker the row passes walk blocks of 32 rows, on three blocks of 8.
    for (int32_t threads : {1, 3})
      for (bool simd : {true, false}) {
        Processors guard(threads);
        const PLScopedKernelLevel held(PLKernelFamily::FlowVectorAdjust, vtest::BaselineIf(!simd));
        ImagePtr run = NewImage(w, h, 2, kPLPixelFloat, simd ? 1 : 0);
        for (int64_t y = 0; y < h; ++y)
          for (int64_t x = 0; x < w; ++x)
            for (int32_t c = 0; c < 2; ++c) At(*run, x, y, c) = At(*field, x, y, c);
        ImagePtr work = FloatFill(w, h, 1, 5.0f);
        AdjustVectorsCPU(ga.get(), gb.get(), run.get(), masked ? ma.get() : nullptr,
                         masked ? mb.get() : nullptr, false, nullptr, work.get());
        EXPECT_EQ(Bytes(*run), Bytes(*reference))
            << (simd ? "vector" : "scalar") << " threads " << threads;
      }
  }
}

// A right vector at the start of each line travels along it as far as its match stays inside
// the valid range; the outermost lines are never touched.
TEST(AdjustVectors, CorrectVectorSpreadsAlongLines) {
  const int64_t w = 16, h = 12;
  struct Case {
    int pass;
    float dx, dy; // the true displacement: A(x) = B(x - d)
  };
  const Case cases[] = {{1, -2, 0}, {2, 2, 0}, {3, 0, -2}, {4, 0, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "pass " << c.pass);
    ImagePtr ga = FloatImage(w, h, [](int64_t x, int64_t y) { return Texture(x * 1.3, y * 1.1); });
    ImagePtr gb = FloatImage(
        w, h, [&](int64_t x, int64_t y) { return Texture((x + c.dx) * 1.3, (y + c.dy) * 1.1); });
    ImagePtr d = FloatFill(w, h, 2, 0.0f);
    const bool rows = c.pass <= 2;
    const int64_t seed = c.pass == 1 ? 1 : c.pass == 2 ? w - 2 : c.pass == 3 ? 1 : h - 2;
    const int64_t lines = rows ? h : w;
    for (int64_t l = 0; l < lines; ++l) {
      const int64_t x = rows ? seed : l, y = rows ? l : seed;
      At(*d, x, y, 0) = c.dx;
      At(*d, x, y, 1) = c.dy;
    }
    std::vector<uint8_t> before = Bytes(*d);
    AdjustVectorsPass(c.pass, ga.get(), gb.get(), d.get(), nullptr, nullptr, false);
    for (int64_t y = 0; y < h; ++y)
      for (int64_t x = 0; x < w; ++x) {
        const int64_t line = rows ? y : x, along = rows ? x : y, n = rows ? w : h;
        const float qx = static_cast<float>(x) - c.dx, qy = static_cast<float>(y) - c.dy;
        const bool reachable = qx >= 1 && qx <= w - 2 && qy >= 1 && qy <= h - 2;
        const bool outer = line == 0 || line == lines - 1;
        const bool seeded = along == seed;
        const bool between = c.pass == 1 || c.pass == 3 ? along > seed && along <= n - 2
                                                        : along < seed && along >= 1;
        const bool expectVector = seeded || (!outer && between && reachable);
        ASSERT_EQ(At(*d, x, y, 0), expectVector ? c.dx : 0.0f) << x << "," << y;
        ASSERT_EQ(At(*d, x, y, 1), expectVector ? c.dy : 0.0f) << x << "," << y;
      }
  }
}

TEST(AdjustVectors, FieldsThatMustNotChange) {
  // Zeros over identical images: equal costs keep the current vector.
  ImagePtr g = FloatImage(20, 14, [](int64_t x, int64_t y) { return Texture(x, y); });
  ImagePtr zero = FloatFill(20, 14, 2, 0.0f);
  QVIdleAndProgressClass progress;
  AdjustVectorsCPU(g.get(), g.get(), zero.get(), nullptr, nullptr, false, &progress);
  for (int64_t y = 0; y < 14; ++y)
    for (int64_t x = 0; x < 20; ++x) ASSERT_EQ(At(*zero, x, y, 0), 0.0f);

  // Images of 2x2 and thinner: nothing to walk.
  for (auto [w, h] : {std::pair<int64_t, int64_t>{2, 2}, {2, 9}, {9, 2}, {1, 1}}) {
    ImagePtr a = FloatImage(w, h, [](int64_t x, int64_t y) { return Noise(x, y, 3); });
    ImagePtr d = FloatImage(w, h, [](int64_t x, int64_t y) { return Noise(x, y, 4); });
    ImagePtr d2 = NewImage(w, h, 2, kPLPixelFloat);
    for (int64_t y = 0; y < h; ++y)
      for (int64_t x = 0; x < w; ++x) At(*d2, x, y, 0) = At(*d, x, y) - 100.0f;
    std::vector<uint8_t> before = Bytes(*d2);
    AdjustVectorsCPU(a.get(), a.get(), d2.get(), nullptr, nullptr, false, nullptr);
    EXPECT_EQ(Bytes(*d2), before);
  }

  // Bad arguments.
  ImagePtr two = FloatFill(20, 14, 2, 0.0f);
  ImagePtr small = FloatFill(19, 14, 1, 0.0f);
  EXPECT_THROW(AdjustVectorsPass(0, g.get(), g.get(), zero.get(), nullptr, nullptr, false), PLErr);
  EXPECT_THROW(AdjustVectorsPass(1, g.get(), small.get(), zero.get(), nullptr, nullptr, false),
               PLErr);
  EXPECT_THROW(AdjustVectorsPass(1, g.get(), g.get(), g.get(), nullptr, nullptr, false), PLErr);

  // An abort is noticed after the first pass.
  progress.SetAbort(true);
  EXPECT_THROW(AdjustVectorsCPU(g.get(), g.get(), zero.get(), nullptr, nullptr, false, &progress),
               PLErr);
}

// Equirectangular pass 1: the right vector at the last column reaches the first column across
// the seam and then the whole row.
// AdjustVectorsCPU runs each pair of passes in one pool run, a band's lines through both: it must
// give the four single passes one after the other, bit for bit, plain, masked and
// equirectangular, at sizes whose bands hold several stretches of rows and a short last one, on
// 1, 3 and 8 workers, with the vector visits and without.
TEST(AdjustVectors, PassPairsMatchSinglePasses) {
  const struct { int64_t w, h; } sizes[] = {{53, 41}, {131, 150}, {7, 3}, {3, 77}};
  for (const auto& size : sizes) {
    const int64_t w = size.w, h = size.h;
    ImagePtr ga = FloatImage(w, h, [](int64_t x, int64_t y) { return Texture(x, y); });
    ImagePtr gb = FloatImage(w, h, [](int64_t x, int64_t y) { return Texture(x - 1.5, y + 0.75); });
    ImagePtr ma =
        FloatImage(w, h, [](int64_t x, int64_t y) { return Noise(x, y, 7) < 180 ? 1.0 : 0.3; });
    ImagePtr mb =
        FloatImage(w, h, [](int64_t x, int64_t y) { return Noise(x, y, 8) < 190 ? 1.0 : 0.0; });
    ImagePtr field = NewImage(w, h, 2, kPLPixelFloat);
    for (int64_t y = 0; y < h; ++y)
      for (int64_t x = 0; x < w; ++x) {
        At(*field, x, y, 0) = NoisyVectorX(x, y, 21);
        At(*field, x, y, 1) = NoisyVectorY(x, y, 21, 22);
      }
    auto copyOf = [&](int32_t bottomUp) {
      ImagePtr d = NewImage(w, h, 2, kPLPixelFloat, bottomUp);
      for (int64_t y = 0; y < h; ++y)
        for (int64_t x = 0; x < w; ++x)
          for (int32_t c = 0; c < 2; ++c) At(*d, x, y, c) = At(*field, x, y, c);
      return d;
    };
    for (bool masked : {false, true})
      for (bool latLong : {false, true}) {
        SCOPED_TRACE(testing::Message()
                     << w << "x" << h << (masked ? " masked" : "") << (latLong ? " lat-long" : ""));
        PLImage* mA = masked ? ma.get() : nullptr;
        PLImage* mB = masked ? mb.get() : nullptr;
        ImagePtr expected = copyOf(0);
        for (int pass = 1; pass <= 4; ++pass)
          AdjustVectorsPass(pass, ga.get(), gb.get(), expected.get(), mA, mB, latLong);
        if (w >= 7 && h >= 7) {
          EXPECT_NE(Bytes(*expected), Bytes(*field));
        }
        for (int32_t threads : {1, 3, 8})
          for (bool simd : {true, false}) {
            Processors guard(threads);
            const PLScopedKernelLevel held(PLKernelFamily::FlowVectorAdjust,
                                           vtest::BaselineIf(!simd));
            ImagePtr run = copyOf(threads == 3 ? 1 : 0);
            ImagePtr work = FloatFill(w, h, 1, 5.0f);
            QVIdleAndProgressClass progress;
            AdjustVectorsCPU(ga.get(), gb.get(), run.get(), mA, mB, latLong, &progress, work.get());
            EXPECT_EQ(Bytes(*run), Bytes(*expected))
                << (simd ? "vector" : "scalar") << " threads " << threads;
          }
      }
  }
}

// The row visits work on strips of the rows they walk (whole eight-row groups, stretches of
// columns, one more column of A on each side): at sizes whose row blocks hold one, two and four
// groups and whose lines end in short stretches and partial groups of eight columns, with fields
// and grey levels holding NaN, infinite, -0, huge and exactly-on-the-edge values, the vector
// visits give the scalar ones bit for bit on 1, 3 and 8 workers.
TEST(AdjustVectors, VectorVisitsMatchScalarOnOddValues) {
  if (PLSupportedSimdLevel() < kPLSimdAVX2) GTEST_SKIP() << "no AVX2";
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const struct { int64_t w, h; } sizes[] = {{83, 70}, {45, 37}, {36, 19}, {11, 42}};
  for (const auto& size : sizes) {
    const int64_t w = size.w, h = size.h;
    // Odd values in both grey levels and the field, each at scattered pixels.
    const float greyEdges[] = {nan, inf, -inf, -0.0f, 3e38f};
    auto odd = [](int64_t x, int64_t y, uint32_t seed) { return Noise(x, y, seed) < 6.0f; };
    ImagePtr ga = FloatImage(w, h, [&](int64_t x, int64_t y) {
      return odd(x, y, 31) ? greyEdges[(x + y) % 5] : Texture(x, y);
    });
    ImagePtr gb = FloatImage(w, h, [&](int64_t x, int64_t y) {
      return odd(x, y, 32) ? greyEdges[(x * 3 + y) % 5] : Texture(x - 1.5, y + 0.75);
    });
    const float fieldEdges[] = {nan, inf, -inf, -0.0f, 1e30f, -1e30f, -1.0f, 2.0f, 0.5f, -2.5f};
    auto fill = [&](PLImage& d) {
      for (int64_t y = 0; y < h; ++y)
        for (int64_t x = 0; x < w; ++x) {
          float vx = NoisyVectorX(x, y, 33);
          float vy = NoisyVectorY(x, y, 33, 34);
          if (odd(x, y, 35)) vx = fieldEdges[(x + 2 * y) % 10];
          if (odd(x, y, 36)) vy = fieldEdges[(3 * x + y) % 10];
          // Positions exactly on the last valid column and row of B.
          if (Noise(x, y, 37) < 4.0f) vx = static_cast<float>(x - (w - 2));
          if (Noise(x, y, 38) < 4.0f) vy = static_cast<float>(y - (h - 2));
          At(d, x, y, 0) = vx;
          At(d, x, y, 1) = vy;
        }
    };
    ImagePtr expected = NewImage(w, h, 2, kPLPixelFloat);
    fill(*expected);
    const std::vector<uint8_t> before = Bytes(*expected);
    {
      Processors one(1);
      const PLScopedKernelLevel held(PLKernelFamily::FlowVectorAdjust, kPLSimdBaseline);
      ImagePtr work = FloatFill(w, h, 1, 5.0f);
      AdjustVectorsCPU(ga.get(), gb.get(), expected.get(), nullptr, nullptr, false, nullptr,
                       work.get());
    }
    EXPECT_NE(Bytes(*expected), before);
    for (int32_t threads : {1, 3, 8}) {
      SCOPED_TRACE(testing::Message() << w << "x" << h << " threads " << threads);
      Processors guard(threads);
      ImagePtr run = NewImage(w, h, 2, kPLPixelFloat, threads == 3 ? 1 : 0);
      fill(*run);
      ImagePtr work = FloatFill(w, h, 1, 5.0f);
      AdjustVectorsCPU(ga.get(), gb.get(), run.get(), nullptr, nullptr, false, nullptr, work.get());
      EXPECT_EQ(Bytes(*run), Bytes(*expected));
    }
  }
}

TEST(AdjustVectors, LatLongPassWrapsAroundTheSeam) {
  const int64_t w = 24, h = 8;
  auto periodic = [](double x, double y) {
    const double t = 2 * std::numbers::pi * x / 24.0;
    return 120 + 50 * std::sin(t + 0.3 * y) + 30 * std::cos(3 * t - 0.5 * y) +
           20 * std::sin(5 * t + y);
  };
  ImagePtr ga = FloatImage(w, h, [&](int64_t x, int64_t y) { return periodic(x, y); });
  ImagePtr gb = FloatImage(w, h, [&](int64_t x, int64_t y) { return periodic(x + 2, y); });
  ImagePtr d = FloatFill(w, h, 2, 0.0f);
  for (int64_t y = 0; y < h; ++y) At(*d, w - 1, y, 0) = 2.0f;
  AdjustVectorsPass(1, ga.get(), gb.get(), d.get(), nullptr, nullptr, true);
  for (int64_t y = 1; y < h - 1; ++y)
    for (int64_t x = 0; x < w; ++x) ASSERT_EQ(At(*d, x, y, 0), 2.0f) << x << "," << y;
}

} // namespace
