// The global colour transfer: kinds and colour spaces, automatic histogram settings, the amount
// rule, the caller's images left unchanged, and the routes through float working copies checked
// against the float route.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "image/ImageAPI.h"
#include "image/pixels/ColourSpaces.h"
#include "image/statistics/ColourStatistics.h"
#include "image/statistics/GlobalTransfer.h"
#include "image/statistics/HistogramEnds.h"
#include "image/tests/statistics_images.h"
#include "testsupport/layouts.h"

namespace {
using namespace vtest;

std::unique_ptr<PLImage> Source(int64_t w = 24, int64_t h = 20) {
  return DistributionImage(w, h, 101, kLo, kSpan, kPow);
}
std::unique_ptr<PLImage> Reference(int64_t w = 18, int64_t h = 22) {
  return DistributionImage(w, h, 102, kLo2, kSpan2, kPow2);
}

// A float image held in [0, 1] (colours clamped) so that integer round trips are exact.
std::unique_ptr<PLImage> Clamped(std::unique_ptr<PLImage> img) {
  for (int64_t y = 0; y < img->height; ++y)
    for (int64_t x = 0; x < img->width; ++x)
      for (int k = 0; k < 3; ++k)
        At<float>(*img, x, y, k) = std::clamp(At<float>(*img, x, y, k), 0.0f, 1.0f);
  return img;
}

std::unique_ptr<PLImage> Converted(PLImage& src, int32_t type) {
  auto img = NewImage(src.width, src.height, 4, type);
  EXPECT_EQ(QVCopy(img.get(), &src), 0);
  return img;
}

int32_t Transfer(PLImage* s, PLImage* r, PLImage* o, int32_t kind, int32_t space,
                 float amount = 1.0f, const QVHistogramParameter* p = nullptr,
                 PLImage* mask = nullptr) {
  return PLColorTransfer(s, r, o, kind, nullptr, p, amount, space, mask);
}

TEST(PLColorTransfer, KindZeroCopiesInEverySpace) {
  auto src = Source();
  auto ref = Reference();
  for (int32_t space : {0, 1, 2, 3, 4}) {
    auto out = NewImage(src->width, src->height, 4, kPLPixelFloat);
    EXPECT_EQ(Transfer(src.get(), ref.get(), out.get(), 0, space), 0);
    EXPECT_TRUE(Read(*out) == Read(*src)) << space;
  }
  // Kind 9 copies in RGB and L*a*b*; the reference may be missing for kind 0 only.
  auto out = NewImage(src->width, src->height, 4, kPLPixelFloat);
  EXPECT_EQ(Transfer(src.get(), ref.get(), out.get(), 9, 2), 0);
  EXPECT_TRUE(Read(*out) == Read(*src));
  EXPECT_EQ(Transfer(src.get(), nullptr, out.get(), 0, 0), 0);
  EXPECT_EQ(Transfer(src.get(), nullptr, out.get(), 1, 0), 5);
  EXPECT_EQ(Transfer(nullptr, ref.get(), out.get(), 1, 0), 5);
  EXPECT_EQ(Transfer(src.get(), ref.get(), nullptr, 0, 0), 5);
}

TEST(PLColorTransfer, AutomaticHistogramSettings) {
  struct Case {
    float lo, hi;
    bool unit;
    float wantLo, wantHi;
    int32_t bins;
  } cases[] = {
      {0.0f, 1.0f, false, 0.0f, 1.0f, 512},
      {0.0f, 0.2f, false, 0.0f, 0.2f, 128}, // 102 raised
      {-86.0f, 100.0f, false, -86.0f, 100.0f, 8192},
      {0.25f, 0.5f, true, 0.0f, 1.0f, 512},  // gain/offset and mean shift keep [0, 1]
      {0.1f, 2.1f, false, 0.1f, 2.1f, 1023}, // (2.1f - 0.1f) x 512 = 1023.99..., truncated
  };
  for (const Case& c : cases) {
    auto a = NewImage(2, 1, 4, kPLPixelFloat), b = NewImage(1, 1, 4, kPLPixelFloat);
    Set<float>(*a, 0, 0, {c.lo, c.lo + 0.01f, c.lo + 0.02f, 1.0f});
    Set<float>(*a, 1, 0, {c.hi, 99.0f, 99.0f, 0.0f}); // alpha 0: G and B not counted
    Set<float>(*b, 0, 0, {c.hi, c.hi - 0.01f, c.lo + 0.03f, 1.0f});
    QVHistogramParameter p;
    p.bins = 0;
    PLAutomaticHistogramParameters(a.get(), b.get(), c.unit, &p);
    EXPECT_EQ(p.minAlpha, 9.9999997e-05f);
    EXPECT_EQ(p.low, c.wantLo);
    EXPECT_EQ(p.high, c.wantHi);
    EXPECT_EQ(p.bins, c.bins) << c.lo << ".." << c.hi;
  }
  // Images without a counted pixel give an inverted range and the least bin count.
  auto none = NewImage(1, 1, 4, kPLPixelFloat);
  QVHistogramParameter p;
  PLAutomaticHistogramParameters(none.get(), none.get(), false, &p);
  EXPECT_EQ(p.low, 1e6f);
  EXPECT_EQ(p.bins, 128);
}

TEST(PLColorTransfer, RgbHistogramMatchesOverTheWidenedRange) {
  // Channels within [0.2, 0.8]: the automatic range is [0.2, 0.8] (307 bins), and the RGB
  // histogram kind matches over [0, 1] with those bins.
  const float lo[3] = {0.2f, 0.2f, 0.2f}, span[3] = {0.6f, 0.6f, 0.6f}, pw[3] = {1.0f, 2.0f, 0.5f};
  auto src = DistributionImage(20, 16, 201, lo, span, pw);
  auto ref = DistributionImage(16, 16, 202, lo, span, kPow2);
  QVHistogramParameter p;
  PLAutomaticHistogramParameters(src.get(), ref.get(), false, &p);
  auto out = NewImage(20, 16, 4, kPLPixelFloat);
  EXPECT_EQ(Transfer(src.get(), ref.get(), out.get(), 4, 0), 0);
  auto direct = CopyOf(*src);
  EXPECT_EQ(PLHistogramMatch(src.get(), ref.get(), direct.get(), p.minAlpha, 0.0f, 1.0f, p.bins),
            0);
  EXPECT_GT(p.low, 0.19f);
  EXPECT_EQ(p.bins, static_cast<int32_t>((p.high - p.low) * 512.0f));
  EXPECT_TRUE(Read(*out) == Read(*direct));
}

// The bulk a plain computation gives: per channel of both images, the counted values sorted, a
// thousandth of their count in from either end; the least low end and the greatest high end.
void SortedBulk(const PLImage& a, const PLImage& b, float* low, float* high) {
  *low = INFINITY;
  *high = -INFINITY;
  for (const PLImage* img : {&a, &b})
    for (int k = 0; k < 3; ++k) {
      std::vector<float> v;
      for (int64_t y = 0; y < img->height; ++y)
        for (int64_t x = 0; x < img->width; ++x)
          if (At<float>(*img, x, y, 3) >= kPLAutomaticMinAlpha &&
              std::fabs(At<float>(*img, x, y, k)) <= 1e18f)
            v.push_back(At<float>(*img, x, y, k));
      std::sort(v.begin(), v.end());
      const size_t n = static_cast<size_t>(1e-3 * static_cast<double>(v.size()));
      *low = std::min(*low, v[n]);
      *high = std::max(*high, v[v.size() - 1 - n]);
    }
}

// A few values far out widen an automatic grid until its bins are capped: fitted to the ends of
// its images, the grid then spans the values within them at their own bin count. Grids whose bins
// are not capped, ends that leave a channel unplaced, and values within the ends that need the
// capped bins and span most of the range keep it.
TEST(PLColorTransfer, CappedGridsFitTheValuesWithinTheEnds) {
  enum Fit { kKept, kFitted };
  struct Case {
    const char* label;
    float scale, outlier;
    int outliers;      // pixels of the reference set to the outlier in every channel
    double share;      // or this share of them, spread over it
    bool emptyChannel; // the reference counts no value of channel 2
    Fit fit;
  } cases[] = {
      {"[0, 1]", 1.0f, 0.0f, 0, 0.0, false, kKept},
      {"outliers at 10, bins not capped", 1.0f, 10.0f, 3, 0.0, false, kKept},
      {"outliers at 16.5", 1.0f, 16.5f, 3, 0.0, false, kFitted},
      {"outliers at 1000", 1.0f, 1000.0f, 3, 0.0, false, kFitted},
      {"outliers below, at -1e4", 1.0f, -1e4f, 4, 0.0, false, kFitted},
      {"outliers at 1000, a channel unplaced", 1.0f, 1000.0f, 3, 0.0, true, kKept},
      {"wide values, outliers within twice their span", 60.0f, 100.0f, 3, 0.0, false, kKept},
      {"wide values, outliers at 1000", 60.0f, 1000.0f, 3, 0.0, false, kFitted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const float lo[3] = {0.0f, 0.05f, -0.02f}, span[3] = {1.0f, 0.9f, 1.02f};
    auto src = DistributionImage(64, 64, 301, lo, span, kPow);
    auto ref = DistributionImage(60, 70, 302, lo, span, kPow2);
    for (PLImage* img : {src.get(), ref.get()})
      for (int64_t y = 0; y < img->height; ++y)
        for (int64_t x = 0; x < img->width; ++x)
          for (int k = 0; k < 3; ++k) At<float>(*img, x, y, k) *= c.scale;
    for (int i = 0; i < c.outliers; ++i)
      Set<float>(*ref, 7 + 11 * i, 3 + 13 * i, {c.outlier, c.outlier, c.outlier, 1.0f});
    Rand15 spread(Spread(303));
    for (int64_t y = 0; y < ref->height; ++y)
      for (int64_t x = 0; x < ref->width; ++x)
        if (spread.Unit() < c.share)
          Set<float>(*ref, x, y, {c.outlier, c.outlier, c.outlier, 1.0f});
    if (c.emptyChannel)
      for (int64_t y = 0; y < ref->height; ++y)
        for (int64_t x = 0; x < ref->width; ++x)
          At<float>(*ref, x, y, 2) = std::numeric_limits<float>::quiet_NaN();
    QVHistogramParameter p;
    PLAutomaticHistogramParameters(src.get(), ref.get(), false, &p);
    PLHistogramEnds ends;
    ends.Measure(*src, *ref, p.minAlpha);
    QVHistogramParameter fitted = p;
    PLFitHistogramGridToEnds(&fitted, ends);
    if (c.fit == kKept) {
      EXPECT_EQ(fitted.low, p.low);
      EXPECT_EQ(fitted.high, p.high);
      EXPECT_EQ(fitted.bins, p.bins);
      continue;
    }
    EXPECT_EQ(p.bins, 8192);
    EXPECT_EQ(fitted.bins, PLAutomaticHistogramBins(fitted.low, fitted.high));
    if (c.scale == 1.0f) {
      EXPECT_LT(fitted.bins, 8192);
    }
    float low = 0.0f, high = 0.0f;
    SortedBulk(*src, *ref, &low, &high);
    EXPECT_EQ(fitted.low, low);
    EXPECT_EQ(fitted.high, high);
    EXPECT_EQ(fitted.bins, PLAutomaticHistogramBins(low, high));
  }
}

TEST(PLColorTransfer, StatisticKindsInRgb) {
  auto src = Source();
  auto ref = Reference();
  for (int32_t kind : {1, 2}) {
    auto out = NewImage(src->width, src->height, 4, kPLPixelFloat);
    ASSERT_EQ(Transfer(src.get(), ref.get(), out.get(), kind, 0), 0);
    float om[3], od[3], rm[3], rd[3];
    PLChannelMeanAndDeviation(out.get(), 9.9999997e-05f, om, od);
    PLChannelMeanAndDeviation(ref.get(), 9.9999997e-05f, rm, rd);
    for (int k = 0; k < 3; ++k) {
      EXPECT_NEAR(om[k], rm[k], 1e-5f) << kind;
      if (kind == 1) {
        EXPECT_NEAR(od[k], rd[k], 1e-5f);
      }
    }
  }
  // Kinds without a transfer leave the source (through float and back for integer images).
  auto src8 = Converted(*Clamped(Source()), kPLPixel8);
  for (int32_t kind : {5, 6, 8}) {
    auto out = NewImage(src->width, src->height, 4, kPLPixelFloat);
    EXPECT_EQ(Transfer(src.get(), ref.get(), out.get(), kind, 0), 0);
    EXPECT_TRUE(Read(*out) == Read(*src)) << kind;
    auto out8 = NewImage(src->width, src->height, 4, kPLPixel8);
    EXPECT_EQ(Transfer(src8.get(), ref.get(), out8.get(), kind, 0), 0);
    EXPECT_TRUE(Read(*out8) == Read(*src8)) << kind;
  }
}

// The statistic kinds take each image's statistics apart and build the result in the source's
// working copy: the same bits as the transfer on float copies of both, for every mix of integer
// and float images, and with the output the source.
TEST(PLColorTransfer, StatisticKindsFromIntegerImagesMatchTheFloatRoute) {
  auto srcF = Clamped(Source());
  auto refF = Clamped(Reference());
  for (int32_t kind : {1, 2})
    for (int32_t sType : {kPLPixel8, kPLPixel16, kPLPixelFloat})
      for (int32_t rType : {kPLPixel8, kPLPixel16, kPLPixelFloat})
        for (int32_t oType : {kPLPixel8, kPLPixel16, kPLPixelFloat}) {
          auto src = Converted(*srcF, sType);
          auto ref = Converted(*refF, rType);
          auto sw = Converted(*src, kPLPixelFloat);
          auto rw = Converted(*ref, kPLPixelFloat);
          auto ow = Converted(*sw, kPLPixelFloat);
          if (kind == 1) {
            PLGainOffsetTransfer(sw.get(), rw.get(), ow.get(), 9.9999997e-05f);
          } else {
            PLMeanShiftTransfer(sw.get(), rw.get(), ow.get(), 9.9999997e-05f);
          }
          auto expected = Converted(*ow, oType);
          auto out = NewImage(src->width, src->height, 4, oType);
          ASSERT_EQ(Transfer(src.get(), ref.get(), out.get(), kind, 0), 0);
          EXPECT_TRUE(Read(*out) == Read(*expected)) << kind << " " << sType << rType << oType;
          if (oType == sType) {
            ASSERT_EQ(Transfer(src.get(), ref.get(), src.get(), kind, 0), 0);
            EXPECT_TRUE(Read(*src) == Read(*expected)) << kind << " in place " << sType << rType;
          }
        }
}

// Integer source and output map every level through one table: each level of both depths (and
// a 16-bit maxValue other than the nominal one), alpha at and below the counting threshold, an
// odd width, gives the float route's bytes.
TEST(PLColorTransfer, StatisticKindsMapEveryLevelAsTheFloatRouteDoes) {
  struct Case {
    int32_t type;
    float maxValue;
  } cases[] = {{kPLPixel8, 255.0f}, {kPLPixel16, 65535.0f}, {kPLPixel16, 4095.0f}};
  for (const Case& c : cases) {
    const int64_t w = 257, h = c.type == kPLPixel8 ? 3 : 256; // every level at least once
    auto src = NewImage(w, h, 4, c.type), ref = NewImage(w - 40, h + 3, 4, c.type);
    src->maxValue = ref->maxValue = c.maxValue;
    uint32_t seed = 7;
    auto next = [&seed] { return seed = seed * 1664525u + 1013904223u; };
    const uint32_t levels = c.type == kPLPixel8 ? 256 : 65536;
    int64_t i = 0;
    for (PLImage* im : {src.get(), ref.get()})
      for (int64_t y = 0; y < im->height; ++y)
        for (int64_t x = 0; x < im->width; ++x, ++i)
          for (int k = 0; k < 4; ++k) {
            // Every level in turn on the source's colour, random levels elsewhere; now and then
            // an alpha of 0 (not counted).
            uint32_t v = (im == src.get() && k < 3) ? static_cast<uint32_t>(i + 91 * k) % levels
                                                    : (next() >> 8) % levels;
            if (k == 3 && next() % 11 == 0) v = 0;
            if (c.type == kPLPixel8)
              At<uint8_t>(*im, x, y, k) = static_cast<uint8_t>(v);
            else
              At<uint16_t>(*im, x, y, k) = static_cast<uint16_t>(v);
          }
    for (int32_t kind : {1, 2}) {
      auto sw = Converted(*src, kPLPixelFloat), rw = Converted(*ref, kPLPixelFloat);
      auto ow = Converted(*sw, kPLPixelFloat);
      if (kind == 1)
        PLGainOffsetTransfer(sw.get(), rw.get(), ow.get(), 9.9999997e-05f);
      else
        PLMeanShiftTransfer(sw.get(), rw.get(), ow.get(), 9.9999997e-05f);
      for (int32_t oType : {kPLPixel8, kPLPixel16}) {
        auto expected = NewImage(w, h, 4, oType);
        expected->maxValue = oType == c.type ? c.maxValue : expected->maxValue;
        ASSERT_EQ(QVCopy(expected.get(), ow.get()), 0);
        auto out = NewImage(w, h, 4, oType);
        out->maxValue = expected->maxValue;
        ASSERT_EQ(Transfer(src.get(), ref.get(), out.get(), kind, 0), 0);
        EXPECT_TRUE(Read(*out) == Read(*expected))
            << kind << " " << c.type << " " << c.maxValue << " into " << oType;
      }
    }
  }
}

// One NaN channel value in the source stays in its own pixel: in L*a*b* it takes the pixel's
// three channels, never the statistics of the whole image.
TEST(PLColorTransfer, ANonFiniteSourcePixelStaysAlone) {
  auto ref = Reference();
  for (int32_t space : {0, 1}) {
    for (int32_t kind : {1, 2}) {
      auto src = Source();
      At<float>(*src, 5, 6, 1) = std::numeric_limits<float>::quiet_NaN();
      auto out = NewImage(src->width, src->height, 4, kPLPixelFloat);
      ASSERT_EQ(Transfer(src.get(), ref.get(), out.get(), kind, space), 0);
      int64_t nonFinite = 0;
      for (int64_t y = 0; y < out->height; ++y)
        for (int64_t x = 0; x < out->width; ++x)
          for (int k = 0; k < 3; ++k)
            if (!std::isfinite(At<float>(*out, x, y, k))) {
              ++nonFinite;
              EXPECT_TRUE(x == 5 && y == 6) << space << "/" << kind;
            }
      EXPECT_LE(nonFinite, 3) << space << "/" << kind;
    }
  }
}

TEST(PLColorTransfer, AmountMixesWithTheSource) {
  auto src = Source();
  auto ref = Reference();
  auto full = NewImage(src->width, src->height, 4, kPLPixelFloat);
  ASSERT_EQ(Transfer(src.get(), ref.get(), full.get(), 1, 0, 1.0f), 0);
  for (float amount : {1.00005f, 0.9995f}) {
    auto out = NewImage(src->width, src->height, 4, kPLPixelFloat);
    ASSERT_EQ(Transfer(src.get(), ref.get(), out.get(), 1, 0, amount), 0);
    EXPECT_TRUE(Read(*out) == Read(*full)) << amount;
  }
  for (float amount : {1.0005f, 0.5f, 0.0f}) {
    auto out = NewImage(src->width, src->height, 4, kPLPixelFloat);
    ASSERT_EQ(Transfer(src.get(), ref.get(), out.get(), 1, 0, amount), 0);
    for (int64_t x = 0; x < src->width; ++x) {
      if (At<float>(*src, x, 3, 3) < 0.3f) continue; // the blend's alpha rules govern these
      const float s = At<float>(*src, x, 3, 0), r = At<float>(*full, x, 3, 0);
      ASSERT_EQ(At<float>(*out, x, 3, 0), s + (r - s) * amount) << amount;
    }
  }
  auto zero = NewImage(src->width, src->height, 4, kPLPixelFloat);
  ASSERT_EQ(Transfer(src.get(), ref.get(), zero.get(), 1, 0, 0.0f), 0);
  EXPECT_TRUE(Read(*zero) == Read(*src));
}

TEST(PLColorTransfer, IterativeKindWithMaskAndFlatRange) {
  auto src = Source();
  auto ref = Reference();
  Picture srcBefore = Read(*src), refBefore = Read(*ref);
  // The mask: left half in, right half out.
  auto mask = NewImage(src->width, src->height, 1, kPLPixel8);
  for (int64_t y = 0; y < src->height; ++y)
    for (int64_t x = 0; x < src->width / 2; ++x) At<uint8_t>(*mask, x, y, 0) = 255;
  auto out = NewImage(src->width, src->height, 4, kPLPixelFloat);
  ASSERT_EQ(Transfer(src.get(), ref.get(), out.get(), 7, 0, 1.0f, nullptr, mask.get()), 0);
  EXPECT_TRUE(Unchanged(*src, srcBefore));
  EXPECT_TRUE(Unchanged(*ref, refBefore));
  // Inside: 2 x source - source through the table (unfolded, as every reflected table is);
  // outside: cleared by the blend's alpha rule.
  QVHistogramParameter p;
  PLAutomaticHistogramParameters(src.get(), ref.get(), false, &p);
  Table table(PLHistogramMatchIterative(ref.get(), src.get(), p.minAlpha, p.low, p.high, p.bins));
  UnfoldReflectedHistogramLUT(table.get(), p.bins);
  auto mapped = CopyOf(*src);
  ASSERT_EQ(QVApplyBRT(mapped.get(), table.get(), HistogramTableLength(p.bins), -p.low,
                       1.0f / (p.high - p.low), p.high - p.low, p.bins),
            0);
  for (int64_t y = 0; y < src->height; y += 5)
    for (int64_t x = 0; x < src->width; ++x) {
      std::vector<float> got = Get<float>(*out, x, y);
      if (x >= src->width / 2) {
        ASSERT_EQ(got, std::vector<float>({0, 0, 0, 0}));
      } else {
        const float s = At<float>(*src, x, y, 0), m = At<float>(*mapped, x, y, 0);
        ASSERT_NEAR(got[0], s + (m - s) * -1.0f, 1e-6f);
        ASSERT_EQ(got[3], 1.0f);
      }
    }
  // A flat range has no table: 7 in RGB, and 7 (not a painted output) in L*a*b*.
  QVHistogramParameter flat;
  flat.low = flat.high = 0.5f;
  // In RGB the output then holds the source's copy.
  SetAll<float>(*out, {9.0f, 9.0f, 9.0f, 9.0f});
  EXPECT_EQ(Transfer(src.get(), ref.get(), out.get(), 7, 0, 1.0f, &flat), 7);
  EXPECT_EQ(Bytes(*out), Bytes(*src));
  EXPECT_EQ(Transfer(src.get(), ref.get(), out.get(), 7, 2, 1.0f, &flat), 7);
  // So it does when the histogram kind refuses its bin count.
  QVHistogramParameter noBins;
  noBins.bins = 0;
  SetAll<float>(*out, {9.0f, 9.0f, 9.0f, 9.0f});
  EXPECT_EQ(Transfer(src.get(), ref.get(), out.get(), 4, 0, 1.0f, &noBins), 5);
  EXPECT_EQ(Bytes(*out), Bytes(*src));
  // A mask of another size is refused, the source's copy in the output.
  auto small = NewImage(3, 3, 1, kPLPixel8);
  SetAll<float>(*out, {9.0f, 9.0f, 9.0f, 9.0f});
  EXPECT_EQ(Transfer(src.get(), ref.get(), out.get(), 7, 0, 1.0f, nullptr, small.get()), 7);
  EXPECT_EQ(Bytes(*out), Bytes(*src));
}

TEST(PLColorTransfer, UnfoldingLeavesASelfMatchOfLevelsWithGapsBetweenThem) {
  // A self-match's table where the input's histogram has gaps: an empty bin holds the level of
  // the bin below, and the bin above the gap reaches a level one short of its own (the pairs'
  // bins are truncated). Reflected, the table gives every input value back within its bin; the
  // held level below the reached one is no fold, and the table stays as it is.
  const int32_t bins = 24;
  const std::vector<float> channel = {0,  1,  2,  3,  3,  3,  3,  3,  3,  3,  9,  11, 12,
                                      13, 13, 13, 13, 13, 13, 13, 19, 21, 22, 23, 24};
  std::vector<float> table;
  for (int k = 0; k < 3; ++k) table.insert(table.end(), channel.begin(), channel.end());
  ASSERT_EQ(static_cast<int64_t>(table.size()), HistogramTableLength(bins));
  std::vector<float> unfolded = table;
  UnfoldReflectedHistogramLUT(unfolded.data(), bins);
  EXPECT_EQ(unfolded, table);
}

TEST(PLColorTransfer, IterativeKindGivesPicturesOfSparseLevelsBackMatchedToThemselves) {
  // An 8-bit picture exposed up: its levels lie several bins of the automatic grid apart, with
  // gaps between them. Matched to itself, every value comes back within its bin of the grid (a
  // value moves by less than a bin, and so by a hair more than one in single precision).
  for (const float scale : {3.0f, 8.0f, 16.0f}) {
    for (uint32_t seed : {11u, 12u}) {
      SCOPED_TRACE(testing::Message() << "scale " << scale << ", seed " << seed);
      auto picture = NewImage(32, 24, 4, kPLPixelFloat);
      Lcg g(seed);
      for (int64_t y = 0; y < picture->height; ++y)
        for (int64_t x = 0; x < picture->width; ++x) {
          std::vector<float> v(4, 1.0f);
          for (int k = 0; k < 3; ++k) {
            const float u = std::pow(g.Unit(), 1.0f + static_cast<float>(k));
            v[static_cast<size_t>(k)] = std::floor(u * 255.0f) / 255.0f * scale;
          }
          Set<float>(*picture, x, y, {v[0], v[1], v[2], v[3]});
        }
      QVHistogramParameter p;
      PLAutomaticHistogramParameters(picture.get(), picture.get(), false, &p);
      const float bin = 1.001f * (p.high - p.low) / static_cast<float>(p.bins);
      auto out = NewImage(picture->width, picture->height, 4, kPLPixelFloat);
      ASSERT_EQ(Transfer(picture.get(), picture.get(), out.get(), kPLTransferIterativeHistogram,
                         kPLSpaceRGB),
                0);
      for (int64_t y = 0; y < picture->height; ++y)
        for (int64_t x = 0; x < picture->width; ++x)
          for (int k = 0; k < 3; ++k)
            ASSERT_NEAR(At<float>(*out, x, y, k), At<float>(*picture, x, y, k), bin)
                << x << "," << y << " channel " << k;
    }
  }
}

TEST(PLColorTransfer, OutputMayBeTheSource) {
  auto ref = Clamped(Reference());
  for (int32_t space : {0, 2})
    for (int32_t kind : {1, 4, 7}) {
      auto src = Clamped(Source());
      auto out = NewImage(src->width, src->height, 4, kPLPixelFloat);
      ASSERT_EQ(Transfer(src.get(), ref.get(), out.get(), kind, space, 0.5f), 0);
      ASSERT_EQ(Transfer(src.get(), ref.get(), src.get(), kind, space, 0.5f), 0);
      EXPECT_TRUE(Read(*src) == Read(*out)) << space << " kind " << kind;
    }
}

TEST(PLColorTransfer, HistogramKindsIntoTheReferenceMeasureItAsTheSourcesCopy) {
  // The result starts as the source's copy; where it lies on the reference, the reference is
  // measured as that copy, in the order the steps were always taken.
  for (int32_t kind : {4, 7}) {
    auto src = Clamped(Source());
    auto same = CopyOf(*src);
    auto out = NewImage(src->width, src->height, 4, kPLPixelFloat);
    ASSERT_EQ(Transfer(src.get(), same.get(), out.get(), kind, 0), 0);
    auto ref = Clamped(Reference(src->width, src->height));
    ASSERT_EQ(Transfer(src.get(), ref.get(), ref.get(), kind, 0), 0);
    EXPECT_EQ(Bytes(*ref), Bytes(*out)) << kind;
  }
}

TEST(PLColorTransfer, LabRefusalsAndWorkingCopyRoutes) {
  auto src = Clamped(Source());
  auto ref = Clamped(Reference());
  // An output of another layout than a float source: 7, nothing painted.
  auto other = NewImage(5, 5, 4, kPLPixelFloat);
  Picture before = Read(*other);
  EXPECT_EQ(Transfer(src.get(), ref.get(), other.get(), 4, 2), 7);
  EXPECT_TRUE(Unchanged(*other, before));

  // An 8-bit source goes through float working copies: the same as converting first.
  auto src8 = Converted(*src, kPLPixel8);
  auto srcF = Converted(*src8, kPLPixelFloat);
  for (int32_t kind : {1, 4}) {
    auto out8 = NewImage(src->width, src->height, 4, kPLPixel8);
    auto outF = NewImage(src->width, src->height, 4, kPLPixelFloat);
    ASSERT_EQ(Transfer(src8.get(), ref.get(), out8.get(), kind, 2), 0);
    ASSERT_EQ(Transfer(srcF.get(), ref.get(), outF.get(), kind, 2), 0);
    auto expected = Converted(*outF, kPLPixel8);
    EXPECT_TRUE(Read(*out8) == Read(*expected)) << kind;
  }
  // An integer reference of another size is made float before it is resized.
  auto ref16 = Converted(*ref, kPLPixel16);
  auto ref16F = Converted(*ref16, kPLPixelFloat);
  auto a = NewImage(src->width, src->height, 4, kPLPixelFloat);
  auto b = NewImage(src->width, src->height, 4, kPLPixelFloat);
  ASSERT_EQ(Transfer(src.get(), ref16.get(), a.get(), 2, 2), 0);
  ASSERT_EQ(Transfer(src.get(), ref16F.get(), b.get(), 2, 2), 0);
  EXPECT_TRUE(Read(*a) == Read(*b));
  // The mean shift in L*a*b* moves the output's L*a*b* means onto the (resized) reference's.
  float om[3], rm[3];
  auto olab = NewImage(src->width, src->height, 4, kPLPixelFloat);
  PLConvertRGBToLab(*a, *olab);
  auto rlab = NewImage(ref->width, ref->height, 4, kPLPixelFloat);
  PLConvertRGBToLab(*ref, *rlab);
  PLChannelMeans(olab.get(), &om[0], &om[1], &om[2], 9.9999997e-05f);
  PLChannelMeans(rlab.get(), &rm[0], &rm[1], &rm[2], 9.9999997e-05f);
  EXPECT_NEAR(om[0], rm[0], 2.0f);
}

// Histogram matching by the plain steps: both pictures to L*a*b*, the automatic parameters, the
// match of the Source's L*a*b* copy, and back to RGB. slab receives the Source in L*a*b*.
ImagePtr PlainLabHistogramMatch(PLImage& src, PLImage& ref, ImagePtr& slab) {
  slab = NewImage(src.width, src.height, 4, kPLPixelFloat);
  auto rlab = NewImage(src.width, src.height, 4, kPLPixelFloat);
  PLConvertRGBToLab(src, *slab);
  PLConvertRGBToLab(ref, *rlab);
  QVHistogramParameter p;
  PLAutomaticHistogramParameters(slab.get(), rlab.get(), false, &p);
  auto matched = CopyOf(*slab);
  EXPECT_EQ(
      PLHistogramMatch(slab.get(), rlab.get(), matched.get(), p.minAlpha, p.low, p.high, p.bins),
      0);
  PLConvertLabToRGB(*matched, *matched);
  return matched;
}

TEST(PLColorTransfer, LabHistogramKindsWriteEveryPixelInTheSpace) {
  auto src = Clamped(Source());
  auto ref = Clamped(Reference(src->width, src->height));
  // Whatever the output held before (here NaN everywhere) is not seen in the result.
  auto garbage = [&] {
    auto out = NewImage(src->width, src->height, 4, kPLPixelFloat);
    for (int64_t y = 0; y < out->height; ++y)
      for (int64_t x = 0; x < out->width; ++x)
        for (int k = 0; k < 4; ++k)
          At<float>(*out, x, y, k) = std::numeric_limits<float>::quiet_NaN();
    return out;
  };
  ImagePtr slab;
  auto expected = PlainLabHistogramMatch(*src, *ref, slab);
  auto out = garbage();
  ASSERT_EQ(Transfer(src.get(), ref.get(), out.get(), kPLTransferHistogram, 2), 0);
  EXPECT_TRUE(Read(*out) == Read(*expected));
  // The iterative kind, with and without a mask, is the same over any earlier output.
  auto mask = NewImage(src->width, src->height, 4, kPLPixelFloat);
  for (int64_t y = 0; y < mask->height; ++y)
    for (int64_t x = 0; x < mask->width; ++x) At<float>(*mask, x, y, 0) = (x + y) % 3 ? 1.0f : 0.0f;
  for (PLImage* m : {static_cast<PLImage*>(nullptr), mask.get()}) {
    auto zeros = NewImage(src->width, src->height, 4, kPLPixelFloat);
    auto nans = garbage();
    ASSERT_EQ(Transfer(src.get(), ref.get(), zeros.get(), kPLTransferIterativeHistogram, 2, 1.0f,
                       nullptr, m),
              0);
    ASSERT_EQ(Transfer(src.get(), ref.get(), nans.get(), kPLTransferIterativeHistogram, 2, 1.0f,
                       nullptr, m),
              0);
    EXPECT_TRUE(Read(*zeros) == Read(*nans)) << (m ? "mask" : "no mask");
  }
}

// A smooth picture of 400 x 300 pixels (over a hundred thousand, where one pixel is a share below
// the histogram tables' tolerance) with one green pixel whose a* lies far below the others' and
// whose b* lies a little above theirs: in L*a*b* one grid spans the three channels, from the
// blues' b*.
ImagePtr SparseEndsPicture() {
  auto img = NewImage(400, 300, 4, kPLPixelFloat);
  for (int64_t y = 0; y < img->height; ++y)
    for (int64_t x = 0; x < img->width; ++x) {
      const float u = float(x) / 399.0f, v = float(y) / 299.0f;
      At<float>(*img, x, y, 0) = 0.15f + 0.7f * u * v;
      At<float>(*img, x, y, 1) = 0.2f + 0.5f * v;
      At<float>(*img, x, y, 2) = 0.25f + 0.6f * (1.0f - u);
      At<float>(*img, x, y, 3) = 1.0f;
    }
  At<float>(*img, 7, 5, 0) = 0.05f;
  At<float>(*img, 7, 5, 1) = 0.55f;
  At<float>(*img, 7, 5, 2) = 0.1f;
  return img;
}

// The L*a*b* histogram kinds place each channel's sparse ends by their order: a picture matched to
// itself comes back (the green pixel's a* went to the lowest b*, the top b* down to the values
// below it), and matched to a graded copy, every pixel whose values lie within the outermost
// thousandth of the source's in each channel keeps the plain steps' bits.
TEST(PLColorTransfer, LabHistogramKindsPlaceTheEndsOfEachChannel) {
  auto src = SparseEndsPicture();
  for (int32_t kind : {kPLTransferHistogram, kPLTransferIterativeHistogram}) {
    auto out = NewImage(src->width, src->height, 4, kPLPixelFloat);
    ASSERT_EQ(Transfer(src.get(), src.get(), out.get(), kind, 2), 0);
    float worst = 0.0f;
    for (int64_t y = 0; y < src->height; ++y)
      for (int64_t x = 0; x < src->width; ++x)
        for (int k = 0; k < 3; ++k)
          worst = std::max(worst, std::fabs(At<float>(*out, x, y, k) - At<float>(*src, x, y, k)));
    EXPECT_LT(worst, 2e-3f) << kind;
  }
  auto ref = CopyOf(*src);
  for (int64_t y = 0; y < ref->height; ++y)
    for (int64_t x = 0; x < ref->width; ++x)
      for (int k = 0; k < 3; ++k)
        At<float>(*ref, x, y, k) =
            std::pow(At<float>(*ref, x, y, k), 1.3f) * (k == 2 ? 0.9f : 1.1f);
  ImagePtr slab;
  auto plain = PlainLabHistogramMatch(*src, *ref, slab);
  auto out = NewImage(src->width, src->height, 4, kPLPixelFloat);
  ASSERT_EQ(Transfer(src.get(), ref.get(), out.get(), kPLTransferHistogram, 2), 0);
  float low[3], high[3];
  for (int k = 0; k < 3; ++k) {
    std::vector<float> v;
    for (int64_t y = 0; y < slab->height; ++y)
      for (int64_t x = 0; x < slab->width; ++x) v.push_back(At<float>(*slab, x, y, k));
    std::sort(v.begin(), v.end());
    const size_t n = v.size() / 1000;
    low[k] = v[n];
    high[k] = v[v.size() - 1 - n];
  }
  int64_t within = 0;
  for (int64_t y = 0; y < src->height; ++y)
    for (int64_t x = 0; x < src->width; ++x) {
      bool inside = true;
      for (int k = 0; k < 3; ++k) {
        const float v = At<float>(*slab, x, y, k);
        inside = inside && v >= low[k] && v <= high[k];
      }
      if (!inside) continue;
      ++within;
      for (int k = 0; k < 3; ++k)
        ASSERT_EQ(At<float>(*out, x, y, k), At<float>(*plain, x, y, k)) << x << "," << y;
    }
  EXPECT_GT(within, src->width * src->height * 99 / 100);
}

TEST(PLColorTransfer, HueSpaces) {
  auto src = Clamped(Source());
  auto ref = Clamped(Reference());
  for (int32_t space : {1, 3}) {
    // Kinds other than 1, 2 and 4 leave the output as it was.
    for (int32_t kind : {3, 7, 9}) {
      auto out = NewImage(src->width, src->height, 4, kPLPixelFloat);
      Picture before = Read(*out);
      EXPECT_EQ(Transfer(src.get(), ref.get(), out.get(), kind, space), 0);
      EXPECT_TRUE(Unchanged(*out, before));
    }
    // Kinds 2 and 4 run on the images converted into the space, with settings chosen there
    // (histogram range included), and come back to RGB.
    auto toSpace = space == 1 ? &PLConvertRGBToHSL : &PLConvertRGBToHSV;
    auto fromSpace = space == 1 ? &PLConvertHSLToRGB : &PLConvertHSVToRGB;
    auto sh = CopyOf(*src), rh = CopyOf(*ref);
    toSpace(*sh, *sh);
    toSpace(*rh, *rh);
    QVHistogramParameter p;
    PLAutomaticHistogramParameters(sh.get(), rh.get(), false, &p);
    for (int32_t kind : {2, 4}) {
      auto expected = CopyOf(*sh);
      if (kind == 2)
        PLMeanShiftTransfer(sh.get(), rh.get(), expected.get(), p.minAlpha);
      else
        ASSERT_EQ(
            PLHistogramMatch(sh.get(), rh.get(), expected.get(), p.minAlpha, p.low, p.high, p.bins),
            0);
      fromSpace(*expected, *expected);
      auto out = NewImage(src->width, src->height, 4, kPLPixelFloat);
      ASSERT_EQ(Transfer(src.get(), ref.get(), out.get(), kind, space), 0);
      EXPECT_TRUE(Read(*out) == Read(*expected)) << space << " kind " << kind;
    }
  }
}

TEST(PLColorTransfer, ReferenceHueLeavesTheInputsAlone) {
  auto src = Clamped(Source(16, 12));
  auto ref = Clamped(Reference(16, 12));
  Picture srcBefore = Read(*src), refBefore = Read(*ref);
  auto out = NewImage(16, 12, 4, kPLPixelFloat);
  ASSERT_EQ(Transfer(src.get(), ref.get(), out.get(), 2, 4), 0);
  EXPECT_TRUE(Unchanged(*src, srcBefore));
  EXPECT_TRUE(Unchanged(*ref, refBefore));
  // The output has the reference's hue wherever both have one.
  auto oh = CopyOf(*out), rh = CopyOf(*ref);
  PLConvertRGBToHSL(*oh, *oh);
  PLConvertRGBToHSL(*rh, *rh);
  int compared = 0;
  for (int64_t y = 0; y < 12; ++y)
    for (int64_t x = 0; x < 16; ++x) {
      if (At<float>(*oh, x, y, 2) < 0.05f || At<float>(*rh, x, y, 2) < 0.05f) continue;
      float d = std::fabs(At<float>(*oh, x, y, 0) - At<float>(*rh, x, y, 0));
      EXPECT_LT(std::min(d, 1.0f - d), 2e-3f) << x << "," << y;
      ++compared;
    }
  EXPECT_GT(compared, 50);
  // A reference of another size has no hue to give pixel by pixel.
  auto other = Clamped(Reference(9, 9));
  EXPECT_EQ(Transfer(src.get(), other.get(), out.get(), 2, 4), 7);
}

} // namespace
