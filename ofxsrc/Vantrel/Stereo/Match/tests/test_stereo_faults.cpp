// The whole match on views that look like photographs: the same bits at every thread count and
// on every run, pixels that are not numbers kept where they are, the exclusion mask (one that
// leaves nothing to match, the reinclude threshold), a premultiplied Target's transparent areas,
// the mismatch shown in alpha or red, the wider-baseline global kinds, and the working images of
// each local level.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "flow/OpticalFlow.h"
#include "image/ImageAPI.h"
#include "image/core/QVMem.h"
#include "image/pixels/PixelOps.h"
#include "image/statistics/GlobalTransfer.h"
#include "image/statistics/RankMatch.h"
#include "match_test_util.h"
#include "ofxsrc/Vantrel/Stereo/Match/ApartValues.h"
#include "ofxsrc/Vantrel/Stereo/Match/StereoColorMatch.h"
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
  const double light =
      0.25 + 0.25 * std::exp(-((bx - 0.3 * w) * (bx - 0.3 * w) + (y - 0.3 * h) * (y - 0.3 * h)) /
                             (0.1 * w * w));
  return light + 0.3 * Noise(bx, y, 17.0, c) + 0.2 * Noise(bx, y, 4.0, c + 6) +
         0.1 * Noise(bx, y, 1.5, 9);
}

// A scene of large textured objects, each at its own depth, over a mottled background: the
// MatchTo view sees the background shifted by 2 pixels and each object by 4 to 16 across and up
// to 12 up or down, so that the flow folds the mesh over several rows at the objects' upper and
// lower edges, where triangles of distant mesh rows draw on the same pixels.
double LayeredScene(double x, double y, int c, bool right, int, int) {
  constexpr double kCellW = 64.0, kCellH = 48.0;
  for (int k = 0; k < 2; ++k)
    for (int l = -1; l <= 1; ++l) {
      // An object of this cell, of the one to its left or of one above or below.
      const double cx = std::floor(x / kCellW) - k, cy = std::floor(y / kCellH) + l;
      const int64_t ci = static_cast<int64_t>(cx), cj = static_cast<int64_t>(cy);
      const double sx = right ? 4.0 + 12.0 * Lattice(ci, cj, 20) : 0.0;
      const double sy = right ? 24.0 * (Lattice(ci, cj, 21) - 0.5) : 0.0;
      const double ox = x - sx - cx * kCellW, oy = y - sy - cy * kCellH;
      if (ox >= 8 && ox < 48 && oy >= 8 && oy < 38)
        return 0.15 + 0.5 * Lattice(ci, cj, c + 22) + 0.2 * Noise(ox, oy, 3.5, c + 3) +
               0.1 * Noise(ox, oy, 1.5, c + 5);
    }
  const double bx = x - (right ? 2.0 : 0.0);
  return 0.25 + 0.3 * Noise(bx, y, 17.0, c) + 0.2 * Noise(bx, y, 4.0, c + 6) +
         0.1 * Noise(bx, y, 1.5, 9);
}

using SceneOf = double (*)(double x, double y, int c, bool right, int w, int h);

template <class T>
std::unique_ptr<PLImage> SceneView(int w, int h, bool right, int32_t type, SceneOf scene) {
  auto im = NewImage(w, h, 4, type);
  vtest::Rand15 grain(right ? 11 : 5);
  const double maximum = type == kPLPixel8 ? 255.0 : type == kPLPixel16 ? 65535.0 : 1.0;
  const double gain[3] = {right ? 1.08 : 1.0, 1.0, right ? 0.9 : 1.0};
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      T* p = &At<T>(*im, x, y);
      for (int c = 0; c < 3; ++c) {
        double v = gain[c] * scene(x, y, c, right, w, h) + 0.02 * (grain.Unit() - 0.5);
        v = std::min(1.0, std::max(0.0, v)) * maximum;
        p[c] = static_cast<T>(type == kPLPixelFloat ? v : std::lround(v));
      }
      p[3] = static_cast<T>(maximum);
    }
  return im;
}

std::unique_ptr<PLImage> View(int w, int h, bool right, int32_t type, SceneOf scene = Scene) {
  if (type == kPLPixel8) return SceneView<uint8_t>(w, h, right, type, scene);
  if (type == kPLPixel16) return SceneView<uint16_t>(w, h, right, type, scene);
  return SceneView<float>(w, h, right, type, scene);
}

std::unique_ptr<PLImage> CopyOf(const PLImage& image) {
  auto copy = NewImage(image.width, image.height, image.channels, image.pixelType);
  EXPECT_EQ(copy->Copy(const_cast<PLImage*>(&image)), 0);
  return copy;
}

// The options of the effect's local modes 1 to 3 (refinement only, less and more detailed).
StereoMatchOptions LocalMode(int mode) {
  StereoMatchOptions o;
  o.globalKind = kPLTransferGainOffset;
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

// Views large enough, and folded enough by their flow, that the forward warp's pixels are drawn
// on by triangles of many mesh rows, so that an order of drawing that followed the threads would
// change float results in every local mode.
TEST(StereoMatchDeterminism, EightThreadsGiveTheOneThreadBitsOnEveryRun) {
  for (int32_t type : {kPLPixelFloat, kPLPixel8, kPLPixel16}) {
    auto target = View(320, 240, false, type, LayeredScene);
    auto matchTo = View(320, 240, true, type, LayeredScene);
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

// The same view over rows padded past its pixels: a layout no working level has, which the
// local stage always copies.
struct PaddedView {
  std::vector<float> rows;
  std::unique_ptr<PLImage> image;
  explicit PaddedView(const PLImage& view) {
    const int64_t stride = view.width * 4 + 3;
    rows.assign(static_cast<size_t>(stride * view.height), -7.0f);
    image = std::make_unique<PLImage>(rows.data(), view.width, view.height,
                                      static_cast<int32_t>(stride * 4), 4, kPLPixelFloat, 0);
    EXPECT_EQ(image->status, 0);
    EXPECT_EQ(QVCopy(image.get(), const_cast<PLImage*>(&view)), 0);
  }
};

// At full size the local stage reads packed float views in place of their level copies: the
// output has the bits of views it must copy (padded rows), at odd sizes, with and without the
// alignment and the flow's exclusion masks, on one thread and on eight; and the views read in
// place come back unchanged.
TEST(StereoMatchFloatViews, ReadInPlaceGiveTheCopiedLevelsBits) {
  auto target = View(161, 119, false, kPLPixelFloat);
  auto matchTo = View(161, 119, true, kPLPixelFloat);
  const auto targetBytes = Bytes(*target), matchToBytes = Bytes(*matchTo);
  PaddedView paddedTarget(*target), paddedMatchTo(*matchTo);
  // A matte over a band of the views for the flow's masks.
  auto matte = NewImage(161, 119, 1, kPLPixel8);
  for (int y = 0; y < 119; ++y)
    for (int x = 0; x < 161; ++x) At<uint8_t>(*matte, x, y) = x > 60 && x < 90 ? 255 : 0;
  const struct {
    int32_t functionCode, matteCode;
  } cases[] = {
      {stereo::kFunctionNormal, stereo::kMatteNone},
      {stereo::kFunctionNoAlignment, stereo::kMatteNone},
      {stereo::kFunctionAlignedOnly, stereo::kMatteNone},
      {stereo::kFunctionMatchToAlpha, stereo::kMatteNone},
      {stereo::kFunctionNormal, stereo::kMatteBoth},
  };
  auto match = [&](PLImage& t, PLImage& m, int32_t functionCode, int32_t matteCode) {
    auto output = NewImage(161, 119, 4, kPLPixelFloat);
    PLImage* mask = matteCode == stereo::kMatteNone ? nullptr : matte.get();
    EXPECT_EQ(StereoColorMatch(&t, mask, &m, mask, output.get(), stereo::kLocalLevelRefine,
                               functionCode, matteCode, 0, 1, 0.07f, 0.0f,
                               stereo::kLocalUpsamplingFilter, nullptr),
              0);
    return Bytes(*output);
  };
  for (int processors : {1, 8}) {
    vtest::Processors count(processors);
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << "function " << c.functionCode << " matte " << c.matteCode
                                      << " processors " << processors);
      const auto copied =
          match(*paddedTarget.image, *paddedMatchTo.image, c.functionCode, c.matteCode);
      EXPECT_EQ(match(*target, *matchTo, c.functionCode, c.matteCode), copied);
      EXPECT_EQ(Bytes(*target), targetBytes);
      EXPECT_EQ(Bytes(*matchTo), matchToBytes);
    }
  }
}

// A radius whose blur is too wide for bands of rows: at full size the output is then written
// straight from the blurred levels, with the bits of the full result's converting copy (which an
// output over the Target's own pixels takes), at each depth.
TEST(StereoMatchWideRadius, StraightIntoTheOutputGivesTheFullResultsBits) {
  for (int32_t type : {kPLPixelFloat, kPLPixel8}) {
    SCOPED_TRACE(testing::Message() << "type " << type);
    auto target = View(96, 64, false, type);
    auto matchTo = View(96, 64, true, type);
    auto output = NewImage(96, 64, 4, type);
    auto inPlace = CopyOf(*target);
    for (PLImage* out : {output.get(), inPlace.get()}) {
      PLImage* view = out == inPlace.get() ? inPlace.get() : target.get();
      EXPECT_EQ(StereoColorMatch(view, nullptr, matchTo.get(), nullptr, out,
                                 stereo::kLocalLevelRefine, stereo::kFunctionNormal,
                                 stereo::kMatteNone, 0, 1500, 0.07f, 0.0f,
                                 stereo::kLocalUpsamplingFilter, nullptr),
                0);
    }
    EXPECT_EQ(Bytes(*output), Bytes(*inPlace));
    EXPECT_NE(Bytes(*output), Bytes(*target));
  }
}

// ---- pixels that are not numbers ------------------------------------------------------------

// One pixel in either view that is not a number, or a number so large that the match's filters
// would leave float's range, stays where it is: the output carries such values only in the
// Target's own channels that held them, whatever the local mode; elsewhere it is finite and of
// the views' scale. A finite colour value there is the global transfer's of the views as given
// (which applies its gain to it), as the colour effects give it, whatever the local mode.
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
                        {"-inf in both", true, true, -inf, 2},
                        {"3e38 red in the Target", true, false, 3e38f, 0},
                        {"3e38 alpha in the Target", true, false, 3e38f, 3},
                        {"-3e38 green in the MatchTo view", false, true, -3e38f, 1},
                        {"-3e38 blue in both", true, true, -3e38f, 2}};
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
      auto given = NewImage(161, 121, 4, kPLPixelFloat);
      {
        auto tg = CopyOf(*t), mg = CopyOf(*m);
        ASSERT_EQ(PLColorTransfer(tg.get(), mg.get(), given.get(), o.globalKind, nullptr, nullptr,
                                  1.0f, o.colourSpace, nullptr, o.withinHigh),
                  0);
      }
      auto output = NewImage(161, 121, 4, kPLPixelFloat);
      ASSERT_EQ(QVVantrelStereo(output.get(), t.get(), m.get(), nullptr, o, nullptr), 0);
      int64_t kept = 0;
      for (int y = 0; y < 121; ++y)
        for (int x = 0; x < 161; ++x)
          for (int k = 0; k < 4; ++k) {
            const float v = (&At<float>(*output, x, y))[k];
            bool listed = false;
            for (const auto& p : places) listed |= p[0] == x && p[1] == y;
            if (c.inTarget && listed && k == c.channel) {
              const float wanted =
                  std::isfinite(c.value) && k < 3 ? (&At<float>(*given, x, y))[k] : c.value;
              ASSERT_EQ(std::memcmp(&v, &wanted, 4), 0) << x << "," << y << " " << k << ": " << v;
              ++kept;
              continue;
            }
            ASSERT_TRUE(std::fabs(v) < 4.0f) << x << "," << y << " " << k << ": " << v;
          }
      EXPECT_EQ(kept, c.inTarget ? 3 : 0);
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

// Colour values beyond the measured magnitude take no part in the histogram modes' ranks, as in
// the colour effects' matches and the rank match, while the flow and the filters read their
// pixels filled from their neighbours: the filled values took ranks in their place, and shifted
// those of the rest. Seven reds of the Target ranked against seven of the MatchTo view take
// their values one for one, the Target's eighth red of 1e25 comes back as it was, and the
// MatchTo view's 9e27 moves none, in RGB, with and without a wider baseline (whose aligned view,
// on views too small for its flow, is the MatchTo view as given).
TEST(StereoMatchBeyondMeasured, TakeNoPartInTheHistogramModes) {
  // Each far value among values its filling would place far from the end it stands at.
  const float targetReds[8] = {1e25f, 0.7f, 0.1f, 0.2f, 0.6f, 0.5f, 0.3f, 0.4f};
  const float matchToReds[8] = {0.52f, 0.62f, 0.12f, 9e27f, 0.42f, 0.72f, 0.22f, 0.32f};
  const float wanted[8] = {1e25f, 0.72f, 0.12f, 0.22f, 0.62f, 0.52f, 0.32f, 0.42f};
  for (const int32_t kind :
       {int32_t(kPLTransferHistogram), int32_t(stereo::kGlobalWiderBaseline)}) {
    SCOPED_TRACE(testing::Message() << "kind " << kind);
    auto target = NewImage(4, 2, 4, kPLPixelFloat), matchTo = NewImage(4, 2, 4, kPLPixelFloat);
    for (int i = 0; i < 8; ++i) {
      float* t = &At<float>(*target, i % 4, i / 4);
      float* m = &At<float>(*matchTo, i % 4, i / 4);
      t[0] = targetReds[i];
      m[0] = matchToReds[i];
      t[1] = t[2] = m[1] = m[2] = 0.5f;
      t[3] = m[3] = 1.0f;
    }
    StereoMatchOptions o;
    o.globalKind = kind;
    auto output = NewImage(4, 2, 4, kPLPixelFloat);
    ASSERT_EQ(QVVantrelStereo(output.get(), target.get(), matchTo.get(), nullptr, o, nullptr), 0);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(At<float>(*output, i % 4, i / 4), wanted[i]) << i;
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

// A matte of one value everywhere is left out of each stage that leaves out every pixel at that
// value: the flow where the inverted mask falls below 243 (13 and above), the refinement above
// 64. "Both" from 13 to 64 leaves the flow alone blind: the flow runs without the mask and the
// refinement with it, as "refinement only" does. Just below, the mask is used. (Left in, a matte
// of 65 to 254 gave the output of a matte of 255 byte for byte: views laid over one another,
// unaligned; "Both" at 13 to 64 gave an unaligned refinement in the same way.)
TEST(StereoMatchExclusion, ConstantMattesAreLeftOutAtTheStagesOwnThresholds) {
  auto target = View(96, 72, false, kPLPixel8);
  auto matchTo = View(96, 72, true, kPLPixel8);
  const StereoMatchOptions plain = LocalMode(2);
  const std::vector<uint8_t> without = Match(*target, *matchTo, plain);
  enum Left { kUsed, kLeftOutOfFlow, kLeftOut };
  struct Case {
    int32_t matteCode;
    int value;
    Left left;
  };
  const Case cases[] = {
      {stereo::kMatteBoth, 12, kUsed},
      {stereo::kMatteBoth, 13, kLeftOutOfFlow},
      {stereo::kMatteBoth, 40, kLeftOutOfFlow},
      {stereo::kMatteBoth, 64, kLeftOutOfFlow},
      {stereo::kMatteBoth, 65, kLeftOut},
      {stereo::kMatteBoth, 126, kLeftOut},
      {stereo::kMatteBoth, 127, kLeftOut},
      {stereo::kMatteBoth, 200, kLeftOut},
      {stereo::kMatteBoth, 254, kLeftOut},
      {stereo::kMatteBoth, 255, kLeftOut},
      {stereo::kMatteRefinementOnly, 64, kUsed},
      {stereo::kMatteRefinementOnly, 65, kLeftOut},
      {stereo::kMatteRefinementOnly, 200, kLeftOut},
      {stereo::kMatteFlowOnly, 12, kUsed},
      {stereo::kMatteFlowOnly, 13, kLeftOut},
      {stereo::kMatteFlowOnly, 127, kLeftOut},
  };
  auto run = [&](int32_t matteCode, int value, StereoMatchReport* report) {
    auto matte = NewImage(96, 72, 1, kPLPixel8);
    std::memset(matte->pixels, value, static_cast<size_t>(matte->rowBytes) * 72);
    StereoMatchOptions o = plain;
    o.useExclusionMask = 1;
    o.matteCode = matteCode;
    auto t = CopyOf(*target), m = CopyOf(*matchTo);
    auto output = NewImage(96, 72, 4, kPLPixel8);
    EXPECT_EQ(QVVantrelStereo(output.get(), t.get(), m.get(), matte.get(), o, nullptr, report), 0);
    return Bytes(*output);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "matte code " << c.matteCode << ", value " << c.value);
    StereoMatchReport report;
    const std::vector<uint8_t> output = run(c.matteCode, c.value, &report);
    EXPECT_EQ(report.exclusionMaskUnused, c.left == kLeftOut ? 1 : 0);
    EXPECT_EQ(report.exclusionMaskUnusedByFlow, c.left == kLeftOutOfFlow ? 1 : 0);
    if (c.left == kLeftOut) {
      EXPECT_EQ(output, without);
    } else if (c.left == kLeftOutOfFlow) {
      EXPECT_EQ(output, run(stereo::kMatteRefinementOnly, c.value, nullptr));
    }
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

// Without a local stage the whole match allocates no working image of the level's size (the
// global stage's own working rows and tables aside: nothing near a level image, 100 x 80 floats
// of four channels), for each global kind whose own working memory stays below that; with the
// local transfer, watched the same way, it does.
TEST(StereoMatchMemory, NoLocalStageAllocatesNoWorkingImages) {
  auto target = View(200, 160, false, kPLPixelFloat);
  auto matchTo = View(200, 160, true, kPLPixelFloat);
  vtest::Processors one(1);
  constexpr uint32_t kLevelImage = 100u * 80u * 16u;
  for (int32_t kind :
       {kPLTransferCopy, kPLTransferGainOffset, kPLTransferMeanShift, kPLTransferHistogram}) {
    for (int32_t level : {stereo::kLocalLevelOff, stereo::kLocalLevelTransfer}) {
      StereoMatchOptions o;
      o.globalKind = kind;
      o.localLevel = level;
      auto t = CopyOf(*target), m = CopyOf(*matchTo);
      auto output = NewImage(200, 160, 4, kPLPixelFloat);
      uint32_t largest = 0;
      {
        LargestAllocation watch;
        ASSERT_EQ(MatchStereoViews(output.get(), t.get(), m.get(), nullptr, o, nullptr), 0);
        largest = LargestAllocation::largest.load();
      }
      if (level == stereo::kLocalLevelOff) {
        EXPECT_LT(largest, kLevelImage) << "kind " << kind;
      } else {
        EXPECT_GE(largest, kLevelImage) << "kind " << kind;
      }
    }
  }
}

// ---- the mismatch mask shown, the reinclude threshold, transparent Targets --------------------

// Pictures of 8-bit views for the mask tests: the texture, with an offset added to every colour
// channel by region, alpha from a rule.
template <class Offset, class Alpha>
std::unique_ptr<PLImage> Offset8(int w, int h, Offset offset, Alpha alpha) {
  auto im = NewImage(w, h, 4, kPLPixel8);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &At<uint8_t>(*im, x, y);
      for (int c = 0; c < 3; ++c) {
        // The texture brought to 0.2 .. 0.5, so that no offset used here saturates.
        const double v = 0.2 + 0.3 * (matchtest::Texture(x, y, c) - 0.1) / 0.7 + offset(x, y);
        p[c] = static_cast<uint8_t>(std::lround(255.0 * v));
      }
      p[3] = static_cast<uint8_t>(alpha(x, y));
    }
  return im;
}

struct Shown {
  std::vector<uint8_t> bytes;
  int r(int x, int y, int c) const { return bytes[static_cast<size_t>((y * w + x) * 4 + c)]; }
  int w = 0;
};

Shown MatchShown(const PLImage& target, const PLImage& matchTo, StereoMatchOptions o,
                 PLImage* matte = nullptr, int32_t premultiplied = 0) {
  auto t = CopyOf(target), m = CopyOf(matchTo);
  auto output = NewImage(target.width, target.height, 4, kPLPixel8);
  if (premultiplied) {
    int32_t state = 0;
    EXPECT_EQ(PrepareStereoPremultiplication(t.get(), m.get(), output.get(), 2, &state), 0);
    o.premultiplication = state;
    o.fillTransparent = state != 0 && o.localLevel != stereo::kLocalLevelOff;
  }
  EXPECT_EQ(QVVantrelStereo(output.get(), t.get(), m.get(), matte, o, nullptr), 0);
  return {Bytes(*output), static_cast<int>(target.width)};
}

// Function code 9 shows the mismatch mask in red, green and blue at 70 %; code 8 the inverted
// mask in alpha, the colour as code 0 made it. The mask: 0 where the views agree (the left half),
// 255 where they differ by far more than the threshold (the right half, 0.5 brighter).
TEST(StereoMatchShown, MismatchInRedAndMatchInAlpha) {
  const int w = 64, h = 48;
  auto target = Offset8(
      w, h, [](int, int) { return 0.0; }, [](int, int) { return 255; });
  auto matchTo = Offset8(
      w, h, [](int x, int) { return x < w / 2 ? 0.0 : 0.45; }, [](int, int) { return 255; });
  StereoMatchOptions o = LocalMode(3);
  o.globalKind = kPLTransferCopy;
  o.functionCode = stereo::kFunctionNormal;
  const Shown normal = MatchShown(*target, *matchTo, o);
  o.functionCode = stereo::kFunctionMismatchToRed;
  const Shown red = MatchShown(*target, *matchTo, o);
  o.functionCode = stereo::kFunctionMatchToAlpha;
  const Shown alpha = MatchShown(*target, *matchTo, o);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const int mask = red.r(x, y, 0);
      ASSERT_TRUE(mask == 0 || mask == 255) << x << "," << y;
      // Well inside each half the mask is known.
      if (y >= 8 && y < h - 8 && x >= 8 && x < w - 8 && std::abs(x - w / 2) >= 8) {
        ASSERT_EQ(mask, x < w / 2 ? 0 : 255) << x << "," << y;
      }
      for (int c = 1; c < 3; ++c)
        ASSERT_NEAR(red.r(x, y, c), 0.7 * normal.r(x, y, c), 1.0) << x << "," << y << " " << c;
      ASSERT_EQ(red.r(x, y, 3), normal.r(x, y, 3));
      ASSERT_EQ(alpha.r(x, y, 3), 255 - mask) << x << "," << y;
      for (int c = 0; c < 3; ++c) ASSERT_EQ(alpha.r(x, y, c), normal.r(x, y, c));
    }
}

// Inside the matte a flagged pixel is cleared from the mask (the refinement leaves it alone)
// unless its distance stays within the threshold raised by the reinclude threshold, where it
// stays flagged (reincluded). The left half differs by 0.5 (beyond 0.07 + 0.2), the right half
// by 0.12 (within it); the matte covers the middle rows.
TEST(StereoMatchShown, ReincludedInsideTheMatte) {
  const int w = 64, h = 48;
  auto target = Offset8(
      w, h, [](int, int) { return 0.0; }, [](int, int) { return 255; });
  auto matchTo = Offset8(
      w, h, [](int x, int) { return x < w / 2 ? 0.45 : 0.12; }, [](int, int) { return 255; });
  auto matte = NewImage(w, h, 1, kPLPixel8);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) At<uint8_t>(*matte, x, y) = y >= 16 && y < 32 ? 255 : 0;
  StereoMatchOptions o = LocalMode(3);
  o.globalKind = kPLTransferCopy;
  o.functionCode = stereo::kFunctionMismatchToRed;
  o.useExclusionMask = 1;
  o.matteCode = stereo::kMatteRefinementOnly;
  o.channelCode = stereo::kMatteRed;
  o.mismatchThreshold = 0.07f;
  for (float reinclude : {0.0f, 0.2f}) {
    SCOPED_TRACE(reinclude);
    o.reincludeThreshold = reinclude;
    const Shown shown = MatchShown(*target, *matchTo, o, matte.get());
    for (int y = 6; y < h - 6; ++y)
      for (int x = 8; x < w - 8; ++x) {
        if (std::abs(x - w / 2) < 8 || std::abs(y - 16) < 6 || std::abs(y - 32) < 6) continue;
        const bool inMatte = y >= 16 && y < 32, mild = x >= w / 2;
        const int expected = !inMatte ? 255 : reinclude > 0.0f && mild ? 255 : 0;
        ASSERT_EQ(shown.r(x, y, 0), expected) << x << "," << y;
      }
  }
}

// A premultiplied Target: its fully transparent pixels carry no colour and are filled from their
// neighbours before the match, so that whatever they held reaches nothing (local levels 1 and 2);
// a semi-transparent pixel is matched as an opaque pixel of its straight colour is: the output's
// colour is that of a Target opaque there with that colour, its alpha the Target's own. At level
// 2 the fully transparent area is a matte of the refinement, where nothing stays flagged.
TEST(StereoMatchPremultiplied, TransparentAreasAreFilledAndActAsAMatte) {
  const int w = 64, h = 48;
  const auto hole = [](int x, int y) { return x >= 20 && x < 44 && y >= 14 && y < 34; };
  const auto alpha = [&](int x, int y) { return hole(x, y) ? (x < 32 ? 0 : 128) : 255; };
  auto straight = Offset8(
      w, h, [](int, int) { return 0.0; }, [](int, int) { return 255; });
  auto target = CopyOf(*straight), other = CopyOf(*straight), twin = CopyOf(*straight);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const int a = alpha(x, y);
      uint8_t *t = &At<uint8_t>(*target, x, y), *o = &At<uint8_t>(*other, x, y),
              *s2 = &At<uint8_t>(*twin, x, y);
      for (int c = 0; c < 3; ++c) {
        t[c] = static_cast<uint8_t>((t[c] * a + 127) / 255);
        // Colour under alpha 0, which the host may leave there.
        o[c] = a == 0 ? 77 : t[c];
        if (a == 0) s2[c] = 0;
      }
      t[3] = o[3] = static_cast<uint8_t>(a);
      s2[3] = a == 0 ? 0 : 255;
    }
  auto matchTo = Offset8(
      w, h, [](int, int) { return 0.05; }, [](int, int) { return 255; });
  for (int mode : {1, 2, 3}) {
    SCOPED_TRACE(mode);
    StereoMatchOptions o = LocalMode(mode);
    const Shown a = MatchShown(*target, *matchTo, o, nullptr, 1);
    const Shown b = MatchShown(*other, *matchTo, o, nullptr, 1);
    EXPECT_EQ(a.bytes, b.bytes);
    const Shown opaque = MatchShown(*twin, *matchTo, o, nullptr, 1);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        ASSERT_EQ(a.r(x, y, 3), alpha(x, y)) << x << "," << y;
        if (alpha(x, y) == 0) continue;
        // The straight colour of a premultiplied 8-bit pixel at alpha 128 is its own within a
        // level.
        for (int c = 0; c < 3; ++c)
          ASSERT_NEAR(a.r(x, y, c), opaque.r(x, y, c), 2) << x << "," << y << " " << c;
      }
  }
  // Level 2 at full size showing the mismatch: the Target black, the MatchTo view white, so every
  // pixel is flagged, except in the Target's transparent area, which the kept alpha clears.
  auto black = NewImage(w, h, 4, kPLPixel8);
  auto white = NewImage(w, h, 4, kPLPixel8);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &At<uint8_t>(*black, x, y);
      p[0] = p[1] = p[2] = 0;
      p[3] = hole(x, y) ? 0 : 255;
      uint8_t* q = &At<uint8_t>(*white, x, y);
      q[0] = q[1] = q[2] = q[3] = 255;
    }
  StereoMatchOptions o = LocalMode(3);
  o.globalKind = kPLTransferCopy;
  o.functionCode = stereo::kFunctionMismatchToRed;
  const Shown shown = MatchShown(*black, *white, o, nullptr, 1);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) ASSERT_EQ(shown.r(x, y, 0), hole(x, y) ? 0 : 255) << x << "," << y;
}

// ---- the wider-baseline global kinds --------------------------------------------------------

// Kinds 7 and 8 align the MatchTo view by the flow before the transfer: each brings a displaced,
// graded view's grade onto the Target, and they differ (8 leaves the first transfer the Target's
// copy).
TEST(StereoMatchWiderBaseline, KindsSevenAndEightEachMatchTheGrade) {
  const int w = 96, h = 64;
  auto picture = [&](double disparity, std::array<double, 3> gain) {
    auto im = NewImage(w, h, 4, kPLPixel8);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        uint8_t* p = &At<uint8_t>(*im, x, y);
        for (int c = 0; c < 3; ++c)
          p[c] = static_cast<uint8_t>(std::lround(
              255.0 * std::min(1.0, gain[c] * matchtest::Texture(x - disparity, y, c))));
        p[3] = 255;
      }
    return im;
  };
  auto target = picture(0.0, {1, 1, 1});
  auto matchTo = picture(3.0, {0.8, 1.0, 1.2});
  auto graded = picture(0.0, {0.8, 1.0, 1.2});
  const auto meanDifference = [&](const std::vector<uint8_t>& a) {
    const std::vector<uint8_t> b = Bytes(*graded);
    double sum = 0.0;
    int64_t n = 0;
    for (int y = 8; y < h - 8; ++y)
      for (int x = 8; x < w - 8; ++x)
        for (int c = 0; c < 3; ++c, ++n) {
          const size_t i = static_cast<size_t>((y * w + x) * 4 + c);
          sum += std::abs(int(a[i]) - int(b[i]));
        }
    return sum / static_cast<double>(n);
  };
  const double before = meanDifference(Bytes(*target));
  std::vector<uint8_t> results[2];
  for (int k = 0; k < 2; ++k) {
    StereoMatchOptions o;
    o.globalKind = k == 0 ? stereo::kGlobalWiderBaseline : stereo::kGlobalWiderBaselineKeep;
    o.localLevel = stereo::kLocalLevelOff;
    results[k] = Match(*target, *matchTo, o);
    EXPECT_LT(meanDifference(results[k]), 0.4 * before) << o.globalKind;
  }
  EXPECT_NE(results[0], results[1]);
}

// Whether a float view holds a colour value beyond [-0.5, 1.5] in a pixel whose alpha is not 0.
bool LeavesBounds(const PLImage& view) {
  if (view.pixelType != kPLPixelFloat) return false;
  for (int64_t y = 0; y < view.height; ++y)
    for (int64_t x = 0; x < view.width; ++x)
      for (int c = 0; c < 3; ++c) {
        const float v = At<float>(view, x, y, c);
        if (At<float>(view, x, y, 3) != 0.0f && std::isfinite(v) && (v < -0.5f || v > 1.5f))
          return true;
      }
  return false;
}

// A view's colour values replaced by their share of its count, through the library's rank map
// onto evenly spaced values.
std::unique_ptr<PLImage> ByRank(PLImage& view) {
  auto ramp = NewImage(4096, 1, 4, kPLPixelFloat);
  for (int64_t i = 0; i < 4096; ++i) {
    for (int c = 0; c < 3; ++c) At<float>(*ramp, i, 0, c) = static_cast<float>(i / 4095.0);
    At<float>(*ramp, i, 0, 3) = 1.0f;
  }
  PLRankMap map;
  PLBuildRankMap(view, *ramp, kPLAutomaticMinAlpha, &map);
  auto ranked = NewImage(view.width, view.height, 4, kPLPixelFloat);
  PLApplyRankMap(map, view, *ranked, false);
  return ranked;
}

// The MatchTo view pulled by the inverse warp to its nearest pixels: the warp of an image of each
// pixel's own position says where each lands (faded by the coverage on the fringe); a pixel
// covered less than half is transparent black.
void NearestWarp(PLImage& output, PLImage& view, PLImage& flow) {
  auto where = NewImage(view.width, view.height, 4, kPLPixelFloat);
  auto landed = NewImage(view.width, view.height, 4, kPLPixelFloat);
  for (int64_t y = 0; y < view.height; ++y)
    for (int64_t x = 0; x < view.width; ++x) {
      float* p = &At<float>(*where, x, y);
      p[0] = static_cast<float>(x);
      p[1] = static_cast<float>(y);
      p[2] = 0.0f;
      p[3] = 1.0f;
    }
  EXPECT_EQ(WarpImageByVectors(landed.get(), where.get(), &flow, 1.0f, 1, nullptr), 0);
  for (int64_t y = 0; y < view.height; ++y)
    for (int64_t x = 0; x < view.width; ++x) {
      const float* l = &At<float>(*landed, x, y);
      float* o = &At<float>(output, x, y);
      if (!(l[3] >= 0.5f)) {
        std::fill(o, o + 4, 0.0f);
        continue;
      }
      const auto nearest = [&](float v, int64_t size) {
        const double r = std::nearbyint(static_cast<double>(v) / l[3]);
        return static_cast<int64_t>(std::min(std::max(r, 0.0), static_cast<double>(size - 1)));
      };
      std::memcpy(o, &At<float>(view, nearest(l[0], view.width), nearest(l[1], view.height)),
                  4 * sizeof(float));
    }
}

// The wider-baseline stage by the general transfers, step by step: the reference computation
// of the table road of 8-bit and 16-bit views and of the float road. Views under 4 pixels across
// or down, which the half-size flow cannot measure, are taken as aligned. Where the views' values
// stand apart, the flow reads them held and the aligned view is laid only within the ranges;
// where the float views leave [-0.5, 1.5] (with values apart, where the others' ranges do), the
// flow reads the views by rank and the aligned view takes the MatchTo view's nearest pixels,
// laid only where it and the match beneath lie within those bounds.
std::vector<uint8_t> GeneralWiderBaseline(const PLImage& target, const PLImage& matchTo,
                                          int32_t kind, int32_t space) {
  auto t = CopyOf(target), m = CopyOf(matchTo);
  auto output = NewImage(target.width, target.height, 4, target.pixelType);
  float low[3], high[3];
  const bool apart = StereoHeldRanges(*t, *m, low, high);
  bool leave = !apart && (LeavesBounds(*t) || LeavesBounds(*m));
  for (int c = 0; c < 3 && apart; ++c) leave = leave || low[c] < -0.5f || high[c] > 1.5f;
  if (target.width >= 4 && target.height >= 4) {
    auto flow =
        NewImage(static_cast<int64_t>(static_cast<double>(target.width) * 0.5),
                 static_cast<int64_t>(static_cast<double>(target.height) * 0.5), 2, kPLPixelFloat);
    if (leave) {
      EXPECT_EQ(QVOpticalFlow(flow.get(), ByRank(*t).get(), ByRank(*m).get(), 1, nullptr, nullptr,
                              nullptr, 1.0f),
                0);
      NearestWarp(*output, *m, *flow);
    } else {
      EXPECT_EQ(QVOpticalFlow(flow.get(), apart ? HoldStereoView(*t, low, high).get() : t.get(),
                              apart ? HoldStereoView(*m, low, high).get() : m.get(), 1, nullptr,
                              nullptr, nullptr, 1.0f),
                0);
      EXPECT_EQ(WarpImageByVectors(output.get(), m.get(), flow.get(), 1.0f, 1, nullptr), 0);
    }
  } else {
    EXPECT_EQ(QVCopy(output.get(), m.get()), 0);
  }
  auto composite = NewImage(target.width, target.height, 4, target.pixelType);
  EXPECT_EQ(PLColorTransfer(t.get(), m.get(), composite.get(),
                            kind == stereo::kGlobalWiderBaselineKeep ? 5 : 4, nullptr, nullptr,
                            1.0f, space, nullptr),
            0);
  const float within[3] = {-0.5f, -0.5f, -0.5f}, upTo[3] = {1.5f, 1.5f, 1.5f};
  if (leave) {
    LayAlignedViewWithinRanges(*output, *composite, within, upTo);
  } else if (apart) {
    LayAlignedViewWithinRanges(*output, *composite, low, high);
  }
  EXPECT_EQ(QVCompositeOver(composite.get(), output.get(), false), 0);
  EXPECT_EQ(
      PLColorTransfer(t.get(), composite.get(), m.get(), 4, nullptr, nullptr, 1.0f, space, nullptr),
      0);
  EXPECT_EQ(QVCopy(output.get(), m.get()), 0);
  return Bytes(*output);
}

// The match of the wider-baseline kinds without a local stage, in RGB and L*a*b*, on one worker
// and on eight: the general transfers' bits, step by step.
void ExpectTheGeneralWiderBaseline(const PLImage& target, const PLImage& matchTo) {
  for (int32_t kind : {stereo::kGlobalWiderBaseline, stereo::kGlobalWiderBaselineKeep})
    for (int32_t space : {kPLSpaceRGB, kPLSpaceLab}) {
      SCOPED_TRACE(testing::Message() << "kind " << kind << " space " << space);
      const std::vector<uint8_t> general = GeneralWiderBaseline(target, matchTo, kind, space);
      StereoMatchOptions o;
      o.globalKind = kind;
      o.colourSpace = space;
      o.localLevel = stereo::kLocalLevelOff;
      o.premultiplication = 0;
      for (int32_t workers : {1, 8}) {
        vtest::Processors guard(workers);
        EXPECT_EQ(Match(target, matchTo, o), general) << workers << " workers";
      }
    }
}

// 8-bit and 16-bit views take their histogram transfers as tables of the Target's levels: the
// general transfers' bits, for opaque views, alpha taking every value (and zero over whole
// areas) on either view, odd sizes, both kinds, in RGB and L*a*b*, on one worker and on eight.
TEST(StereoMatchWiderBaseline, LevelTablesGiveTheGeneralTransfersBits) {
  enum Alpha { kOpaque, kEveryValue, kZeroLeftHalf };
  const auto setAlpha = [](PLImage& view, Alpha a, uint32_t seed) {
    vtest::Lcg g(seed);
    for (int64_t y = 0; y < view.height; ++y)
      for (int64_t x = 0; x < view.width; ++x) {
        const uint32_t full = view.pixelType == kPLPixel8 ? 255 : 65535;
        const uint32_t v = a == kOpaque       ? full
                           : a == kEveryValue ? g.Next() % (full + 1)
                                              : (x < view.width / 2 ? 0 : full);
        if (view.pixelType == kPLPixel8)
          At<uint8_t>(view, x, y, 3) = static_cast<uint8_t>(v);
        else
          At<uint16_t>(view, x, y, 3) = static_cast<uint16_t>(v);
      }
  };
  const struct {
    Alpha target, matchTo;
  } alphas[] = {{kOpaque, kOpaque},
                {kEveryValue, kOpaque},
                {kOpaque, kEveryValue},
                {kEveryValue, kZeroLeftHalf},
                {kZeroLeftHalf, kEveryValue}};
  for (int32_t type : {kPLPixel8, kPLPixel16})
    for (const auto& a : alphas) {
      auto target = View(45, 33, false, type);
      auto matchTo = View(45, 33, true, type);
      setAlpha(*target, a.target, 1);
      setAlpha(*matchTo, a.matchTo, 2);
      SCOPED_TRACE(testing::Message()
                   << "type " << type << " alphas " << a.target << "," << a.matchTo);
      ExpectTheGeneralWiderBaseline(*target, *matchTo);
    }
}

// Views too small for the half-size flow (a row, a column, a few pixels each way, and the
// smallest it measures beside them) are matched by both kinds in both spaces as the reference
// matches them, the MatchTo view taken as aligned, by the table road (8-bit) and the float one.
TEST(StereoMatchWiderBaseline, ViewsTooSmallForTheFlowTakeTheMatchToViewAsAligned) {
  const std::pair<int, int> sizes[] = {{37, 1}, {1, 37}, {3, 3}, {4, 3}, {4, 4}};
  for (int32_t type : {kPLPixel8, kPLPixelFloat})
    for (const auto& [w, h] : sizes) {
      SCOPED_TRACE(testing::Message() << "type " << type << " " << w << "x" << h);
      ExpectTheGeneralWiderBaseline(*View(w, h, false, type), *View(w, h, true, type));
    }
}

// Where the views hold values far apart from the rest (a sun at 1e4, values at -100), the ranges
// the flow's views are held to are each channel's extremes of the other values of both views,
// whichever band of rows holds them, on one worker and on eight; views with nothing apart give
// none.
TEST(StereoMatchWiderBaseline, HeldRangesAreTheExtremesOfTheValuesThatDoNotStandApart) {
  auto target = View(301, 203, false, kPLPixelFloat);
  auto matchTo = View(301, 203, true, kPLPixelFloat);
  float low[3], high[3];
  EXPECT_FALSE(StereoHeldRanges(*target, *matchTo, low, high));
  // The extremes of the ordinary values lie in rows apart, so that different bands hold them.
  At<float>(*target, 7, 2, 0) = -0.3f;
  At<float>(*matchTo, 290, 199, 1) = 1.7f;
  At<float>(*matchTo, 150, 101, 2) = 2.25f;
  vtest::Lcg g(9);
  for (int i = 0; i < 60; ++i) {
    PLImage& view = i % 2 ? *target : *matchTo;
    float* p = &At<float>(view, g.Next() % 301, g.Next() % 203);
    const float v = i % 3 == 0 ? -100.0f : 1e4f;
    std::fill(p, p + 3, v);
  }
  float wantLow[3] = {INFINITY, INFINITY, INFINITY},
        wantHigh[3] = {-INFINITY, -INFINITY, -INFINITY};
  for (const PLImage* view : {target.get(), matchTo.get()})
    for (int64_t y = 0; y < view->height; ++y)
      for (int64_t x = 0; x < view->width; ++x)
        for (int c = 0; c < 3; ++c) {
          const float v = At<float>(*view, x, y, c);
          if (v == -100.0f || v == 1e4f) continue;
          wantLow[c] = std::min(wantLow[c], v);
          wantHigh[c] = std::max(wantHigh[c], v);
        }
  EXPECT_EQ(wantLow[0], -0.3f);
  EXPECT_EQ(wantHigh[1], 1.7f);
  EXPECT_EQ(wantHigh[2], 2.25f);
  for (int32_t workers : {1, 8}) {
    SCOPED_TRACE(testing::Message() << workers << " workers");
    vtest::Processors count(workers);
    ASSERT_TRUE(StereoHeldRanges(*target, *matchTo, low, high));
    for (int c = 0; c < 3; ++c) {
      EXPECT_EQ(low[c], wantLow[c]) << "channel " << c;
      EXPECT_EQ(high[c], wantHigh[c]) << "channel " << c;
    }
  }
}

// The exact rank match of two float views of one size, per channel: sorted values, ties at their
// middle rank.
std::unique_ptr<PLImage> RankMatchedView(const PLImage& target, const PLImage& matchTo) {
  const int64_t w = target.width, n = target.width * target.height;
  auto ranked = CopyOf(target);
  for (int c = 0; c < 3; ++c) {
    std::vector<std::pair<float, int64_t>> t;
    std::vector<float> m;
    for (int64_t i = 0; i < n; ++i) {
      t.push_back({At<float>(target, i % w, i / w, c), i});
      m.push_back(At<float>(matchTo, i % w, i / w, c));
    }
    std::sort(t.begin(), t.end());
    std::sort(m.begin(), m.end());
    for (size_t i = 0; i < t.size();) {
      size_t j = i;
      while (j < t.size() && t[j].first == t[i].first) ++j;
      for (size_t k = i; k < j; ++k)
        At<float>(*ranked, t[k].second % w, t[k].second / w, c) = m[(i + j - 1) / 2];
      i = j;
    }
  }
  return ranked;
}

// The wider-baseline global stage alone, with no local stage.
std::vector<uint8_t> WiderBaselineAlone(const PLImage& target, const PLImage& matchTo) {
  StereoMatchOptions o;
  o.globalKind = stereo::kGlobalWiderBaseline;
  o.localLevel = stereo::kLocalLevelOff;
  return Match(target, matchTo, o);
}

// A sky plate (log-normal, up to some hundreds) in two views, the MatchTo view shifted by shift
// pixels and exposed gain times the Target.
struct ViewPair {
  std::unique_ptr<PLImage> target, matchTo;
};
ViewPair SkyViews(int w, int h, int shift, float gain) {
  vtest::Lcg g(17);
  std::vector<float> scene(static_cast<size_t>((w + shift) * h) * 3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w + shift; ++x)
      for (int c = 0; c < 3; ++c) {
        const double u = std::max(1e-6, static_cast<double>(g.Unit()));
        const double n = std::sqrt(-2.0 * std::log(u)) * std::cos(6.283185307179586 * g.Unit());
        const double field = std::sin(x / 5.0) * std::cos(y / 4.0);
        scene[static_cast<size_t>((y * (w + shift) + x) * 3 + c)] =
            static_cast<float>(2.0 * std::exp(1.5 * field + 0.8 * n + 0.2 * c));
      }
  ViewPair v{NewImage(w, h, 4, kPLPixelFloat), NewImage(w, h, 4, kPLPixelFloat)};
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      for (int c = 0; c < 3; ++c) {
        At<float>(*v.target, x, y, c) = scene[static_cast<size_t>((y * (w + shift) + x) * 3 + c)];
        At<float>(*v.matchTo, x, y, c) =
            gain * scene[static_cast<size_t>((y * (w + shift) + x + shift) * 3 + c)];
      }
      At<float>(*v.target, x, y, 3) = At<float>(*v.matchTo, x, y, 3) = 1.0f;
    }
  return v;
}

// A sky plate in two views, the MatchTo view shifted 2 pixels and exposed 2.84 times the Target:
// the wider-baseline match gives each Target pixel its MatchTo exposure. The flow read these
// views in grey levels up to a thousand and the warp blended neighbouring values of the sky into
// values neither view holds, so the darkest values came back far too light (off by 0.55 on
// average where the exposed Target lies within [-0.5, 1.5]); the match is as near as the exact
// rank match of the two views is (both within 0.01).
TEST(StereoMatchWiderBaseline, ExposedSkyPlatesAlignAndKeepTheirValues) {
  const int w = 48, h = 32;
  const float gain = 2.84f;
  const auto [target, matchTo] = SkyViews(w, h, 2, gain);
  const auto ranked = RankMatchedView(*target, *matchTo);
  const std::vector<uint8_t> bytes = WiderBaselineAlone(*target, *matchTo);
  const float* out = reinterpret_cast<const float*>(bytes.data());
  double matched = 0.0, byRank = 0.0;
  int counted = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c) {
        const float want = gain * At<float>(*target, x, y, c);
        if (!(want >= -0.5f && want <= 1.5f)) continue;
        matched += std::fabs(out[(y * w + x) * 4 + c] - want);
        byRank += std::fabs(At<float>(*ranked, x, y, c) - want);
        ++counted;
      }
  ASSERT_GT(counted, 100);
  EXPECT_LE(matched / counted, 0.01);
  EXPECT_LE(byRank / counted, 0.01);
}

// The composite the stage hands out where asked is the one it matched the Target to: the output
// is the rank match of the Target to it (on views of one scene and of none), and asking for it
// changes no bit of the output.
TEST(StereoMatchWiderBaseline, TheCompositeHandedOutIsWhatTheTargetIsMatchedTo) {
  const int w = 48, h = 32;
  const ViewPair sky = SkyViews(w, h, 3, 0.6f);
  const auto unrelated = View(w, h, true, kPLPixelFloat);
  for (const PLImage* matchTo : {sky.matchTo.get(), unrelated.get()}) {
    auto composite = NewImage(w, h, 4, kPLPixelFloat);
    StereoMatchOptions o;
    o.globalKind = stereo::kGlobalWiderBaseline;
    o.localLevel = stereo::kLocalLevelOff;
    const std::vector<uint8_t> plain = Match(*sky.target, *matchTo, o);
    o.widerBaselineComposite = composite.get();
    const std::vector<uint8_t> bytes = Match(*sky.target, *matchTo, o);
    EXPECT_EQ(bytes, plain);
    const auto ranked = RankMatchedView(*sky.target, *composite);
    const float* out = reinterpret_cast<const float*>(bytes.data());
    double off = 0.0;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        for (int c = 0; c < 3; ++c) {
          const double r = At<float>(*ranked, x, y, c);
          off =
              std::max(off, std::fabs(out[(y * w + x) * 4 + c] - r) / std::max(1.0, std::fabs(r)));
        }
    // The grid's rounding (the rank match to the MatchTo view itself is 0.02 to 0.04 off).
    EXPECT_LE(off, 2e-3);
  }
}

// A photograph exposed 4 times in two views, the MatchTo view shifted 3 pixels and half as bright,
// with 45 % of the scene's pixels far out at 1000 (too many to stand apart from its core): the
// aligned view moved and left out some of them, and laid over the match it handed the second
// match more of them than the MatchTo view holds (8 values too many beyond [-0.5, 1.5] in green).
// The aligned view is laid only where it and the match beneath lie within those bounds, so no
// more values leave them than the exact rank match sends there.
TEST(StereoMatchWiderBaseline, FarOutSharesOfAPlateExposedUpKeepTheirCount) {
  const int w = 40, h = 30, shift = 3;
  vtest::Lcg g(5);
  auto scene = NewImage(w + shift, h, 4, kPLPixelFloat);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w + shift; ++x) {
      const bool far = g.Unit() < 0.45f;
      for (int c = 0; c < 3; ++c)
        At<float>(*scene, x, y, c) =
            far ? 1000.0f
                : 4.0f *
                      (0.5f + 0.4f * std::sin(0.3f * x + c) * std::cos(0.2f * y) + 0.1f * g.Unit());
      At<float>(*scene, x, y, 3) = 1.0f;
    }
  auto target = NewImage(w, h, 4, kPLPixelFloat), matchTo = NewImage(w, h, 4, kPLPixelFloat);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < 4; ++c) {
        At<float>(*target, x, y, c) = At<float>(*scene, x, y, c);
        At<float>(*matchTo, x, y, c) = (c < 3 ? 0.5f : 1.0f) * At<float>(*scene, x + shift, y, c);
      }
  const auto ranked = RankMatchedView(*target, *matchTo);
  const std::vector<uint8_t> bytes = WiderBaselineAlone(*target, *matchTo);
  const float* out = reinterpret_cast<const float*>(bytes.data());
  for (int c = 0; c < 3; ++c) {
    int beyond = 0, rankBeyond = 0;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const float v = out[(y * w + x) * 4 + c], r = At<float>(*ranked, x, y, c);
        beyond += !(v >= -0.5f && v <= 1.5f);
        rankBeyond += !(r >= -0.5f && r <= 1.5f);
      }
    EXPECT_LE(beyond, rankBeyond) << "channel " << c;
  }
}

// The two steps the reference above takes from the match, each on a few pixels whose answers
// are written out: the flow's copy of a view holds each colour channel to its range (alpha and
// not-a-number as they are, the view itself untouched), and the aligned view gives way to the
// composite wherever either holds a value beyond the ranges (a value on a bound is within).
TEST(StereoMatchWiderBaseline, HoldStereoViewHoldsEachColourChannelToItsRange) {
  const float low[3] = {0.0f, -0.5f, 0.25f}, high[3] = {1.0f, 2.0f, 0.75f};
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float in[4][4] = {
      {0.5f, 1.0f, 0.5f, 0.25f},
      {1e4f, -100.0f, 0.1f, 3.0f},
      {-0.25f, 2.5f, 0.9f, -1.0f},
      {nan, 2.0f, 0.25f, 1.0f},
  };
  const float want[4][4] = {
      {0.5f, 1.0f, 0.5f, 0.25f},
      {1.0f, -0.5f, 0.25f, 3.0f},
      {0.0f, 2.0f, 0.75f, -1.0f},
      {nan, 2.0f, 0.25f, 1.0f},
  };
  auto view = NewImage(2, 2, 4, kPLPixelFloat);
  for (int i = 0; i < 4; ++i) std::copy(in[i], in[i] + 4, &At<float>(*view, i % 2, i / 2));
  const std::unique_ptr<PLImage> held = HoldStereoView(*view, low, high);
  ASSERT_EQ(held->width, 2);
  ASSERT_EQ(held->height, 2);
  ASSERT_EQ(held->pixelType, kPLPixelFloat);
  for (int i = 0; i < 4; ++i)
    for (int c = 0; c < 4; ++c) {
      SCOPED_TRACE(testing::Message() << "pixel " << i << " channel " << c);
      const float got = At<float>(*held, i % 2, i / 2, c);
      if (std::isnan(want[i][c])) {
        EXPECT_TRUE(std::isnan(got));
        EXPECT_TRUE(std::isnan(At<float>(*view, i % 2, i / 2, c)));
      } else {
        EXPECT_EQ(got, want[i][c]);
        EXPECT_EQ(At<float>(*view, i % 2, i / 2, c), in[i][c]);
      }
    }
}

TEST(StereoMatchWiderBaseline, TheAlignedViewIsLaidOnlyWhereNeitherHoldsAValueApart) {
  const float low[3] = {0.0f, -0.5f, 0.25f}, high[3] = {1.0f, 2.0f, 0.75f};
  // Pixel by pixel: both within (bounds included), the aligned view apart in one channel, the
  // composite apart in one channel, both within with alpha above 1; the aligned view's colour is
  // premultiplied, so a pixel of partial alpha is judged by its own colour: within (bounds
  // included, at alpha 0.5), apart in one channel though its premultiplied colour lies within
  // (a far-out value at a small weight, as a fringe of the blending warp holds one: 44 at 0.0138),
  // and at alpha 0 any colour but black.
  constexpr int kPixels = 9;
  const float aligned[kPixels][4] = {
      {1.0f, -0.5f, 0.75f, 1.0f}, {0.5f, 2.5f, 0.5f, 1.0f},
      {0.5f, 0.5f, 0.5f, 1.0f},   {0.2f, 0.3f, 0.4f, 1.0f},
      {0.1f, 0.2f, 0.3f, 7.0f},   {0.5f, -0.25f, 0.375f, 0.5f},
      {1.0f, -0.5f, 0.75f, 0.5f}, {0.01f, 0.01f, 0.612763f, 0.0138416f},
      {0.0f, 0.0f, 0.25f, 0.0f},
  };
  const float composite[kPixels][4] = {
      {0.0f, 2.0f, 0.25f, 1.0f}, {0.5f, 0.5f, 0.5f, 1.0f}, {-0.1f, 0.5f, 0.5f, 1.0f},
      {0.3f, 0.3f, 0.8f, 1.0f},  {0.5f, 0.5f, 0.5f, 1.0f}, {0.5f, 0.5f, 0.5f, 1.0f},
      {0.5f, 0.5f, 0.5f, 1.0f},  {0.5f, 0.5f, 0.5f, 1.0f}, {0.5f, 0.5f, 0.5f, 1.0f},
  };
  const float want[kPixels][4] = {
      {1.0f, -0.5f, 0.75f, 1.0f}, {0.0f, 0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f, 0.0f},
      {0.0f, 0.0f, 0.0f, 0.0f},   {0.1f, 0.2f, 0.3f, 7.0f}, {0.5f, -0.25f, 0.375f, 0.5f},
      {0.0f, 0.0f, 0.0f, 0.0f},   {0.0f, 0.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 0.0f, 0.0f},
  };
  auto a = NewImage(kPixels, 1, 4, kPLPixelFloat), c = NewImage(kPixels, 1, 4, kPLPixelFloat);
  for (int i = 0; i < kPixels; ++i) {
    std::copy(aligned[i], aligned[i] + 4, &At<float>(*a, i, 0));
    std::copy(composite[i], composite[i] + 4, &At<float>(*c, i, 0));
  }
  LayAlignedViewWithinRanges(*a, *c, low, high);
  for (int i = 0; i < kPixels; ++i)
    for (int k = 0; k < 4; ++k) {
      EXPECT_EQ(At<float>(*a, i, 0, k), want[i][k]) << "pixel " << i << " channel " << k;
      EXPECT_EQ(At<float>(*c, i, 0, k), composite[i][k]) << "pixel " << i << " channel " << k;
    }
  // Images that are not float RGBA of one size are refused.
  auto bytes = NewImage(kPixels, 1, 4, kPLPixel8), narrow = NewImage(4, 1, 4, kPLPixelFloat);
  for (auto [x, y] : {std::pair{bytes.get(), c.get()}, std::pair{a.get(), bytes.get()},
                      std::pair{narrow.get(), c.get()}}) {
    int32_t code = 0;
    try {
      LayAlignedViewWithinRanges(*x, *y, low, high);
    } catch (PLErr e) {
      code = e;
    }
    EXPECT_EQ(code, kPLErrInvalid);
  }
}

// Float views take their histogram transfers with the Target measured once for both: the
// general transfers' bits, with values below 0 and above 1 (in the Target, the MatchTo view or
// both, so that the two transfers' histogram ranges and bin counts agree or differ), alpha of
// every kind (opaque, any value, below the counting threshold, outside [0, 1], zero over half),
// odd sizes, both kinds, in RGB and L*a*b*, on one worker and on eight.
TEST(StereoMatchWiderBaseline, FloatViewsGiveTheGeneralTransfersBits) {
  enum Alpha { kOpaque, kAnyValue, kBelowThreshold, kOutOfRange, kZeroLeftHalf };
  const auto setAlpha = [](PLImage& view, Alpha a, uint32_t seed) {
    vtest::Lcg g(seed);
    for (int64_t y = 0; y < view.height; ++y)
      for (int64_t x = 0; x < view.width; ++x) {
        const float u = static_cast<float>(g.Next() % 1001) / 1000.0f;
        At<float>(view, x, y, 3) = a == kOpaque           ? 1.0f
                                   : a == kAnyValue       ? u
                                   : a == kBelowThreshold ? (x % 3 == 0 ? 5e-5f : 1.0f)
                                   : a == kOutOfRange     ? 2.0f * u - 0.5f
                                                          : (x < view.width / 2 ? 0.0f : 1.0f);
      }
  };
  // Colours pushed out of [0, 1] in scattered pixels.
  const auto stretch = [](PLImage& view, float low, float high, uint32_t seed) {
    vtest::Lcg g(seed);
    for (int64_t y = 0; y < view.height; ++y)
      for (int64_t x = 0; x < view.width; ++x)
        for (int c = 0; c < 3; ++c) {
          const uint32_t r = g.Next() % 17;
          if (r == 0) At<float>(view, x, y, c) = low;
          if (r == 1) At<float>(view, x, y, c) = high;
        }
  };
  const struct {
    Alpha target, matchTo;
    float targetLow, targetHigh, matchToLow, matchToHigh;
  } cases[] = {
      {kOpaque, kOpaque, 0.0f, 1.0f, 0.0f, 1.0f},
      {kAnyValue, kOpaque, -0.25f, 1.5f, 0.0f, 1.0f},
      {kOpaque, kAnyValue, 0.0f, 1.0f, -2.0f, 7.5f},
      {kBelowThreshold, kOutOfRange, -0.5f, 3.0f, -0.1f, 1.2f},
      {kOutOfRange, kZeroLeftHalf, 0.1f, 0.9f, 0.2f, 40.0f},
      {kZeroLeftHalf, kBelowThreshold, -1e3f, 1e3f, 0.0f, 1.0f},
  };
  for (const auto& k : cases) {
    auto target = View(45, 33, false, kPLPixelFloat);
    auto matchTo = View(45, 33, true, kPLPixelFloat);
    stretch(*target, k.targetLow, k.targetHigh, 3);
    stretch(*matchTo, k.matchToLow, k.matchToHigh, 4);
    setAlpha(*target, k.target, 1);
    setAlpha(*matchTo, k.matchTo, 2);
    SCOPED_TRACE(testing::Message() << "alphas " << k.target << "," << k.matchTo << " range "
                                    << k.targetHigh << "," << k.matchToHigh);
    ExpectTheGeneralWiderBaseline(*target, *matchTo);
  }
}

// With a local stage after it, the wider-baseline stage leaves its result in the MatchTo view
// as well, and the local stage reads it there: the table road must give the general transfers'
// bits on that branch too, through to the local stage's output.
TEST(StereoMatchWiderBaseline, LevelTablesFeedTheLocalStageTheGeneralTransfersBits) {
  for (int32_t type : {kPLPixel8, kPLPixel16})
    for (int mode : {1, 2}) {
      auto target = View(64, 48, false, type);
      auto matchTo = View(64, 48, true, type);
      for (int32_t kind : {stereo::kGlobalWiderBaseline, stereo::kGlobalWiderBaselineKeep}) {
        SCOPED_TRACE(testing::Message() << "type " << type << " mode " << mode << " kind " << kind);
        StereoMatchOptions o = LocalMode(mode);
        o.globalKind = kind;
        o.colourSpace = kPLSpaceRGB;
        o.premultiplication = 0;

        // The stage step by step by the general transfers, then the local stage as the match
        // calls it on views that are already straight and opaque.
        auto t = CopyOf(*target), m = CopyOf(*matchTo);
        auto expected = NewImage(target->width, target->height, 4, type);
        const std::vector<uint8_t> global = GeneralWiderBaseline(*t, *m, kind, kPLSpaceRGB);
        vtest::SetBytes(*expected, global);
        ASSERT_EQ(m->Copy(expected.get()), 0);
        ASSERT_EQ(PLEnsurePremultipliedAlpha(t.get()), 0);
        ASSERT_EQ(PLEnsurePremultipliedAlpha(m.get()), 0);
        ASSERT_EQ(StereoColorMatch(t.get(), nullptr, m.get(), nullptr, expected.get(), o.localLevel,
                                   o.functionCode, o.matteCode, o.power,
                                   static_cast<int32_t>(o.blockRadius), o.mismatchThreshold,
                                   o.reincludeThreshold, stereo::kLocalUpsamplingFilter, nullptr),
                  0);
        EXPECT_EQ(Match(*target, *matchTo, o), Bytes(*expected));
      }
    }
}

// A float view of the test texture, shifted right by `shift` pixels, exposed by `exposure` and
// tinted (channel c scaled by 0.9 + 0.1 c) where the pair's MatchTo view is.
std::unique_ptr<PLImage> TexturePlate(int w, int h, double shift, float exposure, bool tinted) {
  auto im = NewImage(w, h, 4, kPLPixelFloat);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      float* p = &At<float>(*im, x, y);
      for (int c = 0; c < 3; ++c)
        p[c] = exposure * static_cast<float>(matchtest::Texture(x - shift, y, c) *
                                             (tinted ? 0.9 + 0.1 * c : 1.0));
      p[3] = 1.0f;
    }
  return im;
}

// The colour values of a float RGBA render beyond [-0.5, 1.5].
int64_t CountBeyond(const std::vector<uint8_t>& bytes, int w, int h) {
  int64_t n = 0;
  const float* v = reinterpret_cast<const float*>(bytes.data());
  for (int64_t i = 0; i < int64_t(w) * h; ++i)
    for (int c = 0; c < 3; ++c) n += v[4 * i + c] < -0.5f || v[4 * i + c] > 1.5f;
  return n;
}

// ---- values far apart from a view's core under the refining local modes ----------------------

// Seeded float plates (a photograph's texture exposed x1 to x64, both views alike, with values
// far out: from one pixel to 30 %, at up to 1e4 or down to -100, scattered or in one block, in
// the Target, the MatchTo view or both): the refining modes spread no far-out value over the
// pixels around it. Their output holds no more values beyond [-0.5, 1.5] than the global stage's
// output, the MatchTo view's far-out values and the Target's own (which stay where they are).
TEST(StereoMatchFarOutValues, RefiningModesSpreadNoHighlight) {
  const int w = 64, h = 48;
  const float exposures[] = {1.0f, 4.0f, 64.0f};
  const float values[] = {1e4f, 1e3f, -100.0f};
  const double shares[] = {0.0, 0.001, 0.01, 0.1, 0.3}; // 0: one pixel
  for (uint32_t seed = 1; seed <= 12; ++seed) {
    vtest::Lcg g(seed);
    const float exposure = exposures[g.Next() % 3];
    const float value = values[g.Next() % 3];
    const double share = shares[g.Next() % 5];
    const int where = static_cast<int>(g.Next() % 3); // 0 Target, 1 MatchTo, 2 both
    const bool block = g.Next() % 2 == 0;
    auto target = TexturePlate(w, h, 0.0, exposure, false),
         matchTo = TexturePlate(w, h, 2.0, exposure, true);
    const int64_t count = std::max<int64_t>(1, static_cast<int64_t>(share * w * h));
    int64_t apart = 0; // the far-out values set, in either view
    for (int k = 0; k < 2; ++k) {
      if (!(where == 2 || where == k)) continue;
      PLImage& view = k == 0 ? *target : *matchTo;
      const int side = static_cast<int>(std::ceil(std::sqrt(static_cast<double>(count))));
      const int64_t x0 = g.Next() % (w - std::min(side, w - 1));
      const int64_t y0 = g.Next() % (h - std::min(side, h - 1));
      for (int64_t i = 0; i < count; ++i) {
        const int64_t x = block ? std::min<int64_t>(w - 1, x0 + i % side) : g.Next() % w;
        const int64_t y = block ? std::min<int64_t>(h - 1, y0 + i / side) : g.Next() % h;
        float* p = &At<float>(view, x, y);
        if (p[0] != value) apart += 3;
        std::fill(p, p + 3, value);
      }
    }
    for (int32_t kind : {int32_t{kPLTransferGainOffset}, int32_t{stereo::kGlobalWiderBaseline}}) {
      StereoMatchOptions global;
      global.globalKind = kind;
      global.localLevel = stereo::kLocalLevelOff;
      const int64_t allowed = CountBeyond(Match(*target, *matchTo, global), w, h) + apart;
      for (int mode : {1, 2, 3}) {
        SCOPED_TRACE(testing::Message()
                     << "seed " << seed << " exposure " << exposure << " value " << value
                     << " share " << share << " in " << where << (block ? " block" : " scattered")
                     << " kind " << kind << " mode " << mode);
        StereoMatchOptions o = LocalMode(mode);
        o.globalKind = kind;
        EXPECT_LE(CountBeyond(Match(*target, *matchTo, o), w, h), allowed);
      }
    }
  }
}

// Seeded float plates whose Target is exposed far beyond the MatchTo view (x16 to x1024 against a
// photograph, a dark one or one exposed x4, as a stereo pair): the local difference is added to
// the full-size Target, whose own detail would stay at the Target's exposure (a Target x64 went
// from -21 to 24.3 where the global stage kept everything within [-0.5, 1.5]). Every refining
// mode holds no more values beyond [-0.5, 1.5] than the global stage's output, on every global
// kind, and none where the global stage's holds none.
TEST(StereoMatchFarOutValues, ATargetExposedFarUpKeepsNoDetailBeyondTheGlobalStages) {
  const int w = 48, h = 36;
  const float exposures[] = {16.0f, 64.0f, 1024.0f};
  const float grades[] = {1.0f, 0.2f, 4.0f};
  const int32_t kinds[] = {kPLTransferCopy, kPLTransferGainOffset, kPLTransferMeanShift,
                           kPLTransferHistogram, stereo::kGlobalWiderBaseline};
  for (uint32_t seed = 1; seed <= 6; ++seed) {
    vtest::Lcg g(seed);
    const float exposure = exposures[g.Next() % 3];
    const float grade = grades[g.Next() % 3];
    const int32_t kind = kinds[g.Next() % 5];
    const int32_t space = kind == kPLTransferHistogram && g.Next() % 2 ? kPLSpaceLab : kPLSpaceRGB;
    auto target = TexturePlate(w, h, 0.0, exposure, false),
         matchTo = TexturePlate(w, h, 2.0, grade, false);
    StereoMatchOptions global;
    global.globalKind = kind;
    global.colourSpace = space;
    global.localLevel = stereo::kLocalLevelOff;
    const int64_t allowed = CountBeyond(Match(*target, *matchTo, global), w, h);
    for (int mode : {1, 2, 3}) {
      SCOPED_TRACE(testing::Message()
                   << "seed " << seed << " Target x" << exposure << " MatchTo x" << grade
                   << " kind " << kind << " space " << space << " mode " << mode);
      StereoMatchOptions o = LocalMode(mode);
      o.globalKind = kind;
      o.colourSpace = space;
      EXPECT_LE(CountBeyond(Match(*target, *matchTo, o), w, h), allowed);
    }
  }
}

// The hold of a local result beyond the span, value by value: within the span a value stays;
// beyond it, it goes no further out than the span or the global stage's value on its side
// (a global value that is not a number, or on the other side, counts as within); premultiplied,
// the span and the global value are taken times the pixel's alpha, and a pixel of alpha 0 stays.
TEST(StereoMatchFarOutValues, HoldBeyondToGlobalKeepsOnlyWhatTheGlobalStageSendsBeyond) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Per pixel: result RGBA, global RGB.
  const float result[4][4] = {{1.2f, 3.0f, -2.0f, 1.0f},
                              {9.0f, 1.7f, -0.7f, 1.0f},
                              {3.0f, -3.0f, 2.0f, 0.5f},
                              {7.0f, -7.0f, 0.3f, 0.0f}};
  const float global[4][3] = {
      {0.4f, 2.0f, -1.0f}, {4.0f, -2.0f, nan}, {2.5f, -0.2f, 1.0f}, {0.0f, 0.0f, 0.0f}};
  const float held[2][4][3] = {
      // straight
      {{1.2f, 2.0f, -1.0f}, {4.0f, 1.5f, -0.5f}, {2.5f, -0.5f, 1.5f}, {1.5f, -0.5f, 0.3f}},
      // premultiplied: alpha 1, 1, 0.5 and 0
      {{1.2f, 2.0f, -1.0f}, {4.0f, 1.5f, -0.5f}, {1.25f, -0.25f, 0.75f}, {7.0f, -7.0f, 0.3f}},
  };
  for (int premultiplied = 0; premultiplied < 2; ++premultiplied) {
    auto r = NewImage(4, 1, 4, kPLPixelFloat), g = NewImage(4, 1, 4, kPLPixelFloat);
    for (int x = 0; x < 4; ++x)
      for (int c = 0; c < 4; ++c) {
        (&At<float>(*r, x, 0))[c] = result[x][c];
        (&At<float>(*g, x, 0))[c] = c < 3 ? global[x][c] : 1.0f;
      }
    HoldBeyondToGlobal(*r, *g, -0.5f, 1.5f, premultiplied != 0);
    for (int x = 0; x < 4; ++x) {
      for (int c = 0; c < 3; ++c)
        EXPECT_EQ((&At<float>(*r, x, 0))[c], held[premultiplied][x][c])
            << "premultiplied " << premultiplied << " pixel " << x << " channel " << c;
      EXPECT_EQ((&At<float>(*r, x, 0))[3], result[x][3]);
    }
  }
  auto small = NewImage(3, 1, 4, kPLPixelFloat), other = NewImage(4, 1, 4, kPLPixelFloat);
  EXPECT_THROW(HoldBeyondToGlobal(*small, *other, -0.5f, 1.5f, false), PLErr);
  // Without a global stage every value beyond the span is held to it.
  const float within[2][4][3] = {
      {{1.2f, 1.5f, -0.5f}, {1.5f, 1.5f, -0.5f}, {1.5f, -0.5f, 1.5f}, {1.5f, -0.5f, 0.3f}},
      {{1.2f, 1.5f, -0.5f}, {1.5f, 1.5f, -0.5f}, {0.75f, -0.25f, 0.75f}, {7.0f, -7.0f, 0.3f}},
  };
  for (int premultiplied = 0; premultiplied < 2; ++premultiplied) {
    auto r = NewImage(4, 1, 4, kPLPixelFloat);
    for (int x = 0; x < 4; ++x)
      for (int c = 0; c < 4; ++c) (&At<float>(*r, x, 0))[c] = result[x][c];
    HoldWithinSpan(*r, -0.5f, 1.5f, premultiplied != 0);
    for (int x = 0; x < 4; ++x)
      for (int c = 0; c < 4; ++c)
        EXPECT_EQ((&At<float>(*r, x, 0))[c], c < 3 ? within[premultiplied][x][c] : result[x][c])
            << "premultiplied " << premultiplied << " pixel " << x << " channel " << c;
  }
  auto oneChannel = NewImage(4, 1, 1, kPLPixelFloat);
  EXPECT_THROW(HoldWithinSpan(*oneChannel, -0.5f, 1.5f, false), PLErr);
}

// Where a plateau far beyond the bounds and a picture within them each hold over a third of a
// channel, the span of its 35th to 65th hundredths reaches across the gap between them, and
// nothing stood apart from so wide a core. A span holding a gap wider than four times its
// values' width on either side (or four units) holds two clusters: the one nearer 0 is the core,
// taken again among the values on its side, and the other stands apart. Twenty values a case,
// each colour channel alike: the hold, or that nothing stands apart.
TEST(StereoMatchFarOutValues, ACoreAcrossAWideGapIsTheClusterNearerZero) {
  struct Case {
    const char* what;
    std::vector<float> values;
    bool apart;
    float low = 0.0f, high = 0.0f;
  };
  const Case cases[] = {
      {"a picture beside a plateau at 1e4, half each",
       {-0.04f, 0.02f, 0.07f, 0.11f, 0.16f, 0.2f, 0.26f, 0.31f, 0.42f, 0.55f,
        1e4f,   1e4f,  1e4f,  1e4f,  1e4f,  1e4f, 1e4f,  1e4f,  1e4f,  1e4f},
       true,
       -0.04f,
       0.55f},
      {"a picture beside a plateau at -1e4",
       {-1e4f,  -1e4f, -1e4f, -1e4f, -1e4f, -1e4f, -1e4f, -1e4f, -1e4f, -1e4f,
        -0.04f, 0.02f, 0.07f, 0.11f, 0.16f, 0.2f,  0.26f, 0.31f, 0.42f, 0.55f},
       true,
       -0.04f,
       0.55f},
      // The core is taken again among the values below the gap, whose own spread keeps the two
      // values within the bounds.
      {"a picture exposed up in linear light beside a plateau at 6.3e8",
       {0.1f,    0.3f,    120.0f, 350.0f, 600.0f, 800.0f, 1000.0f, 1250.0f, 1500.0f, 1700.0f,
        1900.0f, 2040.0f, 6.3e8f, 6.3e8f, 6.3e8f, 6.3e8f, 6.3e8f,  6.3e8f,  6.3e8f,  6.3e8f},
       true,
       0.1f,
       2040.0f},
      // A span within the plateau: the plateau is the core, as before.
      {"a picture in a plateau at 1e4 holding 70 %",
       {-0.04f, 0.02f, 0.07f, 0.11f, 0.16f, 0.2f, 1e4f, 1e4f, 1e4f, 1e4f,
        1e4f,   1e4f,  1e4f,  1e4f,  1e4f,  1e4f, 1e4f, 1e4f, 1e4f, 1e4f},
       true,
       1e4f,
       1e4f},
      {"a gap of less than four units",
       {-0.04f, 0.02f, 0.07f, 0.11f, 0.16f, 0.2f, 0.26f, 0.31f, 0.42f, 0.55f,
        3.0f,   3.0f,  3.0f,  3.0f,  3.0f,  3.0f, 3.0f,  3.0f,  3.0f,  3.0f},
       false},
      {"a gap of less than four times the width above it",
       {-0.04f, 0.02f, 0.07f, 0.11f, 0.16f, 0.2f,  0.26f, 0.31f, 0.42f, 0.55f,
        10.0f,  20.0f, 30.0f, 40.0f, 50.0f, 60.0f, 70.0f, 80.0f, 90.0f, 100.0f},
       false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ASSERT_EQ(k.values.size(), 20u);
    auto view = NewImage(5, 4, 4, kPLPixelFloat);
    // Scattered over the view, so that neither cluster is a run of rows.
    for (int i = 0; i < 20; ++i) {
      const int j = (i * 7) % 20;
      float* p = &At<float>(*view, j % 5, j / 5);
      std::fill(p, p + 3, k.values[static_cast<size_t>(i)]);
      p[3] = 1.0f;
    }
    const ApartHold hold = ApartHoldOf(*view);
    EXPECT_EQ(hold.apart, k.apart);
    if (!k.apart || !hold.apart) continue;
    for (int c = 0; c < 3; ++c) {
      EXPECT_EQ(hold.low[c], k.low) << "channel " << c;
      EXPECT_EQ(hold.high[c], k.high) << "channel " << c;
    }
  }
}

// A view matched to itself under the refining local modes, over half of it a plateau at 1e4 (or
// -1e4) and the rest a dark picture with negatives: with the plateau in the core, the flow and
// the warp of the working level read it beside the picture. The flow of the view to itself was
// no longer 0 but a thousandth of a pixel, the warp gave the picture's pixels beside the plateau a
// share of it, the fill of the uncovered border one of thousands, and the blur spread that over
// the picture as colour. The picture comes back as it was; the plateau within 1 %.
TEST(StereoMatchFarOutValues, APlateauBesideAPictureLeavesItsSelfMatchAsItWas) {
  const int w = 34, h = 50, split = 22;
  for (float level : {1e4f, -1e4f}) {
    auto view = NewImage(w, h, 4, kPLPixelFloat);
    vtest::Rand15 grain(7);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        float* p = &At<float>(*view, x, y);
        for (int c = 0; c < 3; ++c)
          p[c] = x < split ? level
                           : 0.19f * matchtest::Texture(x, y, c) - 0.012f +
                                 0.024f * (grain.Unit() - 0.5f);
        p[3] = 1.0f;
      }
    for (int32_t kind : {int32_t{kPLTransferCopy}, int32_t{stereo::kGlobalWiderBaseline}})
      for (int mode : {1, 2, 3}) {
        SCOPED_TRACE(testing::Message()
                     << "plateau " << level << " kind " << kind << " mode " << mode);
        StereoMatchOptions o = LocalMode(mode);
        o.globalKind = kind;
        const std::vector<uint8_t> bytes = Match(*view, *view, o);
        const float* out = reinterpret_cast<const float*>(bytes.data());
        double moved = 0.0, far = 0.0;
        int64_t counted = 0;
        for (int y = 0; y < h; ++y)
          for (int x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c) {
              const double v = out[(y * w + x) * 4 + c], s = At<float>(*view, x, y, c);
              if (x < split) {
                far = std::max(far, std::fabs(v - s) / std::fabs(s));
              } else {
                moved += std::fabs(v - s);
                ++counted;
              }
            }
        EXPECT_LE(moved / double(counted), 1.0 / 512);
        EXPECT_LE(far, 0.01);
      }
  }
}

// A dark plate in linear light: values a little below 0 and a few thousandths above, far fewer
// than a grid's bin of [0, 1] apart, which the way out of linear light (a power of 1 / 2.2)
// spreads over a tenth of [0, 1]. The RGB histogram match gives the exact rank match of the
// views, and a view matched to itself back.
TEST(StereoMatchFloatViews, DarkPlatesTakeTheExactRankMatch) {
  constexpr int kW = 8, kH = 4;
  const float target[kW] = {-0.031f, -0.012f, -0.002f, 0.0001f, 0.0004f, 0.0013f, 0.0035f, 0.009f};
  const float matchTo[kW] = {-0.05f, -0.02f, -0.004f, 0.0002f, 0.0011f, 0.0042f, 0.015f, 0.042f};
  // Row y of a view holds its values times 1 + y / 8 (all apart), in an order of its own per
  // channel, so that the rank match pairs the n-th least of one with the n-th least of the other.
  const auto plate = [](const float(&v)[kW], int shift) {
    auto im = NewImage(kW, kH, 4, kPLPixelFloat);
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x)
        for (int c = 0; c < 4; ++c)
          At<float>(*im, x, y, c) =
              c == 3 ? 1.0f : v[(x * 3 + c * shift + y) % kW] * (1.0f + y / 8.0f);
    return im;
  };
  const auto ranked = [&](const PLImage& t, const PLImage& m, int x, int y, int c) {
    std::vector<float> tv, mv;
    for (int j = 0; j < kH; ++j)
      for (int i = 0; i < kW; ++i) {
        tv.push_back(At<float>(t, i, j, c));
        mv.push_back(At<float>(m, i, j, c));
      }
    const float v = At<float>(t, x, y, c);
    std::sort(mv.begin(), mv.end());
    const auto below = std::count_if(tv.begin(), tv.end(), [&](float u) { return u < v; });
    return mv[size_t(below)];
  };
  for (const bool self : {false, true}) {
    auto t = plate(target, 1);
    auto m = self ? plate(target, 1) : plate(matchTo, 5);
    auto want = CopyOf(*t), wantTo = CopyOf(*m);
    auto output = NewImage(kW, kH, 4, kPLPixelFloat);
    StereoMatchOptions o;
    o.globalKind = kPLTransferHistogram;
    ASSERT_EQ(MatchStereoViews(output.get(), t.get(), m.get(), nullptr, o, nullptr), 0);
    double moved = 0.0;
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x)
        for (int c = 0; c < 3; ++c) {
          const float r = ranked(*want, *wantTo, x, y, c), got = At<float>(*output, x, y, c);
          EXPECT_NEAR(got, r, 1e-5)
              << "self " << self << " pixel " << x << "," << y << " channel " << c;
          // Out of linear light, where the grid's bin became a tenth of [0, 1].
          const auto out = [](float u) { return u > 0.0f ? std::pow(double(u), 1.0 / 2.2) : u; };
          moved += std::fabs(out(got) - out(r));
        }
    EXPECT_LE(moved / (3 * kW * kH), 0.002) << "self " << self;
  }
}

} // namespace
