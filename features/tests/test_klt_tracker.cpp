// KLT tracking and the tracker classes: identical, shifted and brightened images, the parameter
// and pyramid-setting tables, the working scale, refusals, aborts and thread-count invariance.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "features/numerics/FloatSpans.h"
#include "features/planes/FloatFilters.h"
#include "features/tracking/KLTTracker.h"
#include "features/tracking/KLTTracking.h"
#include "features_test_util.h"
#include "global_motion_test_util.h"
#include "testsupport/same_bits.h"

namespace klt_tracker_tests {

struct TrackerDeleter {
  void operator()(TalvixFeatureTracker* t) const { destroyTracker(t); }
};
using TrackerPtr = std::unique_ptr<TalvixFeatureTracker, TrackerDeleter>;

// A smooth grey texture of blobs and waves, gain times f(x - dx, y - dy), as float RGBA.
vtest::ImagePtr Texture(int64_t w, int64_t h, float dx = 0.0f, float dy = 0.0f, float gain = 1.0f) {
  auto img = vtest::NewImage(w, h, 4, kPLPixelFloat);
  for (int64_t y = 0; y < h; ++y)
    for (int64_t x = 0; x < w; ++x) {
      const double u = double(x) - dx, v = double(y) - dy;
      double f = 0.5 + 0.2 * std::sin(u * 0.09) * std::cos(v * 0.07) +
                 0.15 * std::sin(u * 0.05 + v * 0.06) + 0.1 * std::cos(u * 0.1 - v * 0.08) +
                 0.06 * std::sin(u * 0.35 + v * 0.1) * std::sin(v * 0.3 - u * 0.05);
      const float g = gain * float(f);
      vtest::Set<float>(*img, x, y, {g, g, g, 1.0f});
    }
  return img;
}

// The matching driver's residual limit: the default 0.008 loses features whose coarse windows
// differ by the interpolation of a fractional move.
TrackerPtr NewTracker(int32_t id, int32_t features) {
  TrackerPtr t(createTracker(id));
  EXPECT_TRUE(t);
  EXPECT_EQ(t->allocate(2, features), 0);
  t->setParam(1, 0.05f);
  return t;
}

// Selects in a, tracks into b; the frame-0 positions and the tracked list.
struct Tracked {
  std::vector<QV_TrackedFeature> before, after;
};
Tracked SelectAndTrack(TalvixFeatureTracker& t, PLImage& a, PLImage& b, int32_t model = 2) {
  Tracked r;
  EXPECT_EQ(t.selectFeatures(&a), 0);
  for (int32_t k = 0; k < t.featureList()->count; ++k)
    r.before.push_back(*t.featureList()->features[k]);
  EXPECT_EQ(t.trackFeatures(&a, &b, model), 0);
  for (int32_t k = 0; k < t.featureList()->count; ++k)
    r.after.push_back(*t.featureList()->features[k]);
  return r;
}

// The step is half the Gauss-Newton step (the two windows' gradients are summed), so a
// feature stops once a step falls below 0.01 with at least that much still to go (more along
// weakly textured directions): each shifted feature lands within 0.15, their mean move within
// 0.01.
TEST(KLTTracking, IdenticalShiftedAndBrightenedImages) {
  struct Case {
    float dx, dy, gain, tolerance;
  } cases[] = {{0, 0, 1, 0}, {3, 2, 1, 0.15f}, {0, 0, 2, 0}};
  auto a = Texture(400, 296);
  for (const Case& c : cases) {
    auto b = Texture(400, 296, c.dx, c.dy, c.gain);
    TrackerPtr t = NewTracker(kKLTTrackerId, 60);
    const Tracked r = SelectAndTrack(*t, *a, *b);
    int32_t tracked = 0;
    double meanX = 0.0, meanY = 0.0;
    for (size_t k = 0; k < r.after.size(); ++k) {
      if (r.before[k].status < 0) continue;
      // A feature moved into the border of the working image is lost there.
      const float x = r.before[k].x + c.dx, y = r.before[k].y + c.dy;
      if (x > 400 - 49 || y > 296 - 49) {
        EXPECT_EQ(r.after[k].status, -1) << k;
        continue;
      }
      ASSERT_EQ(r.after[k].status, 0)
          << k << " " << x << "," << y << " case " << c.dx << " " << c.gain;
      ++tracked;
      EXPECT_NEAR(r.after[k].x, r.before[k].x + c.dx, c.tolerance) << k;
      EXPECT_NEAR(r.after[k].y, r.before[k].y + c.dy, c.tolerance) << k;
      meanX += r.after[k].x - r.before[k].x;
      meanY += r.after[k].y - r.before[k].y;
      if (c.dx == 0 && c.dy == 0) {
        EXPECT_EQ(r.after[k].residual, 0.0f) << k;
      }
    }
    ASSERT_GE(tracked, 20) << c.dx << " " << c.gain;
    EXPECT_NEAR(meanX / tracked, c.dx, 0.01);
    EXPECT_NEAR(meanY / tracked, c.dy, 0.01);
  }
}

// The window step on a plain reference: with the second window the first times 2, alpha is 1/2,
// beta 0 and every difference 0; a flat pair has no gradient and is lost.
TEST(KLTTracking, WindowPiecesAndLostFeatures) {
  QV_FloatImage one, two, flat;
  ASSERT_EQ(one.create(20, 20), 0);
  ASSERT_EQ(two.create(20, 20), 0);
  ASSERT_EQ(flat.create(20, 20), 0);
  for (int64_t i = 0; i < 400; ++i) {
    one.data[i] = float((i * 37) % 23) / 23.0f;
    two.data[i] = 2.0f * one.data[i];
    flat.data[i] = 0.5f;
  }
  float out[25];
  windowDifference(one, two, 7.25f, 8.5f, 7.25f, 8.5f, 5, 5, out);
  for (float v : out) EXPECT_EQ(v, 0.0f);
  windowDifference(flat, flat, 7.0f, 7.0f, 9.0f, 9.0f, 5, 5, out);
  for (float v : out) EXPECT_EQ(v, 0.0f);
  EXPECT_EQ(sumAbsWindow(std::vector<float>{-1.5f, 2.0f, 0.25f}.data(), 3), 3.75f);
  float gxx, gxy, gyy, ex, ey;
  const float x[] = {1, 2}, y[] = {3, -1}, d[] = {0.5f, 2};
  gradientMatrix(x, y, &gxx, &gxy, &gyy, 2);
  errorVector(d, x, y, &ex, &ey, 2);
  EXPECT_EQ(gxx, 5.0f);
  EXPECT_EQ(gxy, 1.0f);
  EXPECT_EQ(gyy, 10.0f);
  EXPECT_EQ(ex, 4.5f);
  EXPECT_EQ(ey, -0.5f);

  QV_TrackerParams params;
  params.windowSize = 5;
  QV_TrackWorker** workers =
      createTrackWorkers(params, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 1.0f, 1);
  ASSERT_NE(workers, nullptr);
  QV_TrackWorker& w = *workers[0];
  float x2 = 9.0f, y2 = 9.0f, residual = -1.0f;
  // A flat pair: det 0 below the minimum determinant.
  EXPECT_EQ(trackFeatureWindow(9, 9, &x2, &y2, &residual, flat, flat, flat, flat, flat, flat, w),
            -1);
  // A window crossing the edge is lost at once.
  x2 = 1.0f;
  EXPECT_EQ(trackFeatureWindow(1, 9, &x2, &y2, &residual, one, one, one, one, one, one, w), -1);
  // With one iteration allowed a feature is lost even when its step converged.
  QV_FloatImage gx, gy;
  ASSERT_EQ(gx.create(20, 20), 0);
  ASSERT_EQ(gy.create(20, 20), 0);
  for (int64_t i = 0; i < 400; ++i)
    gx.data[i] = float(i % 7) - 3.0f, gy.data[i] = float(i % 5) - 2.0f;
  x2 = 9.0f, y2 = 9.0f;
  EXPECT_EQ(trackFeatureWindow(9, 9, &x2, &y2, &residual, one, gx, gy, one, gx, gy, w), 0);
  EXPECT_EQ(residual, 0.0f);
  w.maximumIterations = 1;
  EXPECT_EQ(trackFeatureWindow(9, 9, &x2, &y2, &residual, one, gx, gy, one, gx, gy, w), -1);
  releaseTrackWorkers(workers, 1);
}

// One level on a strongly textured window: a move of (3, 2) is found within 0.01 from a start
// at no move.
TEST(KLTTracking, OneLevelRecoversAShift) {
  QV_FloatImage a, b, ax, ay, bx, by;
  ASSERT_EQ(a.create(64, 64), 0);
  ASSERT_EQ(b.create(64, 64), 0);
  auto f = [](double u, double v) {
    return 0.5 + 0.2 * std::sin(u * 0.3) * std::cos(v * 0.25) + 0.1 * std::sin(u * 0.1 + v * 0.13);
  };
  for (int32_t y = 0; y < 64; ++y)
    for (int32_t x = 0; x < 64; ++x) {
      a.data[y * 64 + x] = float(f(x, y));
      b.data[y * 64 + x] = float(f(x - 3.0, y - 2.0));
    }
  ASSERT_EQ(computeGradients(a, ax, ay, 1.0f), 0);
  ASSERT_EQ(computeGradients(b, bx, by, 1.0f), 0);
  QV_TrackerParams params;
  QV_TrackWorker** workers =
      createTrackWorkers(params, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 1.0f, 1);
  ASSERT_NE(workers, nullptr);
  float x2 = 30.0f, y2 = 31.0f, residual = -1.0f;
  EXPECT_EQ(trackFeatureWindow(30, 31, &x2, &y2, &residual, a, ax, ay, b, bx, by, *workers[0]), 0);
  EXPECT_NEAR(x2, 33.0f, 0.01f);
  EXPECT_NEAR(y2, 33.0f, 0.01f);
  EXPECT_LT(residual, 0.008f);
  releaseTrackWorkers(workers, 1);
}

TEST(KLTTracking, OneAndEightThreadsAgree) {
  auto a = Texture(400, 296), b = Texture(400, 296, 1.3f, -0.7f);
  std::vector<float> results[2];
  for (int k = 0; k < 2; ++k)
    vtest::WithProcessors(k == 0 ? 1 : 8, [&] {
      TrackerPtr t = NewTracker(kKLTTrackerId, 60);
      const Tracked r = SelectAndTrack(*t, *a, *b);
      for (const QV_TrackedFeature& f : r.after) {
        results[k].push_back(f.x);
        results[k].push_back(f.y);
        results[k].push_back(float(f.status));
        results[k].push_back(f.residual);
      }
    });
  EXPECT_EQ(results[0], results[1]);
}

// The wide window sampler against the baseline, bit for bit: window sides that leave row tails,
// fractional positions, and positions whose columns are not consecutive once rounded (x + 1 of
// the float below 16 rounds up to 17).
TEST(KLTTracking, WideWindowSamplingEqualsBaseline) {
  QV_FloatImage planes[6];
  for (int p = 0; p < 6; ++p) {
    ASSERT_EQ(planes[p].create(61, 47), 0);
    for (int64_t i = 0; i < planes[p].pixelCount(); ++i)
      planes[p].data[i] = float((i * 7919 + p * 131) % 1000) / 997.0f - 0.3f;
  }
  const float below8 = std::nextafter(8.0f, 0.0f), below16 = std::nextafter(16.0f, 0.0f);
  const float below32 = std::nextafter(32.0f, 0.0f);
  const float positions[][2] = {{30.0f, 20.0f},     {23.37f, 19.81f},   {below16, 21.5f},
                                {below32, below16}, {below8, 25.0001f}, {41.999f, 25.0001f}};
  for (const int32_t side : {3, 5, 9, 11, 17, 19}) {
    const int32_t n = side * side;
    for (const auto& at : positions) {
      std::vector<float> results[2];
      for (const bool baseline : {false, true}) {
        const PLScopedKernelLevel held(PLKernelFamily::FloatSpans, vtest::BaselineIf(baseline));
        std::vector<float> diff(n), gx(n), gy(n);
        windowDifference(planes[0], planes[3], at[0], at[1], at[0] + 0.6f, at[1] - 1.3f, side, side,
                         diff.data());
        windowGradientSum(planes[1], planes[2], planes[4], planes[5], planes[0], planes[3], at[0],
                          at[1], at[0] - 2.7f, at[1] + 0.45f, side, side, gx.data(), gy.data());
        for (const auto* v : {&diff, &gx, &gy})
          results[baseline].insert(results[baseline].end(), v->begin(), v->end());
      }
      ASSERT_EQ(results[0].size(), results[1].size());
      EXPECT_EQ(
          std::memcmp(results[0].data(), results[1].data(), results[0].size() * sizeof(float)), 0)
          << side << " at " << at[0] << "," << at[1];
    }
  }
}

// Features tracked two at a time, their window sums in shared passes, against one at a time, bit
// for bit: odd sizes, non-finite pixels (NaN, +-inf, -0) under some windows, features placed at
// NaN, on the border and outside, every thread count and kernel level, whole and tiled gradients.
TEST(KLTTracking, TwoWindowsAtATimeEqualOneAtATime) {
  const float nan = std::numeric_limits<float>::quiet_NaN(),
              inf = std::numeric_limits<float>::infinity();
  for (const auto& size : {std::pair<int64_t, int64_t>{401, 297}, {251, 181}}) {
    auto a = Texture(size.first, size.second),
         b = Texture(size.first, size.second, 1.3f, -0.7f, 1.05f);
    // Non-finite pixels spread over the filters' reach, so they sit in one corner: the features
    // whose windows meet them are lost, the others tracked.
    const float odd[] = {nan, inf, -inf, -0.0f};
    for (int k = 0; k < 8; ++k)
      vtest::Set<float>(*b, 20 + 3 * k, 24 + k, {odd[k % 4], odd[(k + 1) % 4], 0.5f, 1.0f});
    for (const int32_t id : {kKLTTrackerId, kKLTGlobalTrackerId}) {
      TrackerPtr t = NewTracker(id, 61);
      ASSERT_EQ(t->selectFeatures(a.get()), 0);
      QV_FeatureList& list = *t->featureList();
      ASSERT_GT(list.count, 8);
      list.features[1]->x = nan;
      list.features[3]->x = -40.0f;
      list.features[5]->y = float(size.second) - 2.0f;
      list.features[7]->x = 1.0f;
      t->storeFeatureList(0);
      std::vector<float> expected;
      for (const int threads : {1, 3, 8})
        for (const bool baseline : {false, true})
          for (const bool whole : {false, true})
            for (const bool single : {true, false}) {
              SCOPED_TRACE(testing::Message()
                           << size.first << " id " << id << " threads " << threads << " baseline "
                           << baseline << " whole " << whole << " single " << single);
              const PLScopedKernelLevel spans(PLKernelFamily::FloatSpans,
                                              vtest::BaselineIf(baseline));
              const PLScopedKernelLevel tiles(PLKernelFamily::TrackerGradientTiles,
                                              vtest::PlainRoadIf(whole));
              const PLScopedKernelLevel pairs(PLKernelFamily::TrackerWindowPairs,
                                              vtest::PlainRoadIf(single));
              std::vector<float> r;
              vtest::WithProcessors(threads, [&] {
                t->extractFeatureList(0);
                EXPECT_EQ(t->trackFeatures(a.get(), b.get(), 2), 0);
                for (int32_t k = 0; k < list.count; ++k) {
                  const QV_TrackedFeature& f = *list.features[k];
                  r.insert(r.end(), {f.x, f.y, float(f.status), f.residual});
                }
              });
              if (expected.empty()) {
                expected = r;
                continue;
              }
              ASSERT_EQ(r.size(), expected.size());
              EXPECT_EQ(std::memcmp(r.data(), expected.data(), r.size() * sizeof(float)), 0);
            }
      // Some features tracked, some lost, so that both roads were taken.
      int32_t tracked = 0;
      for (size_t k = 2; k < expected.size(); k += 4) tracked += expected[k] == 0.0f;
      EXPECT_GE(tracked, 2);
      EXPECT_LT(tracked, list.count);
    }
  }
}

// A tracker keeps its planes from call to call: tracking after calls at other sizes and another
// window, or after the planes were kept from a like call, gives the bits of a fresh tracker.
TEST(KLTTracking, ReusedTrackerMatchesAFreshOne) {
  auto a = Texture(400, 296), b = Texture(400, 296, 1.3f, -0.7f);
  auto c = Texture(250, 180), d = Texture(250, 180, 0.5f, 0.5f);
  auto run = [](TalvixFeatureTracker& t, PLImage& from, PLImage& to) {
    EXPECT_EQ(t.trackFeatures(&from, &to, 3), 0);
    std::vector<float> r;
    for (int32_t k = 0; k < t.featureList()->count; ++k) {
      const QV_TrackedFeature& f = *t.featureList()->features[k];
      r.insert(r.end(), {f.x, f.y, float(f.status), f.residual});
    }
    Transform3x3 m;
    r.push_back(t.globalTransform(m));
    for (int i = 0; i < 3; ++i) r.push_back(float(m.at(2, i)));
    return r;
  };
  for (const int32_t id : {kKLTTrackerId, kKLTGlobalTrackerId}) {
    SCOPED_TRACE(id);
    TrackerPtr fresh = NewTracker(id, 60);
    ASSERT_EQ(fresh->selectFeatures(a.get()), 0);
    fresh->storeFeatureList(0);
    const std::vector<float> expected = run(*fresh, *a, *b);

    TrackerPtr reused = NewTracker(id, 60);
    ASSERT_EQ(reused->selectFeatures(c.get()), 0);
    run(*reused, *c, *d);
    reused->setParam(4, 15.0f);
    run(*reused, *c, *d);
    reused->setParam(4, 11.0f);
    ASSERT_EQ(reused->selectFeatures(a.get()), 0);
    reused->storeFeatureList(0);
    EXPECT_EQ(run(*reused, *a, *b), expected);
    reused->extractFeatureList(0);
    EXPECT_EQ(run(*reused, *a, *b), expected);
  }
}

// A tracker keeps the pyramids of the images it was last handed: along a sequence, in reverse
// and with a picture rewritten in the same buffer, each step gives a fresh tracker's result.
TEST(KLTTracking, KeptPyramidsMatchFreshOnes) {
  auto a = Texture(400, 296), b = Texture(400, 296, 1.3f, -0.7f);
  auto c = Texture(400, 296, -0.8f, 0.9f, 1.1f);
  auto step = [](TalvixFeatureTracker& t, PLImage& from, PLImage& to) {
    t.extractFeatureList(0);
    EXPECT_EQ(t.trackFeatures(&from, &to, 3), 0);
    std::vector<float> r;
    for (int32_t k = 0; k < t.featureList()->count; ++k) {
      const QV_TrackedFeature& f = *t.featureList()->features[k];
      r.insert(r.end(), {f.x, f.y, float(f.status), f.residual});
    }
    return r;
  };
  auto selected = [&](int32_t id) {
    TrackerPtr t = NewTracker(id, 60);
    EXPECT_EQ(t->selectFeatures(a.get()), 0);
    t->storeFeatureList(0);
    return t;
  };
  for (const int32_t id : {kKLTTrackerId, kKLTGlobalTrackerId}) {
    SCOPED_TRACE(id);
    auto fresh = [&](PLImage& from, PLImage& to) { return step(*selected(id), from, to); };
    auto moved = vtest::CopyOf(*b);
    TrackerPtr kept = selected(id);
    EXPECT_EQ(step(*kept, *a, *moved), fresh(*a, *b));
    EXPECT_EQ(step(*kept, *moved, *a), fresh(*b, *a));
    vtest::CopyLogical(*moved, *c); // the same buffer, another picture
    EXPECT_EQ(step(*kept, *a, *moved), fresh(*a, *c));
    EXPECT_EQ(step(*kept, *moved, *b), fresh(*c, *b));
    // Pairs of unrelated images (where the tracker stops copying its second images), then a
    // sequence starting from the last second image, its buffer rewritten between two steps.
    struct Step {
      PLImage *from, *to;
      const PLImage* rewriteWith; // moved gets this picture before the step
      PLImage *freshFrom, *freshTo;
    };
    for (const Step& s : {Step{a.get(), b.get(), nullptr, a.get(), b.get()},
                          Step{c.get(), a.get(), nullptr, c.get(), a.get()},
                          Step{b.get(), c.get(), nullptr, b.get(), c.get()},
                          Step{c.get(), moved.get(), a.get(), c.get(), a.get()},
                          Step{moved.get(), c.get(), b.get(), b.get(), c.get()},
                          Step{c.get(), moved.get(), a.get(), c.get(), a.get()},
                          Step{moved.get(), b.get(), nullptr, a.get(), b.get()},
                          Step{b.get(), c.get(), nullptr, b.get(), c.get()}}) {
      if (s.rewriteWith) vtest::CopyLogical(*moved, *s.rewriteWith);
      EXPECT_EQ(step(*kept, *s.from, *s.to), fresh(*s.freshFrom, *s.freshTo));
    }
  }
}

TEST(KLTTracker, PyramidSettingsTable) {
  struct Case {
    int32_t window;
    bool global;
    int32_t storedWindow, levels, subsampling, border;
  } cases[] = {
      {11, false, 11, 2, 8, 48}, {10, false, 11, 2, 8, 48}, {7, false, 7, 3, 4, 80},
      {7, true, 7, 3, 8, 256},   {1, false, 3, 4, 4, 192},  {63, false, 63, 1, 8, 35},
      {61, false, 61, 2, 2, 68}, {13, false, 13, 2, 4, 32}, {21, true, 21, 2, 2, 28},
  };
  for (const Case& c : cases) {
    TrackerPtr t(createTracker(c.global ? kKLTGlobalTrackerId : kKLTTrackerId));
    ASSERT_TRUE(t);
    t->setParam(4, float(c.window));
    const QV_TrackerParams& p = t->params();
    EXPECT_EQ(p.windowSize, c.storedWindow) << c.window;
    EXPECT_EQ(p.pyramidLevels, c.levels) << c.window;
    EXPECT_EQ(p.subsampling, c.subsampling) << c.window;
    EXPECT_EQ(p.border, c.border) << c.window;
  }
}

TEST(KLTTracker, ParameterTable) {
  struct Case {
    int32_t index;
    float set, get;
    bool global;
  } cases[] = {
      {0, 12.9f, 12.0f, false}, {1, 0.05f, 0.05f, false},   {2, 2.0f, 2.0f, false},
      {2, 0.0f, 0.0f, true},    {3, 200.7f, 200.0f, false}, {4, 10.0f, 11.0f, true},
      {5, -3.5f, -3.0f, false}, {6, 1.0f, 0.0f, false},     {6, 2.0f, 2.0f, true},
      {7, 5.0f, 0.0f, true},    {-1, 5.0f, 0.0f, false},    {0, 1e30f, 2147483647.0f, false},
  };
  for (const Case& c : cases) {
    TrackerPtr t(createTracker(c.global ? kKLTGlobalTrackerId : kKLTTrackerId));
    ASSERT_TRUE(t);
    t->setParam(c.index, c.set);
    EXPECT_EQ(t->getParam(c.index), c.get) << c.index << " " << c.set;
  }
  TrackerPtr t(createTracker(kKLTTrackerId));
  EXPECT_EQ(t->getParam(2), 4.0f); // the default smoothing 2.0 reads back through the set form
  t->setParam(2, 2.0f);
  EXPECT_EQ(t->params().smoothing, 1.5f);
  // Allocating again restores the settable defaults; the pyramid settings computed for the
  // last window (7: 3 levels, subsampling 4, border 80) keep their values.
  t->setParam(4, 7.0f);
  ASSERT_EQ(t->allocate(2, 5), 0);
  ASSERT_EQ(t->allocate(2, 5), 0);
  EXPECT_EQ(t->params().windowSize, 11);
  EXPECT_EQ(t->params().pyramidLevels, 3);
  EXPECT_EQ(t->params().subsampling, 4);
  EXPECT_EQ(t->params().border, 80);
  // Setting the window again computes them anew.
  t->setParam(4, 11.0f);
  EXPECT_EQ(t->params().border, 48);
  EXPECT_EQ(t->typeId(), kKLTTrackerId);
  EXPECT_EQ(createTracker(12345), nullptr);
  destroyTracker(nullptr);
}

TEST(KLTTracker, WorkingScaleTable) {
  struct Case {
    int32_t w, h;
    bool global;
    float scale;
    int32_t W, H;
  } cases[] = {
      {1920, 1080, false, 720.0f / 1080.0f, 1280, 720},
      {1920, 1080, true, 720.0f / 1920.0f, 720, 405},
      {400, 300, false, 1.0f, 400, 300},
      {300, 800, true, 720.0f / 800.0f, 270, 720},
      {721, 721, false, 720.0f / 721.0f, 720, 720},
  };
  for (const Case& c : cases) {
    int32_t W = 0, H = 0;
    EXPECT_EQ(trackerWorkingScale(c.w, c.h, c.global, &W, &H), c.scale) << c.w << "x" << c.h;
    EXPECT_EQ(W, c.W);
    EXPECT_EQ(H, c.H);
  }
}

int AlwaysStop(void*) { return 1; }

TEST(KLTTracker, ListsRefusalsAndAborts) {
  TrackerPtr t = NewTracker(kKLTTrackerId, 4);
  auto a = Texture(400, 296), small = Texture(90, 90);
  // 45 rows either side of the centre leave no room for the border of 48.
  EXPECT_EQ(t->selectFeatures(small.get()), kPLErrInvalid);
  EXPECT_EQ(t->trackFeatures(small.get(), small.get()), kPLErrInvalid);
  EXPECT_EQ(t->selectFeatures(nullptr), kPLErrIncompatible);
  EXPECT_EQ(t->trackFeatures(a.get(), nullptr), kPLErrIncompatible);
  auto wider = Texture(404, 296);
  EXPECT_EQ(t->trackFeatures(a.get(), wider.get()), kPLErrInvalid); // one grid for both images

  ASSERT_EQ(t->selectFeatures(a.get()), 0);
  EXPECT_EQ(t->countRemaining(), 4);
  t->storeFeatureList(0);
  const QV_TrackedFeature kept = *t->featureList()->features[2];
  EXPECT_EQ(t->replaceLostFeatures(a.get()), 0); // none lost: untouched
  EXPECT_EQ(t->featureList()->features[2]->x, kept.x);
  t->featureList()->features[2]->status = -1;
  EXPECT_EQ(t->countRemaining(), 3);
  t->storeFeatureList(1);
  t->extractFeatureList(0);
  EXPECT_EQ(t->featureList()->features[2]->status, kept.status);
  t->extractFeatureHistory(2);
  EXPECT_EQ(t->featureHistory()->features[0]->x, kept.x);
  EXPECT_EQ(t->featureHistory()->features[1]->status, -1);
  t->storeFeatureList(2); // outside the table: nothing
  EXPECT_EQ(t->featureTable()->cell(2, 1).status, -1);

  Transform3x3 m;
  m.at(0, 0) = 3.0;
  EXPECT_EQ(t->globalTransform(m), 0.0f);
  EXPECT_TRUE(m.isIdentity());

  // An abort releases the lists; the tracker must be allocated again.
  t->setCallback(&AlwaysStop, nullptr);
  EXPECT_EQ(t->trackFeatures(a.get(), a.get()), kPLErrAborted);
  EXPECT_EQ(t->featureList(), nullptr);
  EXPECT_EQ(t->selectFeatures(a.get()), kPLErrInvalid);
  {
    vtest::RefusingAllocator refuse;
    EXPECT_EQ(t->allocate(2, 4), kPLErrMemory);
    EXPECT_EQ(t->featureList(), nullptr);
    EXPECT_EQ(createTracker(kKLTTrackerId), nullptr);
  }
}

// The global tracker tracks like the KLT tracker and estimates the motion of the whole image.
TEST(KLTGlobalTracker, TracksAndEstimatesTheShift) {
  auto a = Texture(400, 296), b = Texture(400, 296, 3.0f, 2.0f);
  TrackerPtr t = NewTracker(kKLTGlobalTrackerId, 60);
  const Tracked r = SelectAndTrack(*t, *a, *b, 3);
  int32_t tracked = 0;
  for (size_t k = 0; k < r.after.size(); ++k)
    if (r.before[k].status >= 0 && r.after[k].status == 0) {
      ++tracked;
      EXPECT_NEAR(r.after[k].x, r.before[k].x + 3.0f, 0.15f);
      EXPECT_NEAR(r.after[k].y, r.before[k].y + 2.0f, 0.15f);
    }
  EXPECT_GE(tracked, 20);
  Transform3x3 similarity, rigid, translation;
  t->globalTransform(similarity);
  t->globalTransformB(rigid);
  t->globalTransformC(translation);
  for (const Transform3x3* m : {&similarity, &rigid, &translation}) {
    EXPECT_NEAR(m->at(2, 0), 3.0, 0.05);
    EXPECT_NEAR(m->at(2, 1), 2.0, 0.05);
  }
  EXPECT_EQ(translation.at(0, 1), 0.0);
}

// The global tracker goes on from frame to frame: a second step (b to c) estimates that step's
// motion as a fresh tracker would. On the wave picture the translation estimate of b to c fails
// (its periodic content leads the coarse levels astray): 7, the estimation's failure, for a
// fresh tracker alike; the smooth texture gives each step's shift.
TEST(KLTGlobalTracker, ASecondStepEstimatesAsAFreshTracker) {
  const auto texture = [](double dx, double dy) {
    QV_FloatImage plane;
    gmtest::MakeImage(plane, 480, 320, gmtest::Translation(dx, dy));
    auto img = vtest::NewImage(480, 320, 4, kPLPixelFloat);
    for (int32_t y = 0; y < 320; ++y)
      for (int32_t x = 0; x < 480; ++x) {
        const float g = plane.row(y)[x];
        vtest::Set<float>(*img, x, y, {g, g, g, 1.0f});
      }
    return img;
  };
  const auto waves = [](double dx, double dy) {
    return vtest::TexturedPicture(480, 320, kPLPixelFloat, 91u, dx, dy, 4, 0.0);
  };
  struct Case {
    const char* name;
    vtest::ImagePtr a, b, c;
    int32_t secondCode;
  } cases[] = {{"texture", texture(0, 0), texture(2.0, -1.0), texture(3.5, -0.5), 0},
               {"waves", waves(0, 0), waves(2.3, -1.4), waves(3.9, -0.6), kPLErrIncompatible}};
  for (Case& c : cases)
    for (int32_t model : {0, 3}) {
      TrackerPtr t = NewTracker(kKLTGlobalTrackerId, 60);
      ASSERT_EQ(t->selectFeatures(c.a.get()), 0);
      ASSERT_EQ(t->trackFeatures(c.a.get(), c.b.get(), model), 0) << c.name << " " << model;
      const int32_t second = t->trackFeatures(c.b.get(), c.c.get(), model);
      EXPECT_EQ(second, c.secondCode) << c.name << " " << model;
      TrackerPtr fresh = NewTracker(kKLTGlobalTrackerId, 60);
      ASSERT_EQ(fresh->selectFeatures(c.b.get()), 0);
      EXPECT_EQ(fresh->trackFeatures(c.b.get(), c.c.get(), model), second)
          << c.name << " " << model;
      if (second != 0) continue;
      Transform3x3 m, f;
      t->globalTransform(m);
      fresh->globalTransform(f);
      EXPECT_EQ(std::memcmp(m.m, f.m, sizeof m.m), 0) << c.name << " " << model;
      EXPECT_NEAR(m.at(2, 0), 1.5, 0.1) << c.name << " " << model;
      EXPECT_NEAR(m.at(2, 1), 0.5, 0.1) << c.name << " " << model;
    }
}

} // namespace klt_tracker_tests
