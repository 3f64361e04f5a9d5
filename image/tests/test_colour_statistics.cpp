// Global colour statistics, lookup tables and histogram matching: exact values, comparison with
// plain double-precision reference computations, and properties of the matching.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "image/ImageAPI.h"
#include "image/pixels/PixelOps.h"
#include "image/statistics/ColourStatistics.h"
#include "image/tests/statistics_images.h"
#include "testsupport/guards.h"
#include "testsupport/layouts.h"
#include "testsupport/same_bits.h"

namespace {
using namespace vtest;

const float kNaN = std::numeric_limits<float>::quiet_NaN();

// Plain reference: means and population deviations in double over pixels with t <= alpha, each
// channel over its finite values.
// The values the statistics take: finite, and at most 1e18 in magnitude.
bool Measured(float v) { return std::fabs(v) <= 1e18f; }

void ReferenceStats(const PLImage& img, float t, double mean[3], double dev[3]) {
  double sum[3] = {0, 0, 0}, sq[3] = {0, 0, 0};
  int64_t n[3] = {0, 0, 0};
  for (int64_t y = 0; y < img.height; ++y)
    for (int64_t x = 0; x < img.width; ++x)
      if (t <= At<float>(img, x, y, 3))
        for (int k = 0; k < 3; ++k)
          if (Measured(At<float>(img, x, y, k))) {
            ++n[k];
            sum[k] += At<float>(img, x, y, k);
          }
  for (int k = 0; k < 3; ++k) mean[k] = n[k] ? sum[k] / n[k] : 0.0;
  for (int64_t y = 0; y < img.height; ++y)
    for (int64_t x = 0; x < img.width; ++x)
      if (t <= At<float>(img, x, y, 3))
        for (int k = 0; k < 3; ++k)
          if (Measured(At<float>(img, x, y, k))) {
            double d = At<float>(img, x, y, k) - mean[k];
            sq[k] += d * d;
          }
  for (int k = 0; k < 3; ++k) dev[k] = n[k] ? std::sqrt(sq[k] / n[k]) : 0.0;
}

// Uniform over [-0.1, 1 + 1.1/16): every one of 16 + 1 bins over [-0.1, 1] is populated.
const float kLoU[3] = {-0.1f, -0.1f, -0.1f}, kSpanU[3] = {1.16875f, 1.16875f, 1.16875f};
const float kPowU[3] = {1.0f, 1.0f, 1.0f};

// ---- binning and cumulative distributions --------------------------------------------------------

TEST(PLChannelCDFs, BinningEdges) {
  // bins 255 over [0, 1]: 1.0 -> 255, 0.999 -> 254, -0.003 -> 0 (index -0.765 truncates to 0),
  // -0.004 -> -1 and 1.004 -> 256 are not counted. G holds 0.5 for all, B is not a number
  // except in the first pixel.
  const float values[] = {1.0f, 0.999f, -0.003f, -0.004f, 1.004f};
  auto img = NewImage(5, 1, 4, kPLPixelFloat);
  for (int x = 0; x < 5; ++x)
    Set<float>(*img, x, 0, {values[x], 0.5f, x == 0 ? 0.25f : kNaN, 1.0f});
  Table cdf(PLChannelCDFs(img.get(), 255, 1e-4f, 0.0f, 1.0f));
  ASSERT_TRUE(cdf);
  const float* r = cdf.get();
  const float* g = r + 256;
  const float* b = g + 256;
  EXPECT_EQ(r[0], 1.0f / 3.0f);
  EXPECT_EQ(r[253], 1.0f / 3.0f);
  EXPECT_EQ(r[254], 2.0f / 3.0f);
  EXPECT_EQ(r[255], 1.0f);
  EXPECT_EQ(g[126], 0.0f);
  EXPECT_EQ(g[127], 1.0f); // 0.5 x 255 = 127.5
  EXPECT_EQ(b[63], 1.0f);  // NaN values are not counted
  EXPECT_EQ(b[62], 0.0f);
}

TEST(PLChannelCDFs, AlphaThresholdAndEmpty) {
  // Alpha equal to the threshold counts; below it or not a number does not.
  auto img = NewImage(4, 1, 4, kPLPixelFloat);
  Set<float>(*img, 0, 0, {0.1f, 0.1f, 0.1f, 0.5f});
  Set<float>(*img, 1, 0, {0.9f, 0.9f, 0.9f, 0.4999f});
  Set<float>(*img, 2, 0, {0.9f, 0.9f, 0.9f, kNaN});
  Set<float>(*img, 3, 0, {0.9f, 0.9f, 0.9f, 0.6f});
  Table cdf(PLChannelCDFs(img.get(), 10, 0.5f, 0.0f, 1.0f));
  EXPECT_EQ(cdf.get()[1], 0.5f);
  EXPECT_EQ(cdf.get()[8], 0.5f);
  EXPECT_EQ(cdf.get()[9], 1.0f);
  // No counted pixel: every entry 0 (not 0 / 0).
  Table none(PLChannelCDFs(img.get(), 10, 2.0f, 0.0f, 1.0f));
  for (int i = 0; i < 33; ++i) ASSERT_EQ(none.get()[i], 0.0f);
  // Refusals.
  auto b8 = NewImage(2, 2, 4, kPLPixel8);
  EXPECT_THROW(PLChannelCDFs(b8.get(), 10, 0.5f, 0.0f, 1.0f), PLErr);
  EXPECT_THROW(PLChannelCDFs(img.get(), 0, 0.5f, 0.0f, 1.0f), PLErr);
  EXPECT_THROW(PLChannelCDFs(nullptr, 10, 0.5f, 0.0f, 1.0f), PLErr);
}

TEST(PLChannelCDFs, PlainReferenceAnyThreadCountAndOrientation) {
  auto img = DistributionImage(37, 70, 5, kLo, kSpan, kPow);
  auto flipped = DistributionImage(37, 70, 5, kLo, kSpan, kPow, 1);
  At<float>(*img, 3, 3, 1) = At<float>(*flipped, 3, 3, 1) = kNaN;
  // The rule written out: counts per bin, running sums, divided by the last.
  const int32_t bins = 300;
  const float lo = -0.25f, hi = 1.25f;
  std::vector<float> first(HistogramTableLength(bins), 0.0f);
  for (int k = 0; k < 3; ++k) {
    std::vector<double> count(bins + 1, 0.0);
    for (int64_t y = 0; y < img->height; ++y)
      for (int64_t x = 0; x < img->width; ++x) {
        if (!(1e-4f <= At<float>(*img, x, y, 3))) continue;
        double f =
            ((At<float>(*img, x, y, k) - lo) * static_cast<float>(bins)) * (1.0f / (hi - lo));
        double t = std::trunc(f);
        if (t >= 0 && t <= bins) count[static_cast<size_t>(t)] += 1;
      }
    float run = 0.0f;
    for (int j = 0; j <= bins; ++j)
      first[k * (bins + 1) + j] = run = run + static_cast<float>(count[j]);
    for (int j = 0; j <= bins; ++j) first[k * (bins + 1) + j] /= run;
  }
  for (int32_t n : {1, 3, 8}) {
    Processors p(n);
    for (PLImage* im : {img.get(), flipped.get()}) {
      Table cdf(PLChannelCDFs(im, bins, 1e-4f, lo, hi));
      std::vector<float> v(cdf.get(), cdf.get() + HistogramTableLength(bins));
      ASSERT_EQ(v, first) << n << " threads";
    }
  }
}

// ---- table primitives ----------------------------------------------------------------------------

TEST(HistogramLUT, BuildFromDistributions) {
  // Identical distributions with distinct entries give the identity.
  std::vector<float> cdf = {0.1f,  0.3f, 0.6f, 1.0f, 0.25f, 0.5f,
                            0.75f, 1.0f, 0.0f, 0.2f, 0.9f,  1.0f};
  Table same(BuildHistogramMatchLUT(cdf.data(), cdf.data(), 3));
  for (int i = 0; i < 12; ++i) EXPECT_EQ(same.get()[i], static_cast<float>(i % 4));
  EXPECT_EQ(HistogramLUTDeviation(same.get(), 3), 0.0f);

  // A run of equal reference entries: a source entry equal to them maps to the first of the run;
  // entries in between map to the first reference entry above them; within 1e-5 counts as equal.
  std::vector<float> ref = {0.2f, 0.5f, 0.5f, 1.0f, 0.2f, 0.5f, 0.5f, 1.0f, 0.2f, 0.5f, 0.5f, 1.0f};
  std::vector<float> src = {0.5f, 0.5f, 0.7f, 1.0f, 0.1f, 0.200004f,
                            0.6f, 1.0f, 0.0f, 0.0f, 0.0f, 1.0f};
  Table t(BuildHistogramMatchLUT(src.data(), ref.data(), 3));
  std::vector<float> got(t.get(), t.get() + 12);
  EXPECT_EQ(got, std::vector<float>({1, 1, 3, 3, 0, 0, 3, 3, 0, 0, 0, 3}));
  // Deviation: |1-0| + |1-1| + |3-2| + 0 + 0 + |0-1| + |3-2| + 0 + 0 + |0-1| + |0-2| + 0 = 7, / 12.
  EXPECT_EQ(HistogramLUTDeviation(t.get(), 3), 7.0f / 12.0f);

  // A distribution without counted pixels (all 0) maps its channels by the identity.
  std::vector<float> empty(12, 0.0f);
  Table e(BuildHistogramMatchLUT(empty.data(), ref.data(), 3));
  Table e2(BuildHistogramMatchLUT(ref.data(), empty.data(), 3));
  for (int i = 0; i < 12; ++i) {
    EXPECT_EQ(e.get()[i], static_cast<float>(i % 4));
    EXPECT_EQ(e2.get()[i], static_cast<float>(i % 4));
  }
}

TEST(HistogramLUT, InterpolateIdentityAndCompose) {
  Table id(IdentityHistogramLUT(2));
  for (int i = 0; i < 9; ++i) EXPECT_EQ(id.get()[i], static_cast<float>(i % 3));
  // Positions 0.5 (between entries), 1.2 (held at bins: the last entry / bins), -0.3 (held at 0),
  // and not a number (stays so, reads nothing).
  std::vector<float> table = {0, 1, 2, 0, 2, 2, 2, 1, 0};
  float r = 0.5f, g = 1.2f, b = -0.3f;
  InterpolateHistogramLUT(table.data(), 2, &r, &g, &b);
  EXPECT_EQ(r, 0.5f);
  EXPECT_EQ(g, 1.0f);
  EXPECT_EQ(b, 1.0f);
  r = 0.25f, g = 0.75f, b = kNaN;
  InterpolateHistogramLUT(table.data(), 2, &r, &g, &b);
  EXPECT_EQ(r, 0.25f);
  EXPECT_EQ(g, 1.0f);
  EXPECT_TRUE(std::isnan(b));
  // Reference formula: p = 3 x 0.3 = 0.9, between entries 0 and 1.
  std::vector<float> t3 = {0.5f, 2.5f, 3, 3, 0, 1, 2, 3, 0, 1, 2, 3};
  r = 0.3f, g = 0.0f, b = 1.0f;
  InterpolateHistogramLUT(t3.data(), 3, &r, &g, &b);
  const float p = 3.0f * 0.3f, a = p - 0.0f;
  EXPECT_EQ(r, ((1.0f - a) * 0.5f + a * 2.5f) * (1.0f / 3.0f));

  // Composition: the accumulated table maps through the added one after itself; fractional
  // entries index by truncation.
  std::vector<float> acc = {0, 1.7f, 2, 2, 1, 0, 0, 0, 0};
  std::vector<float> add = {1, 2, 2, 0, 1, 0, 2, 1, 0};
  ComposeHistogramLUT(acc.data(), add.data(), 2);
  EXPECT_EQ(acc, std::vector<float>({1, 2, 2, 0, 1, 0, 2, 2, 2}));
}

TEST(HistogramLUT, FromPixelPairs) {
  // Bins 4 over [0, 1]. R: three pixels in source bin 1 matched to bins 3, 1, 2: the running
  // pairwise average (((3 + 1) / 2) + 2) / 2 = 2; a source bin no pixel reaches takes the
  // fallback's entry; values outside the range are clamped to bins 0 and 4.
  auto un = NewImage(4, 1, 4, kPLPixelFloat), ma = NewImage(4, 1, 4, kPLPixelFloat);
  Set<float>(*un, 0, 0, {0.3f, -0.5f, 0.0f, 0.0f});
  Set<float>(*un, 1, 0, {0.3f, 7.0f, 0.0f, 1.0f});
  Set<float>(*un, 2, 0, {0.3f, 0.0f, 0.0f, 1.0f});
  Set<float>(*un, 3, 0, {0.99f, 0.0f, 0.0f, 1.0f});
  Set<float>(*ma, 0, 0, {0.8f, 0.5f, 0.0f, 1.0f});
  Set<float>(*ma, 1, 0, {0.3f, 2.0f, 0.0f, 1.0f});
  Set<float>(*ma, 2, 0, {0.5f, 0.25f, 0.0f, 1.0f});
  Set<float>(*ma, 3, 0, {0.0f, 0.0f, 1.0f, 1.0f});
  std::vector<float> fallback(15, 9.0f);
  Table t(HistogramLUTFromPixelPairs(un.get(), ma.get(), 1.0f, 0.0f, fallback.data(), 4));
  std::vector<float> got(t.get(), t.get() + 15);
  // R bin 3 gets 0. G: bin 0 gets 2, 1 -> 1.5, 0 -> 0.75; 7.0 lands in bin 4 and gets 4 (2.0
  // clamped). B: bin 0 gets 0, 0, 0, then 4 -> 2.
  EXPECT_EQ(got, std::vector<float>({9, 2, 9, 0, 9, 0.75f, 9, 9, 9, 4, 2, 9, 9, 9, 9}));
  auto other = NewImage(3, 1, 4, kPLPixelFloat);
  EXPECT_THROW(HistogramLUTFromPixelPairs(un.get(), other.get(), 1.0f, 0.0f, fallback.data(), 4),
               PLErr);
}

// ---- means, deviations and the statistic transfers -------------------------------------------

TEST(ChannelStatistics, AgainstDoubleReference) {
  for (int32_t bottomUp : {0, 1}) {
    auto img = DistributionImage(23, 17, 11, kLo, kSpan, kPow, bottomUp);
    double mean[3], dev[3];
    ReferenceStats(*img, 0.2f, mean, dev);
    float m[3], d[3], mr, mg, mb;
    PLChannelMeanAndDeviation(img.get(), 0.2f, m, d);
    EXPECT_EQ(PLChannelMeans(img.get(), &mr, &mg, &mb, 0.2f), 0);
    for (int k = 0; k < 3; ++k) {
      EXPECT_NEAR(m[k], mean[k], 1e-6 * std::fabs(mean[k]) + 1e-7);
      EXPECT_NEAR(d[k], dev[k], 1e-6 * dev[k]);
    }
    EXPECT_NEAR(mr, mean[0], 1e-6);
    EXPECT_NEAR(mg, mean[1], 1e-6);
    EXPECT_NEAR(mb, mean[2], 1e-6);
  }
  // No counted pixel: means and deviations 0.
  auto img = DistributionImage(5, 4, 3, kLo, kSpan, kPow);
  float m[3], d[3], mr, mg, mb;
  PLChannelMeanAndDeviation(img.get(), 2.0f, m, d);
  PLChannelMeans(img.get(), &mr, &mg, &mb, 2.0f);
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(m[k], 0.0f);
    EXPECT_EQ(d[k], 0.0f);
  }
  EXPECT_EQ(mr + mg + mb, 0.0f);
  auto b8 = NewImage(2, 2, 4, kPLPixel8);
  EXPECT_THROW(PLChannelMeans(b8.get(), &mr, &mg, &mb, 0.0f), PLErr);
}

TEST(ChannelStatistics, GainOffsetAndMeanShiftTransfers) {
  auto src = DistributionImage(31, 19, 21, kLo, kSpan, kPow);
  auto ref = DistributionImage(13, 29, 22, kLo2, kSpan2, kPow2);
  double rm[3], rd[3];
  ReferenceStats(*ref, 1e-4f, rm, rd);

  // Gain and offset: the output takes the reference's mean and deviation; alpha unchanged.
  auto out = CopyOf(*src);
  PLGainOffsetTransfer(src.get(), ref.get(), out.get(), 1e-4f);
  double om[3], od[3];
  ReferenceStats(*out, 1e-4f, om, od);
  for (int k = 0; k < 3; ++k) {
    EXPECT_NEAR(om[k], rm[k], 1e-5);
    EXPECT_NEAR(od[k], rd[k], 1e-5);
  }
  float offsets[3], gains[3];
  EXPECT_EQ(ComputeGainOffset(src.get(), ref.get(), 1e-4f, offsets, gains), 0);
  const float v = At<float>(*src, 3, 4, 1);
  EXPECT_EQ(At<float>(*out, 3, 4, 1), v * gains[1] + offsets[1]);
  EXPECT_EQ(At<float>(*out, 3, 4, 3), At<float>(*src, 3, 4, 3));

  // Mean shift: the output takes the reference's means, every pixel moves (also those whose
  // alpha is below the threshold), alpha unchanged.
  auto shifted = CopyOf(*src);
  PLMeanShiftTransfer(src.get(), ref.get(), shifted.get(), 0.5f);
  double sm[3], sd[3], rm5[3], rd5[3];
  ReferenceStats(*shifted, 0.5f, sm, sd);
  ReferenceStats(*ref, 0.5f, rm5, rd5);
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(sm[k], rm5[k], 1e-5);
  for (int64_t y = 0; y < src->height; ++y)
    for (int64_t x = 0; x < src->width; ++x) {
      ASSERT_EQ(At<float>(*shifted, x, y, 3), At<float>(*src, x, y, 3));
      ASSERT_NE(At<float>(*shifted, x, y, 0), At<float>(*src, x, y, 0));
    }

  // A flat source channel: gain 1, offset = reference mean - source mean.
  auto flat = NewImage(4, 4, 4, kPLPixelFloat);
  for (int64_t y = 0; y < 4; ++y)
    for (int64_t x = 0; x < 4; ++x)
      Set<float>(*flat, x, y, {0.25f, 0.25f * static_cast<float>(x), 0.5f, 1.0f});
  ComputeGainOffset(flat.get(), ref.get(), 1e-4f, offsets, gains);
  float rmf[3];
  PLChannelMeans(ref.get(), &rmf[0], &rmf[1], &rmf[2], 1e-4f);
  EXPECT_EQ(gains[0], 1.0f);
  EXPECT_EQ(offsets[0], rmf[0] - 0.25f);
  EXPECT_EQ(gains[2], 1.0f);
  EXPECT_NE(gains[1], 1.0f);
}

// A Source all but flat beside a Reference that spans much: a gain or an offset past float's
// range is held to the largest float (the statistics of a dark plate in linear light raised to
// the tenth power, beside a Reference with a value at 2e27, gave an infinite gain, and infinity
// less infinity in the render). Gains and offsets within range keep their values.
TEST(ChannelStatistics, GainsAndOffsetsPastFloatsRangeAreHeld) {
  constexpr float kMax = std::numeric_limits<float>::max();
  const float sm[3] = {6.27026e-24f, 10.0f, 0.25f}, sd[3] = {3.74339e-23f, 1e-30f, 0.5f};
  const float rm[3] = {2.81943e15f, 0.5f, 0.75f}, rd[3] = {2.83349e16f, 1e10f, 0.25f};
  float offsets[3], gains[3];
  GainOffsetFromStatistics(sm, sd, rm, rd, offsets, gains);
  EXPECT_EQ(gains[0], kMax);
  EXPECT_EQ(offsets[0], rm[0] - sm[0] * kMax);
  EXPECT_TRUE(std::isfinite(offsets[0]) && offsets[0] > 0.0f);
  EXPECT_EQ(gains[1], kMax);
  EXPECT_EQ(offsets[1], -kMax);
  EXPECT_EQ(gains[2], 0.5f);
  EXPECT_EQ(offsets[2], 0.625f);
}

// The transfers written from the source into the output in one pass give the bits of a plain copy
// then the transfer in place: NaN, infinities and signed zeros in every channel, an odd size tall
// enough for every band split, either orientation, 1, 3 and 8 threads. Images they cannot take
// are refused with nothing written.
TEST(ChannelStatistics, TransfersFromTheSourceMatchCopyThenTransfer) {
  const float inf = std::numeric_limits<float>::infinity();
  const float odd[] = {kNaN, inf, -inf, -0.0f, 0.0f, -kNaN};
  const float gains[3] = {1.37f, -0.0f, 0.81f}, offsets[3] = {-0.125f, 0.3f, -0.0f};
  const float sm[3] = {0.4f, 0.5f, 0.61f}, rm[3] = {0.45f, -0.2f, 0.6f};
  for (int32_t threads : kSameBitsThreads) {
    Processors processors(threads);
    for (int32_t bottomUp : {0, 1}) {
      SCOPED_TRACE(testing::Message() << "threads " << threads << " bottomUp " << bottomUp);
      auto src = DistributionImage(37, 131, 23, kLo, kSpan, kPow);
      for (int i = 0; i < 24; ++i) At<float>(*src, (7 * i) % 37, 5 * i + 1, i % 4) = odd[i % 6];
      for (bool gainOffset : {true, false}) {
        auto expected = CopyOf(*src, 1 - bottomUp);
        auto out = NewImage(37, 131, 4, kPLPixelFloat, bottomUp);
        if (gainOffset) {
          PLApplyGainOffset(expected.get(), gains, offsets);
          ASSERT_TRUE(PLApplyGainOffsetFrom(src.get(), out.get(), gains, offsets));
        } else {
          PLApplyMeanShift(expected.get(), sm, rm);
          ASSERT_TRUE(PLApplyMeanShiftFrom(src.get(), out.get(), sm, rm));
        }
        EXPECT_EQ(Bytes(*out), Bytes(*expected)) << gainOffset;
      }
    }
  }
  auto src = DistributionImage(9, 7, 24, kLo, kSpan, kPow);
  auto wider = NewImage(10, 7, 4, kPLPixelFloat);
  auto ranged = NewImage(9, 7, 4, kPLPixelFloat);
  ranged->maxValue = 2.0f;
  auto bytes = NewImage(9, 7, 4, kPLPixel8);
  PLImage same(src->pixels, 9, 7, 4, kPLPixelFloat, 0);
  for (PLImage* out : {wider.get(), ranged.get(), bytes.get(), &same, src.get()}) {
    const auto before = Bytes(*out);
    EXPECT_FALSE(PLApplyGainOffsetFrom(src.get(), out, gains, offsets));
    EXPECT_FALSE(PLApplyMeanShiftFrom(src.get(), out, sm, rm));
    EXPECT_EQ(Bytes(*out), before);
  }
  EXPECT_FALSE(PLApplyGainOffsetFrom(nullptr, ranged.get(), gains, offsets));
}

// A NaN or infinite value, or a finite one too large to measure, is left out of its channel's mean
// and deviation, as the histograms leave it out, so that one such pixel cannot make a whole
// transfer NaN, carry it away or overflow its deviation.
TEST(ChannelStatistics, NonFiniteValuesAreLeftOutOfTheirChannel) {
  const float inf = std::numeric_limits<float>::infinity();
  auto src = DistributionImage(31, 19, 21, kLo, kSpan, kPow);
  auto ref = DistributionImage(13, 29, 22, kLo2, kSpan2, kPow2);
  struct Poison {
    PLImage* image;
    int64_t x, y;
    int channel;
    float value;
  } poisons[] = {{src.get(), 3, 4, 0, kNaN},   {src.get(), 7, 0, 1, inf},
                 {ref.get(), 5, 9, 2, -inf},   {ref.get(), 0, 0, 0, kNaN},
                 {src.get(), 11, 2, 2, 3e38f}, {ref.get(), 4, 20, 1, 3e38f},
                 {ref.get(), 9, 3, 0, -2e18f}};
  for (const Poison& p : poisons) At<float>(*p.image, p.x, p.y, p.channel) = p.value;
  for (PLImage* img : {src.get(), ref.get()}) {
    double mean[3], dev[3];
    ReferenceStats(*img, 1e-4f, mean, dev);
    float m[3], d[3], mr, mg, mb;
    PLChannelMeanAndDeviation(img, 1e-4f, m, d);
    EXPECT_EQ(PLChannelMeans(img, &mr, &mg, &mb, 1e-4f), 0);
    const float means[3] = {mr, mg, mb};
    for (int k = 0; k < 3; ++k) {
      EXPECT_NEAR(m[k], mean[k], 1e-6 * std::fabs(mean[k]) + 1e-7) << k;
      EXPECT_NEAR(means[k], mean[k], 1e-6) << k;
      EXPECT_NEAR(d[k], dev[k], 1e-6 * dev[k]) << k;
    }
  }
  float offsets[3], gains[3];
  EXPECT_EQ(ComputeGainOffset(src.get(), ref.get(), 1e-4f, offsets, gains), 0);
  for (int k = 0; k < 3; ++k) EXPECT_TRUE(std::isfinite(offsets[k]) && std::isfinite(gains[k]));

  // The transfers change every measured value into a finite one; the poisoned values stay alone.
  for (int transfer = 0; transfer < 2; ++transfer) {
    auto out = CopyOf(*src);
    if (transfer == 0)
      PLMeanShiftTransfer(src.get(), ref.get(), out.get(), 1e-4f);
    else
      PLGainOffsetTransfer(src.get(), ref.get(), out.get(), 1e-4f);
    for (int64_t y = 0; y < out->height; ++y)
      for (int64_t x = 0; x < out->width; ++x)
        for (int k = 0; k < 3; ++k)
          if (Measured(At<float>(*src, x, y, k))) {
            EXPECT_TRUE(std::isfinite(At<float>(*out, x, y, k))) << transfer;
          }
  }
}

// ---- histogram matching --------------------------------------------------------------------------

// Largest vertical distance between the cumulative distributions of a and b, each entry of a
// compared with the nearest of b's entries within one bin of it.
float CdfGap(PLImage* a, PLImage* b, int32_t bins, float lo, float hi) {
  Table ca(PLChannelCDFs(a, bins, 1e-4f, lo, hi)), cb(PLChannelCDFs(b, bins, 1e-4f, lo, hi));
  float worst = 0.0f;
  for (int k = 0; k < 3; ++k)
    for (int32_t j = 0; j <= bins; ++j) {
      const float* r = cb.get() + k * (bins + 1);
      float v = ca.get()[k * (bins + 1) + j];
      float g = std::fabs(v - r[j]);
      if (j > 0) g = std::min(g, std::fabs(v - r[j - 1]));
      if (j < bins) g = std::min(g, std::fabs(v - r[j + 1]));
      worst = std::max(worst, g);
    }
  return worst;
}

TEST(PLHistogramMatch, OutputTakesTheReferenceDistribution) {
  auto src = DistributionImage(64, 48, 31, kLo, kSpan, kPow);
  auto ref = DistributionImage(40, 56, 32, kLo2, kSpan2, kPow2);
  const float lo = -0.2f, hi = 1.2f;
  const int32_t bins = 56;
  auto out = CopyOf(*src);
  EXPECT_EQ(PLHistogramMatch(src.get(), ref.get(), out.get(), 1e-4f, lo, hi, bins), 0);
  // The refinement stops once the tables settle within a bin, so the match is as close as the
  // bins allow, not exact: within one bin up to a few pixels' sampling (3072 and 2240 here).
  EXPECT_LE(CdfGap(out.get(), ref.get(), bins, lo, hi), 0.05f);
  EXPECT_GT(CdfGap(src.get(), ref.get(), bins, lo, hi), 0.3f);

  // An output of another size: a working copy of the source is matched alongside and measured;
  // the output (here a crop-sized image of other content) gets the same tables.
  auto small = DistributionImage(8, 8, 33, kLo, kSpan, kPow);
  auto smallCopy = CopyOf(*small);
  EXPECT_EQ(PLHistogramMatch(src.get(), ref.get(), small.get(), 1e-4f, lo, hi, bins), 0);
  EXPECT_FALSE(Read(*small) == Read(*smallCopy));
  // Every value of the same source value maps to the same result in both outputs.
  At<float>(*smallCopy, 0, 0, 0) = At<float>(*src, 0, 0, 0);
  auto probe = CopyOf(*smallCopy);
  EXPECT_EQ(PLHistogramMatch(src.get(), ref.get(), probe.get(), 1e-4f, lo, hi, bins), 0);
  EXPECT_EQ(At<float>(*probe, 0, 0, 0), At<float>(*out, 0, 0, 0));
}

TEST(PLHistogramMatch, ReferenceEqualToSourceAppliesTheIdentityOnce) {
  // 32 x 32 pixels over 16 bins, every bin populated: the first table is the identity and the
  // next one again, so exactly one application happens.
  auto src = DistributionImage(32, 32, 41, kLoU, kSpanU, kPowU);
  auto out = CopyOf(*src);
  EXPECT_EQ(PLHistogramMatch(src.get(), src.get(), out.get(), 1e-4f, -0.1f, 1.0f, 16), 0);
  auto once = CopyOf(*src);
  Table id(IdentityHistogramLUT(16));
  EXPECT_EQ(QVApplyBRT(once.get(), id.get(), HistogramTableLength(16), 0.1f, 1.0f / 1.1f, 1.1f, 16),
            0);
  EXPECT_TRUE(Read(*out) == Read(*once));
  // A second application would show: it moves values by rounding.
  auto twice = CopyOf(*once);
  QVApplyBRT(twice.get(), id.get(), HistogramTableLength(16), 0.1f, 1.0f / 1.1f, 1.1f, 16);
  EXPECT_FALSE(Read(*twice) == Read(*once));
  // Values keep themselves up to rounding; those of the last bin, above max, are held at max.
  for (int64_t y = 0; y < 32; ++y)
    for (int64_t x = 0; x < 32; ++x)
      for (int k = 0; k < 3; ++k) {
        float v = At<float>(*src, x, y, k);
        ASSERT_NEAR(At<float>(*out, x, y, k), std::min(v, 1.0f), 1e-6f);
      }
}

TEST(PLHistogramMatch, Refusals) {
  auto src = DistributionImage(6, 6, 51, kLo, kSpan, kPow);
  auto ref = DistributionImage(6, 6, 52, kLo2, kSpan2, kPow2);
  auto out = CopyOf(*src);
  Picture before = Read(*out);
  EXPECT_EQ(PLHistogramMatch(src.get(), ref.get(), out.get(), 1e-4f, 0.5f, 0.5f, 64), 0);
  EXPECT_EQ(PLHistogramMatch(src.get(), ref.get(), out.get(), 1e-4f, 1.0f, 0.0f, 64), 0);
  EXPECT_TRUE(Unchanged(*out, before));
  auto b8 = NewImage(6, 6, 4, kPLPixel8);
  auto r3 = NewImage(6, 6, 3, kPLPixelFloat);
  EXPECT_EQ(PLHistogramMatch(b8.get(), ref.get(), out.get(), 1e-4f, 0.0f, 1.0f, 64), 5);
  EXPECT_EQ(PLHistogramMatch(src.get(), r3.get(), out.get(), 1e-4f, 0.0f, 1.0f, 64), 5);
  EXPECT_EQ(PLHistogramMatch(src.get(), ref.get(), b8.get(), 1e-4f, 0.0f, 1.0f, 64), 5);
  EXPECT_EQ(PLHistogramMatch(src.get(), ref.get(), out.get(), 1e-4f, 0.0f, 1.0f, 0), 5);
  EXPECT_EQ(PLHistogramMatch(src.get(), ref.get(), out.get(), 1e-4f, 0.0f, kNaN, 64), 5);
  EXPECT_TRUE(Unchanged(*out, before));

  EXPECT_EQ(PLHistogramMatchIterative(src.get(), ref.get(), 1e-4f, 0.5f, 0.5f, 64), nullptr);
  EXPECT_EQ(PLHistogramMatchIterative(src.get(), ref.get(), 1e-4f, 1.0f, 0.0f, 64), nullptr);
  EXPECT_EQ(PLHistogramMatchIterative(b8.get(), ref.get(), 1e-4f, 0.0f, 1.0f, 64), nullptr);
}

TEST(PLHistogramMatchIterative, TableAgreesWithTheDirectRoute) {
  auto src = DistributionImage(64, 48, 61, kLo, kSpan, kPow);
  auto ref = DistributionImage(48, 40, 62, kLo2, kSpan2, kPow2);
  const float lo = -0.2f, hi = 1.2f, range = hi - lo;
  const int32_t bins = 128;
  Picture srcBefore = Read(*src);
  Table t(PLHistogramMatchIterative(src.get(), ref.get(), 1e-4f, lo, hi, bins));
  ASSERT_TRUE(t);
  EXPECT_TRUE(Unchanged(*src, srcBefore));
  for (int64_t i = 0; i < HistogramTableLength(bins); ++i) {
    ASSERT_GE(t.get()[i], 0.0f);
    ASSERT_LE(t.get()[i], static_cast<float>(bins));
  }
  auto direct = CopyOf(*src);
  EXPECT_EQ(PLHistogramMatch(src.get(), ref.get(), direct.get(), 1e-4f, lo, hi, bins), 0);
  // The refinement is the direct route's: the table is the pixel pairs of the source and the
  // directly matched image wherever a pixel reaches an entry.
  std::vector<float> marker(HistogramTableLength(bins), -5.0f);
  Table pairs(
      HistogramLUTFromPixelPairs(src.get(), direct.get(), 1.0f / range, -lo, marker.data(), bins));
  int reached = 0;
  for (int64_t i = 0; i < HistogramTableLength(bins); ++i) {
    if (pairs.get()[i] == -5.0f) continue;
    ASSERT_EQ(t.get()[i], pairs.get()[i]) << i;
    ++reached;
  }
  EXPECT_GT(reached, 200);
  auto viaTable = CopyOf(*src);
  EXPECT_EQ(QVApplyBRT(viaTable.get(), t.get(), HistogramTableLength(bins), -lo, 1.0f / range,
                       range, bins),
            0);
  // The table holds whole target bins per source bin: the two routes agree within two bins.
  double worst = 0.0, total = 0.0;
  for (int64_t y = 0; y < src->height; ++y)
    for (int64_t x = 0; x < src->width; ++x)
      for (int k = 0; k < 3; ++k) {
        double d = std::fabs(static_cast<double>(At<float>(*direct, x, y, k)) -
                             At<float>(*viaTable, x, y, k));
        worst = std::max(worst, d);
        total += d;
      }
  // The table keeps one averaged target bin per source bin, so the routes differ by a fraction of
  // a bin on average and a few bins at most; both match the reference's distribution.
  const double n = static_cast<double>(src->width * src->height * 3);
  EXPECT_LE(total / n, 0.5 * range / bins);
  EXPECT_LE(worst, 4.0 * range / bins);
  EXPECT_LE(CdfGap(viaTable.get(), ref.get(), bins, lo, hi), 0.05f);
}

// ---- applying a table ----------------------------------------------------------------------------

TEST(QVApplyBRT, IntegerImagesAndRefusals) {
  // A table that halves every position: 8-bit values go through float and are rounded back by
  // the converting copy (v / 255 halved, x 255 + 0.5, truncated).
  const int32_t bins = 4;
  std::vector<float> half(HistogramTableLength(bins));
  for (int k = 0; k < 3; ++k)
    for (int j = 0; j <= bins; ++j) half[k * 5 + j] = 0.5f * static_cast<float>(j);
  auto img = NewImage(3, 1, 4, kPLPixel8);
  Set<uint8_t>(*img, 0, 0, {255, 101, 0, 7});
  Set<uint8_t>(*img, 1, 0, {3, 200, 128, 255});
  Set<uint8_t>(*img, 2, 0, {1, 2, 3, 4});
  auto expected = [](uint8_t v) {
    float x = (0.0f + static_cast<float>(v) * (1.0f / 255.0f)) * 1.0f;
    float p = 4.0f * x;
    int i = static_cast<int>(p);
    int i1 = std::min(i + 1, 4);
    float a = p - static_cast<float>(i);
    float m = ((1.0f - a) * (0.5f * i) + a * (0.5f * i1)) * (1.0f / 4.0f);
    return static_cast<uint8_t>(255.0f * (m * 1.0f - 0.0f) + 0.5f);
  };
  EXPECT_EQ(QVApplyBRT(img.get(), half.data(), half.size(), 0.0f, 1.0f, 1.0f, bins), 0);
  EXPECT_EQ(Get<uint8_t>(*img, 0, 0), std::vector<uint8_t>({expected(255), expected(101), 0, 7}));
  EXPECT_EQ(Get<uint8_t>(*img, 1, 0),
            std::vector<uint8_t>({expected(3), expected(200), expected(128), 255}));
  EXPECT_EQ(expected(255), 128);

  // 16-bit 3-channel image: the same map.
  auto rgb16 = NewImage(1, 1, 3, kPLPixel16);
  Set<uint16_t>(*rgb16, 0, 0, {65535, 0, 30000});
  EXPECT_EQ(QVApplyBRT(rgb16.get(), half.data(), half.size(), 0.0f, 1.0f, 1.0f, bins), 0);
  EXPECT_EQ(Get<uint16_t>(*rgb16, 0, 0), std::vector<uint16_t>({32768, 0, 15000}));

  Picture before = Read(*img);
  EXPECT_EQ(QVApplyBRT(img.get(), nullptr, 0, 0.0f, 1.0f, 1.0f, bins), 7);
  EXPECT_EQ(QVApplyBRT(img.get(), half.data(), half.size() - 1, 0.0f, 1.0f, 1.0f, bins), 5);
  EXPECT_EQ(QVApplyBRT(img.get(), half.data(), half.size(), 0.0f, 1.0f, 1.0f, 0), 5);
  EXPECT_EQ(QVApplyBRT(nullptr, half.data(), half.size(), 0.0f, 1.0f, 1.0f, bins), 5);
  auto two = NewImage(2, 2, 2, kPLPixelFloat);
  EXPECT_EQ(QVApplyBRT(two.get(), half.data(), half.size(), 0.0f, 1.0f, 1.0f, bins), 5);
  EXPECT_TRUE(Unchanged(*img, before));
}

TEST(QVApplyBRT, FloatOffsetScaleAndThreads) {
  // Offset and scale move [lo, hi] onto [0, 1] and back; out-of-range values are held to the
  // table's ends; alpha is unchanged; the thread count does not show.
  const int32_t bins = 8;
  std::vector<float> table(HistogramTableLength(bins));
  for (int k = 0; k < 3; ++k)
    for (int j = 0; j <= bins; ++j) table[k * 9 + j] = static_cast<float>(std::min(8, j + k));
  auto img = DistributionImage(19, 40, 71, kLo, kSpan, kPow, 1);
  At<float>(*img, 4, 4, 1) = kNaN;
  At<float>(*img, 5, 4, 3) = kNaN;
  At<float>(*img, 6, 4, 0) = std::numeric_limits<float>::infinity();
  Picture before = Read(*img);
  std::vector<Picture> results;
  for (int32_t n : {1, 8}) {
    Processors p(n);
    auto copy = CopyOf(*img);
    ASSERT_EQ(QVApplyBRT(copy.get(), table.data(), table.size(), 0.2f, 1.0f / 1.4f, 1.4f, bins), 0);
    results.push_back(Read(*copy));
    for (int64_t y = 0; y < 40; ++y)
      for (int64_t x = 0; x < 19; ++x) {
        ASSERT_EQ(std::memcmp(&At<float>(*copy, x, y, 3), &At<float>(*img, x, y, 3), 4), 0)
            << x << "," << y;
        float r = At<float>(*img, x, y, 0), g = At<float>(*img, x, y, 1),
              b = At<float>(*img, x, y, 2);
        float xr = (0.2f + r) * (1.0f / 1.4f), xg = (0.2f + g) * (1.0f / 1.4f),
              xb = (0.2f + b) * (1.0f / 1.4f);
        InterpolateHistogramLUT(table.data(), bins, &xr, &xg, &xb);
        const std::vector<float> want = {xr * 1.4f - 0.2f, xg * 1.4f - 0.2f, xb * 1.4f - 0.2f};
        for (int k = 0; k < 3; ++k) {
          const float got = At<float>(*copy, x, y, k);
          ASSERT_TRUE(got == want[k] || (std::isnan(got) && std::isnan(want[k]))) << x << "," << y;
        }
      }
  }
  EXPECT_TRUE(results[0] == results[1]);
  EXPECT_TRUE(Unchanged(*img, before));
}

// ---- channel range -----------------------------------------------------------------------------

TEST(PLChannelRange, Values) {
  float lo = 0, hi = 0;
  auto f = NewImage(3, 1, 4, kPLPixelFloat);
  Set<float>(*f, 0, 0, {0.5f, -0.25f, 0.1f, 0.0f}); // alpha 0: not counted
  Set<float>(*f, 1, 0, {0.3f, 0.2f, 0.9f, kNaN});   // alpha not a number: counted
  Set<float>(*f, 2, 0, {kNaN, 0.4f, 0.1f, 0.001f});
  EXPECT_EQ(PLChannelRange(f.get(), kPLPixelFloat, &lo, &hi), 0);
  EXPECT_EQ(lo, 0.1f);
  EXPECT_EQ(hi, 0.9f);
  // Infinite values, and finite ones too large to measure, are no more part of the range than
  // values that are not numbers.
  At<float>(*f, 2, 0, 0) = INFINITY;
  At<float>(*f, 1, 0, 1) = -INFINITY;
  EXPECT_EQ(PLChannelRange(f.get(), kPLPixelFloat, &lo, &hi), 0);
  EXPECT_EQ(lo, 0.1f);
  EXPECT_EQ(hi, 0.9f);
  At<float>(*f, 1, 0, 0) = -3e38f;
  At<float>(*f, 2, 0, 1) = 2e18f;
  EXPECT_EQ(PLChannelRange(f.get(), kPLPixelFloat, &lo, &hi), 0);
  EXPECT_EQ(lo, 0.1f);
  EXPECT_EQ(hi, 0.9f);
  At<float>(*f, 1, 0, 3) = 0.0f;
  At<float>(*f, 2, 0, 3) = 0.0f;
  PLChannelRange(f.get(), kPLPixelFloat, &lo, &hi);
  EXPECT_EQ(lo, 1e6f);
  EXPECT_EQ(hi, -1e6f);

  auto b = NewImage(2, 1, 4, kPLPixel8);
  Set<uint8_t>(*b, 0, 0, {200, 100, 50, 255});
  Set<uint8_t>(*b, 1, 0, {255, 0, 0, 0});
  PLChannelRange(b.get(), kPLPixel8, &lo, &hi);
  EXPECT_EQ(lo, static_cast<float>(50.0 / 255.0));
  EXPECT_EQ(hi, static_cast<float>(200.0 / 255.0));
  auto w = NewImage(1, 1, 4, kPLPixel16);
  Set<uint16_t>(*w, 0, 0, {1000, 65535, 3, 1});
  PLChannelRange(w.get(), kPLPixel16, &lo, &hi);
  EXPECT_EQ(lo, static_cast<float>(3.0 / 65535.0));
  EXPECT_EQ(hi, 1.0f);
  auto h = NewImage(1, 1, 4, kPLPixelHalf);
  PLChannelRange(h.get(), kPLPixelHalf, &lo, &hi);
  EXPECT_EQ(lo, 0.0f);
  EXPECT_EQ(hi, 1.0f);
  EXPECT_THROW(PLChannelRange(b.get(), kPLPixelFloat, &lo, &hi), PLErr);
  auto c3 = NewImage(1, 1, 3, kPLPixelFloat);
  EXPECT_THROW(PLChannelRange(c3.get(), kPLPixelFloat, &lo, &hi), PLErr);

  // Thread count and chunk order: the same extremes, signed zeros included.
  auto big = DistributionImage(9, 100, 81, kLo, kSpan, kPow);
  At<float>(*big, 0, 3, 3) = 1.0f;
  At<float>(*big, 0, 3, 0) = -0.0f;
  At<float>(*big, 0, 90, 3) = 1.0f;
  At<float>(*big, 0, 90, 0) = 0.0f;
  for (int64_t y = 0; y < 100; ++y)
    for (int64_t x = 0; x < 9; ++x)
      for (int k = 0; k < 3; ++k)
        At<float>(*big, x, y, k) =
            std::fabs(At<float>(*big, x, y, k)) + (y == 3 || y == 90 ? 0 : 0.01f);
  At<float>(*big, 0, 3, 0) = -0.0f;
  float l1, h1, l8, h8;
  {
    Processors p(1);
    PLChannelRange(big.get(), kPLPixelFloat, &l1, &h1);
  }
  {
    Processors p(8);
    PLChannelRange(big.get(), kPLPixelFloat, &l8, &h8);
  }
  EXPECT_EQ(l1, 0.0f);
  EXPECT_TRUE(std::signbit(l1));
  EXPECT_TRUE(std::signbit(l8));
  EXPECT_EQ(h1, h8);
}

TEST(PLChannelRange, EqualsOnePlainScanToTheBit) {
  // Frames of odd widths whose extremes are zeros of one sign, of both signs, infinite values
  // (left out), huge finite values, or under alpha 0 (left out), against one strict scan in pixel
  // order; the scan that counts the pixels with a channel beyond a bound in the same read finds
  // the same range.
  auto plain = [](const PLImage& im, float* lo, float* hi) {
    float l = 1e6f, h = -1e6f;
    for (int64_t y = 0; y < im.height; ++y)
      for (int64_t x = 0; x < im.width; ++x) {
        if (!(At<float>(im, x, y, 3) != 0.0f)) continue;
        for (int k = 0; k < 3; ++k) {
          const float v = At<float>(im, x, y, k);
          if (!Measured(v)) continue;
          if (v < l) l = v;
          if (v > h) h = v;
        }
      }
    *lo = l;
    *hi = h;
  };
  const float inf = std::numeric_limits<float>::infinity();
  for (int64_t w : {1, 2, 7, 64})
    for (int variant = 0; variant < 8; ++variant) {
      auto im = DistributionImage(w, 37, 90 + static_cast<uint32_t>(variant), kLo, kSpan, kPow);
      for (int64_t y = 0; y < 37; ++y)
        for (int64_t x = 0; x < w; ++x)
          for (int k = 0; k < 3; ++k) {
            float& v = At<float>(*im, x, y, k);
            if (variant >= 1) v = std::fabs(v) + 0.01f; // extremes away from zero
            if (variant == 5) v = -v;                   // all below zero
          }
      const int64_t last = w * 37 - 1;
      auto put = [&](int64_t i, int k, float v) { At<float>(*im, i % w, i / w, k) = v; };
      switch (variant) {
      case 1: put(last / 2, 1, -0.0f); break;                     // one negative zero
      case 2: put(last, 2, 0.0f), put(last / 3, 0, -0.0f); break; // both signs
      case 3:
        put(last / 2, 0, -inf), put(0, 1, inf), put(last, 2, -0.0f);
        put(last / 4, 2, 3e38f), put(last / 5, 0, -2e18f); // too large to measure
        break;
      case 6: put(last / 2, 1, std::nanf("")), put(last, 3, -inf), put(0, 2, -0.0f); break;
      case 4: put(last, 0, -5.0f), At<float>(*im, last % w, last / w, 3) = 0.0f; break;
      case 5: put(last / 2, 2, 0.0f), put(last, 0, -0.0f); break; // zero as the maximum
      case 7: put(last / 2, 0, 3e38f), put(0, 3, -2e18f), put(last, 1, 1e18f); break; // huge
      default: break;
      }
      if (variant == 6)
        for (int64_t i = 3; i <= last; i += 11) put(i, static_cast<int>(i % 4), i % 2 ? inf : -inf);
      float l0, h0;
      plain(*im, &l0, &h0);
      // Pixels with a channel beyond a bound (or not finite): for float's greatest value, the
      // pixels that are not finite; for 1e18, the huge ones too (1e18 itself is usable).
      const float bounds[2] = {std::numeric_limits<float>::max(), 1e18f};
      int64_t holes[2] = {0, 0};
      for (int b = 0; b < 2; ++b)
        for (int64_t y = 0; y < 37; ++y)
          for (int64_t x = 0; x < w; ++x) {
            bool usable = true;
            for (int k = 0; k < 4; ++k)
              usable = usable && std::fabs(At<float>(*im, x, y, k)) <= bounds[b];
            holes[b] += usable ? 0 : 1;
          }
      for (int32_t workers : {1, 3, 8}) {
        Processors p(workers);
        float l = 0.0f, h = 0.0f;
        ASSERT_EQ(PLChannelRange(im.get(), kPLPixelFloat, &l, &h), 0);
        EXPECT_EQ(std::memcmp(&l, &l0, sizeof l), 0) << w << " " << variant << " " << workers;
        EXPECT_EQ(std::memcmp(&h, &h0, sizeof h), 0) << w << " " << variant << " " << workers;
        for (int b = 0; b < 2; ++b) {
          l = h = 0.0f;
          EXPECT_EQ(PLUnusablePixelsAndRange(im.get(), bounds[b], &l, &h), holes[b])
              << w << " " << variant << " " << b;
          EXPECT_EQ(std::memcmp(&l, &l0, sizeof l), 0) << w << " " << variant << " " << workers;
          EXPECT_EQ(std::memcmp(&h, &h0, sizeof h), 0) << w << " " << variant << " " << workers;
          // The same read with the alpha test: the same count and range, and the test's answer.
          l = h = 0.0f;
          bool full = !PLAlphaIsNotFullOn(im.get());
          const bool expected = full;
          full = !expected;
          EXPECT_EQ(PLUnusablePixelsRangeAndAlpha(im.get(), bounds[b], &l, &h, &full), holes[b])
              << w << " " << variant << " " << b;
          EXPECT_EQ(full, expected) << w << " " << variant << " " << workers;
          EXPECT_EQ(std::memcmp(&l, &l0, sizeof l), 0) << w << " " << variant << " " << workers;
          EXPECT_EQ(std::memcmp(&h, &h0, sizeof h), 0) << w << " " << variant << " " << workers;
        }
      }
    }
}

// The scan with the alpha test on opaque frames and on frames with one alpha that is not 1.0f
// exactly (just below, NaN, beyond, -0) at the first or last pixel or mid-frame, rows split over
// one, three and eight workers: PLAlphaIsNotFullOn's answer, and PLUnusablePixelsAndRange's
// count and range.
TEST(PLChannelRange, AlphaTestInTheScanAnswersAsTheAlphaTest) {
  const float alphas[] = {1.0f, std::nextafter(1.0f, 0.0f), std::nanf(""), 2.0f, -0.0f};
  for (int64_t w : {1, 7, 64, 331})
    for (int64_t h : {1, 9, 37})
      for (float alpha : alphas)
        for (int64_t at : {int64_t{0}, w * h / 2, w * h - 1}) {
          auto im = DistributionImage(w, h, 40, kLo, kSpan, kPow);
          for (int64_t y = 0; y < h; ++y)
            for (int64_t x = 0; x < w; ++x) At<float>(*im, x, y, 3) = 1.0f;
          At<float>(*im, at % w, at / w, 3) = alpha;
          At<float>(*im, (at + 3) % w, (at + 3) / w % h, 1) = std::nanf(""); // a hole
          for (int32_t workers : {1, 3, 8}) {
            SCOPED_TRACE(testing::Message() << w << "x" << h << " alpha " << alpha << " at " << at
                                            << " workers " << workers);
            Processors p(workers);
            float l0 = 0.0f, h0 = 0.0f, l = 0.0f, hi = 0.0f;
            const int64_t holes =
                PLUnusablePixelsAndRange(im.get(), kPLLargestMeasuredValue, &l0, &h0);
            bool full = alpha != 1.0f;
            EXPECT_EQ(
                PLUnusablePixelsRangeAndAlpha(im.get(), kPLLargestMeasuredValue, &l, &hi, &full),
                holes);
            EXPECT_EQ(full, !PLAlphaIsNotFullOn(im.get()));
            EXPECT_EQ(full, alpha == 1.0f);
            EXPECT_EQ(std::memcmp(&l, &l0, sizeof l), 0);
            EXPECT_EQ(std::memcmp(&hi, &h0, sizeof hi), 0);
          }
        }
}

// The over and its range in one pass give QVCompositeOver's bits and PLChannelRange's range:
// odd sizes, NaN, infinities and signed zeros, alphas at 0, 1, between, beyond and NaN, a
// bottom-up source, one, three and eight workers; images it does not take are left alone.
TEST(ColourStatisticsRange, CompositeOverAndRangeGivesTheOverThenTheRange) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const float edge[] = {nan, inf, -inf, -0.0f, 0.0f, -3.0f, 4.0f, 0.5f};
  const float alphas[] = {1.0f, 0.0f, 0.5f, 1.0f, 2.0f, -0.25f, nan, 1.0f, 0.0f};
  for (int64_t w : {1, 2, 7, 64, 331})
    for (int64_t h : {1, 9, 67}) {
      auto dst = DistributionImage(w, h, 96, kLo, kSpan, kPow);
      auto src = DistributionImage(w, h, 97, kLo2, kSpan2, kPow2);
      for (int64_t i = 0; i < w * h; ++i) {
        At<float>(*src, i % w, i / w, 3) = alphas[i % 9];
        if (i % 5 == 0) At<float>(*src, i % w, i / w, static_cast<int>(i % 3)) = edge[(i / 5) % 8];
        if (i % 7 == 0) At<float>(*dst, i % w, i / w, static_cast<int>(i % 4)) = edge[(i / 7) % 8];
      }
      // Negative zeros only: the range's zero takes their sign.
      if (w == 2)
        for (int64_t i = 0; i < w * h; ++i)
          for (int k = 0; k < 4; ++k) At<float>(*dst, i % w, i / w, k) = k == 3 ? 1.0f : -0.0f;
      auto bottomUp = CopyOf(*src, 1);
      for (PLImage* s : {src.get(), bottomUp.get()})
        for (int32_t workers : {1, 3, 8}) {
          SCOPED_TRACE(testing::Message() << w << "x" << h << ", " << workers << " workers");
          Processors guard(workers);
          auto plain = CopyOf(*dst);
          ASSERT_EQ(QVCompositeOver(plain.get(), s, false), 0);
          float low0 = 0.0f, high0 = 0.0f;
          ASSERT_EQ(PLChannelRange(plain.get(), kPLPixelFloat, &low0, &high0), 0);
          auto fused = CopyOf(*dst);
          float low = 0.0f, high = 0.0f;
          ASSERT_TRUE(PLCompositeOverAndRange(fused.get(), s, &low, &high));
          EXPECT_EQ(Bytes(*fused), Bytes(*plain));
          EXPECT_EQ(std::memcmp(&low, &low0, sizeof low), 0) << low << " " << low0;
          EXPECT_EQ(std::memcmp(&high, &high0, sizeof high), 0) << high << " " << high0;
        }
    }
  auto a = DistributionImage(5, 3, 96, kLo, kSpan, kPow);
  auto narrower = DistributionImage(4, 3, 97, kLo, kSpan, kPow);
  auto bytes = NewImage(5, 3, 4, kPLPixel8);
  const std::vector<uint8_t> before = Bytes(*a);
  float low = 0.0f, high = 0.0f;
  EXPECT_FALSE(PLCompositeOverAndRange(a.get(), narrower.get(), &low, &high));
  EXPECT_FALSE(PLCompositeOverAndRange(a.get(), a.get(), &low, &high));
  EXPECT_FALSE(PLCompositeOverAndRange(a.get(), bytes.get(), &low, &high));
  EXPECT_FALSE(PLCompositeOverAndRange(a.get(), nullptr, &low, &high));
  EXPECT_EQ(Bytes(*a), before);
}

} // namespace
