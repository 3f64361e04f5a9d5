// The routines of a stored analysis, called directly: the histogram range, the measurement of each
// kind, the table kept in a record and the apply of a record, against the values they must give;
// then the OpenCL variants of the effect's operations on the fake runtime.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "image/pixels/ColourSpaces.h"
#include "image/statistics/ColourStatistics.h"
#include "image/statistics/GlobalTransfer.h"
#include "ofxsrc/Vantrel/Color/ColorImageOps.h"
#include "ofxsrc/Vantrel/Common/ColourAnalysis.h"
#include "ofxsrc/Vantrel/Common/ColourChoices.h"
#include "ofxsrc/Vantrel/Common/ColourCodes.h"
#include "ofxsrc/Vantrel/Common/ColourFinish.h"
#include "ofxsrc/Vantrel/Common/ColourRender.h"
#include "ofxsrc/Vantrel/Common/StoredAnalysis.h"
#include "ofxsrc/Vantrel/Common/StoredTransferText.h"
#include "testsupport/chroma_colours.h"
#include "testsupport/images.h"
#include "testsupport/opencl_variant_table.h"

namespace analysis_ops_tests {

using vtest::At;

// A stored analysis answers a library code and a transfer a status, where 1 means memory in the
// one and a failure in the other: the raise of either takes only its own.
template <class T>
concept RaisedAsStep = requires(T v) {
  vantrel::RaiseFailedStep(v);
};
template <class T>
concept RaisedAsStatus = requires(T v) {
  vantrel::RaiseFailedStatus(v);
};
static_assert(RaisedAsStep<PLErr> && !RaisedAsStep<OfxStatus>);
static_assert(RaisedAsStatus<OfxStatus> && !RaisedAsStatus<PLErr>);

// A float RGBA image whose colour at (x, y) is f(x, y) in every channel times (1, 0.9, 0.8), alpha
// 1 except on a diagonal where it is 0.
template <class F> std::unique_ptr<PLImage> Picture(int w, int h, F f) {
  auto image = vtest::NewImage(w, h, 4, kPLPixelFloat);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const float v = f(x, y);
      vtest::Set<float>(*image, x, y, {v, v * 0.9f, v * 0.8f, x == y ? 0.0f : 1.0f});
    }
  return image;
}

std::unique_ptr<PLImage> Copy(const PLImage& image) {
  auto copy = vtest::NewImage(image.width, image.height, image.channels, image.pixelType);
  EXPECT_EQ(copy->Copy(const_cast<PLImage*>(&image)), 0);
  return copy;
}

float Ramp(int x, int y) { return static_cast<float>((x * 7 + y * 3) % 41) / 40.0f; }

QVHistogramParameter AnalysisParameters() {
  QVHistogramParameter p;
  SetAnalysisHistogramParameters(&p);
  return p;
}

// The live Histogram 1 match of source to reference (in RGB, or L*a*b* where lab), and the render
// from the analysis stored of them, which is expected to be the rank match's map, not a table.
std::pair<std::unique_ptr<PLImage>, std::unique_ptr<PLImage>> LiveAndStoredRankedHistogramOne(
    const PLImage& source, const PLImage& reference, bool lab, float top = 1.5f) {
  auto live = vtest::NewImage(source.width, source.height, 4, kPLPixelFloat);
  EXPECT_EQ(PLColorTransfer(Copy(source).get(), Copy(reference).get(), live.get(),
                            kPLTransferIterativeHistogram, nullptr, nullptr, 1.0f,
                            lab ? kPLSpaceLab : kPLSpaceRGB, nullptr, top),
            0);
  ColorTransferStats stats;
  stats.kind = kStatsHistogram1;
  if (lab) stats.colorMode = vantrel::kAnalysisModeLab;
  QVHistogramParameter p = AnalysisParameters();
  int32_t status = -1;
  float* table = ComputeColorTransferStats(Copy(source).get(), Copy(reference).get(), &stats, &p,
                                           &status, top);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(table, nullptr);
  if (table) storeTransferTable(&stats, table, &p);
  QVMemFree(table);
  EXPECT_TRUE(stats.rankMatched);
  auto stored = vtest::NewImage(source.width, source.height, 4, kPLPixelFloat);
  EXPECT_EQ(ApplyColorTransferStats(stored.get(), Copy(source).get(), nullptr, 1.0f, &stats), 0);
  return {std::move(live), std::move(stored)};
}

TEST(ColorAnalysisOps, HistogramRangeJoinsTheRangesAndCountsBins) {
  struct Case {
    float refMin, refMax, srcMin, srcMax;
    float low, high;
    int32_t bins;
  };
  const Case cases[] = {
      {0.0f, 0.6f, 0.4f, 1.0f, 0.0f, 1.0f, 512},      // together exactly 0..1
      {0.3f, 0.35f, 0.32f, 0.4f, 0.3f, 0.4f, 128},    // a span of 0.1: the fewest
      {-4.0f, 2.0f, 0.0f, 30.0f, -4.0f, 30.0f, 8192}, // the most
      {0.0f, 1.5f, 0.0f, 1.0f, 0.0f, 1.5f, 768},
      {1e6f, -1e6f, 1e6f, -1e6f, 1e6f, -1e6f, 128}, // no pixel counted
      {0.0f, NAN, 0.0f, NAN, 0.0f, NAN, 128},
      {-3e38f, 3e38f, 0.0f, 1.0f, -3e38f, 3e38f, 8192},
  };
  for (const Case& c : cases) {
    QVHistogramParameter p = AnalysisParameters();
    SetHistogramRange(&p, c.refMin, c.refMax, c.srcMin, c.srcMax);
    EXPECT_EQ(p.low, c.low);
    if (std::isnan(c.high))
      EXPECT_TRUE(std::isnan(p.high) || p.high == 0.0f);
    else
      EXPECT_EQ(p.high, c.high);
    EXPECT_EQ(p.bins, c.bins) << c.refMax << " " << c.srcMax;
  }
}

TEST(ColorAnalysisOps, MeanShiftAndGainOffsetMeasureAndApply) {
  // The image is the reference 0.1 darker: mean shift stores +0.1 and adds it back.
  auto reference = Picture(20, 12, [](int x, int y) { return 0.2f + 0.6f * Ramp(x, y); });
  auto darker = Picture(20, 12, [](int x, int y) { return 0.1f + 0.6f * Ramp(x, y); });
  QVHistogramParameter p = AnalysisParameters();
  ColorTransferStats shift;
  shift.kind = kStatsMeanShift;
  int32_t status = -1;
  EXPECT_EQ(ComputeColorTransferStats(darker.get(), reference.get(), &shift, &p, &status), nullptr);
  EXPECT_EQ(status, 0);
  EXPECT_NEAR(shift.offsets[0], 0.1f, 1e-6);
  EXPECT_NEAR(shift.offsets[1], 0.09f, 1e-6);
  EXPECT_NEAR(shift.offsets[2], 0.08f, 1e-6);
  auto destination = vtest::NewImage(20, 12, 4, kPLPixelFloat);
  auto source = Copy(*darker);
  ASSERT_EQ(ApplyColorTransferStats(destination.get(), source.get(), nullptr, 1.0f, &shift), 0);
  for (int y = 0; y < 12; ++y)
    for (int x = 0; x < 20; ++x)
      for (int c = 0; c < 4; ++c)
        EXPECT_NEAR(At(*destination, x, y, c),
                    At(*darker, x, y, c) + (c < 3 ? shift.offsets[c] : 0), 1e-6);

  // Colour at half the reference's (same alpha): gains 2, offsets 0.
  auto half = Picture(20, 12, [](int x, int y) { return 0.1f + 0.3f * Ramp(x, y); });
  ColorTransferStats gain;
  gain.kind = kStatsGainOffset;
  EXPECT_EQ(ComputeColorTransferStats(half.get(), reference.get(), &gain, &p, &status), nullptr);
  EXPECT_EQ(status, 0);
  for (int c = 0; c < 3; ++c) {
    EXPECT_NEAR(gain.gains[c], 2.0f, 1e-4);
    EXPECT_NEAR(gain.offsets[c], 0.0f, 1e-5);
  }
  // Applied with a 30 % blend: 0.3 of the transfer and 0.7 of the source copy.
  source = Copy(*half);
  auto sourceCopy = Copy(*half);
  ASSERT_EQ(ApplyColorTransferStats(destination.get(), source.get(), sourceCopy.get(), 0.3f, &gain),
            0);
  for (int y = 0; y < 12; ++y)
    for (int x = 0; x < 20; ++x) {
      if (At(*half, x, y, 3) == 0.0f) continue;
      for (int c = 0; c < 3; ++c) {
        const float v = At(*half, x, y, c);
        EXPECT_NEAR(At(*destination, x, y, c),
                    0.7f * v + 0.3f * (gain.gains[c] * v + gain.offsets[c]), 1e-5);
      }
    }
}

TEST(ColorAnalysisOps, HistogramTablesAreKeptAndAppliedByKind) {
  // Image values over 0..1, reference values crowded low: a 512-bin table over 0..1. (Values in
  // steps of a 255th: in steps of a 40th the reflection's table missed the rank match's squares
  // by 0.015 on average, and Histogram 1 takes the rank match instead.)
  auto image = Picture(256, 9, [](int x, int) { return static_cast<float>(x) / 255.0f; });
  auto reference = Picture(256, 9, [](int x, int) {
    const float v = static_cast<float>(x) / 255.0f;
    return v * v;
  });
  for (int32_t kind : {kStatsHistogram1, kStatsHistogram2}) {
    SCOPED_TRACE(kind);
    QVHistogramParameter p = AnalysisParameters();
    ColorTransferStats stats;
    stats.kind = kind;
    int32_t status = -1;
    float* table = ComputeColorTransferStats(image.get(), reference.get(), &stats, &p, &status);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(p.bins, 512);
    storeTransferTable(&stats, table, &p);
    QVMemFree(table);
    EXPECT_EQ(stats.lutLastIndex, 512);
    EXPECT_EQ(stats.lutBytes, 6156);
    EXPECT_EQ(stats.lutLow, 0.0f);
    EXPECT_EQ(stats.lutHigh, 1.0f);
    ASSERT_TRUE(stats.ownsLut);

    // The table applied alone, as the reference computation; Histogram 1's as the live match
    // reflects it (a square root's move folds the reflection below zero: its inverse instead).
    std::vector<float> applied(stats.lut, stats.lut + stats.lutBytes / 4);
    if (kind == kStatsHistogram1) UnfoldReflectedHistogramLUT(applied.data(), 512);
    auto mapped = Copy(*image);
    ASSERT_EQ(QVApplyBRT(mapped.get(), applied.data(), stats.lutBytes / 4, 0.0f, 1.0f, 1.0f, 512),
              0);
    auto destination = vtest::NewImage(256, 9, 4, kPLPixelFloat);
    auto source = Copy(*image);
    ASSERT_EQ(ApplyColorTransferStats(destination.get(), source.get(), nullptr, 1.0f, &stats), 0);
    for (int y = 0; y < 9; ++y)
      for (int x = 0; x < 256; ++x) {
        if (At(*image, x, y, 3) == 0.0f) continue;
        for (int c = 0; c < 3; ++c) {
          const float v = At(*image, x, y, c), t = At(*mapped, x, y, c);
          EXPECT_NEAR(At(*destination, x, y, c), kind == kStatsHistogram2 ? t : 2 * v - t, 1e-6);
        }
      }
    if (kind == kStatsHistogram2) {
      // Matched: the image's colours now take the reference's values.
      for (int x = 0; x < 256; x += 51)
        EXPECT_NEAR(At(*destination, x, 4, 0), At(*reference, x, 4, 0), 0.03);
    }
  }
}

TEST(ColorAnalysisOps, ApplyCopiesForNoneAndRefusesBadKindsAndTables) {
  auto image = Picture(6, 5, [](int x, int y) { return Ramp(x, y); });
  auto destination = vtest::NewImage(6, 5, 4, kPLPixelFloat);
  ColorTransferStats none;
  none.kind = kStatsNone;
  auto copied = Copy(*image);
  ASSERT_EQ(ApplyColorTransferStats(destination.get(), copied.get(), nullptr, 1.0f, &none), 0);
  EXPECT_EQ(vtest::Bytes(*destination), vtest::Bytes(*image));
  // A kind no analysis is stored with is a damaged record, not the source passed off as a match.
  ColorTransferStats unknown;
  for (int32_t kind : {0, 6, 7, 9, -1}) {
    unknown.kind = kind;
    auto source = Copy(*image);
    EXPECT_EQ(ApplyColorTransferStats(destination.get(), source.get(), nullptr, 1.0f, &unknown),
              kPLErrInvalid)
        << kind;
  }
  // A table shorter than its bins say, or a range of no width, is refused.
  ColorTransferStats bad;
  bad.kind = kStatsHistogram2;
  std::vector<float> table(3 * 129, 0.5f);
  bad.copyTable(table.data(), static_cast<int32_t>(table.size() * 4));
  bad.lutLastIndex = 200;
  bad.lutBytes = static_cast<int32_t>(table.size() * 4);
  auto source = Copy(*image);
  EXPECT_EQ(ApplyColorTransferStats(destination.get(), source.get(), nullptr, 1.0f, &bad),
            kPLErrInvalid);
  bad.lutLastIndex = 128;
  bad.lutHigh = bad.lutLow;
  EXPECT_EQ(ApplyColorTransferStats(destination.get(), source.get(), nullptr, 1.0f, &bad),
            kPLErrInvalid);
  bad.freeTable();
  bad.lutHigh = 1.0f;
  EXPECT_EQ(ApplyColorTransferStats(destination.get(), source.get(), nullptr, 1.0f, &bad),
            kPLErrIncompatible);
  // A missing record.
  int32_t status = 0;
  QVHistogramParameter p = AnalysisParameters();
  EXPECT_EQ(ComputeColorTransferStats(image.get(), image.get(), nullptr, &p, &status), nullptr);
  EXPECT_EQ(status, kPLErrIncompatible);
  EXPECT_EQ(ApplyColorTransferStats(destination.get(), source.get(), nullptr, 1.0f, nullptr),
            kPLErrInvalid);
  // A flat pair leaves the grid no width, and its one level lies within a bin of the grid the
  // live match widens to take in [0, 1]: the analysis is the rank match's map, as the live match
  // takes it, and holds the level where it is (on frames of enough pixels for a grid).
  auto flat = Picture(16, 16, [](int, int) { return 0.5f; });
  for (const int32_t kind : {kStatsHistogram1, kStatsHistogram2}) {
    ColorTransferStats histogram;
    histogram.kind = kind;
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 16; ++x) vtest::Set<float>(*flat, x, y, {0.5f, 0.5f, 0.5f, 1.0f});
    float* widened = ComputeColorTransferStats(flat.get(), flat.get(), &histogram, &p, &status);
    EXPECT_EQ(widened, nullptr) << kind;
    QVMemFree(widened);
    EXPECT_EQ(status, 0) << kind;
    EXPECT_TRUE(histogram.rankMatched) << kind;
    auto out = vtest::NewImage(16, 16, 4, kPLPixelFloat);
    ASSERT_EQ(ApplyColorTransferStats(out.get(), Copy(*flat).get(), nullptr, 1.0f, &histogram), 0);
    for (int k = 0; k < 4; ++k) EXPECT_EQ(At<float>(*out, 7, 9, k), k < 3 ? 0.5f : 1.0f);
  }
}

// Every option of "transferMethod" runs one colour transfer kind; the two that run none, and a
// value of no option, transfer nothing.
TEST(ColorAnalysisOps, EachTransferMethodRunsItsTransferKind) {
  const struct {
    int method;
    int32_t kind;
  } cases[] = {
      {vantrel::kMethodNone, kQVTransferCopy},
      {vantrel::kMethodMeanShift, kQVTransferMeanShift},
      {vantrel::kMethodGainOffset, kQVTransferGainOffset},
      {vantrel::kMethodHistogram1, kQVTransferIterativeHistogram},
      {vantrel::kMethodHistogram2, kQVTransferHistogram},
      {vantrel::kMethodStoredAnalysis, kQVTransferNone},
      {vantrel::kMethodShowColorSource, kQVTransferNone},
      {-1, kQVTransferNone},
      {vantrel::kTransferMethodCount, kQVTransferNone},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vantrel::TransferKindOf(static_cast<vantrel::TransferMethod>(c.method)), c.kind)
        << c.method;
  }
}

// The stored transfer text records an analysis by its method's number: each number names the
// kind it always named, and back, through the record's copies; numbers no analysis is stored
// with name no kind.
TEST(ColorAnalysisOps, StoredMethodsKeepTheirKinds) {
  const struct {
    int method;
    int32_t kind;
  } stored[] = {{0, kStatsNone},       {1, kStatsMeanShift},  {2, kStatsGainOffset},
                {3, kStatsHistogram1}, {4, kStatsHistogram2}, {7, kStatsInvertedHistogram}};
  for (const auto& c : stored) {
    SCOPED_TRACE(c.method);
    EXPECT_EQ(vantrel::AnalysisKindOf(c.method), c.kind);
    EXPECT_EQ(vantrel::AnalysisMethodOf(c.kind), c.method);
    StoredTransfer record;
    record.analysisMethod = c.method;
    ColorTransferStats stats;
    ASSERT_EQ(copyStatsFromInstanceData(record, &stats), 0);
    EXPECT_EQ(stats.kind, c.kind);
    record.analysisMethod = -5;
    ASSERT_EQ(copyStatsToInstanceData(record, &stats), 0);
    EXPECT_EQ(record.analysisMethod, c.method);
  }
  for (int method : {-1, 5, 6, 8}) EXPECT_EQ(vantrel::AnalysisKindOf(method), kStatsNoKind);
  for (int32_t kind : {0, 6, 7, 9}) EXPECT_EQ(vantrel::AnalysisMethodOf(kind), -1);
}

TEST(ColorAnalysisOps, LuminanceModeKeepsTheSourceColours) {
  auto image = Picture(9, 7, [](int x, int y) { return 0.2f + 0.5f * Ramp(x, y); });
  ColorTransferStats shift;
  shift.kind = kStatsMeanShift;
  shift.offsets[0] = 0.2f;
  shift.offsets[1] = 0.1f;
  shift.offsets[2] = -0.05f;
  // RGB, then the source's colours under the shifted luminance.
  auto rgb = vtest::NewImage(9, 7, 4, kPLPixelFloat);
  auto source = Copy(*image);
  ASSERT_EQ(ApplyColorTransferStats(rgb.get(), source.get(), nullptr, 1.0f, &shift), 0);
  auto sourceCopy = Copy(*image);
  ASSERT_EQ(RecombineLuminance(rgb.get(), sourceCopy.get()), 0);
  shift.colorMode = 4;
  auto luminance = vtest::NewImage(9, 7, 4, kPLPixelFloat);
  source = Copy(*image);
  ASSERT_EQ(ApplyColorTransferStats(luminance.get(), source.get(), nullptr, 1.0f, &shift), 0);
  EXPECT_EQ(vtest::Bytes(*luminance), vtest::Bytes(*rgb));
}

// ---- OpenCL variants ---------------------------------------------------------------------------

using vtest::cltable::F;
using vtest::cltable::Images;
using vtest::cltable::P;
using vtest::cltable::Row;
using vtest::cltable::Rule;

Images Fixture() {
  Images im;
  im["f"] = vtest::cltable::Image(8, 6, 4, kPLPixelFloat, 0, 2);
  im["copy"] = vtest::cltable::Image(8, 6, 4, kPLPixelFloat, 1, 3);
  im["lum"] = vtest::cltable::Image(8, 6, 1, kPLPixel8, 0, 4);
  im["b"] = vtest::cltable::Image(8, 6, 4, kPLPixel16, 1, 5);
  return im;
}

TEST(ColorOpenCLVariants, EveryVariantLaunchesItsKernel) {
  const std::vector<Row> rows = {
      {"ApplyOffsetScale",
       &gOpenCLModeApplyOffsetScale,
       Rule::Full,
       Fixture,
       [](Images& im) {
         ApplyOffsetScale(P(im, "f"), 0.1f, 0.2f, 0.3f, 2.0f, 3.0f, 4.0f);
         return 0;
       },
       {{"OCLGlobalApplyOffsetScale", "8x6", "S0 O:f U:f i8 i6 f0.1 f0.2 f0.3 f2 f3 f4"}}},
      {"MaskWriteToLumOfRGB",
       &gOpenCLModeMaskWriteToLumOfRGB,
       Rule::Full,
       Fixture,
       [](Images& im) {
         MaskWriteToLumOfRGB(P(im, "f"), P(im, "lum"), P(im, "copy"));
         return 0;
       },
       {{"OCL_MaskWriteToLumOfRGB", "8x6",
         "S0 O:f U:f U:lum U:copy i8 i6 f1 f255 " + F(1.0f / 255.0f) + " i4 i0"}}},
      {"ClampFloatChannels",
       &gOpenCLModeClampFloatChannels,
       Rule::Full,
       Fixture,
       [](Images& im) {
         PLClampFloatChannels(P(im, "f"), 0.75f, -0.5f);
         return 0;
       },
       {{"OCLPLMultiChanClamp", "8x6", "S0 O:f U:f i8 i6 f0 f0.75"}}},
      {"DrawLine",
       &gOpenCLModeDrawLine,
       Rule::Full,
       Fixture,
       [](Images& im) {
         PLDrawLine(P(im, "b"), 1, 2, 5, 2, 1, 1, 1, 0, 1);
         return 0;
       },
       {{"OCLPLDrawLine", "8x6", "S0 O:b U:b i8 i6 f1 f2 f5 f2 f1 f1 f1 f0 f1"}}},
  };
  for (const Row& row : rows) vtest::cltable::CheckRow(row);
}

// Histogram 1 kept as an analysis: a float frame four times its reference folds the reflection,
// and the stored table is applied by its inverse as the live match does, in order and never
// below zero; an ordinary table is applied by its reflection exactly as before. (Both frames lie
// within [-0.5, 1.5], where the analysis is a table and not the rank match.)
TEST(ColorAnalysisOps, StoredHistogramOneUnfoldsALargeMove) {
  auto reference = Picture(40, 30, [](int x, int y) { return 0.0125f + 0.225f * Ramp(x, y); });
  auto bright =
      Picture(40, 30, [](int x, int y) { return 4.0f * (0.0125f + 0.225f * Ramp(x, y)); });
  ColorTransferStats stats;
  stats.kind = kStatsHistogram1;
  QVHistogramParameter p = AnalysisParameters();
  int32_t status = 0;
  float* table =
      ComputeColorTransferStats(Copy(*bright).get(), Copy(*reference).get(), &stats, &p, &status);
  ASSERT_EQ(status, 0);
  ASSERT_NE(table, nullptr);
  storeTransferTable(&stats, table, &p);
  QVMemFree(table);
  auto out = vtest::NewImage(40, 30, 4, kPLPixelFloat);
  ASSERT_EQ(ApplyColorTransferStats(out.get(), Copy(*bright).get(), nullptr, 1.0f, &stats), 0);
  for (int y = 0; y < 30; ++y)
    for (int x = 0; x < 40; ++x)
      for (int c = 0; c < 3; ++c) {
        EXPECT_GE(At<float>(*out, x, y, c), -0.01f) << x << "," << y;
        // Four times the reference's value comes back near that value (the diagonal, transparent,
        // is left out).
        if (x != y) {
          EXPECT_NEAR(At<float>(*out, x, y, c), At<float>(*reference, x, y, c), 0.05f)
              << x << "," << y << " " << c;
        }
      }
}

// Histogram 1 in RGB where the top of a gamma space's span (1.2 here) lies below the grid's: a
// Source clipped white over most of it, with midtones and the Reference's own darks, and bands of
// partial alpha whose straight colour passes the top, matched to a Reference clipped white but
// for those darks. The reflection sends the midtones past the top, where the live match held
// them to their rank match and kept the table's reflection for the rest; the analysis kept the
// table, and its render sent them on past the top (0.64 off the live match at most; through a
// gamma space and the limit step, which weighs the three channels together, 16-bit plates of
// that shape came out 0.0041 off the live render on average). The live match takes the rank
// match there, and the analysis keeps its map: the render from it is the live match's, bit for
// bit.
TEST(ColorAnalysisOps, StoredHistogramOneWhereTheLiveMatchHoldsTheTop) {
  constexpr float kTop = 1.2f;
  auto source = vtest::NewImage(40, 21, 4, kPLPixelFloat);
  auto reference = vtest::NewImage(40, 21, 4, kPLPixelFloat);
  for (int y = 0; y < 21; ++y)
    for (int x = 0; x < 40; ++x) {
      const bool partial = y % 7 < 2;
      float s[4], r[4];
      for (int k = 0; k < 3; ++k) {
        const float dark = 0.05f + 0.25f * float((y + k) % 11) / 10.0f;
        const float mid = 0.3f + 0.67f * float((x * 3 + y * 5 + k * 7) % 37) / 36.0f;
        s[k] = x == 0    ? dark
               : partial ? 1.0f + 0.4f * float((x + k) % 9) / 8.0f
               : x < 14  ? mid
                         : 1.0f;
        r[k] = x == 0 ? dark : 1.0f;
      }
      s[3] = partial ? 0.5f : 1.0f;
      r[3] = 1.0f;
      vtest::Set<float>(*source, x, y, {s[0], s[1], s[2], s[3]});
      vtest::Set<float>(*reference, x, y, {r[0], r[1], r[2], r[3]});
    }
  const auto [live, stored] = LiveAndStoredRankedHistogramOne(*source, *reference, false, kTop);
  double most = 0.0;
  for (int y = 0; y < 21; ++y)
    for (int x = 0; x < 40; ++x)
      for (int c = 0; c < 4; ++c)
        most = std::max(most, std::fabs(double(At<float>(*stored, x, y, c)) -
                                        double(At<float>(*live, x, y, c))));
  EXPECT_EQ(most, 0.0);
}

// Histogram 1 in L*a*b* in the Delinearize gamma space, three colours matched to themselves: a
// saturated red just below the top of the span there (1.49918 in linear light), a white beyond it
// and a magenta. The live match takes the rank match where its table sends a colour back past the
// top that the rank match keeps at or below it, and gives the colours back; so does the analysis,
// whose render is the live one. The table it kept sent the red back past the top.
TEST(ColorAnalysisOps, StoredLabHistogramOneWhereTheLiveMatchHoldsTheTop) {
  const float top = vantrel::SpanTopInGammaSpace(vantrel::kGammaDelinearize);
  // Each colour 86 times: three pixels alone would take the rank match for their few pixels.
  constexpr int w = 3 * 86;
  auto source = vtest::NewImage(w, 1, 4, kPLPixelFloat);
  for (int x = 0; x < w; x += 3) {
    vtest::Set<float>(*source, x, 0, {1.2020805f, 0.0f, 0.0f, 1.0f});
    vtest::Set<float>(*source, x + 1, 0, {1.25f, 1.25f, 1.25f, 1.0f});
    vtest::Set<float>(*source, x + 2, 0, {0.92f, 0.0f, 0.93f, 1.0f});
  }
  const auto [live, stored] = LiveAndStoredRankedHistogramOne(*source, *source, true, top);
  // The colours come back through L*a*b*, to its rounding.
  for (int x = 0; x < w; ++x)
    for (int c = 0; c < 4; ++c) {
      const float want = At<float>(*source, x, 0, c);
      EXPECT_NEAR(At<float>(*stored, x, 0, c), want, 1e-6f) << x << " " << c;
      EXPECT_NEAR(At<float>(*live, x, 0, c), want, 1e-6f) << x << " " << c;
      if (c < 3 && want <= top) {
        EXPECT_LE(At<float>(*stored, x, 0, c), top) << x << " " << c;
      }
    }
}

// Histogram 1 in L*a*b* on frames of a few dozen pixels (within [0, 1], no gamma space): the live
// match takes the rank match for their few pixels, and so does the analysis, whose render is the
// live one; the table it kept was 0.017 off it.
TEST(ColorAnalysisOps, StoredLabHistogramOneOfAFewDozenPixels) {
  constexpr int w = 37;
  const auto source = Picture(w, 1, [](int x, int) { return 0.1f + 0.4f * float(x * 13 % w) / w; });
  const auto reference = Picture(w, 1, [](int x, int) {
    const float u = float(x * 11 % w) / w;
    return u < 0.5f ? 0.2f * u : 0.6f + 0.4f * u;
  });
  const auto [live, stored] = LiveAndStoredRankedHistogramOne(*source, *reference, true);
  double off = 0.0;
  for (int x = 0; x < w; ++x)
    for (int c = 0; c < 3; ++c)
      off += std::fabs(double(At<float>(*stored, x, 0, c)) - double(At<float>(*live, x, 0, c)));
  EXPECT_LE(off / (3 * w), 1e-4);
}

// Histogram 2 in Chroma on a dark plate with negatives against a reference crowding 1.5 (eight
// colours written out, those of RankMatch.ChromaGridsAreJudgedWithTheSourcesRedGreen): with the
// source's a* put back, the live grid sends a blue past 1.5 that the rank match keeps within, and
// the live match takes the rank match. So does the analysis measured for Chroma, whose render with
// the Chroma step is the live one; measured as L*a*b*'s, whose own colours stay within, it kept
// the grid's values and its render sent that blue past 1.5.
TEST(ColorAnalysisOps, StoredChromaHistogramTwoJudgedWithTheSourcesRedGreen) {
  const auto& source = vtest::kChromaSourceColours;
  const auto& reference = vtest::kChromaReferenceColours;
  // The colours in the first two rows, repeated below them: eight pixels alone would take the
  // rank match for their few pixels.
  auto image = [](const float(&values)[8][3]) {
    auto img = vtest::NewImage(4, 64, 4, kPLPixelFloat);
    for (int i = 0; i < 256; ++i) {
      const float* v = values[i % 8];
      vtest::Set<float>(*img, i % 4, i / 4, {v[0], v[1], v[2], 1.0f});
    }
    return img;
  };
  const auto s = image(source), r = image(reference);
  auto slab = Copy(*s);
  PLConvertRGBToLab(*slab, *slab);
  // The Chroma step after the match: each colour takes the source's a*.
  auto withSourceRedGreen = [&](PLImage& rgb) {
    PLConvertRGBToLab(rgb, rgb);
    for (int i = 0; i < 8; ++i) At<float>(rgb, i % 4, i / 4, 1) = At<float>(*slab, i % 4, i / 4, 1);
    PLConvertLabToRGB(rgb, rgb);
  };
  auto past = [](const PLImage& img) {
    int n = 0;
    for (int i = 0; i < 8; ++i)
      for (int c = 0; c < 3; ++c) n += At<float>(img, i % 4, i / 4, c) > 1.5f;
    return n;
  };
  auto live = vtest::NewImage(4, 64, 4, kPLPixelFloat);
  ASSERT_EQ(PLColorTransfer(Copy(*s).get(), Copy(*r).get(), live.get(), kPLTransferHistogram,
                            nullptr, nullptr, 1.0f, kPLSpaceLabSourceRedGreen, nullptr, 1.5f),
            0);
  withSourceRedGreen(*live);
  auto storedRender = [&](bool chroma) {
    ColorTransferStats stats;
    stats.kind = kStatsHistogram2;
    stats.colorMode = vantrel::kAnalysisModeLab;
    QVHistogramParameter p = AnalysisParameters();
    int32_t status = -1;
    float* table = ComputeColorTransferStats(Copy(*s).get(), Copy(*r).get(), &stats, &p, &status,
                                             1.5f, 1.0f, chroma);
    EXPECT_EQ(status, 0);
    if (table) storeTransferTable(&stats, table, &p);
    QVMemFree(table);
    auto stored = vtest::NewImage(4, 64, 4, kPLPixelFloat);
    EXPECT_EQ(ApplyColorTransferStats(stored.get(), Copy(*s).get(), nullptr, 1.0f, &stats, true),
              0);
    withSourceRedGreen(*stored);
    return stored;
  };
  const auto stored = storedRender(true), storedAsLab = storedRender(false);
  EXPECT_EQ(past(*stored), past(*live));
  EXPECT_EQ(past(*storedAsLab), past(*live) + 1);
  for (int i = 0; i < 8; ++i)
    for (int c = 0; c < 4; ++c)
      EXPECT_NEAR(At<float>(*stored, i % 4, i / 4, c), At<float>(*live, i % 4, i / 4, c), 1e-5f)
          << i << " " << c;
}

TEST(ColorAnalysisOps, UnfoldingLeavesOrdinaryTablesAndUndoesLargeMoves) {
  constexpr int32_t bins = 128;
  constexpr int n1 = bins + 1;
  std::vector<float> table(3 * n1);
  for (int j = 0; j < n1; ++j) {
    // Red: the identity with a local step of 5 bins, as sparse histograms give; green: a move by
    // 4 up to the top of the grid; blue: a shift by 10 bins. Red and blue hold their top level
    // where the reference had nothing more.
    table[j] = float(j < 60 ? j : std::min(j + 5, bins));
    table[n1 + j] = float(std::min(4 * j, bins));
    table[2 * n1 + j] = float(std::min(j + 10, bins));
  }
  std::vector<float> unfolded = table;
  UnfoldReflectedHistogramLUT(unfolded.data(), bins);
  for (int j = 0; j < n1; ++j) {
    // Kept as they are where measured; beyond, the move of their last measured entry goes on.
    EXPECT_EQ(unfolded[j], float(j < 60 ? j : j + 5)) << j;
    EXPECT_EQ(unfolded[2 * n1 + j], float(j + 10)) << j;
    // Reflected, the green channel is the inverse of the move: j / 4, up to the top of what it
    // measured, where it stays.
    EXPECT_NEAR(2.0f * float(j) - unfolded[n1 + j], std::min(float(j) / 4.0f, 32.0f), 1e-4f) << j;
  }
}

// A Source k times its Reference, k from 0.9 to 1.4: the reflection 2 j - k j of the table's move
// stands for its inverse j / k as long as the two lie within two bins of each other, bit for bit;
// beyond, the inverse takes over; and as k grows the result at the Source's levels moves on by
// about what k moves it, without a jump where one gives way to the other.
TEST(ColorAnalysisOps, UnfoldedMovesGrowWithoutAJump) {
  constexpr int32_t bins = 512;
  constexpr int n1 = bins + 1;
  std::vector<float> lastResult;
  int kept = 0, inverted = 0;
  for (int step = 0; step <= 500; ++step) {
    const double k = 0.9 + 0.001 * step;
    std::vector<float> table(3 * n1);
    for (int j = 0; j < n1; ++j)
      for (int c = 0; c < 3; ++c) table[c * n1 + j] = float(std::min(k * j, double(bins)));
    std::vector<float> unfolded = table;
    UnfoldReflectedHistogramLUT(unfolded.data(), bins);
    // What the reflected apply gives at every position of the grid (all three channels alike).
    std::vector<float> result(n1);
    double fromInverse = 0.0;
    for (int j = 0; j < n1; ++j) {
      result[j] = 2.0f * float(j) - unfolded[j];
      ASSERT_EQ(unfolded[j], unfolded[n1 + j]);
      // At the levels the move reaches (short of the grid's top, which the table holds from a
      // position a fraction of a bin before the move would reach it).
      if (j <= k * bins && j < bins)
        fromInverse = std::max(fromInverse, std::fabs(double(result[j]) - double(j) / k));
    }
    // The two lie furthest apart at the top of what the table measured.
    const double apart = std::fabs(2.0 - k - 1.0 / k) * std::min(k, 1.0 / k) * bins;
    if (apart <= 1.5) {
      // Well within the two bins: the table as it was wherever it measured (above, where it
      // holds the top of the grid, its move goes on).
      ++kept;
      for (int j = 0; k * j < bins; ++j)
        ASSERT_EQ(unfolded[j], table[j]) << "k " << k << " at " << j;
    } else if (apart >= 4.5) {
      ++inverted;
      EXPECT_LE(fromInverse, 0.05) << "k " << k;
    }
    if (!lastResult.empty()) {
      for (int j = 0; j <= k * bins && j < n1; ++j)
        ASSERT_LE(std::fabs(result[j] - lastResult[j]), 1.25f) << "k " << k << " at " << j;
    }
    lastResult = result;
  }
  EXPECT_GT(kept, 50);
  EXPECT_GT(inverted, 200);
}

} // namespace analysis_ops_tests
