// The global motion estimation: the coarse-to-fine schedule, the constraint estimator and the
// estimator's kinds, sequences and failures, on textures moved by known motions.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "features/motion/GlobalConstraintEstimator.h"
#include "features/motion/GlobalMotionEstimator.h"
#include "features/motion/GlobalMotionSchedule.h"
#include "features_test_util.h"
#include "global_motion_test_util.h"
#include "testsupport/same_bits.h"

namespace {

using gmtest::MakeImage;
using gmtest::RotationScale;
using gmtest::Translation;

// Two filled scale spaces and the work pyramids of one coarse-to-fine run.
struct ScheduleFixture {
  ScheduleFixture(int32_t w, int32_t h, const Transform3x3& motion) : width(w), height(h) {
    QV_FloatImage a, b;
    MakeImage(a, w, h);
    MakeImage(b, w, h, motion);
    levels = globalMotionLevelCount(std::max(w, h));
    EXPECT_EQ(first.build(h, w, levels), 0);
    EXPECT_EQ(second.build(h, w, levels), 0);
    EXPECT_EQ(first.fill(a.data), 0);
    EXPECT_EQ(second.fill(b.data), 0);
    int32_t top = levels - 1;
    EXPECT_TRUE(allocFloatPyramid(weights, h, w, &top));
    EXPECT_TRUE(prepareEstimatorPyramids(h, w, &top, &allocated, gradXw, gradYw, residual, mask));
    std::fill(mask[0].data, mask[0].data + int64_t(w) * h, uint16_t(255));
  }
  ~ScheduleFixture() {
    freePyramid(weights, kPyramidRecords);
    freeEstimatorPyramids(kPyramidRecords, &allocated, gradXw, gradYw, residual, mask);
  }

  bool Run(GlobalMotionModel& model) {
    CoarseToFineRun run;
    return Run(model, run);
  }
  // With the settings of run (scale mode, plain weights, iterations); run keeps the outputs.
  bool Run(GlobalMotionModel& model, CoarseToFineRun& run) {
    run.model = &model;
    run.maxLevel = levels - 1;
    run.usePyramids(first, second, mask, gradXw, gradYw, residual, weights);
    return estimateCoarseToFine(run);
  }

  GlobalMotionModel Target(int32_t kind) const {
    GlobalMotionModel m;
    m.kind = kind;
    m.paramCount = uint8_t(kind + 1);
    m.brightness = 1;
    m.cx = width * 0.5;
    m.cy = height * 0.5;
    m.box[2] = width;
    m.box[3] = height;
    return m;
  }

  int32_t width, height, levels = 0;
  QV_GaussianScaleSpace first, second;
  FloatLevel gradXw[kPyramidRecords], gradYw[kPyramidRecords], residual[kPyramidRecords],
      weights[kPyramidRecords];
  ShortLevel mask[kPyramidRecords];
  uint8_t allocated = 0;
};

TEST(GlobalMotion, LevelCounts) {
  const int32_t cases[][2] = {{100, 4}, {640, 6}, {720, 6}, {1920, 8}, {2400, 9}, {3200, 10}};
  for (auto& c : cases) EXPECT_EQ(globalMotionLevelCount(c[0]), c[1]) << c[0];
}

TEST(GlobalMotion, CoarseToFineTranslation) {
  ScheduleFixture moved(240, 180, Translation(3.0, -2.0));
  GlobalMotionModel m = moved.Target(1);
  ASSERT_TRUE(moved.Run(m));
  EXPECT_NEAR(m.params[kMotionTx], 3.0, 0.1);
  EXPECT_NEAR(m.params[kMotionTy], -2.0, 0.1);
  EXPECT_EQ(m.cx, 120.0); // the centre comes back at level 0

  ScheduleFixture same(240, 180, Transform3x3());
  GlobalMotionModel z = same.Target(3);
  ASSERT_TRUE(same.Run(z));
  for (double p : z.params) EXPECT_EQ(p, 0.0);

  // Fewer support pixels than 5 x the parameter count on every level: refused, model untouched.
  std::fill(same.mask[0].data, same.mask[0].data + 240 * 180, uint16_t(0));
  for (int32_t i = 0; i < 9; ++i) same.mask[0].data[240 * 50 + 50 + i] = 255;
  GlobalMotionModel few = same.Target(1);
  few.params[kMotionTx] = 7.0;
  EXPECT_FALSE(same.Run(few));
  EXPECT_EQ(few.params[kMotionTx], 7.0);
  same.mask[0].data[240 * 50 + 60] = 255;
  EXPECT_TRUE(same.Run(few));
}

// The final robust scale from the residuals after the warm-up (mode 1: 2.5 standard deviations,
// mode 2: 4.7 median absolute deviations) or the stored one (mode 0), plain least squares instead
// of reweighting, and the warm-up alone (no iterations on the levels): every setting finds the
// translation; the scale used comes back.
TEST(GlobalMotion, ScaleModesPlainWeightsAndWarmUp) {
  ScheduleFixture moved(240, 180, Translation(3.0, -2.0));
  struct Case {
    const char* what;
    int32_t scaleMode;
    uint8_t plainWeights;
    int32_t levelIterations;
    double tolerance;
  };
  const Case cases[] = {{"stored scale", 0, 0, 7, 0.1},
                        {"2.5 sd", 1, 0, 7, 0.1},
                        {"4.7 MAD", 2, 0, 7, 0.1},
                        {"plain weights", 0, 1, 7, 0.1},
                        {"plain weights, 4.7 MAD", 2, 1, 7, 0.1},
                        {"warm-up only", 0, 0, 0, 0.75}};
  double scales[3] = {};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GlobalMotionModel m = moved.Target(1);
    CoarseToFineRun run;
    run.scaleMode = c.scaleMode;
    run.plainWeights = c.plainWeights;
    run.levelIterations = c.levelIterations;
    ASSERT_TRUE(moved.Run(m, run));
    EXPECT_NEAR(m.params[kMotionTx], 3.0, c.tolerance);
    EXPECT_NEAR(m.params[kMotionTy], -2.0, c.tolerance);
    if (c.plainWeights == 0 && c.levelIterations > 0) scales[c.scaleMode] = run.storedScale;
    EXPECT_TRUE(std::isfinite(run.storedScale));
  }
  // Mode 0 keeps the stored 8; the others measure the residuals, which differ.
  EXPECT_EQ(scales[0], 8.0);
  EXPECT_GT(scales[1], 0.0);
  EXPECT_GT(scales[2], 0.0);
  EXPECT_NE(scales[1], 8.0);
  EXPECT_NE(scales[2], 8.0);
  EXPECT_NE(scales[1], scales[2]);
}

// The schedule pinned to the bit on one, three and eight workers, for every kind, scale mode
// and weighting, with start and upgrade caps, a coarser end level, and an end level above the
// start cap (the zero motion): the parameters, the centre, the scale, the caps and the weights of
// the end level.
TEST(GlobalMotion, ScheduleGivesThePinnedBits) {
  struct Case {
    int32_t kind, scaleMode;
    uint8_t plainWeights;
    bool capsSet;
    int32_t startCap, upgradeCap, endLevel;
  };
  const Case cases[] = {{1, 0, 0, false, -1, -1, 0}, {2, 1, 0, false, -1, -1, 0},
                        {3, 2, 0, false, -1, -1, 0}, {3, 0, 1, false, -1, -1, 0},
                        {3, 1, 0, true, 3, 1, 0},    {2, 0, 0, false, -1, -1, 1},
                        {3, 0, 0, true, 0, 0, 1}};
  for (int32_t threads : vtest::kSameBitsThreads) {
    vtest::Processors guard(threads);
    ScheduleFixture moved(240, 180, RotationScale(1.5, 1.02, 120.0, 90.0));
    vtest::Fnv64 h;
    for (const Case& c : cases) {
      for (int32_t l = 0; l < moved.levels; ++l)
        std::fill(moved.weights[l].data,
                  moved.weights[l].data + int64_t(moved.weights[l].width) * moved.weights[l].height,
                  -1.0f);
      GlobalMotionModel m = moved.Target(c.kind);
      CoarseToFineRun run;
      run.scaleMode = c.scaleMode;
      run.plainWeights = c.plainWeights;
      run.capsSet = c.capsSet;
      run.startCapSetting = c.startCap;
      run.upgradeCapSetting = c.upgradeCap;
      run.endLevel = c.endLevel;
      h.Value(moved.Run(m, run));
      h.Value(m.params);
      h.Value(m.cx);
      h.Value(m.cy);
      h.Value(run.storedScale);
      h.Value(run.startCap);
      h.Value(run.upgradeCap);
      const FloatLevel& w = moved.weights[c.endLevel];
      h.Add(w.data, size_t(w.width) * size_t(w.height) * sizeof(float));
    }
    EXPECT_EQ(vtest::Hex(h.h), vtest::Hex(0x7c357632d8d75a7bull)) << "threads " << threads;
  }
}

TEST(GlobalMotion, StartLevelAndLevelBox) {
  int32_t box[4] = {10, 6, 100, 50}, out[4];
  levelBox(box, 0, out);
  EXPECT_EQ(out[0], 11);
  EXPECT_EQ(out[3], 50);
  levelBox(box, 2, out);
  EXPECT_EQ(out[0], 3);
  EXPECT_EQ(out[1], 2);
  EXPECT_EQ(out[2], 25);
  EXPECT_EQ(out[3], 12);

  ShortLevel mask[2];
  std::vector<uint16_t> fine(64 * 64, 255), coarse(32 * 32, 0);
  mask[0] = {fine.data(), 64, 64};
  mask[1] = {coarse.data(), 32, 32};
  const int32_t whole[4] = {0, 0, 64, 64};
  int32_t count = 0;
  EXPECT_EQ(findStartLevel(mask, 255, 2, 20, whole, &count), 0);
  EXPECT_EQ(count, 63 * 63);
  coarse[5 * 32 + 5] = 255;
  EXPECT_EQ(findStartLevel(mask, 255, 2, 1, whole, &count), 1);
  EXPECT_EQ(findStartLevel(mask, 255, 2, 5000, whole, &count), -1);
}

TEST(GlobalMotion, ConstraintEstimator) {
  QV_FloatImage a, b;
  MakeImage(a, 200, 150);
  MakeImage(b, 200, 150, Translation(3.0, -2.0));
  QV_GaussianScaleSpace first, second, other;
  ASSERT_EQ(first.build(150, 200, 5), 0);
  ASSERT_EQ(second.build(150, 200, 5), 0);
  ASSERT_EQ(other.build(150, 199, 5), 0);
  ASSERT_EQ(first.fill(a.data), 0);
  ASSERT_EQ(second.fill(b.data), 0);
  std::vector<uint16_t> mask(200 * 150, 255);
  Transform3x3 out;
  out.m[0] = 9.0;

  QV_GlobalConstraintEstimator estimator;
  estimator.startLevel = 4;
  EXPECT_FALSE(estimator.estimate(first, other, mask.data(), 255, out, 1));
  EXPECT_EQ(estimator.buffersAllocated, 0);
  EXPECT_EQ(estimator.weightsAllocated, 0);
  EXPECT_EQ(out.m[0], 9.0);
  int32_t w = 0, h = 0;
  auto image = gmtest::ToPLImage(a);
  EXPECT_EQ(estimator.changeMap(&w, &h, image.get(), image.get(), Transform3x3()), nullptr);

  estimator.startLevel = 3;
  estimator.endLevel = 4;
  EXPECT_FALSE(estimator.estimate(first, second, mask.data(), 255, out, 1));
  estimator.endLevel = 0;
  EXPECT_FALSE(estimator.estimate(first, second, mask.data(), 255, out, 4));
  estimator.startCapSetting = 2;
  estimator.upgradeCapSetting = 2; // must lie below the start cap
  EXPECT_FALSE(estimator.estimate(first, second, mask.data(), 255, out, 1));
  estimator.startCapSetting = estimator.upgradeCapSetting = -1;

  ASSERT_TRUE(estimator.estimate(first, second, mask.data(), 255, out, 1));
  const double expected[9] = {1, 0, 0, 0, 1, 0, 3, -2, 1};
  for (int32_t i = 0; i < 9; ++i) EXPECT_NEAR(out.m[i], expected[i], i >= 6 ? 0.1 : 0.0) << i;
  EXPECT_EQ(out.m[6], double(float(out.m[6]))); // entries come out in single precision
  EXPECT_GT(estimator.confidence, 0.9);
  EXPECT_LE(estimator.confidence, 1.0);
  EXPECT_EQ(estimator.maxLevelIndex, 3);
  EXPECT_EQ(estimator.startCap, 6);
  EXPECT_EQ(estimator.upgradeCap, 2);

  // Caps that start the schedule below the end level estimate nothing: the zero motion, a robust
  // scale of 1 and no pixel trusted (whatever an earlier estimation left on that level).
  estimator.startCapSetting = 1;
  estimator.upgradeCapSetting = 0;
  estimator.endLevel = 2;
  ASSERT_TRUE(estimator.estimate(first, second, mask.data(), 255, out, 1));
  EXPECT_TRUE(out.isIdentity());
  EXPECT_EQ(estimator.confidence, 0.0);
  EXPECT_EQ(estimator.storedScale, 1.0);
  estimator.startCapSetting = estimator.upgradeCapSetting = -1;
  estimator.endLevel = 0;
  estimator.storedScale = 8.0;

  // The same size reuses the buffers; another size replaces them.
  const float* kept = estimator.gradXw[0].data;
  ASSERT_TRUE(estimator.estimate(first, second, mask.data(), 255, out, 3));
  EXPECT_EQ(estimator.gradXw[0].data, kept);
  EXPECT_NEAR(out.m[0], 1.0, 1e-3);
  EXPECT_NEAR(out.m[6], 3.0, 0.1);
  QV_GaussianScaleSpace small1, small2;
  QV_FloatImage c;
  MakeImage(c, 120, 90);
  ASSERT_EQ(small1.build(90, 120, 4), 0);
  ASSERT_EQ(small2.build(90, 120, 4), 0);
  ASSERT_EQ(small1.fill(c.data), 0);
  ASSERT_EQ(small2.fill(c.data), 0);
  std::vector<uint16_t> smallMask(120 * 90, 255);
  ASSERT_TRUE(estimator.estimate(small1, small2, smallMask.data(), 255, out, 2));
  EXPECT_EQ(estimator.gradXw[0].width, 120);
  EXPECT_EQ(estimator.lastWidth, 120);
  EXPECT_TRUE(out.isIdentity());
}

// A transform's entries against the expected ones within a tolerance for the linear part and
// another for the translation.
void ExpectTransform(const Transform3x3& got, const Transform3x3& want, double linear,
                     double translation) {
  for (int32_t i : {0, 1, 3, 4}) EXPECT_NEAR(got.m[i], want.m[i], linear) << i;
  EXPECT_NEAR(got.m[6], want.m[6], translation);
  EXPECT_NEAR(got.m[7], want.m[7], translation);
  EXPECT_EQ(got.m[2], 0.0);
  EXPECT_EQ(got.m[5], 0.0);
  EXPECT_EQ(got.m[8], 1.0);
}

struct EstimatorFixture {
  EstimatorFixture() {
    estimator.create();
    EXPECT_EQ(estimator.status, 0);
  }
  QV_GlobalMotionEstimator estimator;
};

TEST(GlobalMotion, IdenticalImagesEveryKind) {
  QV_FloatImage a;
  MakeImage(a, 640, 480);
  EstimatorFixture f;
  for (int32_t kind : {0, 1, 2, 5}) {
    Transform3x3 out;
    out.m[6] = 5.0;
    float confidence = -1.0f;
    ASSERT_TRUE(f.estimator.estimateMotion(a, a, 1.0f, kind, false, out, &confidence)) << kind;
    EXPECT_TRUE(out.isIdentity()) << kind;
    EXPECT_GT(confidence, 0.99f);
  }
}

TEST(GlobalMotion, RotationAndScale) {
  const Transform3x3 motion = RotationScale(2.0, 1.05, 320.0, 240.0);
  QV_FloatImage a, b;
  MakeImage(a, 640, 480);
  MakeImage(b, 640, 480, motion);
  EstimatorFixture f;
  Transform3x3 out;
  float confidence = 0.0f;
  ASSERT_TRUE(f.estimator.estimateMotion(a, b, 1.0f, 2, false, out, &confidence));
  ExpectTransform(out, motion, 2e-3, 0.5);
  EXPECT_GT(confidence, 0.8f);
  // Neither pyramid is kept by a call of its own.
  EXPECT_EQ(f.estimator.first->built, 0);
  EXPECT_EQ(f.estimator.second->built, 0);
}

// Translations come out divided by the caller's scale; the three kinds in one call agree.
TEST(GlobalMotion, TranslationKindsAndScale) {
  QV_FloatImage a, b;
  MakeImage(a, 320, 240);
  MakeImage(b, 320, 240, Translation(3.0, -2.0));
  EstimatorFixture f;
  Transform3x3 out;
  ASSERT_TRUE(f.estimator.estimateMotion(a, b, 0.5f, 0, false, out, nullptr));
  ExpectTransform(out, Translation(6.0, -4.0), 0.0, 0.2);
  ASSERT_TRUE(f.estimator.estimateMotion(a, b, 1.0f, 5, false, out, nullptr));
  EXPECT_TRUE(out.isIdentity()); // another kind estimates a similarity and returns the identity
  Transform3x3 t, r, s;
  float confidence = 0.0f;
  ASSERT_TRUE(f.estimator.estimateMotionAllKinds(a, b, 1.0f, false, t, r, s, &confidence));
  ExpectTransform(t, Translation(3.0, -2.0), 0.0, 0.1);
  ExpectTransform(r, Translation(3.0, -2.0), 1e-3, 0.15);
  ExpectTransform(s, Translation(3.0, -2.0), 1e-3, 0.15);
  EXPECT_GT(confidence, 0.9f);
}

// A sequence keeps each second pyramid as the next first one; a failure ends the sequence until
// the first image is prepared again.
TEST(GlobalMotion, SequenceReuseAndFailures) {
  QV_FloatImage a, b, c, wide, tiny, huge;
  MakeImage(a, 320, 240);
  MakeImage(b, 320, 240, Translation(2.0, 1.0));
  MakeImage(c, 320, 240, Translation(-1.0, 3.0));
  MakeImage(wide, 330, 240);
  EstimatorFixture f;
  QV_GlobalMotionEstimator& e = f.estimator;
  ASSERT_TRUE(e.prepareFirstImage(a));
  EXPECT_EQ(e.estimator->startLevel, globalMotionLevelCount(320) - 1);
  Transform3x3 out;
  ASSERT_TRUE(e.estimateMotion(a, b, 1.0f, 0, true, out, nullptr));
  ExpectTransform(out, Translation(2.0, 1.0), 0.0, 0.1);
  ASSERT_TRUE(e.estimateMotion(b, c, 1.0f, 0, true, out, nullptr));
  ExpectTransform(out, Translation(-3.0, 2.0), 0.0, 0.1);

  // A second image of another size than the kept pyramid fails, and so does the next call.
  EXPECT_FALSE(e.estimateMotion(c, wide, 1.0f, 0, true, out, nullptr));
  EXPECT_FALSE(e.estimateMotion(c, a, 1.0f, 0, true, out, nullptr));
  ASSERT_TRUE(e.prepareFirstImage(c));
  EXPECT_FALSE(e.prepareFirstImage(wide)); // a pyramid of another size is kept
  EXPECT_FALSE(e.estimateMotion(c, a, 1.0f, 0, true, out, nullptr));
  ASSERT_TRUE(e.prepareFirstImage(wide));

  for (float scale : {0.0f, -1.0f, float(NAN), float(INFINITY)})
    EXPECT_FALSE(e.estimateMotion(a, b, scale, 0, false, out, nullptr)) << scale;
  EXPECT_FALSE(e.estimateMotion(a, tiny, 1.0f, 0, false, out, nullptr));
  EXPECT_FALSE(e.estimateMotion(a, wide, 1.0f, 0, false, out, nullptr));
  huge.create(3200, 4); // ten levels asked for
  std::fill(huge.data, huge.data + 3200 * 4, 0.5f);
  EXPECT_FALSE(e.estimateMotion(huge, huge, 1.0f, 0, false, out, nullptr));
  EXPECT_FALSE(e.prepareFirstImage(huge));

  e.reset();
  EXPECT_FALSE(e.estimateMotion(a, b, 1.0f, 0, true, out, nullptr)); // nothing prepared
  e.release();
  EXPECT_FALSE(e.estimateMotion(a, b, 1.0f, 0, false, out, nullptr));
  EXPECT_FALSE(e.prepareFirstImage(a));
  int32_t w = 0, h = 0;
  EXPECT_EQ(e.changeMap(&w, &h, nullptr, nullptr, out), nullptr);

  {
    vtest::RefusingAllocator refuse(100);
    e.create();
  }
  EXPECT_EQ(e.status, 1);
  EXPECT_EQ(e.first, nullptr);
}

TEST(GlobalMotion, SameResultOnOneAndEightThreads) {
  const Transform3x3 motion = RotationScale(-1.0, 0.97, 100.0, 90.0);
  QV_FloatImage a, b;
  MakeImage(a, 256, 200);
  MakeImage(b, 256, 200, motion);
  Transform3x3 results[2];
  float confidences[2] = {};
  for (int32_t i = 0; i < 2; ++i)
    vtest::WithProcessors(i == 0 ? 1 : 8, [&] {
      EstimatorFixture f;
      ASSERT_TRUE(f.estimator.estimateMotion(a, b, 1.0f, 2, false, results[i], &confidences[i]));
    });
  EXPECT_EQ(std::memcmp(results[0].m, results[1].m, sizeof(results[0].m)), 0);
  EXPECT_EQ(confidences[0], confidences[1]);
  ExpectTransform(results[0], motion, 2e-3, 0.5);
}

} // namespace
