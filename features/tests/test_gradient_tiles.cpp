// Gradients written tile by tile as the tracking windows reach them, against the whole planes
// to the bit: the tiles alone, then whole tracking calls with features scattered, clustered,
// near and outside the borders.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "features/numerics/FloatSpans.h"
#include "features/planes/FloatFilters.h"
#include "features/tracking/FloatPyramid.h"
#include "features/tracking/GradientTiles.h"
#include "features/tracking/KLTTracker.h"
#include "features_test_util.h"
#include "image/core/SimdLevel.h"
#include "testsupport/same_bits.h"

namespace {

struct PyramidDeleter {
  void operator()(QV_FloatPyramid* p) const { releasePyramid(p); }
};
using PyramidPtr = std::unique_ptr<QV_FloatPyramid, PyramidDeleter>;

PyramidPtr Pyramid(int32_t w, int32_t h, int32_t levels) {
  PyramidPtr p(createPyramid(w, h, 2, levels));
  EXPECT_TRUE(p);
  return p;
}

void Fill(QV_FloatPyramid& p, float value) {
  for (int32_t l = 0; l < p.levelCount; ++l)
    std::fill(p.levels[l]->data, p.levels[l]->data + p.levels[l]->pixelCount(), value);
}

// check() at the baseline width and at the widest the processor has.
template <class Check> void AtEveryWidth(Check check) {
  vtest::AtEveryKernelLevel(PLKernelFamily::FloatSpans, check);
}

// Planes of odd and tiny sizes (narrower and shorter than the kernels, one tile, a part tile),
// with a few non-finite samples, and sigmas of narrow to wide kernels: rectangles ensured from
// several threads at once write the whole planes' samples, and a sample outside every rectangle
// stays as it was.
TEST(GradientTiles, EnsuredRectanglesEqualTheWholePlanes) {
  const int32_t sizes[][2] = {{1, 1},  {5, 4},   {7, 9},   {16, 8},
                              {17, 8}, {33, 19}, {61, 47}, {130, 70}};
  const float sigmas[] = {1.0f, 0.6f, 2.5f, 9.0f};
  const float unwritten = std::numeric_limits<float>::quiet_NaN();
  AtEveryWidth([&] {
    for (const auto& size : sizes)
      for (const float sigma : sigmas)
        for (const int32_t threads : vtest::kSameBitsThreads) {
          SCOPED_TRACE(testing::Message() << size[0] << "x" << size[1] << " sigma " << sigma
                                          << " threads " << threads);
          const int32_t levels = size[0] >= 2 && size[1] >= 2 ? 2 : 1;
          PyramidPtr image = Pyramid(size[0], size[1], levels);
          PyramidPtr wholeX = Pyramid(size[0], size[1], levels),
                     wholeY = Pyramid(size[0], size[1], levels);
          PyramidPtr tileX = Pyramid(size[0], size[1], levels),
                     tileY = Pyramid(size[0], size[1], levels);
          std::mt19937 rng(uint32_t(size[0] * 131 + size[1]));
          std::uniform_real_distribution<float> u(-0.5f, 1.5f);
          for (int32_t l = 0; l < levels; ++l)
            for (int64_t i = 0; i < image->levels[l]->pixelCount(); ++i)
              image->levels[l]->data[i] = u(rng);
          // A few non-finite samples and a negative zero, whose spread the tiles must match.
          const float odd[] = {unwritten, std::numeric_limits<float>::infinity(),
                               -std::numeric_limits<float>::infinity(), -0.0f};
          for (int32_t l = 0; l < levels; ++l)
            for (int32_t k = 0; k < 4; ++k)
              image->levels[l]
                  ->data[(int64_t(k) * 7919 + l * 31) % image->levels[l]->pixelCount()] = odd[k];
          ASSERT_EQ(computePyramidGradients(*image, *wholeX, *wholeY, sigma), 0);
          Fill(*tileX, unwritten);
          Fill(*tileY, unwritten);
          QV_GradientTiles tiles;
          ASSERT_TRUE(tiles.reset(*image, *tileX, *tileY, sigma));
          // Rectangles of window size about random centres, some reaching past the plane.
          struct Rect {
            int32_t level, x0, y0, x1, y1;
          };
          std::vector<Rect> rects;
          for (int32_t k = 0; k < 24; ++k) {
            const int32_t l = k % levels;
            const int32_t w = image->levels[l]->width, h = image->levels[l]->height;
            const int32_t cx = int32_t(rng() % uint32_t(w + 8)) - 4,
                          cy = int32_t(rng() % uint32_t(h + 8)) - 4;
            rects.push_back({l, cx - 6, cy - 6, cx + 6, cy + 6});
          }
          std::vector<float> scratch(size_t(tiles.scratchFloats()) * size_t(threads));
          vtest::WithProcessors(threads, [&] {
            ParallelForRows(threads, int32_t(rects.size()),
                            [&](int32_t t, bool, int32_t first, int32_t last) {
                              for (int32_t k = first; k <= last; ++k) {
                                const Rect& r = rects[size_t(k)];
                                tiles.ensure(r.level, r.x0, r.y0, r.x1, r.y1,
                                             scratch.data() + t * tiles.scratchFloats());
                              }
                            });
          });
          for (int32_t l = 0; l < levels; ++l) {
            const QV_FloatImage &wx = *wholeX->levels[l], &wy = *wholeY->levels[l];
            const QV_FloatImage &tx = *tileX->levels[l], &ty = *tileY->levels[l];
            for (int32_t y = 0; y < wx.height; ++y)
              for (int32_t x = 0; x < wx.width; ++x) {
                bool inRect = false;
                for (const Rect& r : rects)
                  inRect =
                      inRect || (r.level == l && x >= r.x0 && x <= r.x1 && y >= r.y0 && y <= r.y1);
                const float gx = tx.row(y)[x], gy = ty.row(y)[x];
                if (inRect) {
                  ASSERT_EQ(std::memcmp(&gx, &wx.row(y)[x], sizeof(float)), 0)
                      << "x level " << l << " at " << x << "," << y;
                  ASSERT_EQ(std::memcmp(&gy, &wy.row(y)[x], sizeof(float)), 0)
                      << "y level " << l << " at " << x << "," << y;
                } else if (!std::isnan(gx)) {
                  // Written as part of a tile that a rectangle reached: still the whole plane's.
                  ASSERT_EQ(std::memcmp(&gx, &wx.row(y)[x], sizeof(float)), 0)
                      << "x level " << l << " at " << x << "," << y;
                  ASSERT_EQ(std::memcmp(&gy, &wy.row(y)[x], sizeof(float)), 0)
                      << "y level " << l << " at " << x << "," << y;
                }
              }
          }
          // A reset forgets what was written: the next rectangle is written anew.
          Fill(*tileX, unwritten);
          ASSERT_TRUE(tiles.reset(*image, *tileX, *tileY, sigma));
          tiles.ensure(0, 0, 0, 0, 0, scratch.data());
          EXPECT_EQ(
              std::memcmp(&tileX->levels[0]->data[0], &wholeX->levels[0]->data[0], sizeof(float)),
              0);
        }
  });
}

// Kernels the passes refuse and pyramids that do not match leave nothing held, so that the
// caller takes the whole planes (which report the failure).
TEST(GradientTiles, RefusesWhatTheWholePlanesRefuse) {
  PyramidPtr image = Pyramid(40, 30, 2), gx = Pyramid(40, 30, 2), gy = Pyramid(40, 30, 2);
  PyramidPtr other = Pyramid(41, 30, 2), oneLevel = Pyramid(40, 30, 1);
  Fill(*image, 0.5f);
  QV_GradientTiles tiles;
  for (const float sigma : {0.0f, -1.0f, 0.1f, std::numeric_limits<float>::quiet_NaN()}) {
    EXPECT_FALSE(tiles.reset(*image, *gx, *gy, sigma)) << sigma;
    EXPECT_FALSE(tiles.ready());
    EXPECT_NE(computePyramidGradients(*image, *gx, *gy, sigma), 0) << sigma;
  }
  EXPECT_FALSE(tiles.reset(*image, *other, *gy, 1.0f));
  EXPECT_FALSE(tiles.reset(*image, *gx, *oneLevel, 1.0f));
  EXPECT_FALSE(tiles.reset(*image, *image, *gy, 1.0f)); // gradients over the image itself
  EXPECT_TRUE(tiles.reset(*image, *gx, *gy, 1.0f));
  EXPECT_TRUE(tiles.ready());
  tiles.clear();
  EXPECT_FALSE(tiles.ready());
}

struct TrackerDeleter {
  void operator()(TalvixFeatureTracker* t) const { destroyTracker(t); }
};
using TrackerPtr = std::unique_ptr<TalvixFeatureTracker, TrackerDeleter>;

// Tracking with gradient tiles against whole gradient planes, to the bit: both trackers, an odd
// size, features scattered, clustered, near and past the borders, as new pairs and along a
// sequence (kept pyramids), on 1, 3 and 8 threads.
TEST(GradientTiles, TrackingEqualsWholeGradientPlanes) {
  const int64_t w = 403, h = 297;
  auto a = vtest::TexturedPicture(w, h, kPLPixelFloat, 17u, 0.0, 0.0, 4, 0.0);
  auto b = vtest::TexturedPicture(w, h, kPLPixelFloat, 17u, 2.3, -1.4, 4, 0.0);
  auto c = vtest::TexturedPicture(w, h, kPLPixelFloat, 17u, 3.9, -0.6, 4, 0.0);
  // Scattered over the image, clustered about one point, along and just past every border,
  // and far outside.
  std::vector<std::pair<float, float>> points;
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> ux(0.0f, float(w)), uy(0.0f, float(h)), near(-3.0f, 3.0f);
  for (int i = 0; i < 60; ++i) points.emplace_back(ux(rng), uy(rng));
  for (int i = 0; i < 30; ++i) points.emplace_back(200.0f + near(rng), 150.0f + near(rng));
  for (const float d : {0.0f, 1.5f, 9.0f, 40.0f, 49.7f, 60.0f}) {
    points.emplace_back(d, uy(rng));
    points.emplace_back(float(w) - 1.0f - d, uy(rng));
    points.emplace_back(ux(rng), d);
    points.emplace_back(ux(rng), float(h) - 1.0f - d);
  }
  points.emplace_back(-5.0f, 20.0f);
  points.emplace_back(float(w) + 30.0f, float(h) + 2.0f);
  const int32_t count = int32_t(points.size());
  // The list records after each call of the sequence a -> b, b -> c, c -> a, then the new pair
  // a -> c.
  auto run = [&](int32_t id, bool whole) {
    const PLScopedKernelLevel tiles(PLKernelFamily::TrackerGradientTiles,
                                    vtest::PlainRoadIf(whole));
    TrackerPtr t(createTracker(id));
    EXPECT_TRUE(t);
    EXPECT_EQ(t->allocate(2, count), 0);
    t->setParam(1, 0.05f);
    std::vector<QV_TrackedFeature> out;
    PLImage* const steps[][2] = {
        {a.get(), b.get()}, {b.get(), c.get()}, {c.get(), a.get()}, {a.get(), c.get()}};
    for (const auto& step : steps) {
      for (int32_t k = 0; k < count; ++k) {
        QV_TrackedFeature& f = *t->featureList()->features[k];
        f.x = points[size_t(k)].first;
        f.y = points[size_t(k)].second;
        f.status = 0;
        f.residual = 0.0f;
      }
      EXPECT_EQ(t->trackFeatures(step[0], step[1], 3), 0);
      for (int32_t k = 0; k < count; ++k) out.push_back(*t->featureList()->features[k]);
    }
    return out;
  };
  AtEveryWidth([&] {
    for (const int32_t id : {kKLTTrackerId, kKLTGlobalTrackerId}) {
      const std::vector<QV_TrackedFeature> expected = run(id, true);
      int32_t tracked = 0;
      for (const QV_TrackedFeature& f : expected) tracked += f.status == 0;
      EXPECT_GT(tracked, count); // most features of the four calls are kept
      for (const int32_t threads : vtest::kSameBitsThreads) {
        vtest::Processors guard(threads);
        const std::vector<QV_TrackedFeature> got = run(id, false);
        ASSERT_EQ(got.size(), expected.size());
        for (size_t k = 0; k < got.size(); ++k)
          EXPECT_EQ(std::memcmp(&got[k], &expected[k], sizeof(QV_TrackedFeature)), 0)
              << "tracker " << id << " threads " << threads << " record " << k % size_t(count)
              << " call " << k / size_t(count);
      }
    }
  });
}

} // namespace
