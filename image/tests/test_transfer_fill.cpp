// Colour-transfer fill: the Laplacian, the relaxation and the next-level step against plain
// references written from their descriptions, the whole fill against the coarse-to-fine run
// written out, its edge cases, and the dispatch of every operation of the fill family.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

#include "image/ImageAPI.h"
#include "image/core/SimdLevel.h"
#include "image/core/WorkingMemory.h"
#include "image/filtering/Samplers.h"
#include "image/pixels/ImageCopy.h"
#include "image/pixels/PixelOps.h"
#include "image/pyramids/AlphaFill.h"
#include "image/pyramids/FillRelaxation.h"
#include "image/pyramids/HoleFill.h"
#include "image/pyramids/MipMap.h"
#include "image/pyramids/TransferFill.h"
#include "testsupport/guards.h"
#include "testsupport/layouts.h"
#include "testsupport/random.h"

namespace {
using namespace vtest;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

float& F(const PLImage& img, int64_t x, int64_t y, int32_t c) { return At<float>(img, x, y, c); }
uint8_t B(const PLImage& img, int64_t x, int64_t y) { return At<uint8_t>(img, x, y, 0); }

// ---- references --------------------------------------------------------------------------------

// The neighbour table: which neighbours a pixel averages, in summing order, and how.
void ReferenceLaplacian(const PLImage& src, PLImage& dst, const PLImage* flags) {
  const int64_t w = src.width, h = src.height;
  for (int64_t y = 0; y < h; ++y)
    for (int64_t x = 0; x < w; ++x) {
      std::vector<std::pair<int64_t, int64_t>> n;
      const bool top = y == 0, bottom = y == h - 1, left = x == 0, right = x == w - 1;
      if (top && left)
        n = {{x + 1, y}, {x, y + 1}};
      else if (top && right)
        n = {{x - 1, y}, {x, y + 1}};
      else if (bottom && left)
        n = {{x + 1, y}, {x, y - 1}};
      else if (bottom && right)
        n = {{x - 1, y}, {x, y - 1}};
      else if (top)
        n = {{x - 1, y}, {x + 1, y}, {x, y + 1}};
      else if (bottom)
        n = {{x - 1, y}, {x + 1, y}, {x, y - 1}};
      else if (left)
        n = {{x, y - 1}, {x, y + 1}, {x + 1, y}};
      else if (right)
        n = {{x, y - 1}, {x, y + 1}, {x - 1, y}};
      else
        n = {{x, y - 1}, {x, y + 1}, {x - 1, y}, {x + 1, y}};
      std::vector<std::pair<int64_t, int64_t>> fixed;
      if (flags && B(*flags, x, y) <= 128)
        for (auto p : n)
          if (B(*flags, p.first, p.second) <= 128) fixed.push_back(p);
      for (int32_t c = 0; c < 3; ++c) {
        const float centre = F(src, x, y, c);
        if (!fixed.empty()) {
          float sum = F(src, fixed[0].first, fixed[0].second, c);
          for (size_t i = 1; i < fixed.size(); ++i)
            sum = sum + F(src, fixed[i].first, fixed[i].second, c);
          F(dst, x, y, c) = sum / static_cast<float>(fixed.size()) - centre;
          continue;
        }
        float sum = F(src, n[0].first, n[0].second, c);
        for (size_t i = 1; i < n.size(); ++i) sum = sum + F(src, n[i].first, n[i].second, c);
        F(dst, x, y, c) = (n.size() == 4   ? sum * 0.25f
                           : n.size() == 3 ? sum / 3.0f
                                           : sum * 0.5f) -
                          centre;
      }
    }
}

inline float Clamp01(float v) { return v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v); }

void ReferencePoisson(const PLImage& mask, const PLImage& guide, PLImage& target,
                      int32_t iterations, bool clamp) {
  auto gl = NewImage(guide.width, guide.height, 4, kPLPixelFloat);
  auto tl = NewImage(guide.width, guide.height, 4, kPLPixelFloat);
  ReferenceLaplacian(guide, *gl, &mask);
  for (int32_t i = 0; i < iterations; ++i) {
    ReferenceLaplacian(target, *tl, nullptr);
    for (int64_t y = 0; y < target.height; ++y)
      for (int64_t x = 0; x < target.width; ++x)
        if (B(mask, x, y) > 128)
          for (int32_t c = 0; c < 3; ++c) {
            float v = F(target, x, y, c) + (F(*tl, x, y, c) - F(*gl, x, y, c));
            F(target, x, y, c) = clamp ? Clamp01(v) : v;
          }
  }
}

void ReferenceNextLevel(PLImage& fine, const PLImage& coarse, const PLImage& initial,
                        const PLImage& mask, bool clamp) {
  float qx = static_cast<float>(fine.width - 1) / static_cast<float>(coarse.width - 1);
  float qy = static_cast<float>(fine.height - 1) / static_cast<float>(coarse.height - 1);
  float sx = static_cast<float>(1.0 / static_cast<double>(qx));
  float sy = static_cast<float>(1.0 / static_cast<double>(qy));
  for (int64_t y = 0; y < fine.height; ++y)
    for (int64_t x = 0; x < fine.width; ++x) {
      if (B(mask, x, y) <= 128) continue;
      float X = static_cast<float>(x) * sx, Y = static_cast<float>(y) * sy;
      PLVec4 s = SampleBilinearClamp_F32_4ch(&coarse, X, Y);
      PLVec4 i = SampleBilinearClamp_F32_4ch(&initial, X, Y);
      for (int32_t c = 0; c < 4; ++c) {
        float v = F(fine, x, y, c) + (s.v[c] - i.v[c]);
        F(fine, x, y, c) = clamp ? Clamp01(v) : v;
      }
    }
}

// The whole fill written out: the mask resized, six pyramids built as described, every level
// relaxed from the top, its change carried down, the fill pixels of level 0 clamped.
void ReferenceFill(PLImage& target, PLImage& guide, PLImage& mask, int32_t iterations) {
  auto m = NewImage(guide.width, guide.height, 1, kPLPixel8);
  PLResizeOrThrow(m.get(), &mask, 1);
  PLMipMap gp(&guide, 1, 1, 0, 3), tp(&target, 1, 1, 0, 3), ip(&target, 1, 0, 0, 3),
      mp(m.get(), 1, 1, 0, 3);
  for (int32_t i = gp.levelCount - 1; i >= 0; --i) {
    ReferencePoisson(*mp.levels[i], *gp.levels[i], *tp.levels[i], iterations, false);
    if (i > 0)
      ReferenceNextLevel(*tp.levels[i - 1], *tp.levels[i], *ip.levels[i], *mp.levels[i - 1], false);
  }
  for (int64_t y = 0; y < target.height; ++y)
    for (int64_t x = 0; x < target.width; ++x)
      if (B(*m, x, y) > 128)
        for (int32_t c = 0; c < 4; ++c) F(target, x, y, c) = Clamp01(F(target, x, y, c));
}

// A mask with fill runs at every edge, corner and in the middle.
std::unique_ptr<PLImage> EdgyMask(int64_t w, int64_t h, uint32_t seed) {
  Rand15 r(Spread(seed));
  auto m = NewImage(w, h, 1, kPLPixel8);
  for (int64_t y = 0; y < h; ++y)
    for (int64_t x = 0; x < w; ++x) {
      uint32_t v = r.Next();
      bool on = (v % 3 != 0) || x == 0 || y == h - 1;
      At<uint8_t>(*m, x, y, 0) = static_cast<uint8_t>(on ? 129 + v % 127 : v % 129);
    }
  return m;
}

// The relaxation's band grain held for one scope: by default bands down to one fill pixel each,
// so that small images are cut into as many bands as workers.
struct SmallBands {
  explicit SmallBands(int64_t grain = 1) : kept(PLColorTransferFillSetBandGrain(grain)) {}
  ~SmallBands() { PLColorTransferFillSetBandGrain(kept); }
  SmallBands(const SmallBands&) = delete;
  SmallBands& operator=(const SmallBands&) = delete;
  const int64_t kept;
};

// ---- Laplacian ---------------------------------------------------------------------------------

TEST(Laplacian, MatchesTheNeighbourTable) {
  for (auto [w, h] :
       {std::pair{9, 7}, std::pair{2, 2}, std::pair{2, 5}, std::pair{6, 2}, std::pair{3, 40}}) {
    auto src = RandomImage(w, h, 4, kPLPixelFloat, w * 10 + h, -1.0f, 2.0f);
    auto flags = EdgyMask(w, h, w + h);
    for (PLImage* f : {static_cast<PLImage*>(nullptr), flags.get()}) {
      auto expected = RandomImage(w, h, 4, kPLPixelFloat, 99);
      auto got = CopyOf(*expected, 1);
      ReferenceLaplacian(*src, *expected, f);
      PLLaplacian(src.get(), got.get(), f); // channel 3 is never written
      EXPECT_EQ(Read(*got), Read(*expected)) << w << "x" << h << (f ? " flags" : "");
    }
  }
}

TEST(Laplacian, ConstantIsZeroAndTheFixedPixelRule) {
  auto half = NewImage(5, 4, 4, kPLPixelFloat);
  PLImageClearColor(half.get(), 0.5f, 0.5f, 0.5f, 0.5f);
  auto lap = RandomImage(5, 4, 4, kPLPixelFloat, 1);
  PLLaplacian(half.get(), lap.get(), nullptr);
  for (int64_t y = 0; y < 4; ++y)
    for (int64_t x = 0; x < 5; ++x)
      for (int32_t c = 0; c < 3; ++c) ASSERT_EQ(F(*lap, x, y, c), 0.0f);
  // A fixed interior pixel with one fill neighbour takes the mean of its three fixed neighbours.
  auto src = NewImage(3, 3, 4, kPLPixelFloat);
  Set<float>(*src, 1, 0, {1.0f, 0, 0, 0});
  Set<float>(*src, 1, 2, {2.0f, 0, 0, 0});
  Set<float>(*src, 0, 1, {4.0f, 0, 0, 0});
  Set<float>(*src, 2, 1, {100.0f, 0, 0, 0});
  Set<float>(*src, 1, 1, {0.5f, 0, 0, 0});
  auto flags = MaskOf(3, 3, [](int64_t x, int64_t y) { return x == 2 && y == 1; });
  lap = NewImage(3, 3, 4, kPLPixelFloat);
  PLLaplacian(src.get(), lap.get(), flags.get());
  EXPECT_EQ(F(*lap, 1, 1, 0), 7.0f / 3.0f - 0.5f);
  PLLaplacian(src.get(), lap.get(), nullptr);
  EXPECT_EQ(F(*lap, 1, 1, 0), 107.0f * 0.25f - 0.5f);
  // The fill pixel itself takes the plain rule.
  EXPECT_EQ(Code([&] { PLLaplacian(src.get(), src.get(), nullptr); }), kPLErrInvalid);
  auto tiny = NewImage(1, 3, 4, kPLPixelFloat), tinyOut = NewImage(1, 3, 4, kPLPixelFloat);
  EXPECT_EQ(Code([&] { PLLaplacian(tiny.get(), tinyOut.get(), nullptr); }), kPLErrInvalid);
}

// ---- relaxation and next level -----------------------------------------------------------------

TEST(PoissonIterate, MatchesTheJacobiStepsWrittenOut) {
  SmallBands bands;
  // 70 rows make four bands with eight workers.
  for (auto [w, h] : {std::pair{23, 17}, std::pair{2, 2}, std::pair{40, 3}, std::pair{13, 70}}) {
    auto guide = RandomImage(w, h, 4, kPLPixelFloat, 5, -0.5f, 1.5f);
    auto target = RandomImage(w, h, 4, kPLPixelFloat, 6, -0.5f, 1.5f, 1);
    F(*target, 0, 0, 1) = kNaN;
    auto mask = EdgyMask(w, h, 7);
    for (bool clamp : {false, true})
      for (int32_t iterations : {0, 1, 6}) {
        auto expected = CopyOf(*target, 0);
        ReferencePoisson(*mask, *guide, *expected, iterations, clamp);
        Picture results[2];
        for (int32_t workers : {1, 8}) {
          Processors scope(workers);
          auto got = CopyOf(*target, 1);
          auto gl = NewImage(w, h, 4, kPLPixelFloat), tl = NewImage(w, h, 4, kPLPixelFloat);
          PLPoissonIterate(mask.get(), guide.get(), got.get(), gl.get(), tl.get(), iterations,
                           clamp);
          results[workers == 8] = Read(*got);
        }
        EXPECT_EQ(results[0], Read(*expected))
            << w << "x" << h << " clamp " << clamp << " it " << iterations;
        EXPECT_EQ(results[1], results[0]);
      }
  }
}

// Every kernel level of the relaxation's row step against the steps written out: widths about
// the vector widths (two and four pixels a vector, masked tails), heights of one to several
// bands, masks with runs at every edge and corner, rows all fill and rows with none, iteration
// counts that do not divide into equal passes (eight steps a pass), NaN and values outside [0, 1].
TEST(PoissonIterate, EveryKernelLevelGivesTheSameBits) {
  SmallBands bands;
  const std::pair<int64_t, int64_t> sizes[] = {{2, 2}, {3, 4}, {5, 9}, {6, 33}, {9, 70}, {38, 131}};
  uint32_t seed = 40;
  for (auto [w, h] : sizes) {
    auto guide = RandomImage(w, h, 4, kPLPixelFloat, ++seed, -0.5f, 1.5f);
    auto target = RandomImage(w, h, 4, kPLPixelFloat, ++seed, -0.5f, 1.5f, 1);
    F(*target, w - 1, h / 2, 0) = kNaN;
    F(*guide, w / 2, h - 1, 2) = kNaN;
    auto mask = EdgyMask(w, h, ++seed);
    for (int64_t x = 0; x < w; ++x) {
      if (h > 3) At<uint8_t>(*mask, x, 1, 0) = 255; // a row all fill
      if (h > 4) At<uint8_t>(*mask, x, 2, 0) = 0;   // a row with none
      if (h > 20) At<uint8_t>(*mask, x, h / 2 + 1, 0) = x % 2 ? 0 : 200;
    }
    for (int64_t y = 0; y < h; ++y) At<uint8_t>(*mask, w - 1, y, 0) = 255;
    for (bool clamp : {false, true})
      for (int32_t iterations : {1, 2, 3, 11}) {
        auto expected = CopyOf(*target, 0);
        ReferencePoisson(*mask, *guide, *expected, iterations, clamp);
        const Picture want = Read(*expected);
        for (int32_t level : {kPLSimdBaseline, kPLSimdAVX2, kPLSimdAVX512}) {
          const PLScopedKernelLevel held(PLKernelFamily::TransferFill, level);
          const int32_t runs = held.level();
          for (int32_t workers : {1, 3, 8}) {
            Processors scope(workers);
            auto got = CopyOf(*target, 1);
            auto gl = NewImage(w, h, 4, kPLPixelFloat), tl = NewImage(w, h, 4, kPLPixelFloat);
            PLPoissonIterate(mask.get(), guide.get(), got.get(), gl.get(), tl.get(), iterations,
                             clamp);
            ASSERT_EQ(Read(*got), want)
                << w << "x" << h << " clamp " << clamp << " it " << iterations << " level " << runs
                << " workers " << workers;
          }
        }
      }
  }
}

TEST(ColorTransferNextLevel, AddsTheCoarseChangeAtFillPixels) {
  auto fine = RandomImage(19, 13, 4, kPLPixelFloat, 8, -0.5f, 1.5f);
  F(*fine, 3, 3, 2) = kNaN;
  auto coarse = RandomImage(9, 6, 4, kPLPixelFloat, 9, -0.5f, 1.5f);
  auto initial = RandomImage(9, 6, 4, kPLPixelFloat, 10, -0.5f, 1.5f);
  auto mask = EdgyMask(19, 13, 11);
  At<uint8_t>(*mask, 3, 3, 0) = 200;
  for (bool clamp : {false, true}) {
    auto expected = CopyOf(*fine, 0);
    ReferenceNextLevel(*expected, *coarse, *initial, *mask, clamp);
    auto got = CopyOf(*fine, 1);
    PLColorTransferNextLevel(got.get(), coarse.get(), initial.get(), mask.get(), clamp);
    EXPECT_EQ(Read(*got), Read(*expected));
    EXPECT_TRUE(std::isnan(F(*got, 3, 3, 2))); // NaN stays, clamped or not
  }
  auto other = NewImage(19, 12, 1, kPLPixel8);
  EXPECT_EQ(Code([&] {
              PLColorTransferNextLevel(fine.get(), coarse.get(), initial.get(), other.get(), 0);
            }),
            kPLErrInvalid);
}

// Dense masks blend each coarse row along x once for a band of fine rows, sparse ones sample at
// their fill pixels alone: both against the sampling written out, bands of one and several
// workers (some bands dense, some sparse), fine levels not twice the coarse, a coarse level two
// pixels wide, NaN and values outside [0, 1].
TEST(ColorTransferNextLevel, DenseAndSparseMasksMatchTheSampling) {
  const struct {
    int64_t fw, fh, cw, ch;
    uint32_t percent; // of fill pixels, in the upper half of the rows; half as many below
  } cases[] = {{61, 47, 31, 24, 100},
               {61, 47, 31, 24, 70},
               {61, 47, 31, 24, 4},
               {40, 33, 2, 9, 90},
               {57, 64, 40, 50, 60}};
  for (const auto& c : cases) {
    auto fine = RandomImage(c.fw, c.fh, 4, kPLPixelFloat, 21, -0.5f, 1.5f);
    auto coarse = RandomImage(c.cw, c.ch, 4, kPLPixelFloat, 22, -0.5f, 1.5f);
    auto initial = RandomImage(c.cw, c.ch, 4, kPLPixelFloat, 23, -0.5f, 1.5f);
    F(*coarse, c.cw - 1, 1, 1) = kNaN;
    Rand15 r(Spread(24u + c.percent));
    auto mask = NewImage(c.fw, c.fh, 1, kPLPixel8);
    for (int64_t y = 0; y < c.fh; ++y)
      for (int64_t x = 0; x < c.fw; ++x) {
        const uint32_t v = r.Next();
        const uint32_t percent = y < c.fh / 2 ? c.percent : c.percent / 2;
        const bool fill = v % 100 < percent;
        At<uint8_t>(*mask, x, y, 0) = static_cast<uint8_t>(fill ? 129 + v % 127 : v % 129);
      }
    for (bool clamp : {false, true}) {
      auto expected = CopyOf(*fine, 0);
      ReferenceNextLevel(*expected, *coarse, *initial, *mask, clamp);
      for (int32_t workers : {1, 8}) {
        Processors scope(workers);
        auto got = CopyOf(*fine, 1);
        PLColorTransferNextLevel(got.get(), coarse.get(), initial.get(), mask.get(), clamp);
        EXPECT_EQ(Read(*got), Read(*expected))
            << c.fw << "x" << c.fh << " from " << c.cw << "x" << c.ch << ", " << c.percent
            << "% clamp " << clamp << " workers " << workers;
      }
    }
  }
}

// ---- the whole fill ----------------------------------------------------------------------------

TEST(ColorTransferFill, MatchesTheCoarseToFineRunWrittenOut) {
  SmallBands bands;
  // HDR values outside the mask must survive; the mask is smaller than the images and resized.
  auto target = RandomImage(50, 37, 4, kPLPixelFloat, 12, -0.3f, 1.4f);
  auto guide = RandomImage(50, 37, 4, kPLPixelFloat, 13, -0.3f, 1.4f);
  auto mask = MaskOf(25, 19, [](int64_t x, int64_t y) {
    return (x > 3 && x < 15 && y > 2 && y < 12) || x == 0 || y == 18;
  });
  auto expected = CopyOf(*target, 0);
  auto guideCopy = CopyOf(*guide, 0);
  ReferenceFill(*expected, *guideCopy, *mask, 5);
  Picture results[2];
  for (int32_t workers : {1, 8}) {
    Processors scope(workers);
    auto got = CopyOf(*target, 1);
    PLColorTransferFill(got.get(), guide.get(), mask.get(), nullptr, 0, 1, 5);
    results[workers == 8] = Read(*got);
  }
  EXPECT_EQ(results[0], Read(*expected));
  EXPECT_EQ(results[1], results[0]);
  EXPECT_EQ(Read(*guide), Read(*guideCopy)); // the guide is only read
}

// The coarse levels' initial values come from their fill pixels as built and the level's own
// pixels elsewhere: values that are not numbers, infinities and values outside [0, 1] on both
// sides of the mask, narrow and one-pixel-high coarse levels, clamped steps or not; masks dense
// at every edge, of scattered blocks (short runs of fill pixels on the coarse levels too), and
// filling everything.
TEST(ColorTransferFill, InitialValuesOfEveryKindAndClampGiveTheCopiedLevelsBits) {
  SmallBands bands;
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    int64_t w, h;
    int32_t mask; // 0: EdgyMask, 1: blocks, a few pixels wide on the coarse levels, 2: all fill
  };
  for (const Case& k :
       {Case{33, 9, 0}, Case{7, 61, 0}, Case{64, 40, 0}, Case{71, 45, 1}, Case{38, 23, 2}}) {
    const int64_t w = k.w, h = k.h;
    auto target = RandomImage(w, h, 4, kPLPixelFloat, 70, -2.0f, 3.0f);
    auto guide = RandomImage(w, h, 4, kPLPixelFloat, 71, -0.3f, 1.4f);
    auto mask = k.mask == 0 ? EdgyMask(w, h, 72)
                : k.mask == 1
                    ? MaskOf(w, h, [](int64_t x, int64_t y) { return x % 10 < 6 && y % 9 < 6; })
                    : MaskOf(w, h, [](int64_t, int64_t) { return true; });
    for (int64_t i = 0; i < w * h; i += 97) {
      const int64_t x = (i * 5) % w, y = i / w;
      F(*target, x, y, static_cast<int32_t>(i % 4)) = i % 3 == 0 ? kNaN : i % 3 == 1 ? inf : -inf;
    }
    auto resized = NewImage(w, h, 1, kPLPixel8);
    PLResizeOrThrow(resized.get(), mask.get(), 1);
    for (bool clamp : {false, true}) {
      // The run through the library's own steps, the initial values read from a whole copy of
      // the target pyramid as built.
      auto expected = CopyOf(*target, 0);
      {
        PLColorTransferFillPyramid fill;
        fill.init(1, expected.get(), guide.get(), resized.get(), clamp ? 1 : 0, 1, 4, 0);
        PLMipMap initial(*fill.targetPyramid, 1, 1, 1);
        PLImage** t = fill.targetPyramid->levels;
        PLImage** m = fill.maskPyramid->levels;
        for (int32_t i = fill.topLevel; i >= 0; --i) {
          auto guideLap = NewImage(t[i]->width, t[i]->height, 4, kPLPixelFloat);
          auto targetLap = NewImage(t[i]->width, t[i]->height, 4, kPLPixelFloat);
          PLPoissonIterate(m[i], fill.guidePyramid->levels[i], t[i], guideLap.get(),
                           targetLap.get(), 4, clamp ? 1 : 0);
          if (i > 0)
            PLColorTransferNextLevel(t[i - 1], t[i], initial.levels[i], m[i - 1], clamp ? 1 : 0);
        }
        for (int64_t y = 0; y < h; ++y)
          for (int64_t x = 0; x < w; ++x)
            if (B(*m[0], x, y) > 128)
              for (int32_t c = 0; c < 4; ++c)
                F(*expected, x, y, c) = Clamp01(F(*expected, x, y, c));
      }
      for (int32_t workers : {1, 3, 8}) {
        Processors scope(workers);
        auto got = CopyOf(*target, 1);
        PLColorTransferFillPyramid fill;
        fill.init(1, got.get(), guide.get(), resized.get(), clamp ? 1 : 0, 1, 4, 0);
        fill.run(nullptr);
        ASSERT_EQ(Read(*got), Read(*expected))
            << w << "x" << h << " mask " << k.mask << " clamp " << clamp << " workers " << workers;
      }
    }
  }
}

// The whole fill, whose relaxation makes the guide's Laplacian as it goes, at every kernel level
// and several band counts against the run written out: a dense mask (the guide's Laplacian made
// in every pass) and sparse ones (made once, packed, where there are several passes), with
// values that are not numbers, infinities and negative zeros in the guide and the target.
TEST(ColorTransferFill, EveryKernelLevelGivesTheSameBits) {
  SmallBands bands;
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    int64_t w, h;
    bool sparse;
  };
  for (const Case& k :
       {Case{45, 140, false}, Case{130, 21, false}, Case{67, 53, true}, Case{29, 91, true}}) {
    const int64_t w = k.w, h = k.h;
    auto target = RandomImage(w, h, 4, kPLPixelFloat, 60, -0.3f, 1.4f);
    auto guide = RandomImage(w, h, 4, kPLPixelFloat, 61, -0.3f, 1.4f);
    auto mask = k.sparse ? MaskOf(w, h,
                                  [](int64_t x, int64_t y) {
                                    return (x % 13 < 3 && y % 11 < 7) || (x == 0 && y % 5 == 0) ||
                                           (y == 0 && x % 7 == 1);
                                  })
                         : EdgyMask(w, h, 62);
    if (k.sparse) {
      // The processor's own NaN, as inf - inf makes it: which of two NaNs a sum passes on is the
      // compiler's choice in the reference.
      const float nan = -kNaN;
      for (int64_t i = 0; i < w * h; i += 41) {
        const int64_t x = (i * 7) % w, y = i / w;
        const float odd = i % 3 == 0 ? nan : i % 3 == 1 ? inf : -0.0f;
        F(i % 2 ? *guide : *target, x, y, static_cast<int32_t>(i % 4)) = odd;
      }
    }
    for (int64_t x = 0; x < w; ++x) At<uint8_t>(*mask, x, h / 3, 0) = 0;
    // The mask, of the guide's size, serves the fill as it is, in either row order.
    auto bottomUpMask = CopyOf(*mask, 1);
    for (int32_t iterations : {3, 10, 17}) {
      auto expected = CopyOf(*target, 0);
      auto guideCopy = CopyOf(*guide, 0);
      ReferenceFill(*expected, *guideCopy, *mask, iterations);
      const Picture want = Read(*expected);
      for (int32_t level : {kPLSimdBaseline, kPLSimdAVX2, kPLSimdAVX512}) {
        const PLScopedKernelLevel held(PLKernelFamily::TransferFill, level);
        for (int32_t workers : {1, 3, 8}) {
          Processors scope(workers);
          auto got = CopyOf(*target, 1);
          PLColorTransferFill(got.get(), guide.get(), (workers == 3 ? bottomUpMask : mask).get(),
                              nullptr, 0, 1, iterations);
          ASSERT_EQ(Read(*got), want) << w << "x" << h << " it " << iterations << " level " << level
                                      << " workers " << workers;
        }
      }
    }
  }
}

// A level cut into fewer bands than workers where it has few fill pixels, into as many as
// workers, or left whole: the same bits. The bands share the fill pixels, so where these gather
// in a few rows the bands hold very different numbers of rows, a row or none.
TEST(ColorTransferFill, EveryBandCountGivesTheSameBits) {
  const int64_t w = 257, h = 190;
  auto target = RandomImage(w, h, 4, kPLPixelFloat, 80, -0.3f, 1.4f);
  auto guide = RandomImage(w, h, 4, kPLPixelFloat, 81, -0.3f, 1.4f);
  const std::function<bool(int64_t, int64_t)> spreads[] = {
      [](int64_t x, int64_t y) { return x % 17 < 6 || (y % 23 < 4 && x < 90); },
      [](int64_t x, int64_t y) { return y == 3 || y == 4 || (y >= 150 && y < 154 && x % 5 < 3); },
  };
  for (size_t spread = 0; spread < std::size(spreads); ++spread) {
    auto mask = MaskOf(w, h, spreads[spread]);
    Picture want;
    {
      Processors scope(1);
      auto got = CopyOf(*target, 0);
      PLColorTransferFill(got.get(), guide.get(), mask.get(), nullptr, 0, 1, 12);
      want = Read(*got);
    }
    for (int64_t bandGrain : {int64_t{4096}, int64_t{1}, int64_t{1000000}}) {
      const SmallBands bands(bandGrain);
      EXPECT_EQ(bands.kept, 4096); // the relaxation's own grain, which every scope puts back
      for (int32_t workers : {3, 8}) {
        Processors scope(workers);
        auto got = CopyOf(*target, 0);
        PLColorTransferFill(got.get(), guide.get(), mask.get(), nullptr, 0, 1, 12);
        EXPECT_EQ(Read(*got), want)
            << "mask " << spread << " grain " << bandGrain << " workers " << workers;
      }
    }
  }
}

// The relaxation's strip width held for one scope.
struct Strips {
  explicit Strips(int64_t columns) : kept(PLColorTransferFillSetStripColumns(columns)) {}
  ~Strips() { PLColorTransferFillSetStripColumns(kept); }
  Strips(const Strips&) = delete;
  Strips& operator=(const Strips&) = delete;
  const int64_t kept;
};

// A wide level stepped in strips of columns, one after another: a strip steps its neighbours'
// columns near its edges again and keeps aside the columns the next strip starts from. Every
// width gives the reference's bits: runs crossing the strips' edges at every kernel level, the
// guide's Laplacian packed (sparse) or made each pass (dense), a last pass of fewer steps, one
// band or several.
TEST(ColorTransferFill, EveryStripWidthGivesTheSameBits) {
  const SmallBands bands;
  const int64_t w = 203, h = 61;
  auto target = RandomImage(w, h, 4, kPLPixelFloat, 90, -0.3f, 1.4f);
  auto guide = RandomImage(w, h, 4, kPLPixelFloat, 91, -0.3f, 1.4f);
  const std::function<bool(int64_t, int64_t)> spreads[] = {
      [](int64_t x, int64_t y) { return (x + 3 * y) % 37 < 29 || y == 0 || x == w - 1; },
      [](int64_t x, int64_t y) { return x % 50 < 11 && y % 9 < 5; },
  };
  for (size_t spread = 0; spread < std::size(spreads); ++spread) {
    auto mask = MaskOf(w, h, spreads[spread]);
    for (int32_t iterations : {3, 17}) {
      auto expected = CopyOf(*target, 0);
      auto guideCopy = CopyOf(*guide, 0);
      ReferenceFill(*expected, *guideCopy, *mask, iterations);
      const Picture want = Read(*expected);
      for (int64_t columns : {int64_t{16}, int64_t{23}, int64_t{64}, int64_t{1} << 20}) {
        const Strips strips(columns);
        EXPECT_EQ(strips.kept, 512); // the relaxation's own width, which every scope puts back
        for (int32_t level : {kPLSimdBaseline, kPLSimdAVX2, kPLSimdAVX512}) {
          const PLScopedKernelLevel held(PLKernelFamily::TransferFill, level);
          for (int32_t workers : {1, 3}) {
            Processors scope(workers);
            auto got = CopyOf(*target, 0);
            PLColorTransferFill(got.get(), guide.get(), mask.get(), nullptr, 0, 1, iterations);
            ASSERT_EQ(Read(*got), want) << "mask " << spread << " it " << iterations << " columns "
                                        << columns << " level " << level << " workers " << workers;
          }
        }
      }
    }
  }
}

// The relaxation's rows are one block whose size follows the level's alone: a frame whose mask
// crowds the fill into a few rows (one band then holds most rows), or leaves too few fill pixels
// for a band a thread, finds the stretch a frame of the same size left, and the working memory
// makes no chunk after the first frame.
TEST(ColorTransferFill, FramesOfOneSizeFindTheirRowsWhateverTheMask) {
  const SmallBands bands;
  const Strips strips(64);
  Processors scope(3);
  const int64_t w = 203, h = 90;
  auto target = RandomImage(w, h, 4, kPLPixelFloat, 92, -0.3f, 1.4f);
  auto guide = RandomImage(w, h, 4, kPLPixelFloat, 93, -0.3f, 1.4f);
  auto everywhere = MaskOf(w, h, [](int64_t x, int64_t y) { return (x + y) % 5 != 0; });
  auto topHalf = MaskOf(w, h, [](int64_t x, int64_t y) { return y < h / 2 && (x + y) % 5 != 0; });
  auto twoPixels =
      MaskOf(w, h, [](int64_t x, int64_t y) { return y == 40 && (x == 9 || x == 99); });
  QVWorkingMemory memory;
  size_t chunks = 0;
  int frame = 0;
  for (PLImage* mask : {everywhere.get(), topHalf.get(), twoPixels.get(), everywhere.get()}) {
    {
      const QVLendWorkingMemory lend(&memory);
      auto got = CopyOf(*target, 0);
      PLColorTransferFill(got.get(), guide.get(), mask, nullptr, 0, 1, 20);
    }
    if (frame++ == 0) chunks = memory.Chunks();
    EXPECT_EQ(memory.Chunks(), chunks) << "frame " << frame;
  }
  EXPECT_GT(chunks, 0u);
}

TEST(ColorTransferFill, LeavesTargetAloneWithoutFillPixels) {
  auto target = RandomImage(20, 16, 4, kPLPixelFloat, 14, -2.0f, 3.0f);
  auto guide = RandomImage(20, 16, 4, kPLPixelFloat, 15);
  const Picture before = Read(*target);
  // Zero masks of any size; a mask whose bytes all stay at 128 or below after resizing;
  // a guide of another size.
  auto zero = NewImage(7, 3, 1, kPLPixel8);
  auto low = MaskOf(
      20, 16, [](int64_t, int64_t) { return true; }, 128);
  auto on = MaskOf(20, 16, [](int64_t, int64_t) { return true; });
  auto otherGuide = RandomImage(20, 15, 4, kPLPixelFloat, 16);
  PLColorTransferFill(target.get(), guide.get(), zero.get(), nullptr, 0, 1, 10);
  EXPECT_EQ(Read(*target), before);
  PLColorTransferFill(target.get(), guide.get(), low.get(), nullptr, 0, 1, 10);
  EXPECT_EQ(Read(*target), before);
  PLColorTransferFill(target.get(), otherGuide.get(), on.get(), nullptr, 0, 1, 10);
  EXPECT_EQ(Read(*target), before);
  // A target equal to its guide, inside [0, 1], comes back unchanged.
  auto same = RandomImage(20, 16, 4, kPLPixelFloat, 17);
  auto sameGuide = CopyOf(*same, 0);
  const Picture sameBefore = Read(*same);
  PLColorTransferFill(same.get(), sameGuide.get(), on.get(), nullptr, 0, 1, 10);
  EXPECT_EQ(Read(*same), sameBefore);
  // With 0 iterations every correction is 0: only the fill pixels' clamp shows.
  auto hole =
      MaskOf(20, 16, [](int64_t x, int64_t y) { return x > 4 && x < 12 && y > 3 && y < 9; });
  auto zeroIt = CopyOf(*target, 0);
  PLColorTransferFill(zeroIt.get(), guide.get(), hole.get(), nullptr, 0, 1, 0);
  for (int64_t y = 0; y < 16; ++y)
    for (int64_t x = 0; x < 20; ++x)
      for (int32_t c = 0; c < 4; ++c) {
        const bool inside = x > 4 && x < 12 && y > 3 && y < 9;
        const float v = F(*target, x, y, c);
        ASSERT_EQ(F(*zeroIt, x, y, c), inside ? Clamp01(v) : v) << x << "," << y;
      }
  // Without the colour's clamp only the fill pixels' alpha is clamped.
  auto unclamped = CopyOf(*target, 0);
  PLColorTransferFill(unclamped.get(), guide.get(), hole.get(), nullptr, 0, 1, 0, false);
  for (int64_t y = 0; y < 16; ++y)
    for (int64_t x = 0; x < 20; ++x)
      for (int32_t c = 0; c < 4; ++c) {
        const bool inside = x > 4 && x < 12 && y > 3 && y < 9;
        const float v = F(*target, x, y, c);
        ASSERT_EQ(F(*unclamped, x, y, c), inside && c == 3 ? Clamp01(v) : v) << x << "," << y;
      }
  // One level (sides under 6), no steps: the clamp meets the values as they are, NaN and -0
  // kept bit for bit.
  const float inf = std::numeric_limits<float>::infinity();
  const float odd[] = {kNaN, -kNaN, -0.0f, 0.0f, inf, -inf, 0.5f, 2.0f, -1.0f, 1.0f, 1.5e-45f};
  auto small = NewImage(5, 4, 4, kPLPixelFloat);
  for (int64_t i = 0; i < 5 * 4 * 4; ++i)
    F(*small, (i / 4) % 5, i / 20, static_cast<int32_t>(i % 4)) = odd[i % 11];
  auto smallGuide = RandomImage(5, 4, 4, kPLPixelFloat, 18);
  auto all = MaskOf(5, 4, [](int64_t, int64_t) { return true; });
  auto clamped = CopyOf(*small, 0);
  PLColorTransferFill(clamped.get(), smallGuide.get(), all.get(), nullptr, 0, 1, 0);
  for (int64_t i = 0; i < 5 * 4 * 4; ++i) {
    const float want = Clamp01(odd[i % 11]);
    const float got = F(*clamped, (i / 4) % 5, i / 20, static_cast<int32_t>(i % 4));
    ASSERT_EQ(std::memcmp(&got, &want, 4), 0) << i;
  }
}

TEST(ColorTransferFill, RampHoleComesBackFromARampGuide) {
  const int64_t w = 64, h = 48;
  auto ramp = NewImage(w, h, 4, kPLPixelFloat);
  for (int64_t y = 0; y < h; ++y)
    for (int64_t x = 0; x < w; ++x)
      Set<float>(*ramp, x, y, {0.1f + 0.01f * x, 0.8f - 0.01f * y, 0.2f + 0.005f * (x + y), 1.0f});
  auto target = CopyOf(*ramp, 0);
  for (int64_t y = 15; y < 30; ++y)
    for (int64_t x = 20; x < 41; ++x) Set<float>(*target, x, y, {0.0f, 1.0f, 0.9f, 1.0f});
  // The guide carries the ramp's detail but sits 0.2 lower: only its Laplacian counts.
  auto guide = CopyOf(*ramp, 0);
  for (int64_t y = 0; y < h; ++y)
    for (int64_t x = 0; x < w; ++x)
      for (int32_t c = 0; c < 3; ++c) F(*guide, x, y, c) -= 0.2f;
  auto mask =
      MaskOf(w, h, [](int64_t x, int64_t y) { return x >= 18 && x < 43 && y >= 13 && y < 32; });
  auto beyond = CopyOf(*target, 0);
  PLColorTransferFill(target.get(), guide.get(), mask.get(), nullptr, 0, 1, 500);
  float worst = 0.0f;
  for (int64_t y = 0; y < h; ++y)
    for (int64_t x = 0; x < w; ++x)
      for (int32_t c = 0; c < 4; ++c)
        worst = std::max(worst, std::fabs(F(*target, x, y, c) - F(*ramp, x, y, c)));
  EXPECT_LT(worst, 1e-3f);
  // A ramp that leaves [0, 1] (x4 - 1.5: from -1.1 to 2.1) comes back without the colour's
  // clamp, where the clamp would hold it to [0, 1].
  auto wide = [](float v) { return 4.0f * v - 1.5f; };
  for (int64_t y = 0; y < h; ++y)
    for (int64_t x = 0; x < w; ++x)
      for (int32_t c = 0; c < 3; ++c) {
        F(*ramp, x, y, c) = wide(F(*ramp, x, y, c));
        F(*guide, x, y, c) = wide(F(*guide, x, y, c) + 0.2f) - 0.2f;
        F(*beyond, x, y, c) = wide(F(*beyond, x, y, c));
      }
  PLColorTransferFill(beyond.get(), guide.get(), mask.get(), nullptr, 0, 1, 500, false);
  worst = 0.0f;
  for (int64_t y = 0; y < h; ++y)
    for (int64_t x = 0; x < w; ++x)
      for (int32_t c = 0; c < 4; ++c)
        worst = std::max(worst, std::fabs(F(*beyond, x, y, c) - F(*ramp, x, y, c)));
  EXPECT_LT(worst, 4e-3f);
}

TEST(ColorTransferFill, ProgressAbortAndRefusals) {
  auto target = RandomImage(40, 30, 4, kPLPixelFloat, 18);
  auto guide = RandomImage(40, 30, 4, kPLPixelFloat, 19);
  auto mask = MaskOf(40, 30, [](int64_t x, int64_t) { return x > 10 && x < 20; });
  ProgressRecorder progress;
  PLColorTransferFill(target.get(), guide.get(), mask.get(), &progress, 0, 1, 3);
  // Levels 40x30, 20x15, 10x7, 5x3: 1585 pixels in all.
  ASSERT_EQ(progress.values.size(), 4u);
  EXPECT_EQ(progress.values[0], 15.0f / 1585.0f);
  EXPECT_EQ(progress.values[1], 85.0f / 1585.0f);
  EXPECT_EQ(progress.values[2], 385.0f / 1585.0f);
  EXPECT_EQ(progress.values[3], 1.0f);

  QVIdleAndProgressClass aborted;
  aborted.SetAbort(true);
  EXPECT_EQ(
      Code([&] { PLColorTransferFill(target.get(), guide.get(), mask.get(), &aborted, 0, 1, 3); }),
      kPLErrAborted);

  auto small = NewImage(2, 2, 4, kPLPixelFloat), smallGuide = NewImage(2, 2, 4, kPLPixelFloat);
  auto u8 = NewImage(40, 30, 4, kPLPixel8), rgb = NewImage(40, 30, 3, kPLPixelFloat);
  auto wideMask = NewImage(40, 30, 4, kPLPixel8);
  PLImageClearColor(wideMask.get(), 1, 1, 1, 1);
  struct Case {
    PLImage *t, *g, *m;
  } refused[] = {
      {small.get(), smallGuide.get(), mask.get()}, {u8.get(), guide.get(), mask.get()},
      {target.get(), rgb.get(), mask.get()},       {target.get(), guide.get(), wideMask.get()},
      {nullptr, guide.get(), mask.get()},          {target.get(), nullptr, mask.get()},
      {target.get(), guide.get(), nullptr},        {target.get(), target.get(), mask.get()}};
  for (const Case& c : refused)
    EXPECT_EQ(Code([&] { PLColorTransferFill(c.t, c.g, c.m, nullptr, 0, 1, 3); }), kPLErrInvalid);
}

// ---- dispatch ------------------------------------------------------------------------------------

// With a device bound each operation follows its own mode value: 0 the CPU variant, 2 the OpenCL
// variant (failing with 11 until the GPU back end exists), other values no work under the full
// rule and the CPU variant under the short rule.
TEST(FillDispatch, BoundDeviceFollowsEachModeValue) {
  struct Case {
    const char* name;
    int32_t* mode;
    bool shortRule;
    std::function<std::string()> run; // the result as bytes
  };
  auto image = RandomImage(12, 9, 4, kPLPixelFloat, 20);
  auto mask = EdgyMask(12, 9, 21);
  auto fmask = NewImage(12, 9, 1, kPLPixelFloat);
  At<float>(*fmask, 3, 3, 0) = 1.0f;
  auto bytes = [](const PLImage& img) {
    Picture p = Read(img);
    return std::string(p.bytes.begin(), p.bytes.end());
  };
  const Case cases[] = {
      {"MultiChanClamp", &gOpenCLModeMultiChanClamp, false,
       [&] {
         auto d = NewImage(12, 9, 4, kPLPixel8);
         int32_t r = PLMultiChanClamp(d.get(), image.get(), 0, 1);
         return bytes(*d) + std::to_string(r);
       }},
      {"CopyChannelWithRound", &gOpenCLModeSingleChanCopyChannelWithRound, true,
       [&] {
         auto d = NewImage(12, 9, 1, kPLPixelFloat);
         PLSingleChanCopyChannelWithRound(d.get(), 0, image.get(), 2);
         return bytes(*d);
       }},
      {"ZeroWhereHoles", &gOpenCLModeSingleChanZeroWhereHoles, true,
       [&] {
         auto v = CopyOf(*fmask, 0), wt = NewImage(12, 9, 1, kPLPixelFloat);
         PLImageClearColor(v.get(), 0.5f, 0, 0, 0);
         PLSingleChanZeroWhereHoles(v.get(), wt.get(), mask.get());
         return bytes(*v) + bytes(*wt);
       }},
      {"Adjust", &gOpenCLModeSingleChanAdjust, true,
       [&] {
         auto r = NewImage(12, 9, 1, kPLPixelFloat), v = CopyOf(*fmask, 0), wt = CopyOf(*fmask, 0);
         PLImageClearColor(v.get(), 0.5f, 0, 0, 0);
         PLSingleChanAdjust(r.get(), v.get(), wt.get());
         return bytes(*r);
       }},
      {"MaskFromAlpha", &gOpenCLModeMaskFromAlpha, true,
       [&] {
         auto m = CopyOf(*mask, 0);
         PLMaskFromAlpha(m.get());
         return bytes(*m);
       }},
      {"MaskIsFullOff", &gOpenCLModeMaskIsFullOff, true,
       [&] { return std::string(MaskIsFullOff(mask.get()) ? "on" : "off"); }},
      {"Laplacian", &gOpenCLModeLaplacian, true,
       [&] {
         auto d = NewImage(12, 9, 4, kPLPixelFloat);
         PLLaplacian(image.get(), d.get(), mask.get());
         return bytes(*d);
       }},
      {"PoissonIterate", &gOpenCLModePoissonIterate, false,
       [&] {
         auto t = RandomImage(12, 9, 4, kPLPixelFloat, 22);
         auto gl = NewImage(12, 9, 4, kPLPixelFloat), tl = NewImage(12, 9, 4, kPLPixelFloat);
         PLPoissonIterate(mask.get(), image.get(), t.get(), gl.get(), tl.get(), 2, 0);
         return bytes(*t);
       }},
      // The whole fill follows both modes of its relaxation (the target's Laplacian pyramid is
      // made only where one of them needs it).
      {"FillRelaxation", &gOpenCLModePoissonIterate, false,
       [&] {
         auto t = RandomImage(12, 9, 4, kPLPixelFloat, 25);
         PLColorTransferFill(t.get(), image.get(), mask.get(), nullptr, 0, 1, 3);
         return bytes(*t);
       }},
      {"FillLaplacian", &gOpenCLModeLaplacian, true,
       [&] {
         auto t = RandomImage(12, 9, 4, kPLPixelFloat, 25);
         PLColorTransferFill(t.get(), image.get(), mask.get(), nullptr, 0, 1, 3);
         return bytes(*t);
       }},
      {"NextLevel", &gOpenCLModeColorTransferNextLevel, false,
       [&] {
         auto f = CopyOf(*image, 0), c = RandomImage(6, 4, 4, kPLPixelFloat, 23);
         auto i = RandomImage(6, 4, 4, kPLPixelFloat, 24);
         PLColorTransferNextLevel(f.get(), c.get(), i.get(), mask.get(), 0);
         return bytes(*f);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string cpu = c.run();
    std::string none;
    {
      BoundDevice bound;
      bound.Mode(c.mode, 5);
      none = c.run();
      bound.Mode(c.mode, 0);
      EXPECT_EQ(c.run(), cpu);
      bound.Mode(c.mode, 2);
      // The OpenCL variant is reached: a device that is not ready gives it no OpenCL image.
      EXPECT_EQ(Code([&] { c.run(); }), kPLErrGPUMemory);
    }
    if (c.shortRule)
      EXPECT_EQ(none, cpu);
    else
      EXPECT_NE(none, cpu);
  }
}

} // namespace
