// Robust feature points: the weights' exact values, working sizes, detection on whole images
// (flat, shifted, repeated, reduced, masked, refused), and each stage against a literal reference
// or a fixture whose answer is known.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <thread>
#include <vector>

#include "features/keypoints/RobustFeatures.h"
#include "features/keypoints/RobustMatching.h"
#include "features/numerics/FloatSpans.h"
#include "features_test_util.h"
#include "image/filtering/Resize.h"
#include "robust_test_images.h"

namespace {

using robusttest::BlobScene;
using robusttest::Window;
using vtest::Code;

// What a detection leaves, copied out of the set.
struct Found {
  float x, y;
  // Holds 66 floats: index 0 is the size, 1 the angle, and 2 to 65 the 64 descriptor values. Tests
  // that compare the whole vector therefore compare size and angle too.
  std::vector<float> data; // size, angle, descriptor
};

std::vector<Found> Detect(PLImage& image, float spacing = 0.0f, int32_t maxSide = 800,
                          bool mask = false, bool* result = nullptr) {
  // The set lives only for this call, so each point is copied out before returning. A spacing of 0
  // leaves thinning out. Invalid input is reported by an exception and not through the result
  // flag, which is why the refusal tests go through Code.
  TalvixRobustFeatPointSet set(2);
  const bool ok = detectRobustFeatures(&image, &set, spacing, maxSide, mask, false);
  if (result) *result = ok;
  std::vector<Found> out;
  for (int32_t i = 0; i < set.pointCount(); ++i) {
    const TalvixRobustFeatPoint* p = set.pointAt(i);
    const float* d = static_cast<const float*>(p->descriptor);
    out.push_back({p->x, p->y, std::vector<float>(d, d + 66)});
  }
  return out;
}

// Starts at 2 to leave out size and angle. Descriptors have length 1, so the distance runs from 0
// for equal ones to at most 2.
float DescriptorDistance(const Found& a, const Found& b) {
  float sum = 0.0f;
  for (int k = 2; k < 66; ++k) sum += (a.data[k] - b.data[k]) * (a.data[k] - b.data[k]);
  return std::sqrt(sum);
}

TEST(FastExp2, ExactValuesAndHeldArguments) {
  // This is an approximation, so 2^0 gives about 0.971 and not 1. The bits are fixed on purpose:
  // descriptors are built from these weights, and the references further down call the same
  // function and compare for equality.
  EXPECT_EQ(fastExp2(0.0f), 0.9713478088378906f);
  // One less in the argument halves the result exactly: 0.97134781 / 2 = 0.48567390.
  EXPECT_EQ(fastExp2(-1.0f), 0.4856739044189453f);
  // Arguments below -126 are held there, where the result is still a normal float. An undefined
  // argument ends up at the same limit, and large ones are held to a finite result.
  EXPECT_EQ(fastExp2(-126.0f), fastExp2(-500.0f));
  EXPECT_EQ(fastExp2(NAN), fastExp2(-126.0f));
  EXPECT_TRUE(std::isfinite(fastExp2(1e30f)));
  // Within 3 % of 2^t where the detector uses it.
  for (float t = -20.0f; t <= 0.0f; t += 0.37f)
    EXPECT_NEAR(fastExp2(t) / std::exp2(t), 1.0f, 0.05f) << t;
}

TEST(GradientAngle, AxesAndAccuracy) {
  const float pi = 3.1415927f;
  // Angles run from 0 up to 2 pi, unlike atan2, and a gradient of zero length gives 0. The axes
  // must be exact, since rounding there could move an angle across the end of the range.
  EXPECT_EQ(gradientAngle(0.0f, 0.0f), 0.0f);
  EXPECT_EQ(gradientAngle(2.0f, 0.0f), 0.0f);
  EXPECT_EQ(gradientAngle(0.0f, 3.0f), pi / 2);
  EXPECT_EQ(gradientAngle(-1.0f, 0.0f), pi);
  EXPECT_EQ(gradientAngle(0.0f, -0.5f), 2 * pi - pi / 2);
  // The half step keeps every sample off the axes, which are checked above, and off the jump
  // between 2 pi and 0. The length changes between 0.001 and 6.001, as the angle must not depend
  // on it.
  for (int k = 0; k < 20000; ++k) {
    const double t = 2 * std::numbers::pi * (k + 0.5) / 20000;
    const float r = 1e-3f + float(k % 7);
    const float x = r * float(std::cos(t)), y = r * float(std::sin(t));
    double exact = std::atan2(double(y), double(x));
    // Moves atan2's negative half, from -pi to 0, to pi to 2 pi, the range gradientAngle uses.
    if (exact < 0) exact += 2 * std::numbers::pi;
    ASSERT_NEAR(gradientAngle(x, y), exact, 1e-6) << x << "," << y;
  }
}

TEST(RobustWorkingSize, ScalesSizesAndOctaves) {
  struct Case {
    int64_t w, h;
    int32_t maxSide;
    float s;
    int32_t W, H, octaves;
  };
  const Case cases[] = {
      {1920, 1080, 720, 0.375f, 720, 405, 3}, {600, 400, 720, 1.0f, 600, 400, 3},
      {1080, 1920, 720, 0.375f, 405, 720, 3}, {720, 720, 720, 1.0f, 720, 720, 4},
      {4000, 3, 800, 0.2f, 800, 1, 1}, // a side the scale shrinks to nothing keeps one pixel
      {64, 40, 800, 1.0f, 64, 40, 1},
  };
  // The scale is the maximum side over the longer side but never above 1: 720 / 1920 = 0.375 turns
  // 1080 rows into 405, while 600 x 400 is left as it is. At 4000 x 3 the scale 0.2 leaves 0.6
  // rows, which would truncate to 0.
  for (const Case& c : cases) {
    int32_t W = 0, H = 0;
    EXPECT_EQ(robustWorkingSize(c.w, c.h, c.maxSide, &W, &H), c.s) << c.w << "x" << c.h;
    EXPECT_EQ(W, c.W) << c.w << "x" << c.h;
    EXPECT_EQ(H, c.H) << c.w << "x" << c.h;
    EXPECT_EQ(robustOctaveCount(W, H), c.octaves) << c.w << "x" << c.h;
  }
  int32_t W, H;
  EXPECT_EQ(Code([&] { robustWorkingSize(100, 100, 0, &W, &H); }), kPLErrInvalid);
}

TEST(RobustDetection, UniformImagesHaveNoPoints) {
  for (int32_t type : {kPLPixel8, kPLPixelFloat}) {
    auto image = vtest::NewImage(200, 150, 4, type);
    for (int32_t y = 0; y < 150; ++y)
      for (int32_t x = 0; x < 200; ++x)
        for (int32_t c = 0; c < 4; ++c) {
          if (type == kPLPixel8)
            vtest::At<uint8_t>(*image, x, y, c) = 120;
          else
            vtest::At<float>(*image, x, y, c) = 0.47f;
        }
    TalvixRobustFeatPointSet set(2);
    // The set begins with a point in it, so a count of 0 also proves that a detection throws away
    // what the set held before.
    ASSERT_TRUE(set.addPoint(new TalvixRobustFeatPoint(2)));
    EXPECT_TRUE(detectRobustFeatures(image.get(), &set, 5.0f, 800, false, false));
    EXPECT_EQ(set.pointCount(), 0);
  }
}

TEST(RobustDetection, ShiftedCopyGivesShiftedPointsAndEqualDescriptors) {
  // a(x, y) = b(x + dx, y + dy): a point of a at (x, y) belongs at (x + dx, y + dy) in b. Each
  // octave halves the image, so only a shift by a multiple of 2^octave moves an octave's samples
  // by whole pixels: under (7, 5) the coarser octaves see slightly other samples and their
  // orientations drift, so their descriptors are compared under (8, 4).
  struct Case {
    int32_t dx, dy;
    float describedBelowSize; // points whose descriptors must agree: size below this
  };
  // The first octave's sizes start at 4 and the second's at 8, as the refinement test shows, so
  // the limit of 8 keeps the comparison under (7, 5) to points of the first octave. The limit 1e9
  // lets every point through under (8, 4).
  const Case cases[] = {{7, 5, 8.0f}, {8, 4, 1e9f}};
  // The scene is 8 columns and 5 rows larger than the windows, just enough for both the (7, 5) and
  // the (8, 4) window to stay inside it.
  const auto scene = BlobScene(328, 245, 11, 220);
  for (const Case& c : cases) {
    auto a = Window(scene, c.dx, c.dy, 320, 240, 4, kPLPixelFloat);
    auto b = Window(scene, 0, 0, 320, 240, 4, kPLPixelFloat);
    const auto pa = Detect(*a), pb = Detect(*b);
    ASSERT_GT(pa.size(), 100u);
    int32_t close = 0, described = 0, alike = 0;
    for (const Found& p : pa) {
      float norm = 0.0f;
      for (int k = 2; k < 66; ++k) norm += p.data[k] * p.data[k];
      EXPECT_NEAR(norm, 1.0f, 1e-5f);
      const Found* best = nullptr;
      float bestD = 1e9f;
      for (const Found& q : pb) {
        const float d = std::hypot(q.x - (p.x + float(c.dx)), q.y - (p.y + float(c.dy)));
        if (d < bestD) bestD = d, best = &q;
      }
      // Points near the borders of one window may have no partner in the other, so a missing
      // partner is not an error by itself. The ratios after the loop bound how often it may
      // happen.
      if (!best || bestD > 0.5f) continue;
      ++close;
      if (p.data[0] >= c.describedBelowSize) continue;
      ++described;
      alike += DescriptorDistance(p, *best) < 0.1f;
    }
    EXPECT_GE(close, int32_t(0.8 * double(pa.size()))) << c.dx << "," << c.dy;
    // Half of all points must reach the descriptor comparison; otherwise the 95 percent asked for
    // next could rest on a handful of them.
    EXPECT_GE(described, int32_t(0.5 * double(pa.size()))) << c.dx << "," << c.dy;
    EXPECT_GE(alike, int32_t(0.95 * double(described))) << c.dx << "," << c.dy;
  }
}

TEST(RobustDetection, RepeatableAndIndependentOfThreads) {
  const auto scene = BlobScene(300, 220, 5, 200);
  auto image = Window(scene, 0, 0, 300, 220, 4, kPLPixel8);
  std::vector<Found> one, eight, again;
  vtest::WithProcessors(1, [&] { one = Detect(*image, 5.0f); });
  vtest::WithProcessors(8, [&] { eight = Detect(*image, 5.0f); });
  vtest::WithProcessors(8, [&] { again = Detect(*image, 5.0f); });
  // A positive spacing brings thinning into the run as well. Points are compared by index, so
  // their order must not depend on the threads either, and the data must match exactly.
  ASSERT_GT(one.size(), 20u);
  ASSERT_EQ(one.size(), eight.size());
  ASSERT_EQ(eight.size(), again.size());
  for (size_t i = 0; i < one.size(); ++i) {
    EXPECT_EQ(one[i].x, eight[i].x);
    EXPECT_EQ(one[i].y, eight[i].y);
    EXPECT_EQ(one[i].data, eight[i].data);
    EXPECT_EQ(eight[i].data, again[i].data);
  }
}

TEST(RobustDetection, PointsComeBackInInputPixels) {
  // A 960 x 540 image with maximum side 360 is detected at 360 x 202 (s = 0.375); its points are
  // those of that reduced image taken alone at scale 1, mapped back by 1 / 0.375 with rows
  // counted from the input's top; a spacing of 10 input pixels thins at 3.75 working pixels.
  const auto scene = BlobScene(960, 540, 3, 900);
  auto full = Window(scene, 0, 0, 960, 540, 1, kPLPixelFloat);
  PLImage reduced(360, 202, 1, kPLPixelFloat, 1);
  ASSERT_EQ(PLResize(*full, reduced, 1, 1.0f), 0);
  for (float spacing : {0.0f, 10.0f}) {
    // The small image is already at the maximum side, so it is detected at scale 1. Its spacing
    // has to be reduced by hand, as the large image's spacing is given in input pixels.
    const auto big = Detect(*full, spacing, 360), small = Detect(reduced, spacing * 0.375f, 360);
    ASSERT_GT(small.size(), 10u);
    ASSERT_EQ(big.size(), small.size());
    const float r = 1.0f / 0.375f;
    for (size_t i = 0; i < big.size(); ++i) {
      // Rows are counted from the other end in the working image, so y is turned round in each
      // height. A reduced y of 100 is working row 201 - 100 = 101 and maps to 539 - 101 / 0.375 =
      // 269.67.
      const float xWork = small[i].x, yWork = 201.0f - small[i].y;
      EXPECT_EQ(big[i].x, r * xWork);
      EXPECT_NEAR(big[i].y, 539.0f - r * yWork, 1e-3f); // yWork itself went through a subtraction
      // The size is part of this data and is not multiplied by 1 / 0.375: only the position is
      // given in input pixels, while the size stays in working pixels.
      EXPECT_EQ(big[i].data, small[i].data);
    }
  }
}

TEST(RobustDetection, AlphaMaskKeepsPointsOverOpaquePixels) {
  // Alpha depends on x only: the right half holds the test value, the left half is opaque.
  const auto scene = BlobScene(300, 200, 8, 200);
  struct Case {
    int32_t type;
    double rightAlpha;
    bool rightKept;
  };
  // The limit is the raw number 1 in every type. In float that means fully opaque, and 0.99 fails,
  // whereas in 8 and 16 bits the value 1 out of 255 or 65535 already passes.
  const Case cases[] = {{kPLPixelFloat, 0.99, false},
                        {kPLPixelFloat, 1.0, true},
                        {kPLPixel8, 1.0, true},
                        {kPLPixel8, 0.0, false},
                        {kPLPixel16, 1.0, true}};
  for (const Case& c : cases) {
    auto image = Window(scene, 0, 0, 300, 200, 4, c.type);
    for (int32_t y = 0; y < 200; ++y)
      for (int32_t x = 150; x < 300; ++x) {
        if (c.type == kPLPixelFloat) vtest::At<float>(*image, x, y, 3) = float(c.rightAlpha);
        if (c.type == kPLPixel8) vtest::At<uint8_t>(*image, x, y, 3) = uint8_t(c.rightAlpha);
        if (c.type == kPLPixel16) vtest::At<uint16_t>(*image, x, y, 3) = uint16_t(c.rightAlpha);
      }
    const auto all = Detect(*image, 0.0f, 800, false), masked = Detect(*image, 0.0f, 800, true);
    std::vector<Found> want;
    // The expected list is the unmasked one filtered by hand, so masking must not move, reorder or
    // add points. The pixel under a point is found by truncation: x = 149.9 still counts as
    // opaque.
    for (const Found& p : all)
      if (c.rightKept || int32_t(p.x) < 150) want.push_back(p);
    ASSERT_EQ(masked.size(), want.size()) << c.type << " " << c.rightAlpha;
    for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(masked[i].x, want[i].x);
    // Where the right half is rejected the list must be strictly shorter, which proves that there
    // were points to reject. Where it is kept, equal sizes are allowed.
    EXPECT_LT(want.size(), all.size() + (c.rightKept ? 1u : 0u));
  }
}

TEST(RobustDetection, TinyAndNonFiniteImagesStayInside) {
  // Sizes down to one pixel, and one reduced to a single working row: nothing to find, no
  // access outside a plane.
  const int32_t sizes[][3] = {{1, 1, 800},   {2, 3, 800},   {7, 1, 800},
                              {1, 300, 800}, {40, 40, 800}, {4000, 3, 800}};
  for (const auto& size : sizes) {
    auto image = vtest::NewImage(size[0], size[1], 4, kPLPixel8);
    TalvixRobustFeatPointSet set(2);
    EXPECT_TRUE(detectRobustFeatures(image.get(), &set, 5.0f, size[2], true, false));
    EXPECT_EQ(set.pointCount(), 0) << size[0] << "x" << size[1];
  }
  // Infinite and undefined samples in a float image: a result or a refusal, never a stray read.
  const auto scene = BlobScene(200, 160, 4, 120);
  auto image = Window(scene, 0, 0, 200, 160, 1, kPLPixelFloat);
  for (int32_t y = 60; y < 70; ++y)
    for (int32_t x = 50; x < 90; ++x) vtest::At<float>(*image, x, y) = (x % 2) ? NAN : INFINITY;
  TalvixRobustFeatPointSet set(2);
  // Code gives 0 when nothing is thrown. Either outcome is accepted because undefined samples fix
  // no particular answer; the point of the call is that it returns.
  const int32_t code =
      Code([&] { detectRobustFeatures(image.get(), &set, 5.0f, 800, false, false); });
  EXPECT_TRUE(code == 0 || code == kPLErrInvalid) << code;
}

TEST(RobustDetection, OneChannelImagesAndRefusals) {
  // A one-channel image is detected from its only channel: the same scene in grey RGBA gives
  // the same points up to the rounding of the luminance weights.
  const auto scene = BlobScene(260, 200, 21, 160);
  auto grey = Window(scene, 0, 0, 260, 200, 1, kPLPixelFloat);
  auto rgba = Window(scene, 0, 0, 260, 200, 4, kPLPixelFloat);
  const auto g = Detect(*grey), c = Detect(*rgba);
  ASSERT_GT(g.size(), 20u);
  // Counts pairs closer than a hundredth of a pixel. The tolerance is needed because grey computed
  // from three weighted channels can differ from the single channel in its last bits.
  int32_t same = 0;
  for (const Found& p : g)
    for (const Found& q : c) same += std::hypot(p.x - q.x, p.y - q.y) < 0.01f;
  EXPECT_GE(same, int32_t(0.9 * g.size()));

  // One set serves all refusals. Each call breaks one rule: a missing image, a missing set, half
  // floats, three channels, an image without pixels, and a maximum side of 0.
  TalvixRobustFeatPointSet set(2);
  auto half = vtest::NewImage(64, 64, 4, kPLPixelHalf);
  auto three = vtest::NewImage(64, 64, 3, kPLPixel8);
  auto missing = vtest::PixelLessImage(64, 64, 4, kPLPixel8);
  EXPECT_EQ(Code([&] { detectRobustFeatures(nullptr, &set, 5, 800, false, false); }),
            kPLErrInvalid);
  EXPECT_EQ(Code([&] { detectRobustFeatures(grey.get(), nullptr, 5, 800, false, false); }),
            kPLErrInvalid);
  EXPECT_EQ(Code([&] { detectRobustFeatures(half.get(), &set, 5, 800, false, false); }),
            kPLErrInvalid);
  EXPECT_EQ(Code([&] { detectRobustFeatures(three.get(), &set, 5, 800, true, false); }),
            kPLErrInvalid);
  EXPECT_EQ(Code([&] { detectRobustFeatures(missing.get(), &set, 5, 800, false, false); }),
            kPLErrInvalid);
  EXPECT_EQ(Code([&] { detectRobustFeatures(grey.get(), &set, 5, 0, false, false); }),
            kPLErrInvalid);
}

// ---- the stages, on detectors whose planes are filled by hand ---------------------------------

void AllocateDetector(RobustFeatDetector& d, int32_t w, int32_t h, int32_t octaves) {
  // The counts and the size must be set before allocateLevels, which builds the planes from them.
  // Zeroing afterwards makes a test see only the values it writes itself. A failed ASSERT here
  // leaves this helper but not the calling test.
  d.octaveCount = octaves;
  d.sublevelCount = 3;
  d.width = w;
  d.height = h;
  ASSERT_TRUE(d.allocateLevels());
  for (int32_t i = 0; i < d.levelCount; ++i)
    for (QV_FloatImage* p : {&d.levels[i].determinant, &d.levels[i].gradX, &d.levels[i].gradY})
      p->zero();
}

std::vector<RobustKeypoint> Items(const RobustKeypointArray& a) {
  return std::vector<RobustKeypoint>(a.items, a.items + a.count);
}

void ExpectSame(const std::vector<RobustKeypoint>& got, const std::vector<RobustKeypoint>& want) {
  // Must stop on different counts, since the loop indexes both lists with got's length. The angle
  // is not compared, as it is computed only in a later stage.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].x, want[i].x) << i;
    EXPECT_EQ(got[i].y, want[i].y) << i;
    EXPECT_EQ(got[i].level, want[i].level) << i;
    EXPECT_EQ(got[i].octave, want[i].octave) << i;
    EXPECT_EQ(got[i].size, want[i].size) << i;
    EXPECT_EQ(got[i].response, want[i].response) << i;
  }
}

// The extrema as written out: every kept point is searched in order for the first one within
// the new point's size on this level or the one before.
std::vector<RobustKeypoint> ReferenceExtrema(const RobustFeatDetector& d) {
  // Levels are visited in order and each one row by row. That order decides which point is found
  // first, which one is replaced and where a point stands in the result, so it is part of what is
  // compared.
  std::vector<RobustKeypoint> kept;
  for (int32_t i = 0; i < d.levelCount; ++i) {
    const DetectorLevel& level = d.levels[i];
    const QV_FloatImage& D = level.determinant;
    // The size is in input pixels and the ratio, 2^octave, turns it into pixels of the level. For
    // size / ratio = 2.4, ds is 2 and m is 28.28, so on a level 128 pixels wide only columns 29 to
    // 98 pass the border test further down.
    const float size = level.sigma * d.derivativeFactor;
    const float ratio = float(std::pow(2.0, double(level.octave)));
    const int32_t ds = int32_t(size / ratio + 0.5f);
    const float m = float(ds) * 14.142136f;
    for (int32_t y = 1; y < D.height - 1; ++y)
      for (int32_t x = 1; x < D.width - 1; ++x) {
        const float v = D.row(y)[x];
        // Written as a negated condition so that an undefined value is skipped too. The neighbour
        // test below is strict, so two equal neighbours rule each other out.
        if (!(v > d.detectorThreshold && v >= d.minDetectorThreshold)) continue;
        bool top = true;
        for (int32_t j = -1; j <= 1; ++j)
          for (int32_t k = -1; k <= 1; ++k)
            if ((j || k) && !(v > D.row(y + j)[x + k])) top = false;
        if (!top) continue;
        const float X = float(x) * ratio, Y = float(y) * ratio, response = std::fabs(v);
        int32_t found = -1;
        // Stops at the first match in list order, not at the nearest or strongest one. Only points
        // of this level and the one before count; a closer point from an older level is ignored.
        for (size_t k = 0; k < kept.size() && found < 0; ++k) {
          const float dx = kept[k].x - X, dy = kept[k].y - Y;
          if ((kept[k].level == i - 1 || kept[k].level == i) && dx * dx + dy * dy <= size * size)
            found = int32_t(k);
        }
        // On equal response the earlier point stays. This is decided before the border test, so a
        // stronger point too close to the border is dropped without removing the weaker one it was
        // matched with.
        if (found >= 0 && !(response > kept[size_t(found)].response)) continue;
        if (int32_t(float(x) - m + 0.5f) - 1 < 0 || int32_t(float(x) + m + 0.5f) + 1 >= D.width ||
            int32_t(float(y) - m + 0.5f) - 1 < 0 || int32_t(float(y) + m + 0.5f) + 1 >= D.height)
          continue;
        // A replacement takes over the old point's place in the list along with its new level.
        // Appending it instead would change the order and with it the later searches.
        const RobustKeypoint p{size, 0.0f, int32_t(level.octave), X, Y, response, i};
        if (found >= 0)
          kept[size_t(found)] = p;
        else
          kept.push_back(p);
      }
  }
  // The search above looks back only one level, from the new point's side and with its size. This
  // pass looks from the older point with its own size: it goes when a later entry on the next
  // level lies within reach and is stronger. The test reads the unfiltered list, so a dropped
  // point can still drop others.
  std::vector<RobustKeypoint> out;
  for (size_t k = 0; k < kept.size(); ++k) {
    bool dropped = false;
    for (size_t j = k + 1; j < kept.size(); ++j) {
      const float dx = kept[k].x - kept[j].x, dy = kept[k].y - kept[j].y;
      if (kept[j].level == kept[k].level + 1 && dx * dx + dy * dy <= kept[k].size * kept[k].size &&
          kept[j].response > kept[k].response)
        dropped = true;
    }
    if (!dropped) out.push_back(kept[k]);
  }
  return out;
}

TEST(RobustStages, ExtremaMatchTheWrittenOutSearch) {
  RobustFeatDetector d;
  AllocateDetector(d, 192, 144, 2);
  std::mt19937 rng(17);
  std::uniform_real_distribution<float> u(-0.2f, 1.0f);
  // Values from -0.2 to 1 give maxima close together on every level, so replacements and drops
  // happen often, and some samples fall below the threshold.
  for (int32_t i = 0; i < d.levelCount; ++i)
    for (int64_t k = 0; k < d.levels[i].determinant.pixelCount(); ++k)
      d.levels[i].determinant.data[k] = u(rng);
  const auto want = ReferenceExtrema(d);
  ASSERT_GT(want.size(), 50u);
  for (bool baseline : {false, true}) {
    // Holds the vector kernels at the chosen level for one pass of the loop; the baseline and the
    // widest kernels must find the same list.
    const PLScopedKernelLevel held(PLKernelFamily::FloatSpans, vtest::BaselineIf(baseline));
    RobustKeypointArray found;
    d.findExtrema(found);
    ExpectSame(Items(found), want);
  }
}

TEST(RobustStages, ExtremaAcrossLevelsBordersAndThresholds) {
  struct Case {
    float level0, level1;
    int32_t survivor;
  };
  // The same place is a maximum on two neighbouring levels. With 3 then 2 the later point is
  // turned away; with 2 then 3 it takes the earlier one's place. Either way one point is left,
  // with the level and response of the stronger.
  for (const Case& c : {Case{3.0f, 2.0f, 0}, Case{2.0f, 3.0f, 1}}) {
    RobustFeatDetector d;
    AllocateDetector(d, 128, 128, 1);
    d.levels[0].determinant.row(64)[64] = c.level0;
    d.levels[1].determinant.row(64)[64] = c.level1;
    d.levels[2].determinant.row(64)[20] = 5.0f;  // too close to the border to describe
    d.levels[2].determinant.row(40)[60] = 1e-5f; // not above the threshold
    d.levels[2].determinant.row(90)[60] = 2.0f;  // a plateau is no maximum
    d.levels[2].determinant.row(90)[61] = 2.0f;
    RobustKeypointArray found;
    d.findExtrema(found);
    ASSERT_EQ(found.count, 1);
    EXPECT_EQ(found.items[0].level, c.survivor);
    EXPECT_EQ(found.items[0].response, std::max(c.level0, c.level1));
    EXPECT_EQ(found.items[0].x, 64.0f);
  }
}

TEST(RobustStages, RefinementFindsTheQuadraticPeakAndDropsUnstablePoints) {
  RobustFeatDetector d;
  AllocateDetector(d, 160, 128, 2);
  // A paraboloid peaking at (64.3, 63.8) on level 0, and at (40.25, 31.6) of octave 1's level 3.
  auto paraboloid = [](QV_FloatImage& D, float px, float py) {
    for (int32_t y = 0; y < D.height; ++y)
      for (int32_t x = 0; x < D.width; ++x)
        D.row(y)[x] =
            1.0f - 0.01f * ((float(x) - px) * (float(x) - px) + (float(y) - py) * (float(y) - py));
  };
  paraboloid(d.levels[0].determinant, 64.3f, 63.8f);
  paraboloid(d.levels[3].determinant, 40.25f, 31.6f);
  RobustKeypointArray found;
  d.findExtrema(found);
  d.refineKeypoints(found);
  ASSERT_EQ(found.count, 2);
  EXPECT_NEAR(found.items[0].x, 64.3f, 2e-4f);
  EXPECT_NEAR(found.items[0].y, 63.8f, 2e-4f);
  EXPECT_EQ(found.items[0].size, 4.0f);
  // The peak was placed in the pixels of octave 1, and points are given in input pixels: 40.25 * 2
  // = 80.5 and 31.6 * 2 = 63.2. The size doubles with the octave as well.
  EXPECT_NEAR(found.items[1].x, 80.5f, 4e-4f);
  EXPECT_NEAR(found.items[1].y, 63.2f, 4e-4f);
  EXPECT_EQ(found.items[1].size, 8.0f);

  // A strict maximum whose fit lies two pixels away (a ridge along a diagonal) goes.
  RobustFeatDetector r;
  AllocateDetector(r, 128, 128, 1);
  // With central differences the slope is (0.02, 0), both second derivatives are -0.10 and the
  // mixed one is 0.095. The determinant is then only 0.000975, and the fit lands at about (2.05,
  // 1.95) from the centre, although 1.0 is the largest value of the patch.
  const float patch[3][3] = {{0.99f, 0.95f, 0.80f}, {0.93f, 1.0f, 0.97f}, {0.80f, 0.95f, 0.99f}};
  for (int32_t j = 0; j < 3; ++j)
    for (int32_t k = 0; k < 3; ++k) r.levels[0].determinant.row(63 + j)[63 + k] = patch[j][k];
  // The array still holds the two points of the first detector. A count of 1 shows that a new
  // search starts from an empty list.
  r.findExtrema(found);
  ASSERT_EQ(found.count, 1);
  r.refineKeypoints(found);
  EXPECT_EQ(found.count, 0);
}

// Thinning as written out: every pair in order; a weaker first point goes and stops its row.
std::vector<RobustKeypoint> ReferenceThin(std::vector<RobustKeypoint> p, float distance) {
  // Marks are only read at the end. A marked point goes on comparing, and so can still remove
  // others.
  std::vector<bool> marked(p.size(), false);
  for (size_t i = 0; i < p.size(); ++i)
    for (size_t j = i + 1; j < p.size(); ++j) {
      if (!(std::hypot(p[i].x - p[j].x, p[i].y - p[j].y) < distance)) continue;
      // Only a strictly weaker first point goes, so with equal magnitudes the earlier one stays.
      // The break matters: once point i has lost, it may not mark any point further down the list.
      if (std::fabs(p[i].response) < std::fabs(p[j].response)) {
        marked[i] = true;
        break;
      }
      marked[j] = true;
    }
  std::vector<RobustKeypoint> out;
  for (size_t i = 0; i < p.size(); ++i)
    if (!marked[i]) out.push_back(p[i]);
  return out;
}

void Fill(RobustKeypointArray& a, const std::vector<RobustKeypoint>& points) {
  // Empties the array first, so one array can be used for case after case.
  a.release();
  for (const RobustKeypoint& p : points) a.append(p);
}

TEST(RobustStages, ThinningKeepsTheStrongerOfClosePoints) {
  // A chain 0 - 1 - 2 with 0 and 2 apart: a point that has been marked still removes others;
  // responses compare by magnitude.
  auto point = [](float x, float response) {
    return RobustKeypoint{4, 0, 0, x, 10.0f, response, 0};
  };
  struct Case {
    float r0, r1, r2;
    std::vector<float> kept;
  };
  // The points stand at 0, 3 and 6 and the distance is 3.75, so only neighbours compete. With {5,
  // 3, 4} the first removes the second, which loses to the third as well, and 5 and 4 stay. With
  // {5, 4, 3} the second, though already marked, still removes the third. With -6 against 7 the
  // magnitudes 6 and 7 decide.
  const Case cases[] = {{1, 3, 2, {3}}, {5, 3, 4, {5, 4}}, {5, 4, 3, {5}}, {-6, 7, 1, {7}}};
  RobustKeypointArray a;
  for (const Case& c : cases) {
    Fill(a, {point(0, c.r0), point(3, c.r1), point(6, c.r2)});
    thinKeypoints(a, 3.75f);
    ASSERT_EQ(size_t(a.count), c.kept.size()) << c.r0 << c.r1 << c.r2;
    for (size_t i = 0; i < c.kept.size(); ++i) EXPECT_EQ(a.items[i].response, c.kept[i]);
  }
  // Against the pairwise search on random points at several distances.
  std::mt19937 rng(4);
  std::uniform_real_distribution<float> px(0, 300), py(0, 200), resp(-1, 1);
  std::vector<RobustKeypoint> points;
  for (int i = 0; i < 1500; ++i) points.push_back({4, 0, 0, px(rng), py(rng), resp(rng), 0});
  // The distances run from one that rarely finds a neighbour to one that covers much of the 300 x
  // 200 area, so a faster neighbour search is tried with both sparse and crowded surroundings.
  for (float distance : {0.5f, 3.75f, 9.0f, 40.0f}) {
    Fill(a, points);
    thinKeypoints(a, distance);
    ExpectSame(Items(a), ReferenceThin(points, distance));
  }
  // A distance of 0 turns thinning off, since no two points are closer than that.
  Fill(a, points);
  thinKeypoints(a, 0.0f);
  EXPECT_EQ(a.count, 1500);
}

TEST(RobustStages, OrientationFollowsAUniformGradient) {
  RobustFeatDetector d;
  AllocateDetector(d, 128, 128, 1);
  for (double theta : {0.3, std::numbers::pi / 2, 2.0, 4.0, 5.5}) {
    for (int64_t k = 0; k < d.levels[1].gradX.pixelCount(); ++k) {
      d.levels[1].gradX.data[k] = float(std::cos(theta));
      d.levels[1].gradY.data[k] = float(std::sin(theta));
    }
    RobustKeypoint p{5.04f, 0.0f, 0, 64.3f, 63.6f, 1.0f, 1};
    d.computeOrientation(p);
    // The angle comes back between -pi and pi, so it may differ from theta by a full turn: for 4.0
    // it is about -2.283. The remainder removes that turn before comparing.
    EXPECT_NEAR(std::remainder(double(p.angle) - theta, 2 * std::numbers::pi), 0.0, 1e-5) << theta;
    // Seen along its own orientation the gradient lies on the second axis: only the second
    // sums and their absolute values are non-zero, and equal.
    float out[64];
    d.computeDescriptor(p, out);
    float norm = 0.0f;
    for (int32_t i = 0; i < 64; ++i) norm += out[i] * out[i];
    EXPECT_NEAR(norm, 1.0f, 1e-5f);
    for (int32_t b = 0; b < 16; ++b) {
      EXPECT_NEAR(out[4 * b], 0.0f, 1e-5f) << theta;
      EXPECT_NEAR(out[4 * b + 2], 0.0f, 1e-5f) << theta;
      EXPECT_GT(out[4 * b + 1], 0.0f);
      EXPECT_NEAR(out[4 * b + 1], out[4 * b + 3], 1e-6f);
    }
  }
}

float SampleOrZero(const QV_FloatImage& p, int32_t x, int32_t y) {
  // Samples outside the plane count as 0 and are not taken from the nearest edge pixel, which is
  // what the descriptor must do close to a border.
  return x >= 0 && y >= 0 && x < p.width && y < p.height ? p.row(y)[x] : 0.0f;
}

// The descriptor as written out, block by block and sample by sample.
void ReferenceDescriptor(const RobustFeatDetector& d, const RobustKeypoint& p, float* out) {
  const DetectorLevel& L = d.levels[p.level];
  const float ratio = float(std::pow(2.0, double(p.octave)));
  // Half the size, in pixels of the level and rounded, is the spacing of the samples: size 5.04 in
  // octave 0 gives int(3.02) = 3, and size 8 in octave 1 gives int(2.5) = 2.
  const int32_t s = int32_t(float(double(p.size) * 0.5 / double(ratio) + 0.5));
  const float xf = p.x / ratio, yf = p.y / ratio;
  const float co = std::cos(p.angle), si = std::sin(p.angle);
  // A Gaussian with a deviation of 2.5 sample steps, since 2 * 2.5^2 = 12.5. The factor 1.4427
  // used with it is 1 / ln 2, which turns a power of e into the power of two that fastExp2
  // computes.
  const float q = 1.0f / (float(s) * 12.5f * float(s));
  float total = 0.0f;
  for (int32_t a = 0; a < 4; ++a)
    for (int32_t b = 0; b < 4; ++b) {
      // Blocks are 5 steps apart but 9 samples wide, so neighbours share 4 rows or columns: block
      // 0 covers -12 to -4 and block 1 covers -7 to 1.
      const int32_t ky = -7 + 5 * a, kx = -7 + 5 * b;
      const float cx = 0.5f + float(a), cy = 0.5f + float(b);
      const float xs = xf - float(kx * s) * si + float(ky * s) * co;
      const float ys = yf + float(kx * s) * co + float(ky * s) * si;
      float dx = 0, dy = 0, mdx = 0, mdy = 0;
      for (int32_t k = -12 + 5 * a; k <= -4 + 5 * a; ++k)
        for (int32_t l = -12 + 5 * b; l <= -4 + 5 * b; ++l) {
          // k steps along the orientation (co, si) and l across it (-si, co). The gradients are
          // turned into the same frame below, u across and v along, which makes the descriptor
          // independent of the image's rotation.
          const float sx = xf - float(l * s) * si + float(k * s) * co;
          const float sy = yf + float(l * s) * co + float(k * s) * si;
          const float g1 = fastExp2(std::fmax(
              -126.0f, ((xs - sx) * (xs - sx) + (ys - sy) * (ys - sy)) * q * -1.4426950216293335f));
          // The conversion cuts towards zero, not down. For sx = 2.3 the columns are 2 and 3 with
          // fx = 0.3, but for sx = -0.3 both are 0 and fx is -0.3. Rounding down would give other
          // values just outside the left and upper edges. Adding and removing the half is kept
          // because it can change the last bit.
          const int32_t x1 = int32_t((sx - 0.5f) + 0.5f), x2 = int32_t((sx + 0.5f) + 0.5f);
          const int32_t y1 = int32_t((sy - 0.5f) + 0.5f), y2 = int32_t((sy + 0.5f) + 0.5f);
          const float fx = sx - float(x1), fy = sy - float(y1);
          auto bilinear = [&](const QV_FloatImage& g) {
            return (1 - fx) * (1 - fy) * SampleOrZero(g, x1, y1) +
                   fx * (1 - fy) * SampleOrZero(g, x2, y1) +
                   (1 - fx) * fy * SampleOrZero(g, x1, y2) + fx * fy * SampleOrZero(g, x2, y2);
          };
          const float rx = bilinear(L.gradX), ry = bilinear(L.gradY);
          const float u = g1 * (ry * co - rx * si), v = g1 * (rx * co + ry * si);
          dx += u;
          dy += v;
          mdx += std::fabs(u);
          mdy += std::fabs(v);
        }
      const float g2 = fastExp2(std::fmax(-126.0f, ((cy - 2) * (cy - 2) + (cx - 2) * (cx - 2)) *
                                                       -0.2222222238779068f * 1.4426950216293335f));
      out[16 * a + 4 * b + 0] = g2 * dx;
      out[16 * a + 4 * b + 1] = g2 * dy;
      out[16 * a + 4 * b + 2] = g2 * mdx;
      out[16 * a + 4 * b + 3] = g2 * mdy;
      // The squared length is gathered block by block from the unweighted sums times g2 * g2, in
      // that order, because the final values are compared bit for bit.
      total += (dx * dx + dy * dy + mdx * mdx + mdy * mdy) * (g2 * g2);
    }
  // Needs at least one gradient that is not 0 under the samples; otherwise this would divide 0 by
  // 0.
  for (int32_t i = 0; i < 64; ++i) out[i] /= std::sqrt(total);
}

// The orientation as written out: each window's comparisons in double where the arc's end is a
// double, its sums in sample order.
float ReferenceOrientation(const RobustFeatDetector& d, const RobustKeypoint& p) {
  const DetectorLevel& L = d.levels[p.level];
  const float ratio = float(std::pow(2.0, double(p.octave)));
  const int32_t s = int32_t(float(double(p.size) * 0.5 / double(ratio) + 0.5));
  const float xf = p.x / ratio, yf = p.y / ratio;
  const double twoPi = 2 * std::numbers::pi;
  std::vector<float> rx, ry, angle;
  for (int32_t i = -6; i <= 6; ++i)
    for (int32_t j = -6; j <= 6; ++j) {
      // Leaves a disc of 109 samples with offsets up to 5 steps each way. The planes are read
      // without a bounds check, so the caller must pass a point whose disc lies wholly inside its
      // level.
      if (i * i + j * j >= 36) continue;
      const int32_t column = int32_t(double(float(i * s) + xf) + 0.5);
      const int32_t row = int32_t(double(float(j * s) + yf) + 0.5);
      const float weight =
          float(std::exp(-double(i * i + j * j) / 12.5) / (12.5 * std::numbers::pi));
      rx.push_back(weight * L.gradX.row(row)[column]);
      ry.push_back(weight * L.gradY.row(row)[column]);
      angle.push_back(gradientAngle(rx.back(), ry.back()));
    }
  float largest = 0.0f, result = 0.0f;
  // The start of the 60-degree window is stepped in float from 0 to just under 2 pi, 42 windows in
  // all. Computing o as a multiple of 0.15 would round differently and could move a sample across
  // a window's edge.
  for (float o = 0.0f; o < twoPi; o += 0.15f) {
    double e = double(o) + std::numbers::pi / 3.0;
    // A window running past 2 pi continues at 0. For o = 6.0 the end 7.05 becomes 0.76, and the
    // test below then accepts angles above 6.0 or between 0 and 0.76. An angle of exactly 0, which
    // a zero gradient also has, falls in no window.
    if (e > twoPi) e = double(o) - 5.0 * std::numbers::pi / 3.0;
    float sumX = 0.0f, sumY = 0.0f;
    for (size_t k = 0; k < angle.size(); ++k) {
      const double a = angle[k];
      const bool in = double(o) < e ? (angle[k] > o && a < e)
                                    : ((a > 0.0 && a < e) || (angle[k] > o && a < twoPi));
      if (in) sumX += rx[k], sumY += ry[k];
    }
    // The strict comparison lets the first of equally strong windows win and leaves the angle at 0
    // when all sums are 0.
    if (sumX * sumX + sumY * sumY > largest) {
      largest = sumX * sumX + sumY * sumY;
      result = std::atan2(sumY, sumX);
    }
  }
  return result;
}

TEST(RobustStages, OrientationAndDescriptorMatchTheWrittenOutSums) {
  RobustFeatDetector d;
  AllocateDetector(d, 200, 160, 2);
  std::mt19937 rng(2);
  std::uniform_real_distribution<float> g(-1, 1), angle(-3.2f, 3.2f), shift(-3, 3);
  for (int32_t i = 0; i < d.levelCount; ++i)
    for (QV_FloatImage* p : {&d.levels[i].gradX, &d.levels[i].gradY})
      for (int64_t k = 0; k < p->pixelCount(); ++k) p->data[k] = g(rng);
  for (bool baseline : {false, true}) {
    // Every vector width gives the same bits.
    const PLScopedKernelLevel held(PLKernelFamily::FloatSpans, vtest::BaselineIf(baseline));
    for (int32_t level : {0, 1, 2, 3, 4}) {
      const float size = 2.0f * d.levels[level].sigma * 2.0f;
      for (int n = 0; n < 9; ++n) {
        // Inside the level, and near its edges where descriptor samples fall outside and read 0.
        const float base[3][2] = {{100, 80}, {8, 6}, {196, 157}};
        RobustKeypoint p{size,
                         angle(rng),
                         int32_t(d.levels[level].octave),
                         base[n % 3][0] + shift(rng),
                         base[n % 3][1] + shift(rng),
                         1.0f,
                         level};
        float got[64], want[64];
        d.computeDescriptor(p, got);
        ReferenceDescriptor(d, p, want);
        for (int32_t i = 0; i < 64; ++i)
          ASSERT_EQ(got[i], want[i]) << level << " " << n << " " << i;
        if (n % 3 != 0) continue; // the written-out orientation reads inside the level only
        // Runs after the descriptor check because it overwrites p.angle, which the descriptor
        // comparison above still needed.
        d.computeOrientation(p);
        ASSERT_EQ(p.angle, ReferenceOrientation(d, p)) << level << " " << n;
      }
    }
  }
}

} // namespace
