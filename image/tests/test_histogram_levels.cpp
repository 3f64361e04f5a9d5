// Histogram matching of frames given by their levels against the same matching of the frames'
// float copies: for every pixel, the level road's value for its level is the general road's
// value, to the bit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <tuple>
#include <utility>
#include <vector>

#include "image/ImageAPI.h"
#include "image/pixels/BlendGamma.h"
#include "image/statistics/GlobalTransfer.h"
#include "image/statistics/HistogramMatch.h"
#include "testsupport/guards.h"
#include "testsupport/images.h"
#include "testsupport/random.h"

namespace {
using namespace vtest;

template <class T>
ImagePtr OpaqueFrame(int64_t w, int64_t h, int32_t type, uint32_t seed, uint32_t step, uint32_t lo,
                     uint32_t span) {
  ImagePtr im = NewImage(w, h, 4, type);
  Lcg g(seed);
  for (int64_t y = 0; y < h; ++y)
    for (int64_t x = 0; x < w; ++x) {
      for (int k = 0; k < 3; ++k) {
        // Skewed towards the low end, differently in each channel.
        const float u = std::pow(g.Unit(), 0.6f + 0.4f * static_cast<float>(k));
        At<T>(*im, x, y, k) = static_cast<T>((lo + static_cast<uint32_t>(u * span)) / step * step);
      }
      At<T>(*im, x, y, 3) = static_cast<T>(~T(0));
    }
  return im;
}

// The ramp the level road matches: every level of the type once, as the float copy holds it.
ImagePtr Ramp(int32_t type) {
  const int64_t levels = type == kPLPixel8 ? 256 : 65536;
  ImagePtr ramp = NewImage(256, levels / 256, 4, type);
  for (int64_t i = 0; i < levels; ++i)
    for (int k = 0; k < 4; ++k) {
      if (type == kPLPixel8)
        At<uint8_t>(*ramp, i % 256, i / 256, k) = static_cast<uint8_t>(k < 3 ? i : 255);
      else
        At<uint16_t>(*ramp, i % 256, i / 256, k) = static_cast<uint16_t>(k < 3 ? i : 65535);
    }
  ImagePtr f = NewImage(ramp->width, ramp->height, 4, kPLPixelFloat);
  EXPECT_EQ(QVCopy(f.get(), ramp.get()), 0);
  return f;
}

std::vector<uint64_t> Counts(const PLImage& frame) {
  std::vector<uint64_t> counts(3 * (frame.pixelType == kPLPixel8 ? 256 : 65536));
  EXPECT_TRUE(PLCountOpaqueLevels(frame, counts.data()));
  return counts;
}

// The top of the span [-0.5, 1.5] in linear light (1.5 through the power 2.2), where the histogram
// kinds take the rank match (PLGridMissesLinearLight).
constexpr float kLinearTop = 2.4411f;

// The level road against the general one for one pair of frames; false when the levels left
// the match undecided. spanTop: as both are handed it.
template <class T>
bool ExpectSameMatch(const PLImage& source, const PLImage& reference, int32_t kind,
                     bool walkReference = true, float spanTop = 1.5f) {
  const int32_t type = source.pixelType;
  ImagePtr s = NewImage(source.width, source.height, 4, kPLPixelFloat);
  ImagePtr r = NewImage(reference.width, reference.height, 4, kPLPixelFloat);
  EXPECT_EQ(QVCopy(s.get(), const_cast<PLImage*>(&source)), 0);
  EXPECT_EQ(QVCopy(r.get(), const_cast<PLImage*>(&reference)), 0);
  ImagePtr o = NewImage(source.width, source.height, 4, kPLPixelFloat);
  const int32_t general =
      PLColorTransferRGB(s.get(), r.get(), o.get(), kind, nullptr, nullptr, 1.0f, nullptr, spanTop);

  ImagePtr sourceRamp = Ramp(type), referenceRamp = Ramp(type);
  const std::vector<uint64_t> sc = Counts(source), rc = Counts(reference);
  ImagePtr out = NewImage(sourceRamp->width, sourceRamp->height, 4, kPLPixelFloat);
  bool decided = false;
  const int32_t levels = PLColorTransferLevelsRGB(
      PLLevelImage{sourceRamp.get(), sc.data()}, PLLevelImage{referenceRamp.get(), rc.data()},
      out.get(), kind, &decided, walkReference ? &reference : nullptr, spanTop);
  if (!decided) return false;
  EXPECT_EQ(levels, general);
  int differing = 0;
  for (int64_t y = 0; y < source.height; ++y)
    for (int64_t x = 0; x < source.width && differing < 5; ++x)
      for (int k = 0; k < 4; ++k) {
        const int64_t level = At<T>(source, x, y, k);
        const float want = At<float>(*o, x, y, k);
        const float got = At<float>(*out, level % 256, level / 256, k);
        if (std::memcmp(&want, &got, sizeof want) != 0) {
          ADD_FAILURE() << "kind " << kind << " pixel " << x << "," << y << " channel " << k << ": "
                        << got << " instead of " << want;
          ++differing;
        }
      }
  return true;
}

// A frame crowded against both ends of its type's range, as a photograph exposed up and down
// clips: long runs of tied values at 0 and at the full level.
template <class T>
ImagePtr ClippedFrame(int64_t w, int64_t h, int32_t type, uint32_t seed, uint32_t low,
                      uint32_t high) {
  ImagePtr im = OpaqueFrame<T>(w, h, type, seed, 1, 0, type == kPLPixel8 ? 256 : 65536);
  for (int64_t y = 0; y < h; ++y)
    for (int64_t x = 0; x < w; ++x)
      for (int k = 0; k < 3; ++k) {
        T& v = At<T>(*im, x, y, k);
        v = v < low ? T(0) : v > high ? static_cast<T>(~T(0)) : v;
      }
  return im;
}

// In linear light (spanTop kLinearTop) both kinds take the rank match, which the levels give
// from their counts whatever the frames' order; on one worker and on several.
TEST(HistogramLevels, MatchesOfEightAndSixteenBitFramesAreTheFloatCopiesToTheBit) {
  for (const auto& [kind, spanTop, workers] :
       {std::tuple{kPLTransferHistogram, 1.5f, 8},
        std::tuple{kPLTransferIterativeHistogram, 1.5f, 8},
        std::tuple{kPLTransferHistogram, kLinearTop, 1},
        std::tuple{kPLTransferIterativeHistogram, kLinearTop, 8}}) {
    SCOPED_TRACE(testing::Message()
                 << "kind " << kind << ", top " << spanTop << ", " << workers << " workers");
    Processors guard(workers);
    const bool linear = spanTop > 1.5f;
    // 8-bit: the levels always decide. A reference of another size and range.
    ImagePtr s8 = OpaqueFrame<uint8_t>(211, 97, kPLPixel8, 3, 1, 0, 256);
    ImagePtr r8 = OpaqueFrame<uint8_t>(67, 131, kPLPixel8, 4, 1, 40, 200);
    EXPECT_TRUE(ExpectSameMatch<uint8_t>(*s8, *r8, kind, true, spanTop));
    // Narrow ranges: the bin count is held to 128.
    ImagePtr n8 = OpaqueFrame<uint8_t>(73, 59, kPLPixel8, 5, 1, 90, 40);
    ImagePtr m8 = OpaqueFrame<uint8_t>(73, 59, kPLPixel8, 6, 1, 100, 30);
    EXPECT_TRUE(ExpectSameMatch<uint8_t>(*n8, *m8, kind, true, spanTop));
    // Clipped frames of other sizes, matched either way.
    ImagePtr c8 = ClippedFrame<uint8_t>(89, 47, kPLPixel8, 31, 40, 200);
    EXPECT_TRUE(ExpectSameMatch<uint8_t>(*c8, *s8, kind, true, spanTop));
    EXPECT_TRUE(ExpectSameMatch<uint8_t>(*r8, *c8, kind, true, spanTop));
    ImagePtr c16 = ClippedFrame<uint16_t>(83, 71, kPLPixel16, 32, 9000, 50000);
    // 16-bit with levels far apart, and over its whole range, where levels of one bin of the
    // iterative table reach different bins and the reference's pixel order decides: the levels
    // alone leave it undecided, and the walk of the reference's levels gives the bits.
    ImagePtr s16 = OpaqueFrame<uint16_t>(97, 61, kPLPixel16, 7, 257, 0, 65536);
    ImagePtr r16 = OpaqueFrame<uint16_t>(53, 41, kPLPixel16, 8, 257, 5000, 50000);
    EXPECT_TRUE(ExpectSameMatch<uint16_t>(*s16, *r16, kind, true, spanTop));
    EXPECT_TRUE(ExpectSameMatch<uint16_t>(*c16, *r16, kind, true, spanTop));
    ImagePtr w16 = OpaqueFrame<uint16_t>(97, 61, kPLPixel16, 9, 1, 0, 65536);
    ImagePtr v16 = OpaqueFrame<uint16_t>(53, 41, kPLPixel16, 10, 1, 3000, 60000);
    EXPECT_TRUE(ExpectSameMatch<uint16_t>(*w16, *v16, kind, true, spanTop));
    EXPECT_TRUE(ExpectSameMatch<uint16_t>(*v16, *c16, kind, true, spanTop));
    const bool decided = ExpectSameMatch<uint16_t>(*w16, *v16, kind, false, spanTop);
    EXPECT_EQ(decided, linear || kind == kPLTransferHistogram);
  }
}

// The iterative table's walk of a 16-bit reference's pixels, in runs of rows measured side by
// side on several workers or in one pass on one, against the general road's ordered walk of the
// float copies on one worker.
TEST(HistogramLevels, OrderedWalksOfTheReferenceAreTheFloatCopiesToTheBitOnAnyWorkers) {
  // Skewed levels over the whole range: bins hit a few times in each run, replayed from the
  // run's hits.
  ImagePtr skewedSource = OpaqueFrame<uint16_t>(97, 61, kPLPixel16, 41, 1, 0, 65536);
  ImagePtr skewedReference = OpaqueFrame<uint16_t>(261, 133, kPLPixel16, 42, 1, 2000, 60000);
  // Half of the reference in the lowest bin and a fifth in the next, over a source with more
  // than half of its pixels at 0: level 0 reaches bin 0, the bin's higher levels higher bins. In
  // rows 48 to 63 the bin is hit only by level 0, often enough that its run ends apart from the
  // lowest and the highest start and is walked again.
  ImagePtr splitSource = NewImage(97, 61, 4, kPLPixel16);
  ImagePtr splitReference = NewImage(301, 128, 4, kPLPixel16);
  Lcg g(43);
  for (int64_t y = 0; y < splitSource->height; ++y)
    for (int64_t x = 0; x < splitSource->width; ++x) {
      for (int k = 0; k < 3; ++k)
        At<uint16_t>(*splitSource, x, y, k) =
            g.Next() % 20 < 11 ? 0 : static_cast<uint16_t>(1 + g.Next() % 65535);
      At<uint16_t>(*splitSource, x, y, 3) = 65535;
    }
  for (int64_t y = 0; y < splitReference->height; ++y)
    for (int64_t x = 0; x < splitReference->width; ++x) {
      const bool lone = y >= 48 && y < 64;
      for (int k = 0; k < 3; ++k) {
        const uint32_t u = g.Next() % 10;
        At<uint16_t>(*splitReference, x, y, k) =
            static_cast<uint16_t>(lone ? (x < 100 && y == 50 ? 0 : 256 + g.Next() % 65280)
                                       : (u < 5   ? g.Next() % 128
                                          : u < 7 ? 128 + g.Next() % 128
                                                  : 256 + g.Next() % 65280));
      }
      At<uint16_t>(*splitReference, x, y, 3) = 65535;
    }
  // The same reference stored bottom up: its pixels are walked in the same order.
  ImagePtr splitBottomUp = CopyOf(*splitReference, 1);
  const std::pair<const PLImage*, const PLImage*> frames[] = {
      {skewedSource.get(), skewedReference.get()},
      {splitSource.get(), splitReference.get()},
      {splitSource.get(), splitBottomUp.get()}};
  for (const auto& [source, reference] : frames) {
    ImagePtr s = NewImage(source->width, source->height, 4, kPLPixelFloat);
    ImagePtr r = NewImage(reference->width, reference->height, 4, kPLPixelFloat);
    ASSERT_EQ(QVCopy(s.get(), const_cast<PLImage*>(source)), 0);
    ASSERT_EQ(QVCopy(r.get(), const_cast<PLImage*>(reference)), 0);
    ImagePtr general = NewImage(source->width, source->height, 4, kPLPixelFloat);
    {
      Processors one(1);
      ASSERT_EQ(PLColorTransferRGB(s.get(), r.get(), general.get(), kPLTransferIterativeHistogram,
                                   nullptr, nullptr, 1.0f, nullptr),
                0);
    }
    ImagePtr sourceRamp = Ramp(kPLPixel16), referenceRamp = Ramp(kPLPixel16);
    const std::vector<uint64_t> sc = Counts(*source), rc = Counts(*reference);
    for (int32_t workers : {1, 3, 8}) {
      SCOPED_TRACE(testing::Message()
                   << reference->width << "x" << reference->height
                   << (reference->bottomUp ? " bottom up, " : ", ") << workers << " workers");
      Processors guard(workers);
      ImagePtr out = NewImage(sourceRamp->width, sourceRamp->height, 4, kPLPixelFloat);
      bool decided = false;
      ASSERT_EQ(PLColorTransferLevelsRGB(PLLevelImage{sourceRamp.get(), sc.data()},
                                         PLLevelImage{referenceRamp.get(), rc.data()}, out.get(),
                                         kPLTransferIterativeHistogram, &decided, reference),
                0);
      ASSERT_TRUE(decided);
      int differing = 0;
      for (int64_t y = 0; y < source->height; ++y)
        for (int64_t x = 0; x < source->width && differing < 5; ++x)
          for (int k = 0; k < 3; ++k) {
            const int64_t level = At<uint16_t>(*source, x, y, k);
            const float want = At<float>(*general, x, y, k);
            const float got = At<float>(*out, level % 256, level / 256, k);
            if (std::memcmp(&want, &got, sizeof want) != 0) {
              ADD_FAILURE() << "pixel " << x << "," << y << " channel " << k << ": " << got
                            << " instead of " << want;
              ++differing;
            }
          }
    }
  }
}

TEST(HistogramLevels, CountsOfOpaqueFramesAndTheirRefusals) {
  ImagePtr frame = OpaqueFrame<uint8_t>(131, 77, kPLPixel8, 11, 1, 0, 256);
  // 16-bit frames' tables are added up on the pool, by blocks of levels.
  ImagePtr deep = OpaqueFrame<uint16_t>(403, 301, kPLPixel16, 13, 1, 0, 65536);
  ImagePtr empty = NewImage(7, 0, 4, kPLPixel16);
  for (const PLImage* f : {frame.get(), deep.get(), empty.get()}) {
    const bool bytes = f->pixelType == kPLPixel8;
    const size_t levels = bytes ? 256 : 65536;
    std::vector<uint64_t> plain(3 * levels, 0);
    for (int64_t y = 0; y < f->height; ++y)
      for (int64_t x = 0; x < f->width; ++x)
        for (int k = 0; k < 3; ++k)
          ++plain[k * levels + (bytes ? At<uint8_t>(*f, x, y, k) : At<uint16_t>(*f, x, y, k))];
    for (int32_t workers : {1, 3, 8}) {
      Processors guard(workers);
      // Counts left over from another frame must not show through.
      std::vector<uint64_t> counts(3 * levels, 5);
      EXPECT_TRUE(PLCountOpaqueLevels(*f, counts.data()));
      EXPECT_EQ(counts, plain) << "type " << f->pixelType << " workers " << workers;
    }
  }
  // One alpha short of full anywhere: not an opaque frame.
  std::vector<uint64_t> counts(3 * 65536);
  At<uint8_t>(*frame, 130, 76, 3) = 254;
  EXPECT_FALSE(PLCountOpaqueLevels(*frame, counts.data()));
  ImagePtr wide = OpaqueFrame<uint16_t>(5, 3, kPLPixel16, 12, 1, 0, 65536);
  At<uint16_t>(*wide, 0, 0, 3) = 65534;
  EXPECT_FALSE(PLCountOpaqueLevels(*wide, counts.data()));
  ImagePtr f = NewImage(2, 2, 4, kPLPixelFloat);
  EXPECT_THROW(PLCountOpaqueLevels(*f, counts.data()), PLErr);
  ImagePtr rgb = NewImage(2, 2, 3, kPLPixel8);
  EXPECT_THROW(PLCountOpaqueLevels(*rgb, counts.data()), PLErr);
}

// A frame whose alpha takes the given values in turn (or, without any, every value of the type
// along the pixels), over skewed colour levels.
template <class T>
ImagePtr AlphaFrame(int64_t w, int64_t h, int32_t type, uint32_t seed, uint32_t step, uint32_t lo,
                    uint32_t span, std::vector<uint32_t> alphas) {
  ImagePtr im = OpaqueFrame<T>(w, h, type, seed, step, lo, span);
  Lcg g(seed + 100);
  for (int64_t y = 0; y < h; ++y)
    for (int64_t x = 0; x < w; ++x) {
      const uint32_t i = static_cast<uint32_t>(y * w + x);
      At<T>(*im, x, y, 3) =
          static_cast<T>(alphas.empty() ? (sizeof(T) == 1 ? i : g.Next()) & static_cast<T>(~T(0))
                                        : alphas[i % alphas.size()]);
    }
  return im;
}

// PLHistogramTransferByLevels against the general transfer of the same frames: true with every
// byte of the output the same, or false with the output untouched.
bool ExpectSameTransfer(const PLImage& source, PLImage& reference, int32_t outputType,
                        bool inPlace = false) {
  ImagePtr general = NewImage(source.width, source.height, 4, outputType);
  ImagePtr s = NewImage(source.width, source.height, 4, source.pixelType);
  EXPECT_EQ(s->Copy(const_cast<PLImage*>(&source)), 0);
  EXPECT_EQ(PLColorTransfer(s.get(), &reference, general.get(), kPLTransferHistogram, nullptr,
                            nullptr, 1.0f, kPLSpaceRGB, nullptr),
            0);
  const int64_t levels = source.pixelType == kPLPixel8 ? 256 : 65536;
  std::vector<uint64_t> counts(static_cast<size_t>(3 * kPLAlphaClasses * levels));
  uint32_t alphas[kPLAlphaClasses];
  PLCountLevelsByAlpha(*s, kPLAutomaticMinAlpha, counts.data(), alphas);
  ImagePtr out = inPlace ? std::move(s) : NewImage(source.width, source.height, 4, outputType);
  const std::vector<uint8_t> before = Bytes(*out);
  if (!PLHistogramTransferByLevels(inPlace ? *out : *s, counts.data(), alphas, reference, *out)) {
    EXPECT_EQ(Bytes(*out), before);
    return false;
  }
  EXPECT_EQ(Bytes(*out), Bytes(*general));
  return true;
}

TEST(HistogramLevels, TransfersOfFramesWithAnyAlphaAreTheGeneralTransferToTheBit) {
  struct Case {
    const char* name;
    std::vector<uint32_t> sourceAlphas, referenceAlphas; // empty: every value
  };
  // 16-bit alphas 1 to 6 lie above 0 and below the counting threshold: ranged, not counted.
  const std::vector<Case> cases = {
      {"opaque", {65535}, {65535}},
      {"every alpha on both", {}, {}},
      {"every alpha on the reference", {65535}, {}},
      {"all transparent", {0}, {0}},
      {"transparent reference", {65535, 3, 0}, {0}},
      {"below the threshold", {0, 1, 6, 7, 65535}, {6, 65535, 2}},
  };
  const auto eight = [](std::vector<uint32_t> a) {
    for (uint32_t& v : a) v = v == 65535 ? 255 : v;
    return a;
  };
  for (int32_t workers : {1, 8}) {
    Processors guard(workers);
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.name << ", " << workers << " workers");
      // Odd sizes, a reference of another size and range.
      ImagePtr s8 = AlphaFrame<uint8_t>(37, 23, kPLPixel8, 21, 1, 0, 256, eight(c.sourceAlphas));
      ImagePtr r8 =
          AlphaFrame<uint8_t>(41, 19, kPLPixel8, 22, 1, 30, 200, eight(c.referenceAlphas));
      EXPECT_TRUE(ExpectSameTransfer(*s8, *r8, kPLPixel8));
      EXPECT_TRUE(ExpectSameTransfer(*s8, *r8, kPLPixel16));
      EXPECT_TRUE(ExpectSameTransfer(*s8, *r8, kPLPixel8, true));
      ImagePtr s16 = AlphaFrame<uint16_t>(33, 17, kPLPixel16, 23, 1, 0, 65536, c.sourceAlphas);
      ImagePtr r16 =
          AlphaFrame<uint16_t>(29, 31, kPLPixel16, 24, 1, 4000, 50000, c.referenceAlphas);
      EXPECT_TRUE(ExpectSameTransfer(*s16, *r16, kPLPixel16));
      EXPECT_TRUE(ExpectSameTransfer(*s16, *r16, kPLPixel8));
      // Dark frames take the rank match, from their levels under each alpha class.
      ImagePtr d8 = AlphaFrame<uint8_t>(37, 23, kPLPixel8, 25, 1, 0, 8, eight(c.sourceAlphas));
      ImagePtr e8 = AlphaFrame<uint8_t>(41, 19, kPLPixel8, 26, 1, 1, 6, eight(c.referenceAlphas));
      EXPECT_TRUE(ExpectSameTransfer(*d8, *e8, kPLPixel8));
    }
  }
}

TEST(HistogramLevels, CountsByAlphaAndTheTransfersTheLevelsLeaveAlone) {
  // Counts by class against a plain count, into junk-filled output, on frames tall enough to be
  // split among workers: 16-bit alphas 1 to 6 fall in class 1, no 8-bit alpha does.
  uint32_t alphas[kPLAlphaClasses];
  const auto check = [&](const auto zero, const PLImage& frame, int64_t levels, int64_t counted) {
    using T = decltype(zero);
    std::vector<uint64_t> plain(static_cast<size_t>(9 * levels), 0);
    for (int64_t y = 0; y < frame.height; ++y)
      for (int64_t x = 0; x < frame.width; ++x) {
        const T a = At<T>(frame, x, y, 3);
        const int64_t c = a == 0 ? 0 : a < counted ? 1 : 2;
        for (int k = 0; k < 3; ++k)
          ++plain[static_cast<size_t>(k * 3 * levels + c * levels + At<T>(frame, x, y, k))];
      }
    std::vector<uint64_t> counts(plain.size(), 0x5a5a5a5aull);
    PLCountLevelsByAlpha(frame, kPLAutomaticMinAlpha, counts.data(), alphas);
    EXPECT_EQ(counts, plain);
    EXPECT_EQ(alphas[0], 0u);
    EXPECT_EQ(alphas[1], counted == 1 ? 0u : 1u);
    EXPECT_EQ(alphas[2], static_cast<uint32_t>(counted));
  };
  for (int32_t workers : {1, 3, 8})
    for (int64_t h : {11, 70, 133}) {
      SCOPED_TRACE(testing::Message() << workers << " workers, " << h << " rows");
      Processors guard(workers);
      check(uint16_t(0),
            *AlphaFrame<uint16_t>(19, h, kPLPixel16, 31, 1, 0, 65536, {0, 3, 6, 7, 65535}), 65536,
            7);
      check(uint8_t(0), *AlphaFrame<uint8_t>(23, h, kPLPixel8, 32, 1, 0, 256, {0, 1, 128, 255}),
            256, 1);
    }
  std::vector<uint64_t> counts(static_cast<size_t>(9 * 65536));
  ImagePtr f = NewImage(2, 2, 4, kPLPixelFloat);
  EXPECT_THROW(PLCountLevelsByAlpha(*f, kPLAutomaticMinAlpha, counts.data(), alphas), PLErr);

  // Refused: a float frame, references of another depth, an output of another size, a frame
  // without the type's full maxValue. The output is left untouched.
  ImagePtr s8 = AlphaFrame<uint8_t>(9, 7, kPLPixel8, 32, 1, 0, 256, {});
  ImagePtr r16 = AlphaFrame<uint16_t>(9, 7, kPLPixel16, 33, 1, 0, 65536, {});
  ImagePtr fs = NewImage(9, 7, 4, kPLPixelFloat);
  EXPECT_FALSE(ExpectSameTransfer(*s8, *r16, kPLPixel8));
  EXPECT_FALSE(ExpectSameTransfer(*s8, *fs, kPLPixel8));
  std::vector<uint64_t> c8(9 * 256);
  PLCountLevelsByAlpha(*s8, kPLAutomaticMinAlpha, c8.data(), alphas);
  ImagePtr small = NewImage(8, 7, 4, kPLPixel8);
  EXPECT_FALSE(PLHistogramTransferByLevels(*s8, c8.data(), alphas, *s8, *small));
  ImagePtr scaled = AlphaFrame<uint8_t>(9, 7, kPLPixel8, 34, 1, 0, 256, {});
  scaled->maxValue = 100.0f;
  EXPECT_FALSE(PLHistogramTransferByLevels(*s8, c8.data(), alphas, *scaled, *s8));
}

TEST(HistogramLevels, ZerosOfBothSignsAtAnEndOfTheRangeAreLeftUndecided) {
  // The frame's first zero would decide the sign of the range's end; the levels do not know it.
  ImagePtr ramp = NewImage(4, 1, 4, kPLPixelFloat);
  Set<float>(*ramp, 0, 0, {0.0f, 0.5f, 0.5f, 1.0f});
  Set<float>(*ramp, 1, 0, {-0.0f, 0.25f, 0.75f, 1.0f});
  Set<float>(*ramp, 2, 0, {0.5f, 0.5f, 0.5f, 1.0f});
  Set<float>(*ramp, 3, 0, {0.9f, 0.9f, 0.9f, 1.0f});
  std::vector<uint64_t> counts(12, 1);
  float low = 0.0f, high = 0.0f;
  EXPECT_FALSE(PLChannelRangeLevels(PLLevelImage{ramp.get(), counts.data()}, &low, &high));
  // Uncounted, the negative zero is no part of the range.
  counts[1] = 0;
  ASSERT_TRUE(PLChannelRangeLevels(PLLevelImage{ramp.get(), counts.data()}, &low, &high));
  EXPECT_EQ(low, 0.0f);
  EXPECT_FALSE(std::signbit(low));
  EXPECT_EQ(high, 0.9f);
}

// Dark frames, every level of both within the first four bins of the grid widened to [0, 1],
// take the rank match (PLGridMissesNarrowSpan): the levels give the general road's from their
// counts, and the general transfer of such a frame matched to itself gives it back to the bit.
// (The plain kind's table sent every level of the grid's first bin to its foot.)
TEST(HistogramLevels, DarkFramesTakeTheRankMatchFromTheirLevels) {
  ImagePtr d8 = OpaqueFrame<uint8_t>(61, 43, kPLPixel8, 11, 1, 0, 8);
  ImagePtr d16 = OpaqueFrame<uint16_t>(61, 43, kPLPixel16, 12, 1, 3, 2040);
  // One level beyond those bins keeps the grid.
  ImagePtr e8 = OpaqueFrame<uint8_t>(61, 43, kPLPixel8, 13, 1, 0, 9);
  for (int32_t kind : {kPLTransferHistogram, kPLTransferIterativeHistogram}) {
    SCOPED_TRACE(kind);
    EXPECT_TRUE(ExpectSameMatch<uint8_t>(*d8, *d8, kind));
    EXPECT_TRUE(ExpectSameMatch<uint16_t>(*d16, *d16, kind));
    EXPECT_TRUE(ExpectSameMatch<uint8_t>(*e8, *e8, kind));
    for (PLImage* frame : {d8.get(), d16.get()}) {
      ImagePtr out = NewImage(61, 43, 4, frame->pixelType);
      ASSERT_EQ(PLColorTransfer(frame, frame, out.get(), kind, nullptr, nullptr, 1.0f, kPLSpaceRGB,
                                nullptr),
                0);
      EXPECT_EQ(Bytes(*out), Bytes(*frame)) << "type " << frame->pixelType;
    }
  }
}

// A frame crowding half its red into two levels that the Reference spreads over half its range:
// the iterative kind's table misses it (PLIterativeTableMissesSource), and the general road takes
// the rank match, which the levels give from their counts; so does the plain kind, whose grid
// misses the rank match in the two crowded bins (PLCrowdedBins).
TEST(HistogramLevels, FramesWhoseIterativeTableMissesTheSourceTakeTheRankMatch) {
  ImagePtr reference = OpaqueFrame<uint8_t>(61, 43, kPLPixel8, 21, 1, 0, 255);
  ImagePtr crowded = OpaqueFrame<uint8_t>(61, 43, kPLPixel8, 22, 1, 0, 255);
  for (int64_t y = 0; y < 43; ++y)
    for (int64_t x = 0; x < 61; ++x) {
      uint8_t& red = At<uint8_t>(*crowded, x, y, 0);
      if (red < 128) red = static_cast<uint8_t>(100 + (red & 1));
    }
  EXPECT_TRUE(ExpectSameMatch<uint8_t>(*crowded, *reference, kPLTransferIterativeHistogram));
  EXPECT_TRUE(ExpectSameMatch<uint8_t>(*crowded, *reference, kPLTransferHistogram));
  EXPECT_TRUE(ExpectSameMatch<uint8_t>(*reference, *crowded, kPLTransferIterativeHistogram));
}

// Dark frames (a fifth of the range) matched in the Delinearize space to a Reference of five
// levels: the iterative kind's reflection misses the rank match where the Reference crowds the
// frame's ranks (PLCrowdedBins), and the general road takes it; so do the levels, from their
// counts.
TEST(HistogramLevels, DarkFramesBesideAReferenceOfAFewLevelsInTheDelinearizeSpace) {
  const float in = PLGammaExponent(kPLGammaDelinearize), back = PLGammaExponent(kPLGammaLinearize);
  float top = PLGammaFloatValue(1.5f, in);
  while (PLGammaFloatValue(top, back) > 1.5f) top = std::nextafter(top, 0.0f);
  auto posterised = [](ImagePtr frame, auto full) {
    for (int64_t y = 0; y < frame->height; ++y)
      for (int64_t x = 0; x < frame->width; ++x)
        for (int k = 0; k < 3; ++k) {
          auto& v = At<decltype(full)>(*frame, x, y, k);
          v = static_cast<decltype(full)>((2 * (v * 5 / (full + 1)) + 1) * (full + 1) / 10);
        }
    return frame;
  };
  ImagePtr s8 = OpaqueFrame<uint8_t>(61, 43, kPLPixel8, 23, 1, 0, 52);
  ImagePtr r8 = posterised(OpaqueFrame<uint8_t>(61, 43, kPLPixel8, 24, 1, 0, 256), uint8_t{255});
  ImagePtr s16 = OpaqueFrame<uint16_t>(61, 43, kPLPixel16, 25, 1, 0, 13107);
  ImagePtr r16 =
      posterised(OpaqueFrame<uint16_t>(61, 43, kPLPixel16, 26, 1, 0, 65536), uint16_t{65535});
  for (int32_t kind : {kPLTransferHistogram, kPLTransferIterativeHistogram}) {
    SCOPED_TRACE(kind);
    EXPECT_TRUE(ExpectSameMatch<uint8_t>(*s8, *r8, kind, true, top));
    EXPECT_TRUE(ExpectSameMatch<uint16_t>(*s16, *r16, kind, true, top));
  }
}

// Frames of fewer than 256 pixels take the rank match on both histogram kinds, which the levels
// give from their counts (the general road's bits); frames of 256 keep the grid, as there.
TEST(HistogramLevels, MatchesOfFramesOfTooFewPixelsTakeTheRankMatch) {
  struct Size {
    int64_t w, h;
  };
  for (const Size size : {Size{34, 1}, Size{17, 15}, Size{16, 16}}) {
    SCOPED_TRACE(testing::Message() << size.w << "x" << size.h);
    ImagePtr s8 = OpaqueFrame<uint8_t>(size.w, size.h, kPLPixel8, 41, 1, 0, 90);
    ImagePtr r8 = OpaqueFrame<uint8_t>(size.w, size.h, kPLPixel8, 42, 1, 20, 235);
    ImagePtr s16 = OpaqueFrame<uint16_t>(size.w, size.h, kPLPixel16, 43, 1, 0, 30000);
    ImagePtr r16 = OpaqueFrame<uint16_t>(size.w, size.h, kPLPixel16, 44, 1, 5000, 60000);
    for (const int32_t kind : {kPLTransferHistogram, kPLTransferIterativeHistogram}) {
      EXPECT_TRUE(ExpectSameMatch<uint8_t>(*s8, *r8, kind));
      EXPECT_TRUE(ExpectSameMatch<uint16_t>(*s16, *r16, kind));
      EXPECT_TRUE(ExpectSameMatch<uint16_t>(*r16, *s16, kind));
    }
  }
}

TEST(HistogramLevels, APictureOfOneLevelMatchedToItselfComesBackOnBothHistogramKinds) {
  // One level leaves the automatic grid no width; the match of it is still had, not refused. (The
  // levels are those of pictures exposed up or down to an end of the type's range, or beyond.)
  struct Case {
    int32_t type;
    float value; // as a fraction of the type's full scale
  };
  for (const Case c : {Case{kPLPixel8, 1.0f}, Case{kPLPixel8, 0.0f}, Case{kPLPixel16, 1.0f},
                       Case{kPLPixel16, 0.0f}, Case{kPLPixelFloat, 1.0f}, Case{kPLPixelFloat, 3.0f},
                       Case{kPLPixelFloat, -0.75f}}) {
    SCOPED_TRACE(testing::Message() << "type " << c.type << ", value " << c.value);
    ImagePtr picture = NewImage(7, 5, 4, c.type);
    if (c.type == kPLPixel8) {
      const auto v = static_cast<uint8_t>(c.value * 255.0f);
      SetAll<uint8_t>(*picture, {v, v, v, 255});
    } else if (c.type == kPLPixel16) {
      const auto v = static_cast<uint16_t>(c.value * 65535.0f);
      SetAll<uint16_t>(*picture, {v, v, v, 65535});
    } else {
      SetAll<float>(*picture, {c.value, c.value, c.value, 1.0f});
    }
    for (int32_t kind : {kPLTransferHistogram, kPLTransferIterativeHistogram}) {
      ImagePtr out = NewImage(7, 5, 4, c.type);
      ASSERT_EQ(PLColorTransfer(picture.get(), picture.get(), out.get(), kind, nullptr, nullptr,
                                1.0f, kPLSpaceRGB, nullptr),
                0)
          << kind;
      EXPECT_EQ(Bytes(*out), Bytes(*picture)) << kind;
      // The level road of the same frames gives the same bits.
      if (c.type == kPLPixel8) ExpectSameMatch<uint8_t>(*picture, *picture, kind);
      if (c.type == kPLPixel16) ExpectSameMatch<uint16_t>(*picture, *picture, kind);
    }
  }
}

} // namespace
