// The motion model: its algebra, the warp and residual, the biweight, the normal equations of
// each kind against a literal least-squares solution, the reweighted increment and the residual
// statistics.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "features/motion/GaussianScaleSpace.h"
#include "features/motion/MotionModel.h"
#include "features_test_util.h"
#include "global_motion_test_util.h"

namespace {

// An image plane that owns its samples in values and exposes them through level, the view the
// motion routines take. level.data points into values, so values must not be resized while level
// is in use. The helpers below take planes by reference.
template <class T> struct Plane {
  // The width is widened to size_t before multiplying, so the product is not formed in 32 bits.
  // Samples lie row by row without padding.
  Plane(int32_t w, int32_t h, T fill = T()) : values(size_t(w) * h, fill) {
    level.data = values.data();
    level.width = w;
    level.height = h;
  }
  std::vector<T> values;
  PyramidLevel<T> level;
};

GlobalMotionModel Model(int32_t kind, bool brightness, double cx = 0.0, double cy = 0.0) {
  GlobalMotionModel m;
  m.kind = kind;
  // Kinds 1, 2 and 3 get 2, 3 and 4 motion parameters. The brightness unknown is not counted here.
  m.paramCount = static_cast<uint8_t>(kind + 1);
  m.brightness = brightness;
  m.cx = cx;
  m.cy = cy;
  return m;
}

TEST(MotionModel, RecentreRescaleCopy) {
  double out[kMotionParams];
  GlobalMotionModel t = Model(1, true, 40.0, 30.0);
  t.params[kMotionTx] = 5.0;
  t.params[kMotionTy] = -3.0;
  t.params[kMotionBeta] = 2.5;
  t.params[7] = 9.0; // further coefficients never come out
  // A pure translation does not depend on the centre, so moving it from (40, 30) to (11, 7) leaves
  // both components as they were.
  ASSERT_TRUE(recentreModel(t, out, 11.0, 7.0));
  EXPECT_EQ(out[kMotionTx], 5.0);
  EXPECT_EQ(out[kMotionTy], -3.0);
  EXPECT_EQ(out[kMotionBeta], 2.5);
  EXPECT_EQ(out[7], 0.0);

  GlobalMotionModel r = Model(2, false, 100.0, 100.0);
  r.params[kMotionTx] = 2.0;
  r.params[kMotionTy] = 3.0;
  r.params[kMotionB] = 0.01;
  r.params[kMotionC] = -0.01;
  // The centre moves by -100 on both axes, so tx becomes 2 + 0.01 x -100 = 1 and ty becomes 3 +
  // (-0.01) x -100 = 4. The linear coefficients do not depend on the centre.
  ASSERT_TRUE(recentreModel(r, out, 0.0, 0.0));
  EXPECT_NEAR(out[kMotionTx], 1.0, 1e-12);
  EXPECT_NEAR(out[kMotionTy], 4.0, 1e-12);
  EXPECT_EQ(out[kMotionB], 0.01);
  EXPECT_EQ(out[kMotionC], -0.01);

  // Each case spoils one parameter of a model that was accepted above. NaN needs its own case
  // because ordered comparisons with it are false, so a plain "too large" test would let it
  // through.
  for (auto [index, value] : {std::pair{kMotionTx, 10002.0}, std::pair{kMotionTy, -1e5},
                              std::pair{kMotionD, 50.5}, std::pair{kMotionTx, double(NAN)}}) {
    GlobalMotionModel bad = r;
    bad.params[index] = value;
    EXPECT_FALSE(recentreModel(bad, out, 0.0, 0.0)) << index;
  }
  // For this kind the call still succeeds, but the translation comes out as zero and only the
  // brightness is carried over.
  GlobalMotionModel other = Model(7, true);
  other.params[kMotionTx] = 4.0;
  other.params[kMotionBeta] = 1.0;
  ASSERT_TRUE(recentreModel(other, out, 0.0, 0.0));
  EXPECT_EQ(out[kMotionTx], 0.0);
  EXPECT_EQ(out[kMotionBeta], 1.0);

  GlobalMotionModel coarse;
  // A marker value: the box belongs to the destination and must survive the rescaling.
  coarse.box[0] = 77;
  // Two levels up divides lengths by 4, so 100 becomes 25, 2 becomes 0.5 and 3 becomes 0.75. The
  // linear coefficients are ratios of lengths and keep their values.
  rescaleModel(r, coarse, 2);
  EXPECT_EQ(coarse.cx, 25.0);
  EXPECT_EQ(coarse.params[kMotionTx], 0.5);
  EXPECT_EQ(coarse.params[kMotionTy], 0.75);
  EXPECT_EQ(coarse.params[kMotionB], 0.01);
  EXPECT_EQ(coarse.box[0], 77);
  // Source and destination are the same object here, and the negative level multiplies by 4 again.
  rescaleModel(coarse, coarse, -2);
  EXPECT_EQ(coarse.cx, 100.0);
  EXPECT_EQ(coarse.params[kMotionTx], 2.0);

  // copyModel: mode 0 copies the header and the parameters of the class, mode 1 only the
  // parameters, mode 2 the header and box with zero parameters.
  GlobalMotionModel src = Model(1, true, 3.0, 4.0);
  // Each parameter holds its index plus one, so a copied value tells where it came from. The 13
  // expected for brightness is index 12.
  for (int32_t i = 0; i < kMotionParams; ++i) src.params[i] = i + 1.0;
  src.box[2] = 9;
  GlobalMotionModel dst = Model(3, false);
  // -1 is a value the source never holds, which separates parameters that were zeroed from those
  // left alone.
  for (double& p : dst.params) p = -1.0;
  // The kind of the source decides how many parameters are taken, although dst keeps its own kind
  // 3. Two are copied and params[2] is cleared.
  copyModel(src, dst, 1);
  EXPECT_EQ(dst.kind, 3);
  EXPECT_EQ(dst.params[1], 2.0);
  EXPECT_EQ(dst.params[2], 0.0);
  EXPECT_EQ(dst.params[kMotionBeta], 13.0);
  copyModel(src, dst, 0);
  EXPECT_EQ(dst.kind, 1);
  EXPECT_EQ(dst.cx, 3.0);
  // The source box holds 9 here, so the 0 shows that mode 0 leaves the box out.
  EXPECT_EQ(dst.box[2], 0);
  copyModel(src, dst, 2);
  EXPECT_EQ(dst.box[2], 9);
  for (double p : dst.params) EXPECT_EQ(p, 0.0);
  src.brightness = 0;
  // Only kind changes and paramCount stays 2, yet six parameters are copied below. The count
  // therefore follows kind, and the brightness slot is cleared because the flag is off.
  src.kind = 3;
  for (int32_t i = 0; i < kMotionParams; ++i) dst.params[i] = -1.0;
  copyModel(src, dst, 0);
  EXPECT_EQ(dst.params[5], 6.0);
  EXPECT_EQ(dst.params[6], 0.0);
  EXPECT_EQ(dst.params[kMotionBeta], 0.0);
}

TEST(MotionModel, MedianAbsDeviation) {
  float five[5] = {1, 2, 3, 4, 100};
  // With n = 5 the rank is 2, so the median is 2. The deviations 1, 0, 1, 2, 98 have 1 at that
  // rank, which is scaled by 1.48. The outlier 100 has no effect.
  EXPECT_DOUBLE_EQ(medianAbsDeviation(five, 5), 1.48);
  float one[1] = {3};
  EXPECT_EQ(medianAbsDeviation(one, 1), 0.0);
  // Against a full sort: the value of rank n / 2, then the deviations' value of that rank.
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> u(-50.0f, 50.0f);
  for (int32_t n : {2, 3, 8, 101, 1000}) {
    std::vector<float> v(static_cast<size_t>(n));
    for (float& x : v) x = u(rng);
    // The reference works on its own copy, so the function receives v in its random order.
    std::vector<float> sorted = v;
    std::sort(sorted.begin(), sorted.end());
    // Ranks count from 1, hence the - 1. The sizes start at 2 because n = 1 would give index -1
    // here.
    const float m = sorted[size_t(n / 2 - 1)];
    for (float& x : sorted) x = std::fabs(x - m);
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(medianAbsDeviation(v.data(), n), 1.48 * sorted[size_t(n / 2 - 1)]) << n;
  }
}

// The biweight of 0 is 1 and of 1.1 C (and beyond) 0; pixels outside the support or the box
// weigh 0; without robustness every support pixel weighs 1.
TEST(MotionModel, WeightsAndBiweightEnds) {
  const double C = 10.0;
  // 255 marks support pixels, and the single 0 takes (1, 1) out.
  Plane<uint16_t> mask(4, 3, 255);
  mask.level.at(1, 1) = 0;
  // The weights start at 9, a value the biweight cannot give, so a pixel that was skipped rather
  // than set to zero would show.
  Plane<float> residual(4, 3), weights(4, 3, 9.0f), zero(4, 3);
  // One residual per column: none, exactly 1.1 C, half of that, and a negative one beyond the
  // limit.
  const float r[4] = {0.0f, 11.0f, 5.5f, -30.0f};
  for (int32_t y = 0; y < 3; ++y)
    for (int32_t x = 0; x < 4; ++x) residual.level.at(x, y) = r[x];
  // The box is left, top, right, bottom with exclusive ends, so row 2 lies outside it.
  const int32_t box[4] = {0, 0, 4, 2};
  initialWeights(mask.level, 255, true, C, box, residual.level, weights.level);
  // 5.5 / 11 = 0.5, giving a weight of (1 - 0.25)^2 = 0.5625. The steps are done in float because
  // the result is compared for equality.
  const float e = float(1.0 / (1.1 * C)) * 5.5f;
  const float expected[4] = {1.0f, 0.0f, (1 - e * e) * (1 - e * e), 0.0f};
  for (int32_t x = 0; x < 4; ++x) {
    EXPECT_EQ(weights.level.at(x, 0), expected[x]) << x;
    EXPECT_EQ(weights.level.at(x, 2), 0.0f); // outside the box
  }
  EXPECT_EQ(weights.level.at(1, 1), 0.0f); // outside the support
  initialWeights(mask.level, 255, false, C, box, residual.level, weights.level);
  // The residual of -30 weighed 0 in the robust pass, so this 1 shows that its size no longer
  // matters.
  EXPECT_EQ(weights.level.at(3, 0), 1.0f);

  // With a zero increment the update gives the biweight in double precision; an increment moves
  // each residual by the motion's change along the derivatives.
  double increment[kMotionParams] = {};
  updateWeights(zero.level, zero.level, residual.level, increment, 1, 0.0, 0.0, mask.level, 255,
                box, weights.level, C);
  EXPECT_EQ(weights.level.at(0, 0), 1.0f);
  // At exactly 1.1 C, rounding in double precision may leave the ratio slightly off 1, so the
  // weight is only required to be negligible.
  EXPECT_LT(weights.level.at(1, 0), 1e-20f);
  EXPECT_EQ(weights.level.at(3, 0), 0.0f);
  Plane<float> gx(4, 3, 2.0f);
  increment[kMotionTx] = -2.75; // 5.5 + 2 x -2.75 = 0
  updateWeights(gx.level, zero.level, residual.level, increment, 1, 0.0, 0.0, mask.level, 255, box,
                weights.level, C);
  EXPECT_EQ(weights.level.at(2, 0), 1.0f);
  updateWeights(gx.level, zero.level, residual.level, increment, 9, 0.0, 0.0, mask.level, 255, box,
                weights.level, 1e-9);
  EXPECT_EQ(weights.level.at(2, 0), 1.0f); // other kinds change nothing
}

// The motion parameters and the brightness unknown of each kind, as a literal least-squares
// solution of (5 I + sum w p p^T) delta = -sum w p r.
std::vector<double> LiteralSolution(int32_t kind, bool brightness, const Plane<float>& gx,
                                    const Plane<float>& gy, const Plane<float>& r,
                                    const Plane<float>& w, double cx, double cy) {
  // The unknowns are ordered tx, ty, then the scale for kind 3, then the rotation for kinds 2 and
  // 3, and brightness last. That gives between 2 and 5 of them.
  const int32_t n = kind + 1 + (brightness ? 1 : 0);
  std::vector<double> A(size_t(n * n), 0.0), g(size_t(n), 0.0);
  // The 5 on the diagonal keeps the matrix positive definite even if no pixel contributes, so the
  // elimination below finds a nonzero pivot.
  for (int32_t i = 0; i < n; ++i) A[size_t(i * n + i)] = 5.0;
  for (int32_t y = 0; y < gx.level.height; ++y)
    for (int32_t x = 0; x < gx.level.width; ++x) {
      const double a = gx.level.at(x, y), b = gy.level.at(x, y), res = r.level.at(x, y);
      const double weight = w.level.at(x, y);
      // Pixels at or below this weight are dropped entirely. The caller plants weights of 0.005 to
      // exercise the cut.
      if (weight <= 0.01) continue;
      std::vector<double> p = {a, b};
      // A rotation step d moves x by d (y - cy) and y by -d (x - cx). Multiplying by the two
      // derivatives gives this coefficient.
      if (kind == 2) p.push_back((y - cy) * a - (x - cx) * b);
      if (kind == 3) {
        // A scale step moves a pixel along its offset from the centre. It is pushed before the
        // rotation, and d[2] and d[3] are read in that order below.
        p.push_back((x - cx) * a + (y - cy) * b);
        p.push_back((y - cy) * a - (x - cx) * b);
      }
      if (brightness) p.push_back(1.0);
      for (int32_t i = 0; i < n; ++i) {
        for (int32_t j = 0; j < n; ++j)
          A[size_t(i * n + j)] += weight * p[size_t(i)] * p[size_t(j)];
        // The minus sign makes the increment cancel the residual instead of adding to it.
        g[size_t(i)] -= weight * p[size_t(i)] * res;
      }
    }
  // Gaussian elimination with partial pivoting.
  for (int32_t c = 0; c < n; ++c) {
    int32_t pivot = c;
    for (int32_t i = c + 1; i < n; ++i)
      if (std::fabs(A[size_t(i * n + c)]) > std::fabs(A[size_t(pivot * n + c)])) pivot = i;
    for (int32_t j = 0; j < n; ++j) std::swap(A[size_t(c * n + j)], A[size_t(pivot * n + j)]);
    std::swap(g[size_t(c)], g[size_t(pivot)]);
    for (int32_t i = c + 1; i < n; ++i) {
      // The factor is stored first because the loop below, which starts at column c, overwrites
      // the element it is computed from.
      const double f = A[size_t(i * n + c)] / A[size_t(c * n + c)];
      for (int32_t j = c; j < n; ++j) A[size_t(i * n + j)] -= f * A[size_t(c * n + j)];
      g[size_t(i)] -= f * g[size_t(c)];
    }
  }
  std::vector<double> d(static_cast<size_t>(n));
  // Back substitution runs from the last unknown upwards, since each row needs the values of the
  // later unknowns.
  for (int32_t i = n - 1; i >= 0; --i) {
    double s = g[size_t(i)];
    for (int32_t j = i + 1; j < n; ++j) s -= A[size_t(i * n + j)] * d[size_t(j)];
    d[size_t(i)] = s / A[size_t(i * n + i)];
  }
  // Parameters that a kind does not use stay zero, so the caller can compare the full array.
  std::vector<double> params(kMotionParams, 0.0);
  params[kMotionTx] = d[0];
  params[kMotionTy] = d[1];
  if (kind == 2) {
    // One rotation unknown fills two parameters with opposite signs.
    params[kMotionB] = d[2];
    params[kMotionC] = -d[2];
  }
  if (kind == 3) {
    // A similarity has a single scale, so both diagonal terms get the same value.
    params[kMotionA] = params[kMotionD] = d[2];
    params[kMotionB] = d[3];
    params[kMotionC] = -d[3];
  }
  if (brightness) params[kMotionBeta] = d[size_t(n - 1)];
  return params;
}

TEST(MotionModel, NormalEquationsOfEachKind) {
  const int32_t w = 9, h = 7;
  Plane<uint16_t> mask(w, h, 255);
  Plane<float> gx(w, h), gy(w, h), r(w, h), weights(w, h);
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> u(-3.0f, 3.0f), wu(0.0f, 1.0f);
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) {
      gx.level.at(x, y) = u(rng);
      gy.level.at(x, y) = u(rng);
      r.level.at(x, y) = u(rng) * 10.0f;
      // About a fifth of the pixels get 0.005, below the cut at 0.01. This is why the used
      // fraction is expected strictly between 0.5 and 1.
      weights.level.at(x, y) = wu(rng) < 0.2f ? 0.005f : wu(rng);
    }
  const int32_t box[4] = {0, 0, w, h};
  for (int32_t kind : {1, 2, 3})
    for (bool brightness : {false, true}) {
      SCOPED_TRACE(testing::Message() << "kind " << kind << " brightness " << brightness);
      // (4.5, 2) is not the middle of the 9 x 7 grid, so a solver that assumed the middle would
      // give different sums.
      GlobalMotionModel d = Model(kind, brightness, 4.5, 2.0);
      bool ok = kind == 1   ? solveTranslation(gx.level, gy.level, r.level, mask.level, 255, box,
                                               weights.level, d)
                : kind == 2 ? solveRigid(gx.level, gy.level, r.level, mask.level, 255, box,
                                         weights.level, d)
                            : solveSimilarity(gx.level, gy.level, r.level, mask.level, 255, box,
                                              weights.level, d);
      ASSERT_TRUE(ok);
      const std::vector<double> expected =
          LiteralSolution(kind, brightness, gx, gy, r, weights, 4.5, 2.0);
      // The tolerance is absolute near zero and relative for large values. Unused parameters are
      // compared as well and must be zero.
      for (int32_t i = 0; i < kMotionParams; ++i)
        EXPECT_NEAR(d.params[i], expected[size_t(i)], 1e-9 * (1 + std::fabs(expected[size_t(i)])))
            << i;
      EXPECT_GT(d.usedFraction, 0.5);
      EXPECT_LT(d.usedFraction, 1.0);
    }

  // More than 2n used pixels are needed, however well the regularised system is conditioned:
  // with n = 2 five pixels solve and four do not (the parameters then stay as they were).
  std::fill(weights.values.begin(), weights.values.end(), 0.0f);
  // Four pixels are exactly 2n, one short of enough.
  for (int32_t x = 0; x < 4; ++x) weights.level.at(x, 3) = 1.0f;
  GlobalMotionModel d = Model(1, false);
  // A marker that shows whether a failed solve wrote to the parameters.
  d.params[kMotionTx] = 42.0;
  EXPECT_FALSE(
      solveTranslation(gx.level, gy.level, r.level, mask.level, 255, box, weights.level, d));
  EXPECT_EQ(d.params[kMotionTx], 42.0);
  // The count is filled in even though the solve failed.
  EXPECT_EQ(d.usedCount, 4);
  weights.level.at(4, 3) = 1.0f;
  EXPECT_TRUE(
      solveTranslation(gx.level, gy.level, r.level, mask.level, 255, box, weights.level, d));
}

// Level 0 of a scale space of a texture image, and of it moved by the motion.
struct LevelPair {
  // fill receives only a pixel pointer, so build has to set the dimensions first. build takes the
  // height before the width, the reverse of MakeImage. Non-fatal checks are used because the fatal
  // gtest macros cannot be used in a constructor.
  LevelPair(int32_t w, int32_t h, const Transform3x3& motion) {
    QV_FloatImage a, b;
    gmtest::MakeImage(a, w, h);
    gmtest::MakeImage(b, w, h, motion);
    EXPECT_EQ(first.build(h, w, 1), 0);
    EXPECT_EQ(second.build(h, w, 1), 0);
    EXPECT_EQ(first.fill(a.data), 0);
    EXPECT_EQ(second.fill(b.data), 0);
  }
  QV_GaussianScaleSpace first, second;
};

TEST(MotionModel, WarpAndResidual) {
  const int32_t w = 40, h = 30;
  LevelPair pair(w, h, Transform3x3());
  Plane<uint16_t> mask(w, h, 255);
  // 1 is nonzero but still outside the support, so the mask must equal 255 and not merely be set.
  mask.level.at(5, 5) = 1;
  // The 3 in each output marks pixels that the warp has not written.
  Plane<float> ogx(w, h, 3.0f), ogy(w, h, 3.0f), res(w, h, 3.0f);
  const int32_t box[4] = {1, 1, w, h};
  const ShortLevel& g1 = pair.first.grey[0];
  const ShortLevel& g2 = pair.second.grey[0];
  // The gradients come from the second image because they are sampled at the moved position, like
  // its grey values. The result is the number of valid pixels, or -1 for a refused motion.
  auto run = [&](const GlobalMotionModel& m) {
    return warpAndResidual(mask.level, 255, g1, g2, pair.second.gradX[0], pair.second.gradY[0], box,
                           m, ogx.level, ogy.level, res.level);
  };

  // An integer translation samples exactly; the brightness offset is added.
  GlobalMotionModel m = Model(1, true);
  // On the 40 x 30 image the shift by (2, 1) leaves x from 1 to 36 and y from 1 to 27. That is 36
  // x 27 = 972 pixels, less the masked one.
  m.params[kMotionTx] = 2.0;
  m.params[kMotionTy] = 1.0;
  m.params[kMotionBeta] = 0.5;
  // Valid targets: x + 2 < w - 1 and y + 1 < h - 1 inside the box, less the masked pixel.
  EXPECT_EQ(run(m), (w - 4) * (h - 3) - 1);
  for (int32_t y = 1; y < h; ++y)
    for (int32_t x = 1; x < w; ++x) {
      const bool valid = x + 2 < w - 1 && y + 1 < h - 1 && !(x == 5 && y == 5);
      // Pixels inside the box without a valid target are set to 0 rather than left at 3. The
      // brightness offset enters the residual but not the gradients.
      const float er = valid ? float(g2.at(x + 2, y + 1) + 0.5 - g1.at(x, y)) : 0.0f;
      const float eg = valid ? pair.second.gradX[0].at(x + 2, y + 1) : 0.0f;
      ASSERT_EQ(res.level.at(x, y), er) << x << "," << y;
      ASSERT_EQ(ogx.level.at(x, y), eg) << x << "," << y;
    }
  EXPECT_EQ(res.level.at(0, 0), 3.0f); // outside the box: untouched

  // A half-pixel move blends the two neighbours; the linear class moves about its centre.
  GlobalMotionModel s = Model(3, false, 20.0, 15.0);
  s.params[kMotionTx] = 0.5;
  ASSERT_GT(run(s), 0);
  // x = 10 maps to 10.5, halfway between columns 10 and 11, so the sample is their mean.
  EXPECT_EQ(res.level.at(10, 10), float((g2.at(10, 10) + g2.at(11, 10)) / 2.0 - g1.at(10, 10)));
  s.params[kMotionA] = s.params[kMotionD] = 0.1; // x' = 1.1 (x - 20) + 20.5
  // For x = 30 the target is 1.1 x 10 + 20.5 = 31.5. Row 15 passes through the centre, so y does
  // not move and only columns 31 and 32 are blended.
  ASSERT_GT(run(s), 0);
  EXPECT_EQ(res.level.at(30, 15),
            float(g2.at(31, 15) + (g2.at(32, 15) - g2.at(31, 15)) * 0.5 - g1.at(30, 15)));

  // A shift this large gives -1 and not a count of zero.
  m.params[kMotionTx] = 20000.0;
  EXPECT_EQ(run(m), -1);
}

// One reweighted increment from the zero motion recovers a sub-pixel translation.
TEST(MotionModel, SolveIncrementSubPixel) {
  const int32_t w = 96, h = 80;
  LevelPair pair(w, h, gmtest::Translation(0.3, -0.2));
  Plane<float> gx(w, h), gy(w, h), res(w, h), weights(w, h);
  Plane<uint16_t> mask(w, h, 255);
  const int32_t box[4] = {1, 1, w, h};
  GlobalMotionModel zero = Model(1, true, w / 2.0, h / 2.0);
  // With zero motion this fills the residual with the plain difference of the two images and
  // gathers the gradients, the inputs of the solve below.
  ASSERT_GT(warpAndResidual(mask.level, 255, pair.first.grey[0], pair.second.grey[0],
                            pair.first.gradX[0], pair.first.gradY[0], box, zero, gx.level, gy.level,
                            res.level),
            0);
  for (bool robust : {false, true}) {
    // A fresh copy for each pass, because the increment is written into the model.
    GlobalMotionModel d = zero;
    ASSERT_TRUE(solveIncrement(mask.level, 255, box, d, robust, weights.level, 8, 25.0, gx.level,
                               gy.level, res.level));
    // The tolerance is wide because a single linearised step is taken, with no new warp after it.
    EXPECT_NEAR(d.params[kMotionTx], 0.3, 0.05) << robust;
    EXPECT_NEAR(d.params[kMotionTy], -0.2, 0.05) << robust;
  }
  GlobalMotionModel d = zero;
  // Only the count after the weights differs from the accepted robust call, 0 instead of 8, and
  // that alone makes it fail.
  EXPECT_FALSE(solveIncrement(mask.level, 255, box, d, true, weights.level, 0, 25.0, gx.level,
                              gy.level, res.level));
  // The count is valid again here, so the refusal comes from the kind.
  d.kind = 4;
  EXPECT_FALSE(solveIncrement(mask.level, 255, box, d, true, weights.level, 8, 25.0, gx.level,
                              gy.level, res.level));
}

TEST(MotionModel, ResidualStatistics) {
  Plane<uint16_t> mask(4, 2, 255);
  // This takes the last value, 100, out of the support. Results that depend on the mask must not
  // show it.
  mask.level.at(3, 1) = 0;
  Plane<float> r(4, 2);
  const float values[8] = {1, -4, 2, 8, 3, -1, 0, 100};
  std::copy(values, values + 8, r.values.begin());
  const int32_t box[4] = {0, 0, 4, 2};
  double lo = 0, hi = 0;
  residualRange(r.level, box, mask.level, 255, 0, &lo, &hi);
  EXPECT_EQ(lo, -4.0);
  EXPECT_EQ(hi, 8.0);
  // Mode 1 ranges over magnitudes, so -4 counts as 4 and the lower end is the 0 at the seventh
  // pixel.
  residualRange(r.level, box, mask.level, 255, 1, &lo, &hi);
  EXPECT_EQ(lo, 0.0);
  EXPECT_EQ(hi, 8.0);
  // The upper end of 100 shows that mode 2 also looks at pixels outside the support.
  residualRange(r.level, box, mask.level, 255, 2, &lo, &hi);
  EXPECT_EQ(hi, 100.0);
  // An unknown mode leaves the lower end above the upper one, an inverted range that no real set
  // of residuals could give.
  residualRange(r.level, box, mask.level, 255, 7, &lo, &hi);
  EXPECT_EQ(lo, 100000.0);
  EXPECT_EQ(hi, -100000.0);

  // Support: 1, -4, 2, 8, 3, -1, 0 (mean 9 / 7).
  double sum = 0, squares = 0;
  // Seven values leave out the masked 100. The sum is 9 and the squares add up to 95.
  for (int i = 0; i < 7; ++i) {
    sum += values[i];
    squares += double(values[i]) * values[i];
  }
  // Mode 0 is the standard deviation with division by 7, not 6: the root of 95 / 7 - (9 / 7)^2,
  // about 3.45.
  EXPECT_DOUBLE_EQ(residualSpread(mask.level, 255, box, r.level, 0),
                   std::sqrt(squares / 7 - (sum / 7) * (sum / 7)));
  // The value of rank 3 of 7 is 0; the deviations 1, 4, 2, 8, 3, 1, 0 have 1 at rank 3.
  EXPECT_DOUBLE_EQ(residualSpread(mask.level, 255, box, r.level, 1), 1.48);
  // An unknown mode gives 0, which cannot be told from a set of equal residuals.
  EXPECT_EQ(residualSpread(mask.level, 255, box, r.level, 2), 0.0);
  // Sized for every pixel of the box, since the number in the support is known only after the
  // call.
  float collected[8];
  ASSERT_EQ(collectResiduals(collected, mask.level, 255, box, r.level), 7);
  // Values are gathered row by row with the masked one skipped, so index 3 ends the first row and
  // index 6 is the last support pixel.
  EXPECT_EQ(collected[6], 0.0f);
  EXPECT_EQ(collected[3], 8.0f);
}

} // namespace
