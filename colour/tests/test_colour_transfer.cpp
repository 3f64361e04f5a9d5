// The colour transfer entry: kinds, colour modes, the window step, the amount blend, the cut
// path and its table helpers, and the status values.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "colour/ColourOps.h"
#include "colour/ColourTransferEntry.h"
#include "image/ImageAPI.h"
#include "image/statistics/ColourStatistics.h"
#include "image/statistics/GlobalTransfer.h"
#include "testsupport/images.h"
#include "testsupport/random.h"

using namespace vtest;

namespace colour_transfer_tests {

// A 4-channel picture with varied colour and alpha (a few pixels below the statistics' threshold).
std::unique_ptr<PLImage> Picture(int32_t type, uint32_t seed, int64_t w = 24, int64_t h = 17,
                                 int32_t bottomUp = 0) {
  auto img = NewImage(w, h, 4, type, bottomUp);
  const auto noise = NoiseBytes(static_cast<size_t>(w * h * 4), seed);
  size_t i = 0;
  for (int64_t y = 0; y < h; ++y)
    for (int64_t x = 0; x < w; ++x)
      for (int32_t c = 0; c < 4; ++c, ++i) {
        // Colour spread over most of the range, skewed by the seed; alpha mostly full.
        double v = c == 3 ? (noise[i] < 20 ? 0.0 : 1.0)
                          : std::pow(noise[i] / 255.0, 0.6 + 0.3 * static_cast<double>(seed % 3));
        if (type == kPLPixel8) At<uint8_t>(*img, x, y, c) = static_cast<uint8_t>(v * 255 + 0.5);
        if (type == kPLPixel16)
          At<uint16_t>(*img, x, y, c) = static_cast<uint16_t>(v * 65535 + 0.5);
        if (type == kPLPixelFloat) At<float>(*img, x, y, c) = static_cast<float>(v);
      }
  return img;
}

std::unique_ptr<PLImage> Clone(const PLImage& img) {
  auto c = NewImage(img.width, img.height, img.channels, img.pixelType, img.bottomUp);
  SetBytes(*c, Bytes(img));
  return c;
}

struct Inputs {
  std::unique_ptr<PLImage> src, ref, copy, mask, dst;
  explicit Inputs(int32_t type) {
    src = Picture(type, 1);
    ref = Picture(type, 2);
    copy = Clone(*src);
    mask = Picture(type, 3);
    dst = Picture(type, 4);
  }
};

// Allocation hooks for the failure tests: fail (or throw) above a size.
uint32_t gFailAbove = 0xFFFFFFFFu;
bool gThrowNext = false;
// Requests before the one refused (-1: none is), from whichever thread they come.
std::atomic<int64_t> gRefuseAfter{-1};
void* TestAlloc(void*, uint32_t size) {
  if (gThrowNext) {
    gThrowNext = false;
    throw std::bad_alloc();
  }
  int64_t before = gRefuseAfter.load();
  while (before >= 0 && !gRefuseAfter.compare_exchange_weak(before, before - 1)) {
  }
  if (before == 0) return nullptr;
  return size > gFailAbove ? nullptr : std::malloc(size);
}
void TestFree(void*, void* p) { std::free(p); }

struct Hooks {
  Hooks() { QVMemSetHooks(nullptr, &TestAlloc, &TestFree); }
  ~Hooks() {
    QVMemSetHooks(nullptr, nullptr, nullptr);
    gFailAbove = 0xFFFFFFFFu;
    gThrowNext = false;
    gRefuseAfter = -1;
  }
};

TEST(ColourTransfer, KindsMatchTheirGlobalTransfersAndLeaveCallerImages) {
  struct Case {
    int32_t kind, colourMode, globalCode; // -1: destination unchanged; -2: copy of the source
  } cases[] = {
      {1, 0, -2},  {1, 2, -2}, {0, 0, -1}, {6, 0, -1}, {7, 2, -1}, {9, 0, -1},
      {-3, 0, -1}, {2, 0, 2},  {2, 2, 2},  {3, 0, 1},  {3, 2, 1},  {4, 0, 7},
      {4, 2, 7},   {5, 0, 4},  {5, 2, 4},  {2, 4, 2},  {4, 4, 7},  {5, 1, 4},
  };
  for (int32_t type : {kPLPixel8, kPLPixel16, kPLPixelFloat}) {
    for (const Case& c : cases) {
      Inputs in(type);
      const auto src = Bytes(*in.src), ref = Bytes(*in.ref), copy = Bytes(*in.copy),
                 mask = Bytes(*in.mask);
      auto expected = Clone(*in.dst);
      int32_t expectedStatus = 0;
      if (c.globalCode == -2) {
        SetBytes(*expected, src);
      } else if (c.globalCode >= 0) {
        auto s = Clone(*in.src), r = Clone(*in.ref);
        const int32_t mode = c.colourMode == 4 ? 0 : c.colourMode;
        expectedStatus = PLColorTransfer(s.get(), r.get(), expected.get(), c.globalCode, nullptr,
                                         nullptr, 1.0f, mode, in.mask.get());
      }
      const int32_t status =
          QVColorTransfer(in.dst.get(), in.src.get(), in.ref.get(), in.copy.get(), in.mask.get(),
                          1.0f, c.kind, false, c.colourMode, 1, 0.0f);
      EXPECT_EQ(status, expectedStatus) << "kind " << c.kind << " type " << type;
      EXPECT_EQ(Bytes(*in.dst), Bytes(*expected))
          << "kind " << c.kind << " mode " << c.colourMode << " type " << type;
      EXPECT_EQ(Bytes(*in.src), src);
      EXPECT_EQ(Bytes(*in.ref), ref);
      EXPECT_EQ(Bytes(*in.copy), copy);
      EXPECT_EQ(Bytes(*in.mask), mask);
    }
  }
}

// The consuming entry against the plain one into a destination of its own: the same status and
// bits for every kind that transfers and every colour mode, with the cut, the window and the mix,
// whether the destination is its own image or the reference, against a reference of the
// source's size or another, and on images the consuming road does not take (bottom-up, integer).
TEST(ColourTransfer, ConsumingTransferGivesThePlainTransfersResult) {
  struct Case {
    int32_t kind, colourMode;
    bool cut, window;
    float amount;
  } cases[] = {
      {5, 0, false, false, 1.0f}, {5, 2, false, false, 1.0f}, {4, 0, false, true, 1.0f},
      {4, 2, false, true, 1.0f},  {5, 0, true, false, 1.0f},  {5, 2, true, true, 0.6f},
      {4, 4, false, false, 0.6f}, {5, 6, false, false, 1.0f}, {5, 1, false, false, 1.0f},
      {2, 0, false, false, 1.0f}, {3, 2, false, true, 0.6f},  {8, 0, false, false, 1.0f},
      {1, 0, false, false, 1.0f},
  };
  struct Layout {
    int32_t type, bottomUp;
    int64_t referenceWidth;
  } layouts[] = {
      {kPLPixelFloat, 0, 24}, {kPLPixelFloat, 0, 19}, {kPLPixelFloat, 1, 24}, {kPLPixel16, 0, 24}};
  for (const Layout& l : layouts) {
    for (const Case& c : cases) {
      for (const bool onReference : {false, true}) {
        // A destination on the reference takes the reference's size.
        if (onReference && l.referenceWidth != 24) continue;
        SCOPED_TRACE(testing::Message()
                     << "kind " << c.kind << " mode " << c.colourMode << " cut " << c.cut
                     << " type " << l.type << " bottom-up " << l.bottomUp << " reference width "
                     << l.referenceWidth << " on the reference " << onReference);
        auto src = Picture(l.type, 1, 24, 17, l.bottomUp);
        auto ref = Picture(l.type, 2, l.referenceWidth, 17, l.bottomUp);
        auto copy = Clone(*src), mask = Picture(l.type, 3, 24, 17, l.bottomUp);
        auto expected = Picture(l.type, 4, 24, 17, l.bottomUp);
        auto s = Clone(*src), r = Clone(*ref);
        const int32_t expectedStatus =
            QVColorTransferRange(expected.get(), s.get(), r.get(), copy.get(), mask.get(), c.amount,
                                 c.kind, c.window, c.colourMode, 1, 0.0f, c.cut, 0.1f, 0.85f);
        auto own = Picture(l.type, 4, 24, 17, l.bottomUp);
        PLImage* destination = onReference ? ref.get() : own.get();
        const int32_t status = QVColorTransferConsuming(
            destination, src.get(), ref.get(), copy.get(), mask.get(), c.amount, c.kind, c.window,
            c.colourMode, 1, c.cut, 0.1f, 0.85f);
        EXPECT_EQ(status, expectedStatus);
        EXPECT_EQ(Bytes(*destination), Bytes(*expected));
      }
    }
  }
}

TEST(ColourTransfer, InvertedHistogramIsInvertMatchInvert) {
  for (int32_t type : {kPLPixel8, kPLPixel16, kPLPixelFloat}) {
    for (int32_t mode : {0, 2}) {
      Inputs in(type);
      const auto src = Bytes(*in.src), ref = Bytes(*in.ref);
      auto s = Clone(*in.src), r = Clone(*in.ref), expected = Clone(*in.dst);
      ASSERT_EQ(InvertRGB(s.get()), 0);
      ASSERT_EQ(InvertRGB(r.get()), 0);
      ASSERT_EQ(PLColorTransfer(s.get(), r.get(), expected.get(), 4, nullptr, nullptr, 1.0f, mode,
                                nullptr),
                0);
      ASSERT_EQ(InvertRGB(expected.get()), 0);
      ASSERT_EQ(QVColorTransfer(in.dst.get(), in.src.get(), in.ref.get(), nullptr, nullptr, 1.0f, 8,
                                false, mode, 1, 0.0f),
                0);
      EXPECT_EQ(Bytes(*in.dst), Bytes(*expected)) << "type " << type << " mode " << mode;
      EXPECT_EQ(Bytes(*in.src), src); // the caller's images are never left inverted
      EXPECT_EQ(Bytes(*in.ref), ref);
    }
  }
}

TEST(ColourTransfer, WindowStepWritesTheMaskIntoAlpha) {
  for (int32_t type : {kPLPixel8, kPLPixel16, kPLPixelFloat}) {
    Inputs in(type);
    ASSERT_EQ(QVColorTransfer(in.dst.get(), in.src.get(), in.ref.get(), in.copy.get(),
                              in.mask.get(), 1.0f, 1, true, 0, 1, 0.0f),
              0);
    for (int64_t y = 0; y < in.dst->height; ++y)
      for (int64_t x = 0; x < in.dst->width; ++x) {
        const size_t b = static_cast<size_t>(in.dst->bytesPerChannel);
        EXPECT_EQ(std::memcmp(in.dst->RawPixelAddress(x, y), in.src->RawPixelAddress(x, y), 3 * b),
                  0);
        EXPECT_EQ(
            std::memcmp(in.dst->RawPixelAddress(x, y) + 3 * b, in.mask->RawPixelAddress(x, y), b),
            0);
      }
  }
  // A mask of another pixel type would be copied as numbers (a float mask into 8-bit alpha gives
  // 0 or 1): refused.
  Inputs in(kPLPixel8);
  auto floatMask = Picture(kPLPixelFloat, 3);
  EXPECT_EQ(QVColorTransfer(in.dst.get(), in.src.get(), in.ref.get(), in.copy.get(),
                            floatMask.get(), 1.0f, 1, true, 0, 1, 0.0f),
            1);
}

TEST(ColourTransfer, AmountWindowIsComparedInDoublePrecision) {
  const float nearLow = 0.999f, nearHigh = 1.0001f; // both lie just above the decimal values
  ASSERT_GT(static_cast<double>(nearLow), 0.999);
  ASSERT_GT(static_cast<double>(nearHigh), 1.0001);
  struct Case {
    float amount;
    bool blends;
  } cases[] = {{1.0f, false},    {0.9995f, false}, {1.00005f, false},
               {nearLow, false}, {0.998f, true},   {nearHigh, true},
               {0.5f, true},     {0.0f, true},     {1.5f, true}};
  for (const Case& c : cases) {
    // Kind 1 puts the source into the destination; a copy that differs from it shows the blend.
    Inputs in(kPLPixelFloat);
    auto copy = Picture(kPLPixelFloat, 9);
    auto expected = Clone(*in.src);
    if (c.blends) {
      ASSERT_EQ(QVBlend(expected.get(), copy.get(), c.amount), 0);
    }
    ASSERT_EQ(QVColorTransfer(in.dst.get(), in.src.get(), in.ref.get(), copy.get(), nullptr,
                              c.amount, 1, false, 0, 2, 0.0f),
              0);
    EXPECT_EQ(Bytes(*in.dst), Bytes(*expected)) << c.amount;
    if (!c.blends) {
      EXPECT_EQ(Bytes(*in.dst), Bytes(*in.src)) << c.amount;
    }
  }
}

TEST(ColourTransfer, StraightBlendWeighsColourByAlphaOnce) {
  // Float: destination colour 0.8 at alpha 0.5, copy colour 0.2 at alpha 1, amount 0.25.
  auto dst = NewImage(3, 2, 4, kPLPixelFloat), src = NewImage(3, 2, 4, kPLPixelFloat);
  auto copy = NewImage(3, 2, 4, kPLPixelFloat);
  SetAll<float>(*src, {0.8f, 0.8f, 0.8f, 0.5f});
  SetAll<float>(*copy, {0.2f, 0.4f, 0.6f, 1.0f});
  const auto copyBytes = Bytes(*copy);
  ASSERT_EQ(QVColorTransfer(dst.get(), src.get(), src.get(), copy.get(), nullptr, 0.25f, 1, false,
                            0, 1, 0.0f),
            0);
  const double alpha = 0.5 * 0.25 + 1.0 * 0.75;
  for (int32_t k = 0; k < 3; ++k) {
    const double cs = 0.2 + 0.2 * k;
    EXPECT_NEAR(At<float>(*dst, 2, 1, k), (0.8 * 0.5 * 0.25 + cs * 0.75) / alpha, 1e-6);
  }
  EXPECT_NEAR(At<float>(*dst, 2, 1, 3), alpha, 1e-7);
  EXPECT_EQ(Bytes(*copy), copyBytes); // the caller's copy stays straight

  // Opaque images: blend modes 1 and 2 agree bit for bit, for every pixel type.
  for (int32_t type : {kPLPixel8, kPLPixel16, kPLPixelFloat}) {
    auto s = Picture(type, 5), c = Picture(type, 6);
    for (auto* img : {s.get(), c.get()})
      for (int64_t y = 0; y < img->height; ++y)
        for (int64_t x = 0; x < img->width; ++x) {
          if (type == kPLPixel8) At<uint8_t>(*img, x, y, 3) = 255;
          if (type == kPLPixel16) At<uint16_t>(*img, x, y, 3) = 65535;
          if (type == kPLPixelFloat) At<float>(*img, x, y, 3) = 1.0f;
        }
    auto d1 = NewImage(s->width, s->height, 4, type), d2 = NewImage(s->width, s->height, 4, type);
    ASSERT_EQ(
        QVColorTransfer(d1.get(), s.get(), s.get(), c.get(), nullptr, 0.3f, 1, false, 0, 1, 0.0f),
        0);
    ASSERT_EQ(
        QVColorTransfer(d2.get(), s.get(), s.get(), c.get(), nullptr, 0.3f, 1, false, 0, 2, 0.0f),
        0);
    EXPECT_EQ(Bytes(*d1), Bytes(*d2)) << "type " << type;
  }

  // 8-bit straight colour under partial alpha keeps its colour (a blend of premultiplied values
  // would clip it to alpha).
  auto d8 = NewImage(2, 2, 4, kPLPixel8), s8 = NewImage(2, 2, 4, kPLPixel8),
       c8 = NewImage(2, 2, 4, kPLPixel8);
  SetAll<uint8_t>(*s8, {200, 100, 50, 128});
  SetAll<uint8_t>(*c8, {200, 100, 50, 128});
  ASSERT_EQ(
      QVColorTransfer(d8.get(), s8.get(), s8.get(), c8.get(), nullptr, 0.5f, 1, false, 0, 1, 0.0f),
      0);
  for (int32_t k = 0; k < 4; ++k)
    EXPECT_NEAR(At<uint8_t>(*d8, 1, 1, k), At<uint8_t>(*s8, 0, 0, k), 1);
  // A mix that needs the copy and has none is an error.
  EXPECT_EQ(
      QVColorTransfer(d8.get(), s8.get(), s8.get(), nullptr, nullptr, 0.5f, 1, false, 0, 1, 0.0f),
      1);
  EXPECT_EQ(
      QVColorTransfer(d8.get(), s8.get(), s8.get(), nullptr, nullptr, 0.5f, 1, false, 0, 2, 0.0f),
      0);
}

TEST(ColourTransfer, CutPathIsTheRangeTableWithRampedEnds) {
  // (Over the whole range of the pictures: values outside a narrower one move with its ends, as
  // the next test shows.)
  struct Case {
    float low, high;
  } cases[] = {{0.0f, 1.0f}};
  for (int32_t type : {kPLPixel8, kPLPixel16, kPLPixelFloat}) {
    for (const Case& c : cases) {
      Inputs in(type);
      const auto src = Bytes(*in.src), ref = Bytes(*in.ref);
      // The route by hand: table over the cut range, ramped, applied over the same range.
      auto expected = Clone(*in.dst);
      float* table = PLHistogramMatchTable(in.src.get(), in.ref.get(), 1e-4f, c.low, c.high, 8192);
      ASSERT_NE(table, nullptr);
      PLRampHistogramTableEnds(table, 8192, 0.0f, 1.0f);
      ASSERT_EQ(QVCopy(expected.get(), in.src.get()), 0);
      ASSERT_EQ(QVApplyBRT(expected.get(), table, HistogramTableLength(8192), -c.low,
                           1.0f / (c.high - c.low), c.high - c.low, 8192),
                0);
      QVMemFree(table);
      ASSERT_EQ(QVColorTransferRange(in.dst.get(), in.src.get(), in.ref.get(), in.copy.get(),
                                     nullptr, 1.0f, 5, false, 0, 1, 0.0f, true, c.low, c.high),
                0);
      EXPECT_EQ(Bytes(*in.dst), Bytes(*expected)) << type << " " << c.low << ".." << c.high;
      EXPECT_EQ(Bytes(*in.src), src);
      EXPECT_EQ(Bytes(*in.ref), ref);
    }
  }
  // Over the whole range, the table is the plain histogram table plus the end ramps.
  Inputs in(kPLPixelFloat);
  float* cdfS = PLChannelCDFs(in.src.get(), 8192, 1e-4f, 0.0f, 1.0f);
  float* cdfR = PLChannelCDFs(in.ref.get(), 8192, 1e-4f, 0.0f, 1.0f);
  float* plain = BuildHistogramMatchLUT(cdfS, cdfR, 8192);
  float* table = PLHistogramMatchTable(in.src.get(), in.ref.get(), 1e-4f, 0.0f, 1.0f, 8192);
  EXPECT_EQ(std::memcmp(plain, table, sizeof(float) * 3 * 8193), 0);
  for (float* p : {cdfS, cdfR, plain, table}) QVMemFree(p);
}

// The cut path matches distributions inside the cut range, measured without any of the
// library's table routines: for every counted source value v inside [low, high], its share of
// the source's values in that range below v equals, within a bin or two, the share of the
// reference's values in the range below v's output.
TEST(ColourTransfer, CutPathMatchesTheDistributionsInsideTheRange) {
  struct Case {
    float low, high;
  } cases[] = {{0.0f, 1.0f}, {0.15f, 0.85f}, {0.3f, 0.6f}};
  for (const Case& c : cases) {
    auto src = Picture(kPLPixelFloat, 5, 96, 64);
    auto ref = Picture(kPLPixelFloat, 7, 80, 60);
    auto dst = Clone(*src);
    auto copy = Clone(*src);
    ASSERT_EQ(QVColorTransferRange(dst.get(), src.get(), ref.get(), copy.get(), nullptr, 1.0f, 5,
                                   false, 0, 1, 0.0f, true, c.low, c.high),
              0);
    for (int32_t k = 0; k < 3; ++k) {
      // The counted values of one channel inside the range, sorted.
      auto inside = [&](const PLImage& img) {
        std::vector<float> v;
        for (int64_t y = 0; y < img.height; ++y)
          for (int64_t x = 0; x < img.width; ++x) {
            const float value = At<float>(img, x, y, k);
            if (At<float>(img, x, y, 3) >= 1e-4f && value >= c.low && value <= c.high)
              v.push_back(value);
          }
        std::sort(v.begin(), v.end());
        return v;
      };
      const std::vector<float> s = inside(*src), r = inside(*ref);
      ASSERT_GT(s.size(), 500u);
      ASSERT_GT(r.size(), 500u);
      auto share = [](const std::vector<float>& sorted, float v) {
        return static_cast<double>(std::upper_bound(sorted.begin(), sorted.end(), v) -
                                   sorted.begin()) /
               static_cast<double>(sorted.size());
      };
      double worst = 0.0;
      for (int64_t y = 0; y < src->height; ++y)
        for (int64_t x = 0; x < src->width; ++x) {
          const float v = At<float>(*src, x, y, k);
          if (At<float>(*src, x, y, 3) < 1e-4f || v < c.low || v > c.high) continue;
          const float o = At<float>(*dst, x, y, k);
          worst = std::max(worst, std::fabs(share(s, v) - share(r, o)));
        }
      EXPECT_LT(worst, 0.03) << c.low << ".." << c.high << " channel " << k;
    }
  }
}

// The cut levels choose the pixels that are measured, not the range of the result: a ramp matched
// to itself comes back whole, and values beyond the levels keep their distance from the mapped
// ends, so the mapping stays monotonic.
TEST(ColourTransfer, CutPathKeepsTheValuesOutsideTheLevels) {
  for (int32_t type : {kPLPixel8, kPLPixelFloat}) {
    SCOPED_TRACE(type);
    auto ramp = NewImage(256, 1, 4, type);
    for (int64_t x = 0; x < 256; ++x) {
      for (int k = 0; k < 4; ++k) {
        if (type == kPLPixel8)
          At<uint8_t>(*ramp, x, 0, k) = k < 3 ? uint8_t(x) : 255;
        else
          At<float>(*ramp, x, 0, k) = k < 3 ? float(x) / 255.0f : 1.0f;
      }
    }
    auto dst = NewImage(256, 1, 4, type);
    auto copy = Clone(*ramp);
    ASSERT_EQ(QVColorTransferRange(dst.get(), ramp.get(), ramp.get(), copy.get(), nullptr, 1.0f, 5,
                                   false, 0, 1, 0.0f, true, 0.1f, 0.9f),
              0);
    for (int64_t x = 0; x < 256; ++x)
      for (int k = 0; k < 3; ++k) {
        if (type == kPLPixel8) {
          EXPECT_NEAR(At<uint8_t>(*dst, x, 0, k), x, 1) << x;
        } else {
          // Within a step of the ramp.
          EXPECT_NEAR(At<float>(*dst, x, 0, k), float(x) / 255.0f, 1.2f / 255.0f) << x;
        }
      }
  }
  // Matched to another picture: beyond the levels the values run parallel to the source's.
  auto src = Picture(kPLPixelFloat, 5, 96, 64);
  auto ref = Picture(kPLPixelFloat, 7, 80, 60);
  auto dst = Clone(*src);
  auto copy = Clone(*src);
  const float low = 0.3f, high = 0.6f;
  ASSERT_EQ(QVColorTransferRange(dst.get(), src.get(), ref.get(), copy.get(), nullptr, 1.0f, 5,
                                 false, 0, 1, 0.0f, true, low, high),
            0);
  for (int32_t k = 0; k < 3; ++k) {
    // The mapped ends: the smallest output of the values at or above low, the largest of those at
    // or below high.
    float lowEnd = INFINITY, highEnd = -INFINITY;
    for (int64_t y = 0; y < src->height; ++y)
      for (int64_t x = 0; x < src->width; ++x) {
        const float v = At<float>(*src, x, y, k), o = At<float>(*dst, x, y, k);
        if (v >= low && v <= high) {
          lowEnd = std::min(lowEnd, o);
          highEnd = std::max(highEnd, o);
        }
      }
    for (int64_t y = 0; y < src->height; ++y)
      for (int64_t x = 0; x < src->width; ++x) {
        const float v = At<float>(*src, x, y, k), o = At<float>(*dst, x, y, k);
        if (v < low) {
          EXPECT_LE(o, lowEnd + 1e-6f);
          EXPECT_NEAR(o - v, lowEnd - low, 0.01f) << x << "," << y;
        }
        if (v > high) {
          EXPECT_GE(o, highEnd - 1e-6f);
          EXPECT_NEAR(o - v, highEnd - high, 0.01f) << x << "," << y;
        }
      }
  }
}

// In L*a*b* the cut is the filter's: the pixels it keeps (alpha) are measured and matched as the
// global L*a*b* match does, and the values beyond what they hold keep their distance from the
// match's ends, so that a picture matched to itself comes back whole, cut pixels too.
TEST(ColourTransfer, CutPathInLabKeepsTheMatchAndTheValuesBeyondIt) {
  auto src = Picture(kPLPixelFloat, 5, 96, 64);
  auto ref = Picture(kPLPixelFloat, 7, 80, 60);
  float low = 0.0f, high = 1.0f;
  ASSERT_EQ(ClipDarkestLightestLevels(src.get(), 0.1f, 0.9f, low, high, false), 0);
  ASSERT_EQ(ClipDarkestLightest(ref.get(), 0.1f, 0.9f, false), 0);
  auto copy = Clone(*src);
  auto cut = Clone(*src);
  auto plain = Clone(*src);
  ASSERT_EQ(QVColorTransferRange(cut.get(), src.get(), ref.get(), copy.get(), nullptr, 1.0f, 5,
                                 false, 2, 1, 0.0f, true, low, high),
            0);
  ASSERT_EQ(QVColorTransfer(plain.get(), src.get(), ref.get(), copy.get(), nullptr, 1.0f, 5, false,
                            2, 1, 0.0f),
            0);
  int64_t same = 0;
  for (int64_t y = 0; y < src->height; ++y)
    for (int64_t x = 0; x < src->width; ++x)
      if (At<float>(*src, x, y, 3) > 0.0f) {
        same += std::memcmp(&At<float>(*cut, x, y, 0), &At<float>(*plain, x, y, 0), 12) == 0;
      }
  // Kept pixels whose L*a*b* values all lie within what the kept pixels hold (most of them).
  EXPECT_GT(same, src->width * src->height / 2);
  // Matched to itself, the cut picture comes back whole (within the L*a*b* match's own steps).
  auto self = Clone(*src);
  ASSERT_EQ(QVColorTransferRange(self.get(), src.get(), src.get(), copy.get(), nullptr, 1.0f, 5,
                                 false, 2, 1, 0.0f, true, low, high),
            0);
  for (int64_t y = 0; y < src->height; ++y)
    for (int64_t x = 0; x < src->width; ++x)
      for (int k = 0; k < 3; ++k)
        EXPECT_NEAR(At<float>(*self, x, y, k), At<float>(*src, x, y, k), 0.03f) << x << "," << y;
}

TEST(ColourTransfer, CutPathFailuresLeaveTheDestination) {
  Inputs in(kPLPixelFloat);
  const auto before = Bytes(*in.dst);
  // Levels that are not a range.
  EXPECT_EQ(QVColorTransferRange(in.dst.get(), in.src.get(), in.ref.get(), in.copy.get(), nullptr,
                                 1.0f, 5, false, 0, 1, 0.0f, true, 0.5f, 0.5f),
            1);
  EXPECT_EQ(QVColorTransferRange(in.dst.get(), in.src.get(), in.ref.get(), in.copy.get(), nullptr,
                                 1.0f, 5, false, 0, 1, 0.0f, true, 0.0f, NAN),
            1);
  EXPECT_EQ(Bytes(*in.dst), before);
  {
    // No memory for the distributions (the images themselves are far smaller).
    Hooks hooks;
    gFailAbove = 64 * 1024;
    EXPECT_EQ(QVColorTransferRange(in.dst.get(), in.src.get(), in.ref.get(), in.copy.get(), nullptr,
                                   1.0f, 5, false, 0, 1, 0.0f, true, 0.1f, 0.9f),
              kQVTransferOutOfMemory);
  }
  EXPECT_EQ(Bytes(*in.dst), before);
}

TEST(ColourTransfer, StatusValues) {
  Inputs in(kPLPixel8);
  // Missing images.
  EXPECT_EQ(QVColorTransfer(nullptr, in.src.get(), in.ref.get(), nullptr, nullptr, 1.0f, 1, false,
                            0, 1, 0.0f),
            1);
  EXPECT_EQ(QVColorTransfer(in.dst.get(), in.src.get(), nullptr, nullptr, nullptr, 1.0f, 2, false,
                            0, 1, 0.0f),
            1);
  // Kinds without work need no image.
  EXPECT_EQ(
      QVColorTransfer(nullptr, nullptr, nullptr, nullptr, nullptr, 1.0f, 6, false, 0, 1, 0.0f), 0);
  // A failure from the standard library is never reported as success.
  const auto src = Bytes(*in.src);
  {
    Hooks hooks;
    gThrowNext = true;
    EXPECT_EQ(QVColorTransfer(in.dst.get(), in.src.get(), in.ref.get(), nullptr, nullptr, 1.0f, 8,
                              false, 0, 1, 0.0f),
              8);
  }
  EXPECT_EQ(Bytes(*in.src), src);
}

// An allocation the library's allocator refuses, whichever request of the transfer it is: the
// transfer answers out of memory (never 1, which the effects read as bad input), or does without
// that memory and gives the very bits of a transfer in which nothing failed. Every kind in RGB,
// L*a*b* and HSL, with the cut, the window and the mix, at 8 bits and in float.
TEST(ColourTransfer, MemoryThatCannotBeHadIsOutOfMemory) {
  struct Case {
    int32_t kind, colourMode;
    bool cut, window;
    float amount;
  } cases[] = {
      {2, 0, false, false, 1.0f}, {2, 2, false, false, 1.0f}, {3, 1, false, false, 1.0f},
      {3, 2, false, true, 0.6f},  {4, 0, false, false, 1.0f}, {4, 2, false, false, 1.0f},
      {5, 0, false, false, 1.0f}, {5, 2, false, false, 1.0f}, {5, 0, true, false, 0.6f},
      {5, 2, true, true, 1.0f},   {8, 0, false, false, 1.0f}, {8, 2, false, false, 0.6f},
  };
  for (const int32_t type : {kPLPixel8, kPLPixelFloat})
    for (const Case& c : cases) {
      SCOPED_TRACE("kind " + std::to_string(c.kind) + " mode " + std::to_string(c.colourMode) +
                   " type " + std::to_string(type));
      Inputs in(type);
      const auto before = Bytes(*in.dst);
      auto transfer = [&] {
        SetBytes(*in.dst, before);
        return QVColorTransferRange(in.dst.get(), in.src.get(), in.ref.get(), in.copy.get(),
                                    in.mask.get(), c.amount, c.kind, c.window, c.colourMode, 1,
                                    0.0f, c.cut, 0.1f, 0.9f);
      };
      Hooks hooks;
      ASSERT_EQ(transfer(), 0);
      const auto expected = Bytes(*in.dst);
      for (int64_t k = 0;; ++k) {
        ASSERT_LT(k, 1000);
        // Memory kept from the call before would spare the call its requests.
        QVMemReleaseKept();
        gRefuseAfter = k;
        const int32_t status = transfer();
        const bool refused = gRefuseAfter < 0;
        gRefuseAfter = -1;
        if (status == 0) {
          EXPECT_EQ(Bytes(*in.dst), expected) << "request " << k << " refused";
        } else {
          EXPECT_EQ(status, kQVTransferOutOfMemory) << "request " << k << " refused";
        }
        if (!refused || (status != 0 && status != kQVTransferOutOfMemory)) break;
      }
    }
}

TEST(RampHistogramTableEnds, HandMadeTables) {
  // count 8: channel R ramps at both ends, G has no flat ends, B is flat at the top only.
  std::vector<float> t = {
      0, 0, 0, 1, 2, 5, 6, 6, 8, // R
      0, 1, 2, 3, 4, 5, 6, 7, 8, // G
      1, 2, 3, 4, 6, 6, 6, 6, 6, // B
  };
  PLRampHistogramTableEnds(t.data(), 8, 0.1f, 0.5f);
  // R: a = 1.3, lowIndex 4, E0 = 2; d = 4.5, highIndex 8, top 4, E1 = 2, E2 = 6.
  const float r[9] = {0, 0.5f, 1, 1.5f, 2, 2 + 4.0f / 3, 2 + 8.0f / 3, 6, 8};
  // G: lowIndex 2 (0 and 1 at or below 1.3), E0 = 2; highIndex 8, top 4, E1 = 4, E2 = 7.
  const float g[9] = {0, 1, 2, 3, 4, 5, 6, 7, 8};
  // B: lowIndex 1 (1 <= 1.3), E0 = 2; top 4, E1 = 6, E2 = 6.
  const float b[9] = {0, 2, 3, 4, 6, 6, 6, 6, 6};
  for (int i = 0; i < 9; ++i) {
    EXPECT_FLOAT_EQ(t[static_cast<size_t>(i)], r[i]) << "R " << i;
    EXPECT_FLOAT_EQ(t[static_cast<size_t>(9 + i)], g[i]) << "G " << i;
    EXPECT_FLOAT_EQ(t[static_cast<size_t>(18 + i)], b[i]) << "B " << i;
  }
  // Over the whole span (0, 1) only entries at the very bottom ramp; the top never does.
  std::vector<float> u = {0, 0, 0, 3, 4, 5, 8, 8, 8, 0, 1, 2, 3, 4,
                          5, 6, 7, 8, 0, 0, 2, 3, 4, 5, 6, 7, 8};
  PLRampHistogramTableEnds(u.data(), 8, 0.0f, 1.0f);
  const float ur[9] = {0, 1, 2, 3, 4, 5, 8, 8, 8};
  for (int i = 0; i < 9; ++i) EXPECT_FLOAT_EQ(u[static_cast<size_t>(i)], ur[i]) << i;
  EXPECT_FLOAT_EQ(u[19], 1.0f); // B: 0, 0 ramp to E0 = 2 over lowIndex 2
}

} // namespace colour_transfer_tests
