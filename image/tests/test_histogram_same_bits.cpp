// Histogram matching, its pixel-pair table and the table application give the bits they gave
// before they were made faster, on one, three and eight workers. The hashes were taken from the
// plain serial code; frames hold NaN and values outside the range, and the bin counts range from
// dense (every bin hit thousands of times) to sparse (most bins hit a few times or never), so
// that a split of the ordered running averages that leaks shows here.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "image/ImageAPI.h"
#include "image/statistics/ColourStatistics.h"
#include "image/statistics/GlobalTransfer.h"
#include "image/statistics/HistogramMatch.h"
#include "image/tests/statistics_images.h"
#include "testsupport/guards.h"
#include "testsupport/same_bits.h"

namespace {
using namespace vtest;

struct Hash : Fnv64 {
  using Fnv64::Add;
  void Add(const PLImage& img) {
    const std::vector<uint8_t> b = Bytes(img);
    Add(b.data(), b.size());
  }
  void Add(const float* t, int32_t bins) {
    if (!t) {
      Add("null", 4);
      return;
    }
    Add(static_cast<const void*>(t),
        static_cast<size_t>(HistogramTableLength(bins)) * sizeof(float));
  }
  void Add(int32_t v) { Value(v); }
};

constexpr int64_t kW = 331, kH = 203; // odd: vector tails and uneven bands

// A distribution frame with a few NaN and out-of-range values (low and high) sprinkled in.
ImagePtr Frame(uint32_t seed, const float lo[3], const float span[3], const float pw[3],
               float low = -3.0f, float high = 5.0f) {
  ImagePtr img = DistributionImage(kW, kH, seed, lo, span, pw);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (int64_t i = 0; i < 40; ++i) {
    const int64_t x = (i * 97 + seed) % kW, y = (i * 53 + seed) % kH;
    At<float>(*img, x, y, static_cast<int>(i % 3)) = i % 2 ? nan : (i % 4 ? low : high);
  }
  return img;
}

uint64_t HashAll() {
  Hash h;
  auto src = Frame(71, kLo, kSpan, kPow);
  auto ref = Frame(72, kLo2, kSpan2, kPow2);
  for (int32_t bins : {16, 255, 8192}) {
    const float lo = -0.2f, hi = 1.2f, range = hi - lo;
    // Matching into an output of the source's size, and into one of another size.
    auto out = CopyOf(*src);
    h.Add(PLHistogramMatch(src.get(), ref.get(), out.get(), 1e-4f, lo, hi, bins));
    h.Add(*out);
    auto small = Frame(73, kLo, kSpan, kPow);
    h.Add(PLHistogramMatch(src.get(), ref.get(), small.get(), 1e-4f, lo, hi, bins));
    h.Add(*small);
    // The iterative table, and the pixel-pair table straight from the matched image.
    Table t(PLHistogramMatchIterative(src.get(), ref.get(), 1e-4f, lo, hi, bins));
    h.Add(t.get(), bins);
    std::vector<float> fallback(static_cast<size_t>(HistogramTableLength(bins)), -5.0f);
    Table pairs(
        HistogramLUTFromPixelPairs(src.get(), out.get(), 1.0f / range, -lo, fallback.data(), bins));
    h.Add(pairs.get(), bins);
    // A bin the distribution leaves empty, hit through every row and matched to bin 0 each time:
    // its running average halves at every hit and stays dependent on what came before for long.
    auto lone = CopyOf(*src);
    auto zero = CopyOf(*out);
    for (int64_t i = 0; i < kW * kH; i += 83) {
      At<float>(*lone, i % kW, i / kW, 0) = 1.15f;
      At<float>(*zero, i % kW, i / kW, 0) = lo;
    }
    Table halved(HistogramLUTFromPixelPairs(lone.get(), zero.get(), 1.0f / range, -lo,
                                            fallback.data(), bins));
    h.Add(halved.get(), bins);
    // The table applied to float RGBA, float RGB, 8-bit and 16-bit images.
    for (int32_t channels : {4, 3})
      for (int32_t type : {kPLPixelFloat, kPLPixel8, kPLPixel16}) {
        auto im = NewImage(kW, kH, channels, type);
        auto f = CopyOf(*src);
        EXPECT_EQ(QVCopy(im.get(), f.get()), 0);
        if (type == kPLPixelFloat && channels == 4) im = CopyOf(*src);
        h.Add(QVApplyBRT(im.get(), t.get(), HistogramTableLength(bins), -lo, 1.0f / range, range,
                         bins));
        h.Add(*im);
      }
  }
  return h.h;
}

TEST(HistogramSameBits, MatchPairsAndApplyGiveThePinnedBitsOnOneThreeAndEightWorkers) {
  const uint64_t pinned = 0x7552a692097e3876ull;
  if (std::getenv("VANTREL_PRINT_SAME_BITS")) {
    std::printf("0x%016llxull\n", static_cast<unsigned long long>(HashAll()));
    return;
  }
  for (int32_t workers : {1, 3, 8}) {
    Processors guard(workers);
    AtEveryKernelLevel(PLKernelFamily::HistogramTable,
                       [&] { EXPECT_EQ(HashAll(), pinned) << workers << " workers"; });
  }
}

} // namespace

namespace {
using namespace vtest;

// The histogram kinds of the global transfer as a whole (the automatic range, the iterative
// table reflected about the source, with and without a mask, in RGB and L*a*b*), from float and
// 8-bit sources, into outputs of the source's size and of their own depth.
// The out-of-range values at low and high.
uint64_t HashTransfers(float low = -3.0f, float high = 5.0f) {
  Hash h;
  auto src = Frame(81, kLo, kSpan, kPow, low, high);
  auto ref = Frame(82, kLo2, kSpan2, kPow2, low, high);
  // Transparent pixels, signed zeros and a value at a channel's end of the range.
  for (int64_t i = 0; i < 60; ++i) {
    const int64_t x = (i * 31 + 5) % kW, y = (i * 17 + 3) % kH;
    At<float>(*src, x, y, 3) = i % 3 ? 0.0f : 0.5f;
    At<float>(*src, (x + 7) % kW, y, static_cast<int>(i % 3)) = i % 2 ? -0.0f : 0.0f;
  }
  auto mask = NewImage(kW, kH, 4, kPLPixelFloat);
  for (int64_t y = 0; y < kH; ++y)
    for (int64_t x = 0; x < kW; ++x)
      At<float>(*mask, x, y, 0) = (x / 13 + y / 11) % 3 ? 1.0f : 0.0f;
  for (int32_t type : {kPLPixelFloat, kPLPixel8})
    for (int32_t kind : {4, 7})
      for (int32_t space : {0, 2})
        for (bool masked : {false, true}) {
          if (masked && kind != 7) continue;
          auto s = NewImage(kW, kH, 4, type);
          auto r = NewImage(kW, kH, 4, type);
          EXPECT_EQ(QVCopy(s.get(), src.get()), 0);
          EXPECT_EQ(QVCopy(r.get(), ref.get()), 0);
          auto o = NewImage(kW, kH, 4, type);
          auto m = masked ? CopyOf(*mask) : nullptr;
          h.Add(PLColorTransfer(s.get(), r.get(), o.get(), kind, nullptr, nullptr, 1.0f, space,
                                m.get()));
          h.Add(*o);
          h.Add(*s);
        }
  return h.h;
}

// The frames' values at -3 and 5 lie beyond [-0.5, 1.5], and in L*a*b* beyond what colours of
// RGB within those bounds give: the float matches take the exact rank match (the 8-bit ones keep
// their bits), whose L*a*b* map keeps the knots of colours whose way back to RGB magnifies its
// step. With those values at -0.4 and 1.4 the matches keep the grid, and the bits it gave
// before float plates beyond the bounds took the rank match, but where the iterative kind's table
// misses a source that crowds a channel into a few bins the reference spreads over many
// (PLIterativeTableMissesSource), which takes the rank match: these skewed frames do (pins
// before: 0xfca2bf4175821b2c and 0xf915adc9bf3b9b21); and where the plain kind's grid misses the
// rank match in a bin the source crowds (PLCrowdedBins): the 8-bit frames, whose third channel is
// clipped at 0 and 1 in runs of 9 % and 17 % of their pixels, do (0.017 off the rank match there
// on average; pins before: 0xffb83500e8ee1ddc and 0x0f505e5797e5da8c). At -0.4 the float frames
// hold values below 0, and the plain kind's L*a*b* grid sent colours back beyond [-0.5, 1.5] that
// its rank match keeps within (118 values where the rank match has 114): that match takes the
// rank match (0.00048 off the grid's on average; pin before: 0xa38be50d8cfab94c).
TEST(HistogramSameBits, HistogramTransfersGiveThePinnedBitsOnOneThreeAndEightWorkers) {
  const uint64_t pinned = 0x5eac02e2990ba1bcull;
  const uint64_t pinnedWithin = 0x45227c75b9cf2887ull;
  if (std::getenv("VANTREL_PRINT_SAME_BITS")) {
    std::printf("0x%016llxull 0x%016llxull\n", static_cast<unsigned long long>(HashTransfers()),
                static_cast<unsigned long long>(HashTransfers(-0.4f, 1.4f)));
    return;
  }
  EXPECT_EQ(HashTransfers(-0.4f, 1.4f), pinnedWithin);
  for (int32_t workers : {1, 3, 8}) {
    Processors guard(workers);
    AtEveryKernelLevel(PLKernelFamily::HistogramTable,
                       [&] { EXPECT_EQ(HashTransfers(), pinned) << workers << " workers"; });
  }
}

// The one-pass forms give their plain steps' bits: the match whose first round reads the source
// itself against a copy of the source matched, and the reflected table apply against a copy, the
// table and a blend by -1. Alphas above 1, at and below 0 and NaN are among the pixels, where the
// blend's alpha rules decide.
TEST(HistogramSameBits, OnePassFormsGiveTheirPlainStepsBits) {
  auto src = Frame(81, kLo, kSpan, kPow);
  auto ref = Frame(82, kLo2, kSpan2, kPow2);
  const float alphas[] = {1.5f, 0.0f, -0.25f, std::numeric_limits<float>::quiet_NaN(), 0.5f, 1.0f};
  for (int64_t i = 0; i < 600; ++i)
    At<float>(*src, (i * 37) % kW, (i * 11) % kH, 3) = alphas[i % 6];
  for (int32_t workers : {1, 8}) {
    Processors guard(workers);
    for (int32_t bins : {16, 255, 8192}) {
      SCOPED_TRACE(std::to_string(bins) + " bins, " + std::to_string(workers) + " workers");
      const float lo = -0.2f, hi = 1.2f, range = hi - lo;
      auto direct = NewImage(kW, kH, 4, kPLPixelFloat);
      ASSERT_EQ(PLHistogramMatchInto(src.get(), ref.get(), direct.get(), 1e-4f, lo, hi, bins), 0);
      auto plain = NewImage(kW, kH, 4, kPLPixelFloat);
      ASSERT_EQ(QVCopy(plain.get(), src.get()), 0);
      ASSERT_EQ(PLHistogramMatch(src.get(), ref.get(), plain.get(), 1e-4f, lo, hi, bins), 0);
      EXPECT_EQ(Bytes(*direct), Bytes(*plain));

      Table t(PLHistogramMatchIterative(ref.get(), src.get(), 1e-4f, lo, hi, bins));
      ASSERT_TRUE(t);
      const int64_t length = HistogramTableLength(bins);
      auto reflected = NewImage(kW, kH, 4, kPLPixelFloat);
      ASSERT_EQ(PLApplyHistogramTableReflected(src.get(), reflected.get(), t.get(), length, -lo,
                                               1.0f / range, range, bins),
                0);
      auto steps = NewImage(kW, kH, 4, kPLPixelFloat);
      ASSERT_EQ(QVCopy(steps.get(), src.get()), 0);
      ASSERT_EQ(QVApplyBRT(steps.get(), t.get(), length, -lo, 1.0f / range, range, bins), 0);
      ASSERT_EQ(QVBlend(steps.get(), src.get(), -1.0f), 0);
      EXPECT_EQ(Bytes(*reflected), Bytes(*steps));
    }
  }
}

// Every kernel level gives the baseline's bits where the wide kernels leave the four-lane road:
// pairs of pixels holding NaN or infinities (in a channel, or only in the alpha lane), signed
// zeros, positions at and past both ends of the table, alphas at, around and below the counting
// threshold and NaN, widths with and without an odd last pixel, and a range far narrower and one
// far wider than the values.
TEST(HistogramSameBits, KernelLevelsGiveTheBaselineBits) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const float edge[] = {nan, inf, -inf, -0.0f, 0.0f, -0.2f, 1.2f, 1.25f, -7.0f, 3e38f};
  const float alphas[] = {1.0f, 0.0f, 1e-4f, 9e-5f, nan, -1.0f, 2.0f};
  struct Case {
    int64_t w, h;
    float lo, hi;
    int32_t bins;
  };
  const Case cases[] = {{1, 7, -0.2f, 1.2f, 16},   {2, 5, -0.2f, 1.2f, 255},
                        {3, 9, 0.4f, 0.41f, 8192}, {37, 23, -0.2f, 1.2f, 8192},
                        {64, 3, -1e6f, 1e6f, 128}, {331, 67, 0.0f, 1.0f, 1}};
  for (const Case& c : cases) {
    auto src = DistributionImage(c.w, c.h, 91, kLo, kSpan, kPow);
    auto ref = DistributionImage(c.w, c.h, 92, kLo2, kSpan2, kPow2);
    for (int64_t i = 0; i < c.w * c.h; i += 3) {
      const int64_t x = i % c.w, y = i / c.w;
      At<float>(*src, x, y, static_cast<int>(i % 4)) = edge[(i / 3) % 10];
      At<float>(*src, (x + 1) % c.w, y, 3) = alphas[(i / 3) % 7];
    }
    const float range = c.hi - c.lo;
    const int64_t length = HistogramTableLength(c.bins);
    auto run = [&] {
      std::vector<std::vector<uint8_t>> results;
      auto matched = NewImage(c.w, c.h, 4, kPLPixelFloat);
      EXPECT_EQ(
          PLHistogramMatchInto(src.get(), ref.get(), matched.get(), 1e-4f, c.lo, c.hi, c.bins), 0);
      results.push_back(Bytes(*matched));
      auto inPlace = CopyOf(*src);
      EXPECT_EQ(PLHistogramMatch(src.get(), ref.get(), inPlace.get(), 1e-4f, c.lo, c.hi, c.bins),
                0);
      results.push_back(Bytes(*inPlace));
      Table t(PLHistogramMatchIterative(src.get(), ref.get(), 1e-4f, c.lo, c.hi, c.bins));
      EXPECT_TRUE(t);
      if (!t) return results;
      const auto* tb = reinterpret_cast<const uint8_t*>(t.get());
      results.emplace_back(tb, tb + length * static_cast<int64_t>(sizeof(float)));
      auto applied = CopyOf(*src);
      EXPECT_EQ(QVApplyBRT(applied.get(), t.get(), length, -c.lo, 1.0f / range, range, c.bins), 0);
      results.push_back(Bytes(*applied));
      auto reflected = NewImage(c.w, c.h, 4, kPLPixelFloat);
      EXPECT_EQ(PLApplyHistogramTableReflected(src.get(), reflected.get(), t.get(), length, -c.lo,
                                               1.0f / range, range, c.bins),
                0);
      results.push_back(Bytes(*reflected));
      return results;
    };
    for (int32_t workers : {1, 3, 8}) {
      SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + ", " + std::to_string(c.bins) +
                   " bins, " + std::to_string(workers) + " workers");
      Processors guard(workers);
      std::vector<std::vector<uint8_t>> baseline;
      {
        const PLScopedKernelLevel held(PLKernelFamily::HistogramTable, kPLSimdBaseline);
        baseline = run();
      }
      AtEveryKernelLevel(PLKernelFamily::HistogramTable, [&] { EXPECT_EQ(run(), baseline); });
    }
  }
}

} // namespace

namespace {
using namespace vtest;

// The match that lays an over in its second round gives the bits of the match, the over and the
// range one after the other, whether that round is the last (the over laid in its pass) or not
// (the output made again before the next round): odd sizes, NaN, infinities and signed zeros in
// both images, over alphas at 0, 1, between, beyond and NaN, a bottom-up over, every kernel
// level and one, three and eight workers.
TEST(HistogramSameBits, MatchWithOverGivesTheMatchTheOverAndTheRange) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const float edge[] = {nan, inf, -inf, -0.0f, 0.0f, -0.2f, 1.2f, 0.5f};
  const float overAlphas[] = {1.0f, 0.0f, 0.5f, 1.0f, 2.0f, -0.25f, nan, 1.0f, 0.0f};
  struct Case {
    int64_t w, h;
    float lo, hi;
    int32_t bins;
    float pow; // of the reference's distribution: far from the source's takes more rounds
  };
  const Case cases[] = {{1, 7, -0.2f, 1.2f, 16, 1.0f},     {3, 9, -0.2f, 1.2f, 255, 1.0f},
                        {37, 23, -0.2f, 1.2f, 8192, 1.0f}, {331, 67, 0.0f, 1.0f, 128, 1.0f},
                        {97, 61, -0.2f, 1.2f, 64, 6.0f},   {64, 64, 0.0f, 1.0f, 2, 9.0f}};
  int laidCount = 0, notLaidCount = 0;
  for (const Case& c : cases) {
    const float pows[3] = {c.pow, c.pow * 0.5f, c.pow * 1.5f};
    auto src = DistributionImage(c.w, c.h, 93, kLo, kSpan, kPow);
    auto ref = DistributionImage(c.w, c.h, 94, kLo2, kSpan2, pows);
    auto over = DistributionImage(c.w, c.h, 95, kLo2, kSpan2, kPow2);
    for (int64_t i = 0; i < c.w * c.h; ++i) {
      const int64_t x = i % c.w, y = i / c.w;
      At<float>(*over, x, y, 3) = overAlphas[i % 9];
      if (i % 5 == 0) At<float>(*over, x, y, static_cast<int>(i % 3)) = edge[(i / 5) % 8];
      if (i % 7 == 0) At<float>(*src, x, y, static_cast<int>(i % 4)) = edge[(i / 7) % 8];
    }
    auto bottomUpOver = CopyOf(*over, 1);
    for (PLImage* o : {over.get(), bottomUpOver.get()})
      for (int32_t workers : {1, 3, 8}) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << ", " << c.bins << " bins, "
                                        << workers << " workers, bottom-up over " << o->bottomUp);
        Processors guard(workers);
        auto plain = NewImage(c.w, c.h, 4, kPLPixelFloat);
        ASSERT_EQ(
            PLHistogramMatchInto(src.get(), ref.get(), plain.get(), 1e-4f, c.lo, c.hi, c.bins), 0);
        ASSERT_EQ(QVCompositeOver(plain.get(), o, false), 0);
        float low0 = 0.0f, high0 = 0.0f;
        ASSERT_EQ(PLChannelRange(plain.get(), kPLPixelFloat, &low0, &high0), 0);
        AtEveryKernelLevel(PLKernelFamily::HistogramTable, [&] {
          auto fused = NewImage(c.w, c.h, 4, kPLPixelFloat);
          bool laid = false;
          float low = 0.0f, high = 0.0f;
          ASSERT_EQ(PLHistogramMatchIntoOver(src.get(), ref.get(), fused.get(), 1e-4f, c.lo, c.hi,
                                             c.bins, nullptr, o, &laid, &low, &high),
                    0);
          if (!laid) {
            ++notLaidCount;
            ASSERT_EQ(QVCompositeOver(fused.get(), o, false), 0);
            ASSERT_EQ(PLChannelRange(fused.get(), kPLPixelFloat, &low, &high), 0);
          } else {
            ++laidCount;
          }
          EXPECT_EQ(Bytes(*fused), Bytes(*plain));
          EXPECT_EQ(std::memcmp(&low, &low0, sizeof low), 0) << low << " " << low0;
          EXPECT_EQ(std::memcmp(&high, &high0, sizeof high), 0) << high << " " << high0;
        });
      }
  }
  // Both roads ran.
  EXPECT_GT(laidCount, 0);
  EXPECT_GT(notLaidCount, 0);
}

// An over that cannot be laid in the pass (another size, or the output itself) leaves the match
// alone, with its code, and the over to the caller.
TEST(HistogramSameBits, MatchWithOverLeavesAnOverItCannotLay) {
  auto src = DistributionImage(9, 5, 93, kLo, kSpan, kPow);
  auto ref = DistributionImage(9, 5, 94, kLo2, kSpan2, kPow2);
  auto plain = NewImage(9, 5, 4, kPLPixelFloat);
  ASSERT_EQ(PLHistogramMatchInto(src.get(), ref.get(), plain.get(), 1e-4f, 0.0f, 1.0f, 64), 0);
  auto small = NewImage(8, 5, 4, kPLPixelFloat);
  auto out = NewImage(9, 5, 4, kPLPixelFloat);
  for (PLImage* o : {small.get(), out.get()}) {
    bool laid = true;
    float low = 0.0f, high = 0.0f;
    ASSERT_EQ(PLHistogramMatchIntoOver(src.get(), ref.get(), out.get(), 1e-4f, 0.0f, 1.0f, 64,
                                       nullptr, o, &laid, &low, &high),
              0);
    EXPECT_FALSE(laid);
    EXPECT_EQ(Bytes(*out), Bytes(*plain));
  }
  // A range the match refuses: the same code as the match alone.
  bool laid = true;
  float low = 0.0f, high = 0.0f;
  auto over = NewImage(9, 5, 4, kPLPixelFloat);
  EXPECT_EQ(PLHistogramMatchIntoOver(src.get(), ref.get(), out.get(), 1e-4f, 0.0f, 1.0f, 0, nullptr,
                                     over.get(), &laid, &low, &high),
            PLHistogramMatchInto(src.get(), ref.get(), out.get(), 1e-4f, 0.0f, 1.0f, 0));
  EXPECT_FALSE(laid);
}

} // namespace
