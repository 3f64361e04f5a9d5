// The window dissimilarity, the bilinear float sampler and the change map: identical images, a
// changed patch found where it is (the map stored bottom row first), the band a transform moves
// out of the images, and refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "features/motion/GlobalMotionEstimator.h"
#include "features_test_util.h"
#include "global_motion_test_util.h"
#include "testsupport/same_bits.h"

namespace {

QV_FloatImage& Window(QV_FloatImage& image, int32_t w, int32_t h, std::vector<float> values) {
  image.create(w, h);
  std::copy(values.begin(), values.end(), image.data);
  return image;
}

TEST(ChangeMap, WindowDissimilarity) {
  QV_FloatImage a, b;
  Window(a, 2, 2, {0, 1, 2, 3}); // variance 1.25
  struct Case {
    std::vector<float> b;
    float expected;
  } cases[] = {
      {{0, 1, 2, 3}, 0.0f},        // identical: rho 1
      {{10, 12, 14, 16}, 0.0f},    // a gain and offset are no change
      {{5, 5, 5, 5}, 0.0f},        // a constant window: rho taken as 1
      {{3, 2, 1, 0}, 1.25f},       // opposite: factor capped at 1
      {{0, 1, 1, 0}, 1.25f},       // uncorrelated: the larger variance
      {{0, 6, 0, 6}, 0.8f * 9.0f}, // rho = 1 / sqrt(5): (1 - 0.2) x max(1.25, 9)
  };
  for (const Case& c : cases) {
    Window(b, 2, 2, c.b);
    EXPECT_NEAR(windowDissimilarity(a, b), c.expected, 1e-6f) << c.b[1];
  }
  // Random windows against the formula in double precision.
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  QV_FloatImage x, y;
  x.create(21, 21);
  y.create(21, 21);
  for (int32_t i = 0; i < 441; ++i) {
    x.data[i] = u(rng);
    y.data[i] = 0.5f * x.data[i] + 0.5f * u(rng);
  }
  double mx = 0, my = 0, vx = 0, vy = 0, cov = 0;
  for (int32_t i = 0; i < 441; ++i) {
    mx += x.data[i] / 441.0;
    my += y.data[i] / 441.0;
  }
  for (int32_t i = 0; i < 441; ++i) {
    vx += (x.data[i] - mx) * (x.data[i] - mx) / 441.0;
    vy += (y.data[i] - my) * (y.data[i] - my) / 441.0;
    cov += (x.data[i] - mx) * (y.data[i] - my) / 441.0;
  }
  const double rho = cov / std::sqrt(vx * vy);
  EXPECT_NEAR(windowDissimilarity(x, y), (1 - rho * rho) * std::max(vx, vy), 1e-5);
  EXPECT_EQ(vtest::Code([&] { windowDissimilarity(a, x); }), kPLErrInvalid);
}

TEST(ChangeMap, SampleBilinear) {
  QV_FloatImage image;
  Window(image, 3, 2, {1, 2, 4, 8, 16, 32});
  EXPECT_EQ(sampleBilinear(image, 0.5f, 0.5f), (1 + 2 + 8 + 16) / 4.0f);
  EXPECT_EQ(sampleBilinear(image, 1.0f, 0.0f), 2.0f);
  EXPECT_EQ(sampleBilinear(image, 1.5f, 0.25f), 0.75f * 3.0f + 0.25f * 24.0f);
  EXPECT_EQ(sampleBilinear(image, -0.5f, 0.0f), 0.5f); // extrapolated from the first pixels
  for (auto [x, y] : {std::pair{2.0f, 0.0f}, std::pair{0.0f, 1.0f}, std::pair{-1.0f, 0.0f},
                      std::pair{float(NAN), 0.0f}, std::pair{1e30f, 0.0f}})
    EXPECT_EQ(sampleBilinear(image, x, y), 0.0f) << x << "," << y;
  QV_FloatImage column;
  Window(column, 1, 3, {1, 2, 3});
  EXPECT_EQ(sampleBilinear(column, -0.5f, 0.5f), 0.0f);
}

// The texture, with a square of it turned upside down in value in the second image.
struct PatchPair {
  static constexpr int32_t kW = 256, kH = 192;
  static constexpr int32_t kX0 = 8, kX1 = 58, kY0 = 30, kY1 = 80;
  PatchPair() {
    gmtest::MakeImage(a, kW, kH);
    gmtest::MakeImage(b, kW, kH);
    for (int32_t y = kY0; y < kY1; ++y)
      for (int32_t x = kX0; x < kX1; ++x) b.row(y)[x] = 1.0f - b.row(y)[x];
    imageA = gmtest::ToPLImage(a);
    imageB = gmtest::ToPLImage(b);
    estimator.create();
  }
  // The map value of image pixel (x, y).
  uint8_t At(const uint8_t* map, int32_t x, int32_t y) const {
    return map[int64_t(kH - 1 - y) * kW + x];
  }
  QV_FloatImage a, b;
  std::unique_ptr<PLImage> imageA, imageB;
  QV_GlobalMotionEstimator estimator;
};

TEST(ChangeMap, IdenticalImagesGiveZero) {
  PatchPair p;
  Transform3x3 out;
  ASSERT_TRUE(p.estimator.estimateMotion(p.a, p.a, 1.0f, 2, false, out, nullptr));
  int32_t w = 0, h = 0;
  const uint8_t* map = p.estimator.changeMap(&w, &h, p.imageA.get(), p.imageA.get(), out);
  ASSERT_NE(map, nullptr);
  EXPECT_EQ(w, PatchPair::kW);
  EXPECT_EQ(h, PatchPair::kH);
  EXPECT_EQ(map, p.estimator.estimator->changeMapBytes);
  for (int32_t i = 0; i < w * h; ++i) ASSERT_EQ(map[i], 0) << i;
}

TEST(ChangeMap, ChangedPatchAndUncoveredBand) {
  PatchPair p;
  Transform3x3 out;
  ASSERT_TRUE(p.estimator.estimateMotion(p.a, p.b, 1.0f, 0, false, out, nullptr));
  EXPECT_TRUE(out.isIdentity() || std::fabs(out.m[6]) < 0.05);
  int32_t w = 0, h = 0;
  const Transform3x3 identity;
  const uint8_t* map = p.estimator.changeMap(&w, &h, p.imageA.get(), p.imageB.get(), identity);
  ASSERT_NE(map, nullptr);
  // The patch shows (strongest along its edges, where the second image's windows vary most);
  // its mirror image in the rows, and the rest of the image away from it, show nothing.
  auto mean = [&](int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
    double sum = 0.0;
    for (int32_t y = y0; y < y1; ++y)
      for (int32_t x = x0; x < x1; ++x) sum += p.At(map, x, y);
    return sum / ((x1 - x0) * (y1 - y0));
  };
  const int32_t x0 = PatchPair::kX0, x1 = PatchPair::kX1, y0 = PatchPair::kY0, y1 = PatchPair::kY1;
  EXPECT_GT(mean(x0, y0, x1, y1), 60.0);
  EXPECT_GE(p.At(map, 30, y0 + 2), 200);
  EXPECT_EQ(mean(x0, h - y1, x1, h - y0), 0.0);
  EXPECT_EQ(mean(x1 + 12, 0, w, h), 0.0);
  // Moved 40 to the right, the first 40 columns have no counterpart, nor the last 40 the other
  // way round.
  map = p.estimator.changeMap(&w, &h, p.imageA.get(), p.imageB.get(), gmtest::Translation(40, 0));
  ASSERT_NE(map, nullptr);
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x : {0, 25, 36, w - 36, w - 1}) ASSERT_EQ(p.At(map, x, y), 0) << x << "," << y;
}

// Windows at the image's edges hold only what lies inside, so the map does not depend on how
// the rows are split; the map is pinned to the bit.
TEST(ChangeMap, SameMapOnOneAndEightThreads) {
  PatchPair p;
  std::vector<uint8_t> maps[2];
  for (int32_t i = 0; i < 2; ++i)
    vtest::WithProcessors(i == 0 ? 1 : 8, [&] {
      Transform3x3 out;
      ASSERT_TRUE(p.estimator.estimateMotion(p.a, p.b, 1.0f, 2, false, out, nullptr));
      int32_t w = 0, h = 0;
      const uint8_t* map = p.estimator.changeMap(&w, &h, p.imageA.get(), p.imageB.get(), out);
      ASSERT_NE(map, nullptr);
      maps[i].assign(map, map + w * h);
    });
  EXPECT_EQ(maps[0], maps[1]);
  vtest::Fnv64 h;
  h.Add(maps[0].data(), maps[0].size());
  EXPECT_EQ(vtest::Hex(h.h), vtest::Hex(0x7524aa6e5fd46f8bull));
}

// The maps pinned to the bit: under the estimated motion, under a translation that uncovers a
// band and under a rotation with scaling, on a pair whose odd size leaves the half-size
// smoothing a remainder row and column (the same map on any count of workers is shown above).
TEST(ChangeMap, MapsGiveThePinnedBits) {
  QV_FloatImage a, b;
  gmtest::MakeImage(a, 151, 101);
  gmtest::MakeImage(b, 151, 101, gmtest::Translation(2.0, 1.0));
  const std::unique_ptr<PLImage> imageA = gmtest::ToPLImage(a), imageB = gmtest::ToPLImage(b);
  QV_GlobalMotionEstimator estimator;
  estimator.create();
  Transform3x3 estimated;
  ASSERT_TRUE(estimator.estimateMotion(a, b, 1.0f, 1, false, estimated, nullptr));
  vtest::Fnv64 h;
  for (const Transform3x3& t :
       {estimated, gmtest::Translation(30, 0), gmtest::RotationScale(3.0, 1.05, 75.0, 50.0)}) {
    int32_t w = 0, hgt = 0;
    const uint8_t* map = estimator.changeMap(&w, &hgt, imageA.get(), imageB.get(), t);
    ASSERT_NE(map, nullptr);
    h.Value(w);
    h.Value(hgt);
    h.Add(map, size_t(w) * size_t(hgt));
  }
  EXPECT_EQ(vtest::Hex(h.h), vtest::Hex(0x4f33038663fb1c03ull));
}

TEST(ChangeMap, Refusals) {
  PatchPair p;
  int32_t w = 0, h = 0;
  Transform3x3 out;
  // Nothing estimated yet: no map.
  EXPECT_EQ(p.estimator.changeMap(&w, &h, p.imageA.get(), p.imageB.get(), out), nullptr);
  EXPECT_EQ(w, 0);
  ASSERT_TRUE(p.estimator.estimateMotion(p.a, p.b, 1.0f, 0, false, out, nullptr));
  auto smaller = vtest::NewImage(100, 100, 1, kPLPixelFloat);
  auto half = vtest::NewImage(PatchPair::kW, PatchPair::kH, 1, kPLPixelHalf);
  Transform3x3 singular;
  singular.m[0] = singular.m[4] = 0.0;
  EXPECT_EQ(vtest::Code([&] { p.estimator.changeMap(&w, &h, p.imageA.get(), smaller.get(), out); }),
            kPLErrInvalid);
  EXPECT_EQ(vtest::Code([&] { p.estimator.changeMap(&w, &h, p.imageA.get(), nullptr, out); }),
            kPLErrInvalid);
  EXPECT_EQ(vtest::Code([&] { p.estimator.changeMap(&w, &h, p.imageA.get(), half.get(), out); }),
            kPLErrInvalid);
  EXPECT_EQ(
      vtest::Code([&] { p.estimator.changeMap(&w, &h, p.imageA.get(), p.imageB.get(), singular); }),
      kPLErrInvalid);
  // Without memory for the work planes there is no map.
  {
    vtest::RefusingAllocator refuse(100000);
    EXPECT_EQ(p.estimator.changeMap(&w, &h, p.imageA.get(), p.imageB.get(), out), nullptr);
  }
  EXPECT_EQ(w, 0);
  // A failed estimation leaves no weights to trust.
  QV_FloatImage other;
  gmtest::MakeImage(other, 100, 100);
  EXPECT_FALSE(p.estimator.estimateMotion(p.a, other, 1.0f, 0, false, out, nullptr));
  EXPECT_EQ(p.estimator.changeMap(&w, &h, p.imageA.get(), p.imageB.get(), out), nullptr);
  EXPECT_EQ(w, 0);
}

} // namespace
