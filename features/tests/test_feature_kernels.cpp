// Diffusivities, derivative and Gaussian kernels, and the fit accumulator's set-up.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "features/matching/TransformFit.h"
#include "features/planes/FeatureKernels.h"
#include "features/planes/FloatImage.h"
#include "features_test_util.h"

namespace {

using vtest::Code;

using Diffusivity = void (*)(const QV_FloatImage&, const QV_FloatImage&, QV_FloatImage&, float);

// The four functions share one signature, so one table runs them over the same planes and checks
// each against its formula in q, the squared gradient length over k squared.
TEST(Diffusivity, EachFunctionAgainstItsFormula) {
  struct Case {
    const char* name;
    Diffusivity run;
    float (*reference)(float q);
  };
  const Case cases[] = {
      {"exp", &DiffusivityExp, [](float q) { return std::exp(-q); }},
      {"rational", &DiffusivityRational,
       [](float q) { return static_cast<float>(1.0 / (1.0 + static_cast<double>(q))); }},
      {"invsqrt", &DiffusivityInvSqrt,
       [](float q) { return static_cast<float>(1.0 / std::sqrt(1.0 + static_cast<double>(q))); }},
      {"steep", &DiffusivitySteep,
       [](float q) {
         // A zero q would divide by zero; 1 is the limit, because the exponent falls to minus
         // infinity and its exponential to 0.
         return q == 0.0f ? 1.0f
                          : static_cast<float>(
                                1.0 - std::exp(-3.315 / std::pow(static_cast<double>(q), 4)));
       }},
  };
  const int32_t w = 7, h = 3;
  QV_FloatImage lx, ly, out;
  ASSERT_EQ(lx.create(w, h), 0);
  ASSERT_EQ(ly.create(w, h), 0);
  ASSERT_EQ(out.create(w, h), 0);
  const std::vector<double> r = vtest::RandomValues(2 * w * h, 3u, -2.0, 2.0);
  for (int32_t i = 0; i < w * h; ++i) {
    lx.data[i] = static_cast<float>(r[2 * i]);
    ly.data[i] = static_cast<float>(r[2 * i + 1]);
  }
  lx.data[0] = ly.data[0] = 0.0f; // a flat pixel conducts fully
  const float k = 0.7f;
  const float inverseK2 = static_cast<float>(1.0 / (static_cast<double>(k) * k));
  for (const Case& c : cases) {
    c.run(lx, ly, out, k);
    EXPECT_EQ(out.data[0], 1.0f) << c.name;
    for (int32_t i = 0; i < w * h; ++i) {
      const float q = (lx.data[i] * lx.data[i] + ly.data[i] * ly.data[i]) * inverseK2;
      EXPECT_FLOAT_EQ(out.data[i], c.reference(q)) << c.name << " " << i;
    }
    // One row short but valid in itself (7 x 2 against 7 x 3), so only the mismatch can cause the
    // refusals below.
    QV_FloatImage small;
    ASSERT_EQ(small.create(w, h - 1), 0);
    EXPECT_EQ(Code([&] { c.run(lx, ly, small, k); }), kPLErrInvalid) << c.name;
    EXPECT_EQ(Code([&] { c.run(lx, small, out, k); }), kPLErrInvalid) << c.name;
    EXPECT_EQ(Code([&] { c.run(lx, ly, out, 0.0f); }), kPLErrInvalid) << c.name;
  }
}

TEST(DerivativeKernels, ScaledTapsAndWidths) {
  FeatureKernel kx, ky;
  // At scale 1 the smoothing taps are 3/32, 10/32 and 3/32. They add up to 1/2, which offsets the
  // distance of two pixels between the outer derivative taps.
  ComputeDerivativeKernels(1, true, kx, ky);
  EXPECT_EQ(ky.width, 3);
  EXPECT_FLOAT_EQ(ky.taps[0], 0.09375f);
  EXPECT_FLOAT_EQ(ky.taps[1], 0.3125f);
  EXPECT_FLOAT_EQ(ky.taps[2], 0.09375f);

  ComputeDerivativeKernels(2, true, kx, ky);
  // This is 3/64 and the middle tap 10/64, adding up to 1/4 for outer taps four pixels apart. The
  // rounded constants matter because the loop below compares exactly.
  const float c = static_cast<float>(1.0 / (4.0 * static_cast<double>(5.333333f)));
  const float wantX[5] = {-1, 0, 0, 0, 1}, wantY[5] = {c, 0, c * 3.3333333f, 0, c};
  EXPECT_EQ(kx.width, 5);
  EXPECT_EQ(ky.width, 5);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(kx.taps[i], wantX[i]) << i;
    EXPECT_EQ(ky.taps[i], wantY[i]) << i;
  }
  // The slot just past the width must read zero.
  EXPECT_EQ(kx.taps[5], 0.0f);

  ComputeDerivativeKernels(3, false, kx, ky);
  EXPECT_EQ(ky.width, 7);
  EXPECT_EQ(ky.taps[0], 3.0f);
  EXPECT_EQ(ky.taps[3], 10.0f);
  EXPECT_EQ(ky.taps[6], 3.0f);
  EXPECT_EQ(kx.taps[6], 1.0f);
  // Scale s takes 2s + 1 taps, so 257 would need 515, two more than the 513 at which the Gaussian
  // kernels below stop.
  EXPECT_EQ(Code([&] { ComputeDerivativeKernels(0, true, kx, ky); }), kPLErrInvalid);
  EXPECT_EQ(Code([&] { ComputeDerivativeKernels(257, true, kx, ky); }), kPLErrInvalid);
}

TEST(GaussianKernels, CutNormalisedAndSymmetric) {
  for (float sigma : {1.0f, 2.5f, 7.0f}) {
    FeatureKernel g, d;
    ComputeGaussianKernels(sigma, g, d);
    ASSERT_EQ(g.width % 2, 1);
    ASSERT_EQ(d.width % 2, 1);
    // The smoothing taps must add up to 1. The derivative taps, weighted by their offset from the
    // centre, must give -1: the response to a ramp of slope 1 when the kernel is not flipped.
    float sum = 0.0f, ramp = 0.0f;
    for (int32_t t = 0; t < g.width; ++t) {
      sum += g.taps[t];
      EXPECT_EQ(g.taps[t], g.taps[g.width - 1 - t]);
    }
    for (int32_t t = 0; t < d.width; ++t) {
      ramp += static_cast<float>(t - d.width / 2) * d.taps[t];
      EXPECT_EQ(d.taps[t], -d.taps[d.width - 1 - t]);
    }
    EXPECT_NEAR(sum, 1.0f, 1e-6f) << sigma;
    EXPECT_NEAR(ramp, -1.0f, 1e-6f) << sigma;
    // The outermost tap kept is at least a hundredth of the centre one; the factor 0.99 leaves
    // room for rounding.
    EXPECT_GE(g.taps[0] / g.taps[g.width / 2], 0.01f * 0.99f) << sigma;
  }
  FeatureKernel g, d;
  ComputeGaussianKernels(1.0f, g, d);
  EXPECT_EQ(g.width, 7); // exp(-4.5) = 0.011 kept, exp(-8) dropped
  EXPECT_EQ(d.width, 7);

  // A sigma too wide to fall off within 513 taps: both kernels full length, unnormalised.
  ComputeGaussianKernels(200.0f, g, d);
  // At 256 taps from the centre the curve is still exp(-0.82), about 0.44, far above the cut of
  // 0.01.
  EXPECT_EQ(g.width, 513);
  EXPECT_EQ(d.width, 513);
  EXPECT_EQ(g.taps[256], 1.0f);

  // Refused sigmas leave the kernels as they were.
  for (float sigma : {-1.0f, 0.0f, 0.1f, NAN}) {
    FeatureKernel a, b;
    // A marker: it survives only if the refusal comes before anything is written to the kernel.
    a.width = 3;
    ComputeGaussianKernels(sigma, a, b);
    EXPECT_EQ(a.width, 3) << sigma;
    EXPECT_EQ(b.width, 0) << sigma;
  }
}

TEST(TransformFitAccumulator, InitSizesAndClearsByKind) {
  struct Case {
    int32_t kind, n;
  };
  // Kinds outside 0 to 4, such as 7 and -3, get the same eight unknowns as kind 4.
  for (const Case& c :
       {Case{0, 2}, Case{1, 4}, Case{2, 4}, Case{3, 6}, Case{4, 8}, Case{7, 8}, Case{-3, 8}}) {
    TransformFitAccumulator acc;
    // Kind 4 has the largest system, so its sums can leave values in cells that a smaller kind
    // uses afterwards.
    acc.init(4);
    acc.addMatch(1, 2, 3, 4, 1.0); // sums of another fit, cleared by init
    acc.init(c.kind);
    EXPECT_EQ(acc.kind, c.kind);
    EXPECT_EQ(acc.n, c.n);
    EXPECT_EQ(acc.S, 0.0);
    for (int i = 0; i < c.n; ++i) {
      EXPECT_EQ(acc.b[i], 0.0);
      for (int j = 0; j < c.n; ++j) EXPECT_EQ(acc.A[i][j], 0.0);
    }
  }
}

} // namespace
