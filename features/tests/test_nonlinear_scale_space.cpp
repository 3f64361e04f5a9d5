// Nonlinear scale space: step schedules (exact values, sums, the permutation), level allocation,
// the explicit step against a literal reference, the contrast factor, conductance kinds and the
// scaled derivatives.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "features/keypoints/NonlinearScaleSpace.h"
#include "features/numerics/FloatSpans.h"
#include "features/planes/FeatureKernels.h"
#include "features/planes/FloatFilters.h"
#include "features_test_util.h"

namespace {

using vtest::Code;

// A plane of w x h values from a generator f(x, y).
template <class F> void FillPlane(QV_FloatImage& plane, int32_t w, int32_t h, F f) {
  ASSERT_EQ(plane.create(w, h), 0);
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) plane.row(y)[x] = f(x, y);
}

void RandomPlane(QV_FloatImage& plane, int32_t w, int32_t h, uint32_t seed, float lo, float hi) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(lo, hi);
  FillPlane(plane, w, h, [&](int32_t, int32_t) { return u(rng); });
}

void SetUpDetector(RobustFeatDetector& d, int32_t w, int32_t h, int32_t octaves) {
  d.octaveCount = octaves;
  d.sublevelCount = 3;
  d.width = w;
  d.height = h;
}

TEST(FedSchedule, FirstStepsOfTheDetectorAndTheirSum) {
  float steps[4] = {};
  ASSERT_EQ(fedStepSizesForTime(0.2937006f, 0.25f, true, steps), 2);
  EXPECT_NEAR(steps[0], 0.0811768f, 1e-6f);
  EXPECT_NEAR(steps[1], 0.2125237f, 1e-6f);

  // Every schedule sums to its time, ordered or not, and holds no step above what the time
  // needs.
  for (float T : {0.05f, 0.2937006f, 0.75f, 3.1f, 7.46f, 40.0f, 250.0f}) {
    const int32_t n = fedStepCount(T, 0.25f);
    ASSERT_GT(n, 0) << T;
    std::vector<float> ordered(n), plain(n);
    ASSERT_EQ(fedStepSizesForTime(T, 0.25f, true, ordered.data()), n);
    ASSERT_EQ(fedStepSizesForTime(T, 0.25f, false, plain.data()), n);
    double sum = 0.0;
    for (float t : ordered) sum += t;
    EXPECT_NEAR(sum, T, 2e-6 * T * n) << T;
    std::vector<float> a = ordered, b = plain;
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    EXPECT_EQ(a, b) << "reordering only permutes, T = " << T;
  }
  // A time that is not a positive number gives no schedule.
  for (float T : {0.0f, -1.0f, NAN, INFINITY})
    EXPECT_EQ(fedStepSizesForTime(T, 0.25f, true, steps), 0);
  EXPECT_EQ(fedStepSizes(0, 1.0f, 0.25f, true, steps), 0);
}

TEST(FedSchedule, PermutationAndSingleStep) {
  float plain[4], ordered[4];
  ASSERT_EQ(fedStepSizes(4, 0.7f, 0.25f, false, plain), 4);
  ASSERT_EQ(fedStepSizes(4, 0.7f, 0.25f, true, ordered), 4);
  // kappa 2 and the prime 5 take the cycle's steps 1, 3, 0, 2.
  EXPECT_EQ(ordered[0], plain[1]);
  EXPECT_EQ(ordered[1], plain[3]);
  EXPECT_EQ(ordered[2], plain[0]);
  EXPECT_EQ(ordered[3], plain[2]);
  // One step: reordering keeps it (the permutation would otherwise read before the cycle).
  float one = 0.0f;
  ASSERT_EQ(fedStepSizesForTime(0.02f, 0.25f, true, &one), 1);
  EXPECT_NEAR(one, 0.02f, 1e-7f);
}

TEST(FedSchedule, Primes) {
  const int32_t primes[] = {2, 3, 5, 7, 11, 13, 97, 121 + 6, 7919, 65537, 2147483647};
  const int32_t others[] = {-7, 0, 1, 4, 9, 25, 49, 121, 143, 7917, 65535, 2147483645};
  for (int32_t p : primes) EXPECT_TRUE(isPrime(p)) << p;
  for (int32_t q : others) EXPECT_FALSE(isPrime(q)) << q;
}

TEST(DetectorLevels, SizesSigmasAndSchedules) {
  RobustFeatDetector d;
  SetUpDetector(d, 64, 40, 1);
  ASSERT_TRUE(d.allocateLevels());
  ASSERT_EQ(d.levelCount, 3);
  for (int32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(d.levels[i].image.width, 64);
    EXPECT_EQ(d.levels[i].determinant.height, 40);
  }
  EXPECT_EQ(d.stepCounts[0], 2);
  EXPECT_EQ(d.stepCounts[1], 2);

  RobustFeatDetector three;
  SetUpDetector(three, 720, 405, 3);
  ASSERT_TRUE(three.allocateLevels());
  ASSERT_EQ(three.levelCount, 9);
  const int32_t counts[] = {2, 2, 3, 4, 5, 6, 8, 9};
  for (int32_t i = 0; i < 8; ++i) EXPECT_EQ(three.stepCounts[i], counts[i]) << i;
  EXPECT_EQ(three.levels[3].image.width, 360);
  EXPECT_EQ(three.levels[8].image.height, 101);
  EXPECT_FLOAT_EQ(three.levels[4].sigma, std::pow(2.0f, 4.0f / 3.0f));
  EXPECT_EQ(three.levels[4].octave, 1);
  EXPECT_EQ(three.levels[4].sublevel, 1);
  EXPECT_EQ(three.levels[8].sigmaSize, 6);
  EXPECT_FLOAT_EQ(three.levels[1].evolutionTime - three.levels[0].evolutionTime, 0.2937006f);
  three.releaseLevels();
  EXPECT_EQ(three.levelCount, 0);
  EXPECT_EQ(three.levels, nullptr);
}

TEST(DetectorLevels, RefusedSettingsAndMemory) {
  const int32_t bad[][3] = {{0, 64, 64}, {1, 0, 64}, {1, 64, -1}, {8, 64, 64}};
  for (const auto& s : bad) {
    RobustFeatDetector d;
    SetUpDetector(d, s[1], s[2], s[0]);
    EXPECT_FALSE(d.allocateLevels()) << s[0] << " " << s[1] << " " << s[2];
    EXPECT_EQ(d.levelCount, 0);
  }
  RobustFeatDetector d;
  SetUpDetector(d, 200, 200, 2);
  {
    vtest::RefusingAllocator refuse(4096); // the small arrays fit, the planes do not
    EXPECT_FALSE(d.allocateLevels());
  }
  EXPECT_EQ(d.levelCount, 0);
  EXPECT_EQ(d.levels, nullptr);
  // An input of another size than the detector's is refused.
  ASSERT_TRUE(d.allocateLevels());
  QV_FloatImage other;
  RandomPlane(other, 100, 200, 1, 0.0f, 1.0f);
  EXPECT_EQ(Code([&] { d.buildScaleSpace(other); }), kPLErrInvalid);
  RobustFeatDetector none;
  EXPECT_FALSE(none.buildScaleSpace(other));
}

// The step as written out: each non-corner pixel gathers (c(p) + c(q)) (L(q) - L(p)) from its
// neighbours inside the plane, left, right, up, down, times 0.5 tau (in double on the first and
// last columns); then L += S.
std::vector<float> ReferenceStep(const QV_FloatImage& L, const QV_FloatImage& c, float tau) {
  const int32_t w = L.width, h = L.height;
  std::vector<float> out(L.data, L.data + L.pixelCount());
  std::vector<float> S(out.size(), 0.0f);
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) {
      const bool corner = (x == 0 || x == w - 1) && (y == 0 || y == h - 1);
      if (corner) continue;
      const int32_t dxs[] = {-1, 1, 0, 0}, dys[] = {0, 0, -1, 1};
      const float cp = c.row(y)[x], lp = L.row(y)[x];
      float sum = 0.0f;
      for (int k = 0; k < 4; ++k) {
        const int32_t qx = x + dxs[k], qy = y + dys[k];
        if (qx < 0 || qy < 0 || qx >= w || qy >= h) continue;
        sum = sum + (cp + c.row(qy)[qx]) * (L.row(qy)[qx] - lp);
      }
      const bool sideColumn = (x == 0 || x == w - 1) && y > 0 && y < h - 1;
      S[size_t(y) * w + x] = sideColumn ? float(0.5 * double(tau) * double(sum)) : 0.5f * tau * sum;
    }
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) {
      const bool corner = (x == 0 || x == w - 1) && (y == 0 || y == h - 1);
      if (!corner) out[size_t(y) * w + x] += S[size_t(y) * w + x];
    }
  return out;
}

TEST(DiffusionStep, MatchesTheWrittenOutStepOnEveryShape) {
  const int32_t shapes[][2] = {{1, 1}, {1, 6}, {7, 1}, {2, 2}, {3, 3}, {9, 7}, {64, 41}};
  for (const auto& s : shapes) {
    for (int32_t threads : {1, 8}) {
      // One thread on the baseline vectors, eight on the widest: the same bits.
      const PLScopedKernelLevel held(PLKernelFamily::FloatSpans, vtest::BaselineIf(threads == 1));
      vtest::WithProcessors(threads, [&] {
        QV_FloatImage L, c, step;
        RandomPlane(L, s[0], s[1], 3, -1.0f, 2.0f);
        RandomPlane(c, s[0], s[1], 4, 0.0f, 1.0f);
        ASSERT_EQ(step.create(s[0], s[1]), 0);
        const std::vector<float> want = ReferenceStep(L, c, 0.2125237f);
        nonlinearDiffusionStep(L, c, step, 0.2125237f);
        for (int64_t i = 0; i < L.pixelCount(); ++i)
          ASSERT_EQ(L.data[i], want[size_t(i)]) << s[0] << "x" << s[1] << " at " << i;
      });
    }
  }
  QV_FloatImage a, b, c;
  RandomPlane(a, 5, 5, 1, 0, 1);
  RandomPlane(b, 5, 4, 1, 0, 1);
  RandomPlane(c, 5, 5, 1, 0, 1);
  EXPECT_EQ(Code([&] { nonlinearDiffusionStep(a, b, c, 0.1f); }), kPLErrInvalid);
}

TEST(ContrastFactor, NonFiniteGradientsAreIgnored) {
  // One infinite (or overflowing) sample must not make the factor, and with it every
  // conductance, infinite.
  // The factor stays near that of the image without the sample.
  QV_FloatImage clean;
  FillPlane(clean, 96, 80, [](int32_t x, int32_t y) {
    return 0.5f + 0.3f * std::sin(0.21f * x) * std::cos(0.13f * y);
  });
  const float expected = computeContrastFactor(clean, 0.7f, 1.0f, 300);
  ASSERT_GT(expected, 0.0f);
  for (float odd : {INFINITY, -INFINITY, 3e38f, NAN}) {
    SCOPED_TRACE(odd);
    QV_FloatImage image;
    FillPlane(image, 96, 80, [](int32_t x, int32_t y) {
      return 0.5f + 0.3f * std::sin(0.21f * x) * std::cos(0.13f * y);
    });
    image.row(40)[50] = odd;
    const float k = computeContrastFactor(image, 0.7f, 1.0f, 300);
    EXPECT_TRUE(std::isfinite(k));
    EXPECT_NEAR(k, expected, 0.1f * expected);
  }
}

TEST(ContrastFactor, PercentileOfTheGradient) {
  // Without pixels that have a gradient (one interior pixel here) the factor is 0.
  QV_FloatImage tiny;
  RandomPlane(tiny, 3, 3, 5, 0.0f, 1.0f);
  EXPECT_EQ(computeContrastFactor(tiny, 0.7f, 1.0f, 300), 0.0f);

  // On a textured image 70 % of the interior pixels with a gradient lie below k, and fewer than
  // that below k less one bin.
  QV_FloatImage image, smoothed, gx, gy;
  FillPlane(image, 96, 80, [](int32_t x, int32_t y) {
    return 0.5f + 0.3f * std::sin(0.21f * x) * std::cos(0.13f * y) + 0.1f * std::sin(0.05f * x * y);
  });
  const float k = computeContrastFactor(image, 0.7f, 1.0f, 300);
  ASSERT_GT(k, 0.0f);
  vtest::WithProcessors(1, [&] { EXPECT_EQ(computeContrastFactor(image, 0.7f, 1.0f, 300), k); });
  vtest::WithProcessors(8, [&] { EXPECT_EQ(computeContrastFactor(image, 0.7f, 1.0f, 300), k); });
  gaussianBlurFloatImage(image, smoothed, 1.0f);
  FeatureKernel derivative, smoothing;
  ComputeDerivativeKernels(1, false, derivative, smoothing);
  ASSERT_EQ(convolveSeparable(smoothed, gx, derivative, smoothing), 0);
  ASSERT_EQ(convolveSeparable(smoothed, gy, smoothing, derivative), 0);
  std::vector<float> m;
  for (int32_t y = 1; y < 79; ++y)
    for (int32_t x = 1; x < 95; ++x) {
      const float v = std::sqrt(gx.row(y)[x] * gx.row(y)[x] + gy.row(y)[x] * gy.row(y)[x]);
      if (v != 0.0f) m.push_back(v);
    }
  const float hmax = *std::max_element(m.begin(), m.end());
  const size_t wanted = size_t(float(m.size()) * 0.7f);
  auto below = [&](float t) {
    return size_t(std::count_if(m.begin(), m.end(), [&](float v) { return v < t; }));
  };
  EXPECT_GE(below(k + 1e-5f * hmax), wanted);
  EXPECT_LT(below(k - hmax / 300.0f - 1e-5f * hmax), wanted);
}

TEST(ScaleSpace, FlatImagesZeroFactorsAndUnknownKinds) {
  // A flat image: the blur's edge weights leave a trace of gradient far below anything the
  // detector responds to.
  QV_FloatImage flat;
  FillPlane(flat, 64, 64, [](int32_t, int32_t) { return 0.5f; });
  RobustFeatDetector d;
  SetUpDetector(d, 64, 64, 1);
  ASSERT_TRUE(d.allocateLevels());
  ASSERT_TRUE(d.buildScaleSpace(flat));
  EXPECT_LT(d.contrastFactor, 1e-6f);
  for (int32_t i = 0; i < d.levelCount; ++i)
    for (int32_t y = 10; y < 54; ++y)
      for (int32_t x = 10; x < 54; ++x) ASSERT_NEAR(d.levels[i].image.row(y)[x], 0.5f, 1e-6f) << i;
  d.computeDerivatives();
  for (int32_t i = 0; i < d.levelCount; ++i) {
    DetectorLevel& level = d.levels[i];
    determinantOfHessian(level.hessXX, level.hessYY, level.hessXY, level.determinant);
    for (int32_t y = 10; y < 54; ++y)
      for (int32_t x = 10; x < 54; ++x)
        ASSERT_LT(std::fabs(level.determinant.row(y)[x]), 1e-12f) << i;
  }
  // k = 0 (too few pixels with a gradient to take a percentile): the conductance takes its
  // limit and every level stays finite.
  QV_FloatImage tiny;
  RandomPlane(tiny, 3, 3, 5, 0.0f, 1.0f);
  RobustFeatDetector t;
  SetUpDetector(t, 3, 3, 1);
  ASSERT_TRUE(t.allocateLevels());
  ASSERT_TRUE(t.buildScaleSpace(tiny));
  EXPECT_EQ(t.contrastFactor, 0.0f);
  for (int32_t i = 0; i < 9; ++i) EXPECT_TRUE(std::isfinite(t.levels[2].image.data[i]));

  QV_FloatImage image;
  RandomPlane(image, 80, 64, 9, 0.0f, 1.0f);
  RobustFeatDetector a, b;
  SetUpDetector(a, 80, 64, 1);
  SetUpDetector(b, 80, 64, 1);
  b.conductanceKind = 5;
  ASSERT_TRUE(a.allocateLevels());
  ASSERT_TRUE(b.allocateLevels());
  a.buildScaleSpace(image);
  b.buildScaleSpace(image);
  for (int64_t i = 0; i < a.levels[2].image.pixelCount(); ++i)
    ASSERT_EQ(a.levels[2].image.data[i], b.levels[2].image.data[i]);
}

TEST(ScaleSpace, BuildEqualsTheLevelsStepByStep) {
  // Each level from the one before, as the operations give it one after the other over whole
  // planes: blur 1, scale-1 derivatives, exponential conductance, the schedule's steps. The build
  // does it band by band in one pass per level; eight threads cut the planes into bands.
  QV_FloatImage input;
  FillPlane(input, 150, 120, [](int32_t x, int32_t y) {
    return 0.5f + 0.3f * std::sin(0.17f * x + 0.05f * y) * std::cos(0.11f * y) +
           0.05f * std::sin(1.3f * x * y);
  });
  RobustFeatDetector d;
  SetUpDetector(d, 150, 120, 1);
  ASSERT_TRUE(d.allocateLevels());
  vtest::WithProcessors(8, [&] { ASSERT_TRUE(d.buildScaleSpace(input)); });
  EXPECT_EQ(d.contrastFactor, computeContrastFactor(input, 0.7f, 1.0f, 300));
  FeatureKernel derivative, smoothing;
  ComputeDerivativeKernels(1, false, derivative, smoothing);
  for (int32_t i = 1; i < d.levelCount; ++i) {
    QV_FloatImage L, smoothed, gx, gy, c, step;
    ASSERT_EQ(L.create(150, 120), 0);
    std::copy(d.levels[i - 1].image.data, d.levels[i - 1].image.data + L.pixelCount(), L.data);
    gaussianBlurFloatImage(L, smoothed, 1.0f);
    ASSERT_EQ(convolveSeparable(smoothed, gx, derivative, smoothing), 0);
    ASSERT_EQ(convolveSeparable(smoothed, gy, smoothing, derivative), 0);
    ASSERT_EQ(c.create(150, 120), 0);
    ASSERT_EQ(step.create(150, 120), 0);
    DiffusivityExp(gx, gy, c, d.contrastFactor);
    for (int32_t k = 0; k < d.stepCounts[i - 1]; ++k)
      nonlinearDiffusionStep(L, c, step, d.stepSizes[i - 1][k]);
    for (int64_t p = 0; p < L.pixelCount(); ++p) {
      ASSERT_EQ(d.levels[i].smoothed.data[p], smoothed.data[p]) << i << " " << p;
      ASSERT_EQ(d.levels[i].image.data[p], L.data[p]) << i << " " << p;
    }
  }
}

TEST(ScaleSpace, DerivativesKeepTheirSignAndScale) {
  // On a ramp of slope 0.01 along x the level derivatives are -s x slope (the kernels form the
  // negated central difference) and the Hessian vanishes; a negative value must survive the
  // scaling.
  QV_FloatImage ramp;
  FillPlane(ramp, 128, 96, [](int32_t x, int32_t) { return 0.01f * float(x); });
  RobustFeatDetector d;
  SetUpDetector(d, 128, 96, 2);
  ASSERT_TRUE(d.allocateLevels());
  d.buildScaleSpace(ramp);
  d.computeDerivatives();
  for (int32_t i = 0; i < d.levelCount; ++i) {
    const DetectorLevel& level = d.levels[i];
    const float ratio = float(1 << level.octave);
    const int32_t s = int32_t(level.sigma * 2.0f / ratio + 0.5f);
    const int32_t x = level.gradX.width / 2, y = level.gradX.height / 2;
    // The slope of a level is that of the ramp times its octave's reduction.
    EXPECT_NEAR(level.gradX.row(y)[x], -float(s) * 0.01f * ratio, 2e-4f) << i;
    EXPECT_NEAR(level.gradY.row(y)[x], 0.0f, 1e-6f) << i;
    EXPECT_NEAR(level.hessXX.row(y)[x], 0.0f, 1e-5f) << i;
  }
  QV_FloatImage xx, yy, xy, out;
  RandomPlane(xx, 9, 4, 1, -2, 2);
  RandomPlane(yy, 9, 4, 2, -2, 2);
  RandomPlane(xy, 9, 4, 3, -2, 2);
  determinantOfHessian(xx, yy, xy, out);
  for (int64_t i = 0; i < out.pixelCount(); ++i)
    ASSERT_EQ(out.data[i], xx.data[i] * yy.data[i] - xy.data[i] * xy.data[i]);
  RandomPlane(xy, 9, 5, 3, -2, 2);
  EXPECT_EQ(Code([&] { determinantOfHessian(xx, yy, xy, out); }), kPLErrInvalid);
}

} // namespace
