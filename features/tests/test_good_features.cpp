// Good-feature selection: placement rules on small fixtures, the score against a plain
// reference, spacing, kept records, the transparency margin, the working scale and refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "features/numerics/FloatSpans.h"
#include "features/planes/FloatFilters.h"
#include "features/planes/Luminance.h"
#include "features/planes/PlaneResize.h"
#include "features/tracking/GoodFeatures.h"
#include "features_test_util.h"

namespace {

using vtest::At;

// Lets the smart pointer hand a list back through releaseFeatureList, so a test that leaves early
// on a failed ASSERT still frees it.
struct ListDeleter {
  void operator()(QV_FeatureList* l) const { releaseFeatureList(l); }
};
using ListPtr = std::unique_ptr<QV_FeatureList, ListDeleter>;

// Gives each record the same starting status. The default -1 marks records as empty, free to be
// filled by a call that keeps existing features; tests pass another value to see whether a call
// overwrote the records or left them alone.
ListPtr NewList(int32_t n, int32_t status = -1) {
  ListPtr list(createFeatureList(n));
  for (int32_t i = 0; i < n; ++i) list->features[i]->status = status;
  return list;
}

// Grey noise in [lo, hi] over the rectangle, a constant elsewhere; alpha full.
std::unique_ptr<PLImage> NoiseImage(int64_t w, int64_t h, int64_t x0, int64_t x1, uint32_t seed) {
  auto img = vtest::NewImage(w, h, 4, kPLPixel8);
  std::mt19937 rng(seed);
  for (int64_t y = 0; y < h; ++y)
    for (int64_t x = 0; x < w; ++x) {
      // The remainder runs from 0 to 179, so the noise spans 40 to 219. Equal x0 and x1 leave no
      // noise at all, which is how a uniform picture is made.
      const uint8_t v = x >= x0 && x < x1 ? uint8_t(40 + rng() % 180) : uint8_t(100);
      vtest::Set<uint8_t>(*img, x, y, {v, v, v, 255});
    }
  return img;
}

// Chebyshev distance of every pair of placed features is at least `spacing`.
void ExpectSpaced(const QV_FeatureList& list, float spacing) {
  for (int32_t i = 0; i < list.count; ++i)
    for (int32_t j = i + 1; j < list.count; ++j) {
      const QV_TrackedFeature &a = *list.features[i], &b = *list.features[j];
      // Emptied records share one position, so without this skip two of them would count as
      // features at distance 0.
      if (a.status < 0 || b.status < 0) continue;
      // The larger of the two axis distances is compared because a placed feature blocks a square,
      // not a disc.
      EXPECT_GE(std::max(std::fabs(a.x - b.x), std::fabs(a.y - b.y)), spacing) << i << " " << j;
    }
}

// Counts records with a status of 0 or more, so a kept record with status 0 counts as placed too.
int32_t Placed(const QV_FeatureList& list) {
  int32_t n = 0;
  for (int32_t i = 0; i < list.count; ++i) n += list.features[i]->status >= 0;
  return n;
}

TEST(FeaturePlacement, OrderDistanceMinimumScoreAndKeptRecords) {
  // Each entry is x, y and score. The entry scoring 4 stands before those scoring 6 and 5, so for
  // candidates taken in this order a low score must be skipped, not end the placement.
  const FeatureCandidate c[] = {{1, 1, 9}, {2, 2, 8}, {5, 5, 7}, {8, 8, 4}, {8, 1, 6}, {9, 9, 5}};
  auto list = NewList(4, 3);
  // The 2 is the distance and the 5 the minimum score. The minimum is inclusive: (9, 9) scores
  // exactly 5 and is expected in the last record.
  ASSERT_EQ(placeFeatures(c, 6, *list, 10, 10, 2, 5, true), 0);
  // (2, 2) lies in the square blocked by (1, 1); (8, 8) scores below 5; nothing blocks (9, 9).
  const float want[4][3] = {{1, 1, 9}, {5, 5, 7}, {8, 1, 6}, {9, 9, 5}};
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(list->features[k]->x, want[k][0]) << k;
    EXPECT_EQ(list->features[k]->y, want[k][1]) << k;
    EXPECT_EQ(list->features[k]->status, int(want[k][2])) << k;
  }

  // Keeping: record 1 holds (5, 6) and blocks (5, 5); the others are filled in turn, and the
  // one left over is emptied.
  list = NewList(4);
  list->features[1]->x = 5;
  list->features[1]->y = 6;
  list->features[1]->status = 0;
  // A count of 5 leaves (9, 9) out. With (5, 5) one row from the kept (5, 6), (2, 2) blocked and
  // (8, 8) too weak, only (1, 1) and (8, 1) remain for the free records 0, 2 and 3.
  ASSERT_EQ(placeFeatures(c, 5, *list, 10, 10, 2, 5, false), 0);
  EXPECT_EQ(list->features[0]->x, 1.0f);
  EXPECT_EQ(list->features[1]->x, 5.0f);
  EXPECT_EQ(list->features[1]->status, 0);
  EXPECT_EQ(list->features[2]->x, 8.0f);
  EXPECT_EQ(list->features[2]->y, 1.0f);
  EXPECT_EQ(list->features[3]->status, -1);
  EXPECT_EQ(list->features[3]->x, -1.0f);

  // The transparency test: a candidate over alpha 0 is skipped and blocks nothing.
  auto alpha = vtest::NewImage(10, 10, 4, kPLPixel8);
  // Columns 0 and 1 are transparent, so of the six candidates only (1, 1) fails.
  for (int64_t y = 0; y < 10; ++y)
    for (int64_t x = 0; x < 10; ++x) At<uint8_t>(*alpha, x, y, 3) = x < 2 ? 0 : 255;
  list = NewList(2);
  // Column 1 is transparent right beside (2, 2), so its placement also shows that a margin of 0
  // reads no neighbouring pixels.
  ASSERT_EQ(placeFeaturesInsideAlpha(*alpha, 1.0f, 0, c, 6, *list, 10, 10, 2, 5, true), 0);
  EXPECT_EQ(list->features[0]->x, 2.0f); // (1, 1) failed, so (2, 2) is free
  EXPECT_EQ(list->features[1]->x, 5.0f);
  {
    vtest::RefusingAllocator refuse;
    EXPECT_EQ(placeFeatures(c, 6, *list, 10, 10, 2, 5, true), kPLErrMemory);
  }
  // A successful call without the alpha test would have put (1, 1) here, so the 2 left from the
  // call before shows that the failed one wrote nothing.
  EXPECT_EQ(list->features[0]->x, 2.0f);
}

TEST(FeaturePlacement, NeighbourhoodsAndAlphaReadings) {
  std::vector<uint8_t> map(6 * 4, 0);
  // Radius 1 about (0, 3) covers columns -1 to 1 and rows 2 to 4, which clip to columns 0 and 1 of
  // rows 2 and 3.
  markNeighbourhood(map.data(), 6, 4, 0, 3, 1);
  markNeighbourhood(map.data(), 6, 4, 9, 0, 2); // wholly outside: nothing
  const std::vector<uint8_t> want = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                     1, 1, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0};
  EXPECT_EQ(map, want);

  auto f = vtest::NewImage(5, 5, 4, kPLPixelFloat);
  auto s = vtest::NewImage(5, 5, 4, kPLPixel16);
  for (int64_t y = 0; y < 5; ++y)
    for (int64_t x = 0; x < 5; ++x) {
      // Both alpha ramps grow with x + y, so the minimum of a window is its top left sample inside
      // the image.
      At<float>(*f, x, y, 3) = 0.5f + 0.1f * float(x + y);
      At<uint16_t>(*s, x, y, 3) = uint16_t(1000 * (x + y) + 7);
    }
  // The window starts at (2, 2), where x + y is 4.
  EXPECT_FLOAT_EQ(minAlphaAround(*f, 3, 3, 1), 0.5f + 0.4f);
  EXPECT_FLOAT_EQ(minAlphaAround(*f, -2, 0, 2), 0.5f);
  EXPECT_EQ(minAlphaAround(*s, 4, 4, 20), 7.0f);
  // A negative radius, a window wholly outside and an image without alpha read no sample and give
  // 10000. The 16-bit samples are returned unscaled and reach only 8007 here, so 10000 can't be
  // mistaken for one.
  EXPECT_EQ(minAlphaAround(*s, 4, 4, -1), 10000.0f);
  EXPECT_EQ(minAlphaAround(*s, 40, 40, 3), 10000.0f);
  auto rgb = vtest::NewImage(5, 5, 3, kPLPixel8);
  EXPECT_EQ(minAlphaAround(*rgb, 1, 1, 1), 10000.0f);
}

TEST(SelectFeatures, AUniformImageGetsNone) {
  auto img = NoiseImage(160, 140, 0, 0, 1);
  auto list = NewList(8, 5);
  ASSERT_EQ(selectFeaturesInImage(img.get(), QV_TrackerParams(), list.get(), 0, 1.0f), 0);
  for (int32_t i = 0; i < 8; ++i) {
    EXPECT_EQ(list->features[i]->status, -1);
    EXPECT_EQ(list->features[i]->x, -1.0f);
  }
}

TEST(SelectFeatures, ASquaresCornersComeFirstAndFeaturesKeepTheirDistance) {
  auto img = vtest::NewImage(200, 160, 3, kPLPixel8);
  for (int64_t y = 50; y < 110; ++y)
    for (int64_t x = 70; x < 130; ++x) vtest::Set<uint8_t>(*img, x, y, {255, 255, 255});
  auto list = NewList(12);
  ASSERT_EQ(selectFeaturesInImage(img.get(), QV_TrackerParams(), list.get(), 0, 1.0f), 0);
  // The loops stop before 130 and 110, so the last white column is 129 and the last white row 109.
  const float corners[4][2] = {{70, 50}, {129, 50}, {70, 109}, {129, 109}};
  for (int k = 0; k < 4; ++k) {
    const QV_TrackedFeature& f = *list->features[k];
    ASSERT_GE(f.status, 150);
    bool nearCorner = false;
    for (const auto& c : corners)
      nearCorner = nearCorner || (std::fabs(f.x - c[0]) <= 3 && std::fabs(f.y - c[1]) <= 3);
    EXPECT_TRUE(nearCorner) << f.x << "," << f.y;
  }
  // This also proves that the four corners found above are different ones: two features within 3
  // pixels of the same corner would be at most 6 apart.
  ExpectSpaced(*list, 25.0f);
}

TEST(SelectFeatures, TheBestScoreMatchesAPlainReference) {
  auto img = NoiseImage(200, 160, 0, 200, 17);
  QV_TrackerParams params;
  auto list = NewList(30);
  ASSERT_EQ(selectFeaturesInImage(img.get(), params, list.get(), 0, 1.0f), 0);
  ExpectSpaced(*list, 25.0f);
  EXPECT_GT(Placed(*list), 4);
  // The working image and gradients as the selection makes them, the score in double.
  QV_FloatImage full, working, gx, gy;
  convertToLuminance(*img, full, false);
  ASSERT_EQ(working.create(200, 160), 0);
  // The size stays the same, but the resize is still needed because it applies the smoothing. The
  // steps and parameters must follow the selection's own, since the best position is compared
  // exactly.
  ASSERT_EQ(PLResizePlane(full, working, 4, params.smoothing), 0);
  ASSERT_EQ(computeGradients(working, gx, gy, params.gradientSigma), 0);
  double best = -1.0;
  int bx = 0, by = 0;
  // The 48 pixel border leaves centres in columns 48 to 151 and rows 48 to 111.
  for (int y = 48; y < 160 - 48; ++y)
    for (int x = 48; x < 200 - 48; ++x) {
      double sxx = 0, sxy = 0, syy = 0;
      for (int j = -5; j <= 5; ++j)
        for (int i = -5; i <= 5; ++i) {
          const double a = gx.row(y + j)[x + i], b = gy.row(y + j)[x + i];
          sxx += a * a;
          sxy += a * b;
          syy += b * b;
        }
      // The bracket is twice the smaller eigenvalue of the gradient matrix: sums of 4, 0 and 1
      // give 5 - 3 = 2. It is near zero on flat areas and straight edges and grows only where the
      // picture varies in both directions.
      const double score =
          (sxx + syy - std::sqrt((sxx - syy) * (sxx - syy) + 4 * sxy * sxy)) * 32512.5;
      if (score > best) best = score, bx = x, by = y;
    }
  EXPECT_EQ(list->features[0]->x, float(bx));
  EXPECT_EQ(list->features[0]->y, float(by));
  // The status is an integer, so the 1 covers the lost fraction and the relative part the
  // difference between float and double sums.
  EXPECT_NEAR(list->features[0]->status, best, best * 1e-4 + 1);
}

TEST(SelectFeatures, KeptRecordsHoldTheirPlaceAtAnyScale) {
  auto img = NoiseImage(400, 320, 0, 400, 5);
  for (float scale : {1.0f, 0.5f}) {
    auto list = NewList(40);
    QV_TrackedFeature& kept = *list->features[3];
    kept.x = 200.0f;
    kept.y = 160.0f;
    kept.status = 0;
    // The 1 asks for records with a status of 0 or more to be kept, where the other tests pass 0
    // to have them all replaced.
    ASSERT_EQ(selectFeaturesInImage(img.get(), QV_TrackerParams(), list.get(), 1, scale), 0);
    EXPECT_EQ(kept.x, 200.0f);
    EXPECT_EQ(kept.y, 160.0f);
    EXPECT_EQ(kept.status, 0);
    // New features sit 25 working pixels apart: 25 / scale in the full image.
    ExpectSpaced(*list, 25.0f / scale);
    for (int32_t i = 0; i < 40; ++i) {
      const QV_TrackedFeature& f = *list->features[i];
      if (f.status < 0) {
        // The -1 of an emptied record is scaled back like a position, so at scale 0.5 it reads -2.
        EXPECT_EQ(f.x, -1.0f / scale);
        continue;
      }
      // Working pixels scaled back: whole multiples of 1 / scale.
      EXPECT_EQ(std::fmod(f.x * scale, 1.0f), 0.0f);
      EXPECT_EQ(std::fmod(f.y * scale, 1.0f), 0.0f);
    }
  }
}

TEST(SelectFeatures, TransparencyMarginKeepsFeaturesAwayFromAlphaZero) {
  // Texture only in columns 118..127; alpha 0 left of column 100.
  auto img = NoiseImage(240, 160, 118, 128, 9);
  for (int64_t y = 0; y < 160; ++y)
    for (int64_t x = 0; x < 100; ++x) At<uint8_t>(*img, x, y, 3) = 0;
  // The first opaque column is 100, so a margin of 5 allows x from 105. A margin of 30, cut to 20,
  // allows x from 120.
  for (auto [margin, nearest] : {std::pair{5, 105.0f}, std::pair{30, 120.0f}}) {
    QV_TrackerParams params;
    params.alphaMargin = margin;
    auto list = NewList(20);
    ASSERT_EQ(selectFeaturesInImage(img.get(), params, list.get(), 0, 1.0f), 0);
    // Without a placed feature, leftmost would stay at 1e9 and pass the lower bound without
    // testing anything.
    ASSERT_GT(Placed(*list), 0);
    float leftmost = 1e9f;
    for (int32_t i = 0; i < 20; ++i)
      if (list->features[i]->status >= 0) leftmost = std::min(leftmost, list->features[i]->x);
    EXPECT_GE(leftmost, nearest) << margin;
    // A margin above 20 acts as 20: the stripe's own corners stay reachable.
    if (margin == 30) {
      // An uncut margin of 30 would allow nothing left of column 130, which is already past the
      // stripe.
      EXPECT_LT(leftmost, 130.0f);
    }
  }
}

TEST(SelectFeatures, RefusalsAndThreadCountInvariance) {
  auto img = NoiseImage(150, 130, 0, 150, 3);
  auto list = NewList(10, 2);
  QV_TrackerParams params;
  EXPECT_EQ(selectFeaturesInImage(nullptr, params, list.get(), 0, 1.0f), kPLErrIncompatible);
  EXPECT_EQ(selectFeaturesInImage(img.get(), params, nullptr, 0, 1.0f), kPLErrInvalid);
  EXPECT_EQ(selectFeaturesInImage(img.get(), params, list.get(), 0, 0.0f), kPLErrInvalid);
  auto small = NoiseImage(90, 90, 0, 90, 3); // 45 rows either side of the centre: under 48
  EXPECT_EQ(selectFeaturesInImage(small.get(), params, list.get(), 0, 1.0f), kPLErrInvalid);
  auto half = vtest::NewImage(150, 130, 4, kPLPixelHalf);
  EXPECT_EQ(selectFeaturesInImage(half.get(), params, list.get(), 0, 1.0f), kPLErrInvalid);
  {
    vtest::RefusingAllocator refuse;
    EXPECT_EQ(selectFeaturesInImage(img.get(), params, list.get(), 0, 1.0f), kPLErrMemory);
  }
  EXPECT_EQ(list->features[0]->status, 2); // untouched
  // One thread, eight, and eight on the baseline vector width give the same features.
  std::vector<float> results[3];
  for (int k = 0; k < 3; ++k) {
    // Held for the whole pass of the loop, so that the selection below runs at the chosen level;
    // only the last pass asks for the baseline.
    const PLScopedKernelLevel held(PLKernelFamily::FloatSpans, vtest::BaselineIf(k == 2));
    vtest::WithProcessors(k == 0 ? 1 : 8, [&] {
      // At 0.8 the working image is 120 x 104, which still leaves 24 x 8 positions inside the
      // border of 48. The 0 replaces all records, so no pass can inherit the features of the one
      // before.
      ASSERT_EQ(selectFeaturesInImage(img.get(), params, list.get(), 0, 0.8f), 0);
      for (int32_t i = 0; i < 10; ++i) {
        results[k].push_back(list->features[i]->x);
        results[k].push_back(list->features[i]->y);
        results[k].push_back(float(list->features[i]->status));
      }
    });
  }
  // Compared without a tolerance: neither the split into threads nor the vector width may change a
  // position or a score.
  EXPECT_EQ(results[0], results[1]);
  EXPECT_EQ(results[0], results[2]);
}

} // namespace
