// The feature matching driver: an image against itself, translated copies by the robust and the
// difference-of-Gaussians methods, the quality formula, refusals, aborts, the flow road and
// thread-count invariance.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "features/matching/FeatureMatchDriver.h"
#include "features_test_util.h"
#include "robust_test_images.h"

namespace {

using robusttest::BlobScene;
using robusttest::Window;

TEST(FeatureMatchDriver, QualityFormula) {
  struct Case {
    int32_t count;
    float sum, quality;
  } cases[] = {{0, 0.0f, 0.0f},
               {150, 150.0f, 0.6f},
               {200, 0.0f, 1.0f},
               {400, 800.0f, 0.6f},
               {100, 0.0f, 0.5f}};
  for (const Case& c : cases)
    EXPECT_NEAR(featureMatchQuality(c.count, c.sum), c.quality, 1e-6f) << c.count;
}

TEST(FeatureMatchDriver, AnImageAgainstItselfByTracking) {
  const auto scene = BlobScene(420, 320, 5, 900);
  auto image = Window(scene, 0, 0, 400, 296, 4, kPLPixel8);
  QV_FeatMatchParams params;
  TalvixFeatMatchList matches;
  Transform3x3 t;
  t.at(2, 0) = 9.0;
  float quality = -1.0f;
  ASSERT_EQ(
      matchImageFeatures(image.get(), image.get(), params, matches, &t, &quality, nullptr, nullptr),
      0);
  ASSERT_GT(matches.count, 10);
  for (int32_t i = 0; i < 3; ++i)
    for (int32_t j = 0; j < 3; ++j) EXPECT_NEAR(t.at(i, j), i == j ? 1.0 : 0.0, 1e-9);
  for (int32_t i = 0; i < matches.count; ++i) {
    const TalvixFeatMatch& m = matches.items[i];
    EXPECT_EQ(m.x0, m.x1);
    EXPECT_EQ(m.y0, m.y1);
    EXPECT_EQ(m.score, 0.0f);
  }
  // Every pair lies on the transform: quality 1, scaled by the pair count below 200.
  EXPECT_NEAR(quality, std::min(matches.count, 200) / 200.0f, 1e-5f);
}

// image2 is image1 moved by (7, 4): the transform returned maps image2 back onto image1.
TEST(FeatureMatchDriver, ATranslatedImageIsRecoveredByPointMethods) {
  const auto scene = BlobScene(340, 260, 11, 500);
  auto a = Window(scene, 10, 10, 320, 240, 4, kPLPixelFloat);
  auto b = Window(scene, 3, 6, 320, 240, 4, kPLPixelFloat);
  struct Case {
    int32_t method;
    double ty; // the difference-of-Gaussians points count y up from the last row
  } cases[] = {{1, -4.0}, {2, 4.0}};
  for (const Case& c : cases) {
    QV_FeatMatchParams params;
    params.method = c.method;
    params.model = 3;
    params.inliersOnly = true;
    TalvixFeatMatchList matches;
    Transform3x3 t;
    float quality = 0.0f;
    ASSERT_EQ(matchImageFeatures(a.get(), b.get(), params, matches, &t, &quality, nullptr, nullptr),
              0);
    ASSERT_GE(matches.count, 6) << c.method;
    EXPECT_NEAR(t.at(2, 0), -7.0, 0.1) << c.method;
    EXPECT_NEAR(t.at(2, 1), c.ty, 0.1) << c.method;
    EXPECT_NEAR(t.at(0, 0), 1.0, 0.01);
    EXPECT_GT(quality, 0.0f);
    for (int32_t i = 0; i < matches.count; ++i)
      EXPECT_NEAR(matches.items[i].x1 - matches.items[i].x0, 7.0f, 2.5f);
  }
}

int AlwaysStop(void*) { return 1; }

TEST(FeatureMatchDriver, RefusalsAndAborts) {
  const auto scene = BlobScene(420, 320, 5, 900);
  auto image = Window(scene, 0, 0, 400, 296, 4, kPLPixel8);
  auto small = Window(scene, 0, 0, 90, 90, 4, kPLPixel8);
  QV_FeatMatchParams params;
  TalvixFeatMatchList matches;
  float quality = -1.0f;
  EXPECT_EQ(matchImageFeatures(nullptr, image.get(), params, matches, nullptr, &quality, nullptr,
                               nullptr),
            7);
  quality = -1.0f;
  EXPECT_EQ(matchImageFeatures(small.get(), small.get(), params, matches, nullptr, &quality,
                               nullptr, nullptr),
            5);
  EXPECT_EQ(quality, 0.0f);
  quality = -1.0f;
  EXPECT_EQ(matchImageFeatures(image.get(), image.get(), params, matches, nullptr, &quality,
                               &AlwaysStop, nullptr),
            6);
  EXPECT_EQ(quality, 0.0f);
  // Fewer features still tracked than asked for: no usable transform, the identity.
  params.minimumTracked = 100000;
  Transform3x3 t;
  t.at(0, 1) = 4.0;
  EXPECT_EQ(
      matchImageFeatures(image.get(), image.get(), params, matches, &t, &quality, nullptr, nullptr),
      7);
  EXPECT_TRUE(t.isIdentity());
  EXPECT_EQ(quality, 0.0f);
  // Images the flow cannot pair are refused before the flow is read.
  QV_FeatMatchParams flow;
  flow.useFlow = true;
  flow.globalTracker = true;
  auto other = Window(scene, 0, 0, 400, 296, 4, kPLPixelFloat);
  EXPECT_EQ(matchImageFeatures(image.get(), other.get(), flow, matches, nullptr, &quality, nullptr,
                               nullptr),
            5);
}

// The flow road: the flow is computed at the half size it works at and read by the global
// tracker's check, but nothing has been tracked, so the selected features (which carry their
// scores, not the tracked status) are none of them kept: no usable transform.
TEST(FeatureMatchDriver, GlobalTrackerWithFlowKeepsNoUntrackedFeature) {
  const auto scene = BlobScene(420, 320, 5, 900);
  auto a = Window(scene, 10, 10, 400, 296, 4, kPLPixel8);
  QV_FeatMatchParams params;
  params.useFlow = true;
  params.globalTracker = true;
  TalvixFeatMatchList matches;
  Transform3x3 t;
  float quality = -1.0f;
  EXPECT_EQ(matchImageFeatures(a.get(), a.get(), params, matches, &t, &quality, nullptr, nullptr),
            7);
  EXPECT_TRUE(t.isIdentity());
  EXPECT_EQ(quality, 0.0f);
}

TEST(FeatureMatchDriver, OneAndEightThreadsAgree) {
  const auto scene = BlobScene(420, 320, 5, 900);
  auto a = Window(scene, 10, 10, 400, 296, 4, kPLPixel8);
  auto b = Window(scene, 8, 9, 400, 296, 4, kPLPixel8);
  std::vector<float> results[2];
  for (int k = 0; k < 2; ++k)
    vtest::WithProcessors(k == 0 ? 1 : 8, [&] {
      QV_FeatMatchParams params;
      TalvixFeatMatchList matches;
      Transform3x3 t;
      float quality = 0.0f;
      ASSERT_EQ(
          matchImageFeatures(a.get(), b.get(), params, matches, &t, &quality, nullptr, nullptr), 0);
      for (int32_t i = 0; i < matches.count; ++i) {
        const TalvixFeatMatch& m = matches.items[i];
        results[k].insert(results[k].end(), {m.x0, m.y0, m.x1, m.y1, m.score});
      }
      results[k].push_back(quality);
      for (double v : t.m) results[k].push_back(float(v));
    });
  EXPECT_GT(results[0].size(), 20u);
  EXPECT_EQ(results[0], results[1]);
}

} // namespace
