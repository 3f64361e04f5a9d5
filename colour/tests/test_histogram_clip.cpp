// The darkest/lightest histogram filter and the library's pseudo-random sequence.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <thread>

#include "colour/ColourOps.h"
#include "colour/PLRandom.h"
#include "testsupport/guards.h"
#include "testsupport/random.h"

using namespace vtest;

namespace {

// The dither table every call draws.
std::vector<float> DitherTable() {
  std::vector<float> r(8192);
  Rand15 random(1);
  for (float& v : r) v = random.Fraction();
  return r;
}

std::vector<uint8_t> Get(const PLImage& img, int64_t x) {
  return {At<uint8_t>(img, x, 0, 0), At<uint8_t>(img, x, 0, 1), At<uint8_t>(img, x, 0, 2),
          At<uint8_t>(img, x, 0, 3)};
}

int32_t Bin8(int v) {
  return static_cast<int32_t>(
      static_cast<double>(3 * v) / 3.0 * static_cast<double>(8191.0f / 255.0f) + 0.5);
}

} // namespace

TEST(PLRandomSequence, SameSequenceEverywhereFromItsSeed) {
  PLRandomSequence random;
  EXPECT_EQ(random.Next(), 41);
  EXPECT_EQ(random.Next(), 18467);
  EXPECT_EQ(random.Next(), 6334);
  EXPECT_EQ(random.Next(), 26500);
  PLRandomSequence seeded(110968);
  Rand15 reference(110968);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(seeded.Next(), reference.Next());
}

TEST(ClipDarkestLightest, NothingCutAtZeroAndOne) {
  auto img = NewImage(16, 9, 4, kPLPixel8);
  for (int64_t y = 0; y < 9; ++y)
    for (int64_t x = 0; x < 16; ++x) {
      const uint8_t v = static_cast<uint8_t>(10 + x * 9 + y);
      Set<uint8_t>(*img, x, y, {v, v, v, 255});
    }
  const auto before = Bytes(*img);
  float lo = -1, hi = -1;
  ASSERT_EQ(ClipDarkestLightestLevels(img.get(), 0.0f, 1.0f, lo, hi, true), 0);
  EXPECT_EQ(Bytes(*img), before);
  EXPECT_EQ(lo, 0.0f);
  EXPECT_EQ(hi, static_cast<float>(Bin8(10 + 15 * 9 + 8) / 8191.0)); // the last occupied bin
}

// One grey: the bin holds both quantiles, so the dark side cuts the pixels whose dither value is
// below 0.05 and the light side those above 0.95, by the table every call draws.
TEST(ClipDarkestLightest, OneGreyIsCutOnBothSidesByTheTable) {
  for (int32_t workers : {1, 8}) {
    Processors pool(workers);
    auto img = NewImage(64, 40, 4, kPLPixel8, 1);
    SetAll<uint8_t>(*img, {100, 100, 100, 255});
    const auto r = DitherTable();
    float lo = 0, hi = 0;
    ASSERT_EQ(ClipDarkestLightestLevels(img.get(), 0.05f, 0.95f, lo, hi, false), 0);
    EXPECT_EQ(lo, static_cast<float>(Bin8(100) / 8191.0));
    EXPECT_EQ(hi, lo);
    int64_t dark = 0, light = 0;
    for (int64_t y = 0; y < 40; ++y)
      for (int64_t x = 0; x < 64; ++x) {
        int64_t k = (y + 1) * x;
        if (k > 8191) k %= 8191;
        const float v = r[static_cast<size_t>(k)];
        EXPECT_EQ(At<uint8_t>(*img, x, y, 3), v < 0.05f || v > 0.95f ? 0 : 255) << x << "," << y;
        EXPECT_EQ(At<uint8_t>(*img, x, y, 0), 100); // no paint
        dark += v < 0.05f;
        light += v > 0.95f;
      }
    EXPECT_GT(dark, 0);
    EXPECT_GT(light, 0);
  }
}

// Every call draws its dither from the same first state: a frame is cut alike whatever was cut
// before it on its thread, and on another thread.
TEST(ClipDarkestLightest, AFrameIsCutAlikeWhateverRanBeforeIt) {
  auto cut = [](int64_t w, int64_t h, uint8_t grey) {
    auto img = NewImage(w, h, 4, kPLPixel8);
    SetAll<uint8_t>(*img, {grey, grey, grey, 255});
    EXPECT_EQ(ClipDarkestLightest(img.get(), 0.1f, 0.9f, false), 0);
    return Bytes(*img);
  };
  const std::vector<uint8_t> first = cut(64, 40, 100);
  cut(30, 20, 50);
  cut(97, 61, 200);
  EXPECT_EQ(cut(64, 40, 100), first);
  std::vector<uint8_t> elsewhere;
  std::thread other([&] { elsewhere = cut(64, 40, 100); });
  other.join();
  EXPECT_EQ(elsewhere, first);
}

// A heavy bin at either edge is cut by the share of it that lies beyond the quantile, on the dark
// side as on the light side: 30 % of the pixels at 10 and 70 % at 200 with a 20 % dark cut lose
// two thirds of the 30 %; the mirror image with a 20 % light cut loses two thirds of the 30 % at
// 200. A picture that is half pure black loses the dark share asked of it from that black bin.
TEST(ClipDarkestLightest, HeavyEdgeBinsAreCutByTheirShareOnBothSides) {
  struct Case {
    const char* name;
    int darkPixels; // the first of 1000 pixels, in row order, take darkValue; the rest lightValue
    int darkValue, lightValue;
    float a, b;
  } cases[] = {
      {"dark 20 %", 300, 10, 200, 0.2f, 1.0f},  {"light 20 %", 700, 10, 200, 0.0f, 0.8f},
      {"black 2 %", 500, 0, 128, 0.02f, 1.0f},  {"black 5 %", 500, 0, 128, 0.05f, 1.0f},
      {"black 10 %", 500, 0, 128, 0.10f, 1.0f},
  };
  const auto r = DitherTable();
  for (const Case& c : cases) {
    auto img = NewImage(50, 20, 4, kPLPixel8);
    for (int i = 0; i < 1000; ++i) {
      const uint8_t v = static_cast<uint8_t>(i < c.darkPixels ? c.darkValue : c.lightValue);
      Set<uint8_t>(*img, i % 50, i / 50, {v, v, v, 255});
    }
    ASSERT_EQ(ClipDarkestLightest(img.get(), c.a, c.b, false), 0);
    // The shares of the edge bins beyond the quantiles, computed as the filter states them.
    const float share = static_cast<float>(c.darkPixels) / 1000.0f;
    const float below = c.a / share;                   // of the dark bin, cut
    const float kept = (c.b - share) / (1.0f - share); // of the light bin, kept
    int cut = 0;
    for (int i = 0; i < 1000; ++i) {
      const int64_t x = i % 50, y = i / 50;
      const float v = r[static_cast<size_t>((y + 1) * x)];
      const bool expected = i < c.darkPixels ? v < below : v > kept;
      EXPECT_EQ(At<uint8_t>(*img, x, y, 3), expected ? 0 : 255) << c.name << " pixel " << i;
      cut += expected;
    }
    // The dither reaches the share asked for, within what the table's draws allow.
    const float asked = c.a + (1.0f - c.b);
    EXPECT_NEAR(cut / 1000.0, asked, 0.03) << c.name;
    EXPECT_GT(cut, 0) << c.name;
  }
}

TEST(ClipDarkestLightest, AlphaRulesOfEightBitImages) {
  // Alpha 1 is not counted and never cut; alpha 2 is counted and cut like any opaque pixel. Of
  // the three counted pixels the darkest third is its own whole bin: cut without a draw.
  auto img = NewImage(4, 1, 4, kPLPixel8);
  Set<uint8_t>(*img, 0, 0, {10, 10, 10, 1});
  Set<uint8_t>(*img, 1, 0, {20, 20, 20, 2});
  Set<uint8_t>(*img, 2, 0, {100, 100, 100, 255});
  Set<uint8_t>(*img, 3, 0, {200, 200, 200, 255});
  ASSERT_EQ(ClipDarkestLightest(img.get(), 1.0f / 3.0f, 1.0f, true), 0);
  EXPECT_EQ(Get(*img, 0), (std::vector<uint8_t>{10, 10, 10, 1}));
  EXPECT_EQ(Get(*img, 1), (std::vector<uint8_t>{255, 0, 0, 0})); // painted red
  EXPECT_EQ(Get(*img, 2), (std::vector<uint8_t>{100, 100, 100, 255}));
  EXPECT_EQ(Get(*img, 3), (std::vector<uint8_t>{200, 200, 200, 255}));
}

TEST(ClipDarkestLightest, RampCutsOnlyTheEnds) {
  // A float ramp of distinct luminances, with values below 0 and above 1 at its ends.
  for (int32_t type : {kPLPixel16, kPLPixelFloat}) {
    const int64_t w = 97, h = 31, n = w * h;
    auto img = NewImage(w, h, 4, type, 1);
    auto lum = [&](int64_t i) {
      return -0.05 + 1.1 * static_cast<double>(i) / static_cast<double>(n - 1);
    };
    for (int64_t y = 0; y < h; ++y)
      for (int64_t x = 0; x < w; ++x) {
        const double l = lum(y * w + x);
        if (type == kPLPixelFloat) {
          Set<float>(*img, x, y,
                     {static_cast<float>(l), static_cast<float>(l), static_cast<float>(l), 1.0f});
        } else {
          const uint16_t v = static_cast<uint16_t>(2000 + 55000 * (l + 0.05));
          Set<uint16_t>(*img, x, y, {v, v, v, 65535});
        }
      }
    float lo = 0, hi = 0;
    ASSERT_EQ(ClipDarkestLightestLevels(img.get(), 0.1f, 0.8f, lo, hi, false), 0);
    double maxDarkCut = -1e9, minKept = 1e9, maxKept = -1e9, minLightCut = 1e9;
    int64_t darkCut = 0, lightCut = 0;
    for (int64_t i = 0; i < n; ++i) {
      const bool cut = type == kPLPixelFloat ? At<float>(*img, i % w, i / w, 3) == 0.0f
                                             : At<uint16_t>(*img, i % w, i / w, 3) == 0;
      const double l = lum(i);
      if (!cut) {
        minKept = std::min(minKept, l);
        maxKept = std::max(maxKept, l);
      } else if (l < lum(n / 2)) {
        maxDarkCut = std::max(maxDarkCut, l);
        ++darkCut;
      } else {
        minLightCut = std::min(minLightCut, l);
        ++lightCut;
      }
    }
    EXPECT_LT(maxDarkCut, minKept);
    EXPECT_GT(minLightCut, maxKept);
    EXPECT_NEAR(static_cast<double>(darkCut) / n, 0.1, 0.02) << "type " << type;
    EXPECT_NEAR(static_cast<double>(lightCut) / n, 0.2, 0.02) << "type " << type;
    EXPECT_LT(lo, hi);
  }
}

// A float ramp of luminance 0 to 8 (a plate exposed x8) cut at 10 % and 80 %: the shares cut
// are the asked ones, the levels lie at those quantiles of its luminance, and the count of cut
// pixels is the count of pixels whose alpha went. Held at [0, 1], nine pixels in ten fell into
// the last bin.
TEST(ClipDarkestLightest, FloatPlateBeyondOneIsCutOnItsOwnSpan) {
  const int64_t w = 200, h = 50, n = w * h;
  auto img = NewImage(w, h, 4, kPLPixelFloat);
  for (int64_t i = 0; i < n; ++i) {
    const float l = 8.0f * static_cast<float>((i * 7919) % n) / static_cast<float>(n);
    Set<float>(*img, i % w, i / w, {l, l, l, 1.0f});
  }
  float lo = 0, hi = 0;
  int64_t cutPixels = -1;
  ASSERT_EQ(ClipDarkestLightestLevels(img.get(), 0.1f, 0.8f, lo, hi, false, &cutPixels), 0);
  EXPECT_NEAR(lo, 0.8, 0.01);
  EXPECT_NEAR(hi, 6.4, 0.01);
  int64_t dark = 0, light = 0;
  for (int64_t i = 0; i < n; ++i) {
    if (At<float>(*img, i % w, i / w, 3) != 0.0f) continue;
    (At<float>(*img, i % w, i / w, 0) < 4.0f ? dark : light) += 1;
  }
  EXPECT_NEAR(static_cast<double>(dark) / n, 0.1, 0.005);
  EXPECT_NEAR(static_cast<double>(light) / n, 0.2, 0.005);
  EXPECT_EQ(cutPixels, dark + light);
}

TEST(ClipDarkestLightest, LevelsAtTheEndsAndRefusals) {
  // A float picture whose luminance reaches beyond [0, 1] is binned over its span, so that its
  // levels are its own (held at [0, 1], a plate exposed up had both levels at 1); one that is not
  // a number falls into the first bin of [0, 1].
  struct Case {
    float v;
    float high;
  } cases[] = {{2.0f, 2.0f}, {-3.0f, -3.0f}, {NAN, 0.0f}, {1.0f, 1.0f}};
  for (const Case& c : cases) {
    auto img = NewImage(3, 3, 4, kPLPixelFloat);
    SetAll<float>(*img, {c.v, c.v, c.v, 1.0f});
    float lo = -1, hi = -1;
    ASSERT_EQ(ClipDarkestLightestLevels(img.get(), 0.0f, 1.0f, lo, hi, false), 0);
    EXPECT_EQ(hi, c.high) << c.v;
  }
  // No counted pixel: unchanged, levels 0 and 0.
  auto clear = NewImage(5, 5, 4, kPLPixel16);
  SetAll<uint16_t>(*clear, {500, 600, 700, 128});
  const auto before = Bytes(*clear);
  float lo = -1, hi = -1;
  ASSERT_EQ(ClipDarkestLightestLevels(clear.get(), 0.2f, 0.8f, lo, hi, true), 0);
  EXPECT_EQ(Bytes(*clear), before);
  EXPECT_EQ(lo, 0.0f);
  EXPECT_EQ(hi, 0.0f);
  // Half floats and other channel counts are refused; the levels stay unwritten.
  auto half = NewImage(5, 5, 4, kPLPixelHalf), three = NewImage(5, 5, 3, kPLPixel8);
  lo = hi = -1;
  EXPECT_EQ(ClipDarkestLightestLevels(half.get(), 0.2f, 0.8f, lo, hi, true), kPLErrInvalid);
  EXPECT_EQ(ClipDarkestLightest(three.get(), 0.2f, 0.8f, true), kPLErrInvalid);
  EXPECT_EQ(lo, -1.0f);
  EXPECT_EQ(hi, -1.0f);
}
