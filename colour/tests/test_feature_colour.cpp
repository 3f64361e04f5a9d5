// The colour fit from matched points: the residuals, an exact affine change recovered from flat
// patches, identical images, an empty list, forced pairs and the fixed random sequence.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "colour/FeatureColourEstimate.h"
#include "features/keypoints/RobustMatching.h"
#include "features/tests/features_test_util.h"
#include "testsupport/guards.h"
#include "testsupport/same_bits.h"

namespace {

TEST(FeatureColour, Residuals) {
  const double identity[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
  EXPECT_FLOAT_EQ(matchColourResidual(0.1f, 0.2f, 0.3f, 0.4f, 0.6f, 0.3f, identity), 0.5f);
  const double shifted[12] = {1, 0, 0, 0.3, 0, 1, 0, 0.4, 0, 0, 1, 0};
  EXPECT_NEAR(matchColourResidual(0.1f, 0.2f, 0.3f, 0.4f, 0.6f, 0.3f, shifted), 0.0f, 1e-7f);

  const float source[6] = {0.5f, 0.5f, 0.5f, 2.0f, 2.0f, 2.0f};
  const float reference[6] = {0.25f, 0.25f, 0.25f, 0.75f, 0.75f, 0.75f};
  FeatureToneContext c;
  c.source = source;
  c.reference = reference;
  c.count = 1;
  for (int i = 0; i < 3; ++i) c.matrix[5 * i] = 1.0f;
  const double neutral[3] = {1.0, 1.0, 0.0}, tone[3] = {1.0, 0.5, 0.0};
  EXPECT_NEAR(featureToneResidual(neutral, &c), 0.25, 1e-6);
  EXPECT_NEAR(featureToneResidual(tone, &c), 0.0, 1e-6);
  // The matrix result is held to [0, 1]: the second pair's luminance counts as 1.
  c.count = 2;
  EXPECT_NEAR(featureToneResidual(neutral, &c), 0.25 + 0.25, 1e-6);
  c.count = 0;
  EXPECT_EQ(featureToneResidual(neutral, &c), 0.0);
}

// Flat 16 x 16 patches of random colours; the reference holds M c + t. Pairs at the patch
// centres read unblurred colours.
struct Patches {
  vtest::ImagePtr source, reference;
  TalvixFeatMatchList list;
};
const float kM[3][4] = {
    {0.9f, 0.05f, 0.02f, 0.03f}, {0.03f, 1.1f, -0.04f, -0.02f}, {0.01f, 0.02f, 0.8f, 0.05f}};
void MakePatches(Patches& p, bool changed) {
  const int32_t n = 8, side = 16;
  p.source = vtest::NewImage(n * side, n * side, 4, kPLPixelFloat);
  p.reference = vtest::NewImage(n * side, n * side, 4, kPLPixelFloat);
  std::mt19937 rng(4);
  std::uniform_real_distribution<float> u(0.1f, 0.8f);
  for (int32_t py = 0; py < n; ++py)
    for (int32_t px = 0; px < n; ++px) {
      const float c[3] = {u(rng), u(rng), u(rng)};
      float r[3];
      for (int i = 0; i < 3; ++i)
        r[i] = changed ? kM[i][0] * c[0] + kM[i][1] * c[1] + kM[i][2] * c[2] + kM[i][3] : c[i];
      for (int32_t y = 0; y < side; ++y)
        for (int32_t x = 0; x < side; ++x) {
          vtest::Set<float>(*p.source, px * side + x, py * side + y, {c[0], c[1], c[2], 1.0f});
          vtest::Set<float>(*p.reference, px * side + x, py * side + y, {r[0], r[1], r[2], 1.0f});
        }
      const float cx = float(px * side + side / 2) + 0.4f, cy = float(py * side + side / 2) + 0.7f;
      p.list.addMatch(cx, cy, cx, cy, 1.0f);
    }
}

TEST(FeatureColour, AnExactAffineChangeIsRecovered) {
  Patches p;
  MakePatches(p, true);
  ColorMatrixTransform t;
  ASSERT_TRUE(fitColorMatrixToMatches(p.list, p.reference.get(), p.source.get(), t));
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 4; ++j) EXPECT_NEAR(t.matrix[4 * i + j], kM[i][j], 1e-4f) << i << j;
    EXPECT_EQ(t.matrix[12 + i], t.matrix[4 * i + 3]);
  }
  EXPECT_EQ(t.matrix[15], 1.0f);
  EXPECT_EQ(t.kind, 2);
  // The same fit again: the random sequence starts from the same seed.
  ColorMatrixTransform again;
  ASSERT_TRUE(fitColorMatrixToMatches(p.list, p.reference.get(), p.source.get(), again));
  EXPECT_EQ(0, std::memcmp(t.matrix, again.matrix, sizeof t.matrix));
  EXPECT_EQ(0, std::memcmp(t.matrixTone, again.matrixTone, sizeof t.matrixTone));
}

TEST(FeatureColour, IdenticalImagesAndAnEmptyList) {
  Patches p;
  MakePatches(p, false);
  ColorMatrixTransform t;
  ASSERT_TRUE(fitColorMatrixToMatches(p.list, p.reference.get(), p.source.get(), t));
  const float identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  for (int k = 0; k < 16; ++k) EXPECT_EQ(t.matrix[k], identity[k]) << k;
  for (int k = 0; k < 3; ++k) {
    EXPECT_NEAR(t.matrixTone[k], k == 2 ? 0.0f : 1.0f, 1e-3f);
    EXPECT_NEAR(t.gainsTone[k], k == 2 ? 0.0f : 1.0f, 1e-3f);
  }
  TalvixFeatMatchList empty;
  ColorMatrixTransform n;
  n.matrix[3] = 5.0f;
  EXPECT_FALSE(fitColorMatrixToMatches(empty, p.reference.get(), p.source.get(), n));
  for (int k = 0; k < 16; ++k) EXPECT_EQ(n.matrix[k], identity[k]) << k;
  // Colours without spread (every pair on one patch) give no plain fit: the identity.
  TalvixFeatMatchList one;
  for (int i = 0; i < 5; ++i) one.addMatch(3.0f, 3.0f, 3.0f, 3.0f, 0.0f);
  ColorMatrixTransform s;
  EXPECT_TRUE(fitColorMatrixToMatches(one, p.reference.get(), p.source.get(), s));
  for (int k = 0; k < 16; ++k) EXPECT_EQ(s.matrix[k], identity[k]) << k;
}

// With 15 % of the pairs reading colours that the change does not explain (outliers), the plain
// fit is pulled off; the trials on random subsets of the inliers find the exact change again.
TEST(FeatureColour, TheTrialsSetOutliersAside) {
  Patches p;
  MakePatches(p, true);
  std::mt19937 rng(9);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  const int32_t outliers[] = {3, 9, 14, 22, 27, 35, 41, 50, 58, 63}; // 10 of 64 patches
  for (int32_t k : outliers) {
    const float r[3] = {u(rng), u(rng), u(rng)};
    const int32_t px = k % 8, py = k / 8;
    for (int32_t y = 0; y < 16; ++y)
      for (int32_t x = 0; x < 16; ++x)
        vtest::Set<float>(*p.reference, px * 16 + x, py * 16 + y, {r[0], r[1], r[2], 1.0f});
  }
  ColorMatrixTransform t;
  ASSERT_TRUE(fitColorMatrixToMatches(p.list, p.reference.get(), p.source.get(), t));
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 4; ++j) EXPECT_NEAR(t.matrix[4 * i + j], kM[i][j], 1e-4f) << i << j;
}

// The whole fit pinned to the bit on one, three and eight workers: the plain fit, the trials over
// the inliers (a forced pair among them, whatever its residual), the tone fits, and the pairs
// next to a colour that is not finite left out.
TEST(FeatureColour, TheFitGivesThePinnedBits) {
  Patches p;
  MakePatches(p, true);
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  for (int32_t k : {4, 17, 30, 45, 61}) {
    const float r[3] = {u(rng), u(rng), u(rng)};
    for (int32_t y = 0; y < 16; ++y)
      for (int32_t x = 0; x < 16; ++x)
        vtest::Set<float>(*p.reference, (k % 8) * 16 + x, (k / 8) * 16 + y,
                          {r[0], r[1], r[2], 1.0f});
  }
  p.list.items[17].score = kForcedMatchScore;
  for (int32_t threads : vtest::kSameBitsThreads) {
    vtest::Processors guard(threads);
    vtest::Fnv64 h;
    for (const bool nan : {false, true}) {
      // The second patch's pair reads a grey speck, then a NaN that leaves the pair out.
      vtest::Set<float>(*p.source, 16 + 8, 8, {nan ? std::nanf("") : 0.5f, 0.5f, 0.5f, 1.0f});
      ColorMatrixTransform t;
      h.Value(fitColorMatrixToMatches(p.list, p.reference.get(), p.source.get(), t));
      h.Value(t.kind);
      h.Value(t.matrix);
      h.Value(t.matrixTone);
      h.Value(t.gainsTone);
    }
    EXPECT_EQ(vtest::Hex(h.h), vtest::Hex(0x7b1af581a5da0c64ull)) << "threads " << threads;
  }
}

// The driver's list is used only with more than 5 matches: at exactly 5 (and after a driver
// failure) the direct matching's list takes its place; at 6 the driver's list stays.
TEST(FeatureColour, FiveDriverMatchesFallBackToTheDirectMatching) {
  Patches p;
  MakePatches(p, true);
  TalvixRobustFeatPointSet d1(2), d2(2);
  TalvixFeatMatchList direct;
  ASSERT_TRUE(detectAndMatchRobustFeatures(p.source.get(), p.reference.get(), 10.0f, 720, true,
                                           false, &d1, &d2, &direct));
  ASSERT_GT(direct.count, 0);
  ASSERT_NE(direct.count, 5);
  ASSERT_NE(direct.count, 6);
  const auto same = [](const TalvixFeatMatchList& a, const TalvixFeatMatchList& b) {
    if (a.count != b.count) return false;
    for (int32_t i = 0; i < a.count; ++i) {
      const TalvixFeatMatch &x = a.items[i], &y = b.items[i];
      if (x.x0 != y.x0 || x.y0 != y.y0 || x.x1 != y.x1 || x.y1 != y.y1 || x.score != y.score)
        return false;
    }
    return true;
  };
  struct Case {
    int32_t code, count;
    bool kept;
  };
  for (const Case c : {Case{0, 5, false}, Case{0, 6, true}, Case{0, 0, false}, Case{5, 6, false}}) {
    TalvixFeatMatchList driver, copy;
    for (int32_t i = 0; i < c.count; ++i) {
      driver.addMatch(float(i), 2.0f, float(i) + 1.0f, 3.0f, 0.5f);
      copy.addMatch(float(i), 2.0f, float(i) + 1.0f, 3.0f, 0.5f);
    }
    TalvixRobustFeatPointSet s1(2), s2(2);
    ASSERT_TRUE(settleFeatureColourMatches(c.code, p.source.get(), p.reference.get(), false, driver,
                                           s1, s2))
        << c.code << " " << c.count;
    EXPECT_TRUE(same(driver, c.kept ? copy : direct)) << c.code << " " << c.count;
  }
}

} // namespace
