// The whole match on views that look like photographs: the same bits at every thread count and
// on every run, pixels that are not numbers kept where they are, the exclusion mask that leaves
// nothing to match, and the working images of each local level.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "image/core/QVMem.h"
#include "match_test_util.h"
#include "ofxsrc/Vantrel/Stereo/Match/StereoMatch.h"

namespace {

using vtest::At;
using vtest::Bytes;
using vtest::NewImage;

// Smooth noise: a lattice of seeded values every `cell` pixels, interpolated with a smooth step.
double Lattice(int64_t i, int64_t j, int c) {
  uint32_t h = static_cast<uint32_t>(i * 73856093 ^ j * 19349663 ^ (c + 1) * 83492791);
  h = (h ^ (h >> 13)) * 1274126177u;
  return static_cast<double>((h >> 8) & 0xFFFF) / 65535.0;
}
double Noise(double x, double y, double cell, int c) {
  const double u = x / cell, v = y / cell;
  const double fi = std::floor(u), fj = std::floor(v);
  double s = u - fi, t = v - fj;
  s = s * s * (3 - 2 * s);
  t = t * t * (3 - 2 * t);
  const int64_t i = static_cast<int64_t>(fi), j = static_cast<int64_t>(fj);
  const double a = Lattice(i, j, c), b = Lattice(i + 1, j, c);
  const double d = Lattice(i, j + 1, c), e = Lattice(i + 1, j + 1, c);
  return (a * (1 - s) + b * s) * (1 - t) + (d * (1 - s) + e * s) * t;
}

// A scene of a photograph's kind: a lit background of mottled texture at several scales, and
// in front of it a crowd of textured objects with hard edges, each at its own depth, fine grain.
// The MatchTo view sees it from a camera moved sideways (the background shifted by 2 pixels, each
// object by 4 to 8 and up or down by up to 1.5) and graded warmer.
double Scene(double x, double y, int c, bool right, int w, int h) {
  constexpr double kCellW = 23.0, kCellH = 17.0;
  for (int k = 0; k < 3; ++k) {
    // An object in this cell or the one to its left, whose shift may bring it here.
    const double cx = std::floor(x / kCellW) - k, cy = std::floor(y / kCellH);
    const int64_t ci = static_cast<int64_t>(cx), cj = static_cast<int64_t>(cy);
    const double depth = Lattice(ci, cj, 20);
    const double sx = right ? 8.0 + 16.0 * depth : 0.0;
    const double sy = right ? 6.0 * (Lattice(ci, cj, 21) - 0.5) : 0.0;
    const double ox = x - sx - cx * kCellW, oy = y - sy - cy * kCellH;
    if (ox >= 3 && ox < 3 + 14 * (0.6 + 0.4 * depth) && oy >= 2 && oy < 14) {
      const double stripe = std::sin(0.9 * ox + 0.3 * c + depth) > 0.4 ? 0.2 : 0.0;
      return 0.15 + 0.5 * Lattice(ci, cj, c + 22) + stripe + 0.2 * Noise(ox, oy, 2.5, c + 3);
    }
  }
  const double bx = x - (right ? 2.0 : 0.0);
  const double light = 0.25 + 0.25 * std::exp(-((bx - 0.3 * w) * (bx - 0.3 * w) +
                                                 (y - 0.3 * h) * (y - 0.3 * h)) / (0.1 * w * w));
  return light + 0.3 * Noise(bx, y, 17.0, c) + 0.2 * Noise(bx, y, 4.0, c + 6) +
         0.1 * Noise(bx, y, 1.5, 9);
}

template <class T> std::unique_ptr<PLImage> SceneView(int w, int h, bool right, int32_t type) {
  auto im = NewImage(w, h, 4, type);
  vtest::Rand15 grain(right ? 11 : 5);
  const double maximum = type == kPLPixel8 ? 255.0 : type == kPLPixel16 ? 65535.0 : 1.0;
  const double gain[3] = {right ? 1.08 : 1.0, 1.0, right ? 0.9 : 1.0};
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      T* p = &At<T>(*im, x, y);
      for (int c = 0; c < 3; ++c) {
        double v = gain[c] * Scene(x, y, c, right, w, h) + 0.02 * (grain.Unit() - 0.5);
        v = std::min(1.0, std::max(0.0, v)) * maximum;
        p[c] = static_cast<T>(type == kPLPixelFloat ? v : std::lround(v));
      }
      p[3] = static_cast<T>(maximum);
    }
  return im;
}

std::unique_ptr<PLImage> View(int w, int h, bool right, int32_t type) {
  if (type == kPLPixel8) return SceneView<uint8_t>(w, h, right, type);
  if (type == kPLPixel16) return SceneView<uint16_t>(w, h, right, type);
  return SceneView<float>(w, h, right, type);
}

std::unique_ptr<PLImage> CopyOf(const PLImage& image) {
  auto copy = NewImage(image.width, image.height, image.channels, image.pixelType);
  EXPECT_EQ(copy->Copy(const_cast<PLImage*>(&image)), 0);
  return copy;
}

// The options of the effect's local modes 1 to 3 (refinement only, less and more detailed).
StereoMatchOptions LocalMode(int mode) {
  StereoMatchOptions o;
  o.globalKind = stereo::kGlobalGainAndOffset;
  o.blockRadius = mode == 3 ? 1.0f : 0.5f;
  o.localLevel = mode == 1 ? stereo::kLocalLevelTransfer : stereo::kLocalLevelRefine;
  o.power = mode == 3 ? 0 : 1;
  o.matteCode = stereo::kMatteNone;
  return o;
}

// The match of copies of the two views; the output's bytes.
std::vector<uint8_t> Match(const PLImage& target, const PLImage& matchTo, StereoMatchOptions o,
                           int32_t* code = nullptr) {
  auto t = CopyOf(target), m = CopyOf(matchTo);
  auto output = NewImage(target.width, target.height, 4, target.pixelType);
  const int32_t result = QVVantrelStereo(output.get(), t.get(), m.get(), nullptr, o, nullptr);
  if (code) *code = result;
  EXPECT_EQ(result, 0);
  return Bytes(*output);
}

TEST(StereoMatchDeterminism, EightThreadsGiveTheOneThreadBitsOnEveryRun) {
  for (int32_t type : {kPLPixelFloat, kPLPixel8, kPLPixel16}) {
    auto target = View(160, 120, false, type);
    auto matchTo = View(160, 120, true, type);
    for (int mode : {1, 2, 3}) {
      SCOPED_TRACE(testing::Message() << "type " << type << " mode " << mode);
      std::vector<uint8_t> one;
      {
        vtest::Processors count(1);
        one = Match(*target, *matchTo, LocalMode(mode));
      }
      vtest::Processors count(8);
      int differing = 0;
      for (int run = 0; run < 10; ++run)
        if (Match(*target, *matchTo, LocalMode(mode)) != one) ++differing;
      EXPECT_EQ(differing, 0);
    }
  }
}


// ---- pixels that are not numbers ------------------------------------------------------------

// One pixel in either view that is not a number stays where it is: the output is not finite
// only in the Target's own such channels, whatever the local mode; elsewhere it is finite.
TEST(StereoMatchNonFinite, StaysWhereTheTargetHadIt) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* what;
    bool inTarget, inMatchTo;
    float value;
    int channel;
  };
  const Case cases[] = {{"NaN red in the Target", true, false, nan, 0},
                        {"infinite alpha in the Target", true, false, inf, 3},
                        {"NaN in the MatchTo view", false, true, nan, 1},
                        {"-inf in both", true, true, -inf, 2}};
  auto target = View(161, 121, false, kPLPixelFloat);
  auto matchTo = View(161, 121, true, kPLPixelFloat);
  for (const Case& c : cases) {
    for (int mode : {0, 1, 2, 3}) {
      SCOPED_TRACE(testing::Message() << c.what << ", mode " << mode);
      auto t = CopyOf(*target), m = CopyOf(*matchTo);
      // A few pixels: inside, on an edge and in a corner.
      const int places[][2] = {{80, 60}, {0, 33}, {160, 120}};
      for (const auto& p : places) {
        if (c.inTarget) (&At<float>(*t, p[0], p[1]))[c.channel] = c.value;
        if (c.inMatchTo) (&At<float>(*m, p[0], p[1]))[c.channel] = c.value;
      }
      StereoMatchOptions o = mode == 0 ? StereoMatchOptions() : LocalMode(mode);
      auto output = NewImage(161, 121, 4, kPLPixelFloat);
      ASSERT_EQ(QVVantrelStereo(output.get(), t.get(), m.get(), nullptr, o, nullptr), 0);
      int64_t nonFinite = 0;
      for (int y = 0; y < 121; ++y)
        for (int x = 0; x < 161; ++x)
          for (int k = 0; k < 4; ++k) {
            const float v = (&At<float>(*output, x, y))[k];
            if (std::isfinite(v)) continue;
            ++nonFinite;
            bool listed = false;
            for (const auto& p : places) listed |= p[0] == x && p[1] == y;
            ASSERT_TRUE(c.inTarget && listed && k == c.channel) << x << "," << y << " " << k;
            ASSERT_EQ(std::memcmp(&v, &c.value, 4), 0);
          }
      EXPECT_EQ(nonFinite, c.inTarget ? 3 : 0);
    }
  }
}

// A view wholly of values that are not numbers leaves nothing to fill from: no crash, and the
// Target's values come back.
TEST(StereoMatchNonFinite, WholeViews) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (bool target : {true, false}) {
    auto t = View(40, 30, false, kPLPixelFloat);
    auto m = View(40, 30, true, kPLPixelFloat);
    PLImage& bad = target ? *t : *m;
    for (int y = 0; y < 30; ++y)
      for (int x = 0; x < 40; ++x)
        for (int k = 0; k < 4; ++k) (&At<float>(bad, x, y))[k] = nan;
    auto output = NewImage(40, 30, 4, kPLPixelFloat);
    ASSERT_EQ(QVVantrelStereo(output.get(), t.get(), m.get(), nullptr, LocalMode(2), nullptr), 0);
    for (int y = 0; y < 30; ++y)
      for (int x = 0; x < 40; ++x)
        for (int k = 0; k < 4; ++k)
          ASSERT_EQ(std::isfinite((&At<float>(*output, x, y))[k]), !target) << x << "," << y;
  }
}

// ---- the exclusion mask ---------------------------------------------------------------------

// A mask that excludes every pixel (an opaque MatchTo view's alpha, or a matte of 255
// everywhere) is left out: the match is the one without the mask, and the report says so.
TEST(StereoMatchExclusion, AMaskThatExcludesEverythingIsLeftOut) {
  auto target = View(96, 72, false, kPLPixel8);
  auto matchTo = View(96, 72, true, kPLPixel8);
  StereoMatchOptions plain = LocalMode(3);
  plain.matteCode = stereo::kMatteNone;
  const std::vector<uint8_t> without = Match(*target, *matchTo, plain);
  auto full = NewImage(96, 72, 1, kPLPixel8);
  std::memset(full->pixels, 255, static_cast<size_t>(full->rowBytes) * 72);
  auto partial = NewImage(96, 72, 1, kPLPixel8);
  std::memset(partial->pixels, 255, static_cast<size_t>(partial->rowBytes) * 72);
  At<uint8_t>(*partial, 40, 30) = 0;
  struct Case {
    const char* what;
    PLImage* matte;
    int32_t matteCode;
    bool unused;
  };
  const Case cases[] = {{"the MatchTo view's alpha, flow and refinement", nullptr, 15, true},
                        {"the MatchTo view's alpha, refinement", nullptr, 14, true},
                        {"a full matte", full.get(), 13, true},
                        {"a matte with one pixel open", partial.get(), 15, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StereoMatchOptions o = plain;
    o.useExclusionMask = 1;
    o.matteCode = c.matteCode;
    o.channelCode = stereo::kMatteAlpha;
    auto t = CopyOf(*target), m = CopyOf(*matchTo);
    auto output = NewImage(96, 72, 4, kPLPixel8);
    StereoMatchReport report;
    report.exclusionMaskUnused = 7;
    ASSERT_EQ(QVVantrelStereo(output.get(), t.get(), m.get(), c.matte, o, nullptr, &report), 0);
    EXPECT_EQ(report.exclusionMaskUnused, c.unused ? 1 : 0);
    EXPECT_EQ(Bytes(*output) == without, c.unused);
  }
}

// ---- working memory -------------------------------------------------------------------------

// The largest single allocation of the image allocator.
struct LargestAllocation {
  static inline std::atomic<uint32_t> largest{0};
  static void* Alloc(void*, uint32_t size) {
    uint32_t seen = largest.load();
    while (size > seen && !largest.compare_exchange_weak(seen, size)) {
    }
    return std::malloc(size ? size : 1);
  }
  static void Free(void*, void* p) { std::free(p); }
  LargestAllocation() {
    largest = 0;
    QVMemInstallHooks(nullptr, &Alloc, &Free);
  }
  ~LargestAllocation() { QVMemInstallHooks(nullptr, nullptr, nullptr); }
};

// Without a local stage the match allocates no working image of the views' or the level's size
// (the global stage's own working rows and tables aside: nothing near a level image, 100 x 80
// floats of four channels).
TEST(StereoMatchMemory, NoLocalStageAllocatesNoWorkingImages) {
  auto target = View(200, 160, false, kPLPixelFloat);
  auto matchTo = View(200, 160, true, kPLPixelFloat);
  auto output = NewImage(200, 160, 4, kPLPixelFloat);
  vtest::Processors one(1);
  for (int32_t kind : {stereo::kGlobalCopy, stereo::kGlobalGainAndOffset}) {
    StereoMatchOptions o;
    o.globalKind = kind;
    o.localLevel = stereo::kLocalLevelOff;
    uint32_t largest = 0;
    {
      LargestAllocation watch;
      ASSERT_EQ(StereoColorMatch(target.get(), nullptr, matchTo.get(), nullptr, output.get(),
                                 stereo::kLocalLevelOff, 0, stereo::kMatteNone, 1, 1, 0.07f, 0.0f,
                                 stereo::kLocalUpsamplingFilter, nullptr),
                0);
      largest = LargestAllocation::largest.load();
    }
    EXPECT_LT(largest, 100u * 80u * 16u) << kind;
  }
}

} // namespace
