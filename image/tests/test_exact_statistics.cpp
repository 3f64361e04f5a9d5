// Exactly rounded channel sums: the accumulator and the float images' sums against a plain
// bit-by-bit exact reference on adversarial data, at every thread count; the statistics taken
// from 8-bit and 16-bit levels against the float path of the converted image, to the bit.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "image/core/SimdLevel.h"
#include "image/statistics/ColourStatistics.h"
#include "image/statistics/ColourStatsRows.h"
#include "image/statistics/ExactSum.h"
#include "image/statistics/LevelStatistics.h"
#include "testsupport/counted_reference.h"
#include "testsupport/exact_reference.h"
#include "testsupport/guards.h"
#include "testsupport/images.h"
#include "testsupport/random.h"

namespace {
using namespace vtest;

bool SameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }
bool SameBits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// ---- the accumulator ------------------------------------------------------------------------

// Terms whose left-to-right double sum is wrong: cancelling giants around small values, every
// binade of double, subnormals, exact ties, and sums that overflow or vanish.
std::vector<std::vector<double>> AdversarialTermLists() {
  std::vector<std::vector<double>> lists;
  Rand15 r(7u);
  auto any = [&](int lo, int hi) {
    const double m = 1.0 + r.Next() / 32768.0 + r.Next() / 1073741824.0;
    const int e = lo + r.Next() % (hi - lo + 1);
    return (r.Next() & 1 ? -1.0 : 1.0) * std::ldexp(m, e);
  };
  { // giants that cancel exactly, placed among values from 1e-30 to 1e30
    std::vector<double> t;
    for (int i = 0; i < 3000; ++i) {
      const double giant = any(90, 100);
      t.push_back(giant);
      t.push_back(any(-100, 100));
      t.push_back(-giant);
    }
    lists.push_back(t);
  }
  { // the whole range of double, subnormals included
    std::vector<double> t;
    for (int i = 0; i < 4000; ++i) t.push_back(any(-1074, 1020));
    t.push_back(std::numeric_limits<double>::denorm_min());
    t.push_back(-std::numeric_limits<double>::denorm_min() * 3);
    lists.push_back(t);
  }
  // Ties: 1 + 2^-53 rounds to even (1); 1 + 2^-52 + 2^-53 rounds up; a far sticky bit breaks the
  // tie; the same below 0.
  lists.push_back({1.0, 0x1p-53});
  lists.push_back({1.0, 0x1p-52, 0x1p-53});
  lists.push_back({1.0, 0x1p-53, 0x1p-900});
  lists.push_back({-1.0, -0x1p-53, 0x1p-1074});
  // Only subnormals; a sum that cancels to zero; a sum past the largest double.
  lists.push_back({0x1p-1074, 0x1p-1070, -0x1p-1073});
  lists.push_back({0x1p1000, -0x1p1000, 0x1p-1000, -0x1p-1000});
  lists.push_back({0x1.fffffffffffffp1023, 0x1p970});
  lists.push_back({0x1.fffffffffffffp1023, 0x1p969});
  lists.push_back({std::numeric_limits<double>::infinity(), 1.0});
  return lists;
}

TEST(ExactSum, EqualsThePlainExactReferenceInAnyOrderAndSplit) {
  for (const std::vector<double>& terms : AdversarialTermLists()) {
    BitSum reference;
    for (double t : terms) reference.Add(t);
    const double want = reference.Rounded();
    plstats::ExactSum forward, backward, parts[3], merged;
    for (size_t i = 0; i < terms.size(); ++i) {
      forward.Add(terms[i]);
      backward.Add(terms[terms.size() - 1 - i]);
      parts[i % 3].Add(terms[i]);
    }
    for (auto& p : parts) merged.Merge(p);
    SCOPED_TRACE(testing::Message() << terms.size() << " terms, first " << terms[0]);
    EXPECT_TRUE(SameBits(forward.Round(), want)) << forward.Round() << " against " << want;
    EXPECT_TRUE(SameBits(backward.Round(), want));
    EXPECT_TRUE(SameBits(merged.Round(), want));
  }
  // Integer multiples and products enter exactly too.
  plstats::ExactSum s;
  BitSum reference;
  s.AddScaled(-(int64_t{1} << 62) - 12345, -40);
  reference.Add(std::ldexp(-static_cast<double>(int64_t{1} << 62), -40));
  reference.Add(std::ldexp(-12345.0, -40));
  s.AddProduct(1.0 + 0x1p-30, 1.0 + 0x1p-29);
  reference.Add(1.0 + 0x1p-29 + 0x1p-30);
  reference.Add(0x1p-59);
  EXPECT_TRUE(SameBits(s.Round(), reference.Rounded()));
}

// ---- exact sums of float images ----------------------------------------------------------------

// An image whose left-to-right sums lose bits: values from 1e-30 up to the largest measured
// magnitude (1e18) of both signs with cancelling giants, non-finite values and values too large
// to measure (left out), alpha below the threshold and not a number.
ImagePtr AdversarialImage(int64_t w, int64_t h, uint32_t seed) {
  ImagePtr img = NewImage(w, h, 4, kPLPixelFloat);
  Rand15 r(Spread(seed));
  for (int64_t y = 0; y < h; ++y)
    for (int64_t x = 0; x < w; ++x) {
      for (int c = 0; c < 3; ++c) {
        const float m = 1.0f + r.Next() / 32768.0f;
        float v = std::ldexp(m, -100 + r.Next() % 159) * (r.Next() & 1 ? -1.0f : 1.0f);
        if ((x + c) % 7 == 3) v = (y & 1 ? -1.0f : 1.0f) * 1e18f; // cancels row by row
        if ((x * 31 + y * 17 + c) % 97 == 0) v = c == 1 ? NAN : INFINITY;
        if ((x * 13 + y * 5 + c) % 89 == 0) v = c == 0 ? -3e38f : 1.5e18f;
        At<float>(*img, x, y, c) = v;
      }
      const int a = (x + 3 * y) % 13;
      At<float>(*img, x, y, 3) = a == 0 ? NAN : a < 3 ? 0.25f : 1.0f;
    }
  return img;
}

// The sums' kernels a test runs (each where the processor has it; the widest it has otherwise).
constexpr int32_t kEveryKernel[] = {kPLSimdAVX512, kPLSimdAVX2, kPLSimdBaseline};
const char* KernelName(int32_t k) {
  return k == kPLSimdAVX512 ? "widest kernels"
         : k == kPLSimdAVX2 ? "AVX2 kernels"
                            : "baseline kernels";
}

// Tame content (what the fixed-point kernels take) with a few wild rows and single wild values
// (what sends their stretch of a row to the bins), rows wider than one stretch.
ImagePtr MostlyTameImage(int64_t w, int64_t h, uint32_t seed) {
  ImagePtr img = NewImage(w, h, 4, kPLPixelFloat);
  Rand15 r(Spread(seed));
  for (int64_t y = 0; y < h; ++y)
    for (int64_t x = 0; x < w; ++x) {
      for (int c = 0; c < 3; ++c) At<float>(*img, x, y, c) = r.Unit() * 1.5f - 0.25f;
      At<float>(*img, x, y, 3) = (x + y) % 5 ? 1.0f : 0.0f;
    }
  At<float>(*img, 2100, 3, 1) = 4096.0f; // beyond the first level's range
  At<float>(*img, 7, 11, 0) = 0x1p-80f;  // below the finer level's last place
  At<float>(*img, 2200, 17, 2) = -0.0f;  // a remainder of -0
  At<float>(*img, 9, 23, 0) = INFINITY;  // not counted
  At<float>(*img, 2150, 5, 2) = 3e38f;   // too large to count
  At<float>(*img, 13, 29, 3) = NAN;      // an alpha that never counts, over a wild value
  At<float>(*img, 13, 29, 1) = NAN;
  return img;
}

TEST(ExactColourSums, CountedPixelsOfAdversarialImagesAtEveryThreadCount) {
  const float threshold = 0.5f;
  struct Case {
    int64_t w, h;
    bool tame;
  };
  // 2301: a stretch of an odd count of pixels, which the pairing kernel ends on its own.
  for (const Case& k : {Case{1, 1, false}, Case{37, 3, false}, Case{101, 203, false},
                        Case{2300, 40, true}, Case{2301, 31, true}}) {
    const int64_t w = k.w, h = k.h;
    ImagePtr img =
        k.tame ? MostlyTameImage(w, h, 5u) : AdversarialImage(w, h, static_cast<uint32_t>(w * h));
    const CountedSums want = ExactCountedSums(*img, threshold);
    for (int32_t threads : {1, 3, 8})
      for (const int32_t kernels : kEveryKernel) {
        Processors guard(threads);
        const PLScopedKernelLevel held(PLKernelFamily::ColourSums, kernels);
        SCOPED_TRACE(testing::Message()
                     << w << "x" << h << ", threads " << threads << ", " << KernelName(kernels));
        const plstats::ChannelSums s = plstats::SumCounted(*img, threshold);
        double q[3];
        plstats::SumSquaredDistances(*img, threshold, want.mean, q);
        for (int c = 0; c < 3; ++c) {
          EXPECT_TRUE(SameBits(s.sum[c], want.sum[c])) << s.sum[c] << " against " << want.sum[c];
          EXPECT_EQ(s.count[c], want.count[c]);
          EXPECT_TRUE(SameBits(q[c], want.squares[c])) << q[c] << " against " << want.squares[c];
        }
      }
  }
}

// The alpha test that rides along with the sums and the means: true only when every alpha holds
// the bits of 1.0f, whichever kernel (bounded lanes, fixed point or bins) a pixel's stretch went
// through, and the sums and means of an opaque image are those of the plain call.
TEST(ExactColourSums, AlphaTestInTheMeasuringPass) {
  const int64_t w = 2300, h = 40;
  ImagePtr img = MostlyTameImage(w, h, 9u);
  for (int64_t y = 0; y < h; ++y)
    for (int64_t x = 0; x < w; ++x) At<float>(*img, x, y, 3) = 1.0f;
  struct Spoiler {
    int64_t x, y;
    float alpha;
  };
  const Spoiler spoilers[] = {
      {-1, 0, 1.0f},          // none: opaque
      {500, 20, 0.99999994f}, // a tame stretch, one ulp short
      {2100, 3, 0.5f},        // the stretch the wild value sends to the bins
      {w - 1, h - 1, NAN},    // the very last pixel
      {0, 0, -1.0f},          // the first, beyond 1 in magnitude and negative
      {1000, 30, 1.0000001f}, // above 1
  };
  const plstats::ChannelSums plain = plstats::SumCounted(*img, 0.5f);
  for (const Spoiler& sp : spoilers) {
    if (sp.x >= 0) At<float>(*img, sp.x, sp.y, 3) = sp.alpha;
    for (int32_t threads : {1, 3, 8})
      for (const int32_t kernels : kEveryKernel) {
        Processors guard(threads);
        const PLScopedKernelLevel held(PLKernelFamily::ColourSums, kernels);
        SCOPED_TRACE(testing::Message() << "spoiler at " << sp.x << "," << sp.y << ", threads "
                                        << threads << ", " << KernelName(kernels));
        bool full = sp.x >= 0, meansFull = sp.x >= 0;
        const plstats::ChannelSums s = plstats::SumCounted(*img, 0.5f, &full);
        const plstats::ChannelMeans means = plstats::MeansCounted(*img, 0.5f, &meansFull);
        EXPECT_EQ(full, sp.x < 0);
        EXPECT_EQ(meansFull, sp.x < 0);
        if (sp.x < 0) {
          for (int c = 0; c < 3; ++c) {
            EXPECT_TRUE(SameBits(s.sum[c], plain.sum[c]));
            EXPECT_EQ(s.count[c], plain.count[c]);
            EXPECT_TRUE(
                SameBits(means.mean[c], plstats::MeanOfChannel(plain.sum[c], plain.count[c])));
            EXPECT_EQ(means.count[c], plain.count[c]);
          }
        }
      }
    if (sp.x >= 0) At<float>(*img, sp.x, sp.y, 3) = 1.0f;
  }
}

// The means and deviations from bounded double sums against those of the exact sums, to the bit:
// images whose stretches go all three roads (bounded lanes, exact fixed point, bins), rows
// starting off a 64-byte boundary by whole pixels and by less than a pixel, and a mean and a
// deviation whose lane sums land on a rounding tie of the float the exact sum passes (the bound
// must send them to the exact sums), at every thread count and kernel.
ImagePtr SmoothImage(int64_t w, int64_t h, uint32_t seed) {
  ImagePtr img = NewImage(w, h, 4, kPLPixelFloat);
  Rand15 r(Spread(seed));
  for (int64_t y = 0; y < h; ++y)
    for (int64_t x = 0; x < w; ++x) {
      for (int c = 0; c < 3; ++c) At<float>(*img, x, y, c) = r.Unit() * (c == 2 ? -3.0f : 1.0f);
      At<float>(*img, x, y, 3) = (x * 7 + y) % 11 ? 1.0f : 0.0f;
    }
  At<float>(*img, 3, 0, 0) = 0x1p-140f; // a subnormal
  At<float>(*img, 5, 1, 1) = -0.0f;
  // Lone values that are not measured, each alone in its stretch, at each place of a step of four
  // pixels (rows start on a step; shifted copies move them).
  struct Lone {
    int64_t x, y;
    int c;
    float v;
  };
  // Values beyond the largest measured magnitude are left out as those are.
  for (const Lone& l :
       {Lone{3, 0, 0, NAN}, Lone{7, 1, 1, -INFINITY}, Lone{2051, 2, 2, NAN}, Lone{4, 3, 0, NAN},
        Lone{2, 4, 1, INFINITY}, Lone{1, 5, 2, NAN}, Lone{6, 2, 0, 1.0000001e18f},
        Lone{2049, 3, 1, -3e30f}, Lone{0, 4, 2, 2e18f}}) {
    if (l.x >= w || l.y >= h) continue;
    At<float>(*img, l.x, l.y, l.c) = l.v;
    At<float>(*img, l.x, l.y, 3) = 1.0f;
  }
  return img;
}

// The exact sums' image: red's left-to-right sum loses every tiny value after the ones, and
// lands just below the tie between 0.5 and the next float up, which the exact sum passes.
ImagePtr TieImage() {
  ImagePtr img = NewImage(2048, 2, 4, kPLPixelFloat);
  for (int64_t y = 0; y < 2; ++y)
    for (int64_t x = 0; x < 2048; ++x)
      Set<float>(*img, x, y, {x < 1024 ? 1.0f : 0x1p-46f, 0.25f, 1.0f / 3.0f, 1.0f});
  At<float>(*img, 0, 0, 0) = 1.0f + 0x1p-13f;
  // Short of the tie by less than the lost values and more than a bound far too small.
  At<float>(*img, 1024, 0, 0) = -0x1p-37f;
  return img;
}

// Red's squared distances from its mean 0 (values in pairs of opposite sign) summed left to
// right lose every tiny value's square after the others and land just below a tie between two
// floats of the variance, which the exact sum passes: 1024 values of magnitude 1 give
// 0.25, pairs of 2^-1 and of 2^-6 move it by 2^-13 and 2^-23 each to a variance whose square
// root and its neighbour's differ, two pairs of 2^-8 add nearly half a unit of its last place,
// and 2048 values of 2^-24 the rest.
ImagePtr VarianceTieImage() {
  for (int coarse = 0; coarse < 64; ++coarse)
    for (int fine = 0; fine < 64; ++fine) {
      const float variance =
          0.25f + static_cast<float>(coarse) * 0x1p-13f + static_cast<float>(fine) * 0x1p-23f;
      if (std::sqrt(variance) == std::sqrt(std::nextafter(variance, 1.0f))) continue;
      ImagePtr img = NewImage(2048, 2, 4, kPLPixelFloat);
      for (int64_t y = 0; y < 2; ++y) {
        // The pairs split between the rows.
        const int64_t c = y == 0 ? coarse / 2 : coarse - coarse / 2;
        const int64_t f = y == 0 ? fine / 2 : fine - fine / 2;
        for (int64_t x = 0; x < 2048; ++x) {
          const float sign = x % 2 ? -1.0f : 1.0f;
          // The first pair of 2^-8 a last place short: the sum falls just below the tie.
          const float v = x < 512                 ? sign
                          : x < 514               ? sign * (y == 0 ? 0x1.fffffep-9f : 0x1p-8f)
                          : x < 514 + 2 * c       ? sign * 0.5f
                          : x < 514 + 2 * (c + f) ? sign * 0x1p-6f
                          : x < 1024              ? 0.0f
                                                  : sign * 0x1p-24f;
          Set<float>(*img, x, y, {v, 0.25f, -0.5f, 1.0f});
        }
      }
      return img;
    }
  return nullptr;
}

// The same pixels in rows that start `offset` bytes past a 64-byte boundary.
struct ShiftedCopy {
  std::vector<uint8_t> bytes;
  std::unique_ptr<PLImage> image;
  ShiftedCopy(const PLImage& from, size_t offset) {
    const int64_t rowBytes = from.width * 16 + 64;
    bytes.resize(static_cast<size_t>(rowBytes * from.height) + 128);
    const size_t start = (64 - reinterpret_cast<uintptr_t>(bytes.data()) % 64) % 64 + offset;
    image = std::make_unique<PLImage>(bytes.data() + start, from.width, from.height, rowBytes, 4,
                                      kPLPixelFloat, 0);
    for (int64_t y = 0; y < from.height; ++y)
      std::memcpy(image->RawPixelAddress(0, y), from.RawPixelAddress(0, y),
                  static_cast<size_t>(from.width) * 16);
  }
};

TEST(ExactColourSums, MeansAndDeviationsOfBoundedSumsEqualThoseOfTheExactSums) {
  {
    // The cases are ones: a plain double sum gives the other float.
    ImagePtr tie = TieImage();
    double plain = 0.0;
    for (int64_t y = 0; y < 2; ++y)
      for (int64_t x = 0; x < 2048; ++x) plain += At<float>(*tie, x, y, 0);
    const plstats::ChannelSums exact = plstats::SumCounted(*tie, 0.5f);
    ASSERT_EQ(plstats::MeanOfChannel(exact.sum[0], exact.count[0]), 0.5f + 0x1p-24f);
    ASSERT_EQ(plstats::MeanOfChannel(plain, exact.count[0]), 0.5f);
    ImagePtr variance = VarianceTieImage();
    ASSERT_TRUE(variance);
    const double centre[3] = {0.0, 0.25, -0.5};
    double q[3], squares = 0.0;
    plstats::SumSquaredDistances(*variance, 0.5f, centre, q);
    for (int64_t y = 0; y < 2; ++y)
      for (int64_t x = 0; x < 2048; ++x)
        squares +=
            static_cast<double>(At<float>(*variance, x, y, 0)) * At<float>(*variance, x, y, 0);
    ASSERT_NE(plstats::DeviationOf(q[0], 4096), plstats::DeviationOf(squares, 4096));
  }
  std::vector<std::pair<const char*, ImagePtr>> images;
  images.emplace_back("adversarial 1x1", AdversarialImage(1, 1, 1u));
  images.emplace_back("adversarial 101x203", AdversarialImage(101, 203, 20503u));
  images.emplace_back("mostly tame 2301x31", MostlyTameImage(2301, 31, 5u));
  images.emplace_back("smooth 4099x5", SmoothImage(4099, 5, 3u));
  images.emplace_back("smooth 3x7", SmoothImage(3, 7, 4u));
  images.emplace_back("tie", TieImage());
  images.emplace_back("variance tie", VarianceTieImage());
  {
    // Lanes short enough that a value beyond the largest measured magnitude, were it summed,
    // would leave a bound too small to send the channel to the exact sums.
    ImagePtr unmeasured = NewImage(5, 1, 4, kPLPixelFloat);
    for (int64_t x = 0; x < 5; ++x) Set<float>(*unmeasured, x, 0, {0.25f, -0.5f, 0.75f, 1.0f});
    At<float>(*unmeasured, 1, 0, 0) = 2e18f;
    At<float>(*unmeasured, 4, 0, 2) = -1.0000001e18f;
    images.emplace_back("unmeasured 5x1", std::move(unmeasured));
    // Its neighbours: the largest measured magnitude itself and the float just below it are
    // summed, the float just above is not.
    ImagePtr edge = NewImage(5, 1, 4, kPLPixelFloat);
    for (int64_t x = 0; x < 5; ++x) Set<float>(*edge, x, 0, {0.25f, -0.5f, 0.75f, 1.0f});
    At<float>(*edge, 0, 0, 0) = kPLLargestMeasuredValue;
    At<float>(*edge, 2, 0, 1) = -std::nextafter(kPLLargestMeasuredValue, 0.0f);
    At<float>(*edge, 3, 0, 2) = std::nextafter(kPLLargestMeasuredValue, INFINITY);
    images.emplace_back("measured edge 5x1", std::move(edge));
  }
  for (const auto& [name, original] : images)
    for (size_t offset : {size_t{0}, size_t{16}, size_t{48}, size_t{4}}) {
      const ShiftedCopy copy(*original, offset);
      const PLImage& img = *copy.image;
      const plstats::ChannelSums exact = plstats::SumCounted(img, 0.5f);
      double centre[3], q[3];
      for (int c = 0; c < 3; ++c) centre[c] = plstats::DeviationMean(exact.sum[c], exact.count[c]);
      plstats::SumSquaredDistances(img, 0.5f, centre, q);
      for (int32_t threads : {1, 3, 8})
        for (const int32_t kernels : kEveryKernel) {
          Processors guard(threads);
          const PLScopedKernelLevel held(PLKernelFamily::ColourSums, kernels);
          SCOPED_TRACE(testing::Message()
                       << name << ", rows " << offset << " bytes past 64, threads " << threads
                       << ", " << KernelName(kernels));
          const plstats::ChannelMeans means = plstats::MeansCounted(img, 0.5f);
          float deviations[3];
          plstats::DeviationsCounted(img, 0.5f, centre, exact.count, deviations);
          for (int c = 0; c < 3; ++c) {
            const float want = plstats::MeanOfChannel(exact.sum[c], exact.count[c]);
            EXPECT_TRUE(SameBits(means.mean[c], want)) << means.mean[c] << " against " << want;
            EXPECT_EQ(means.count[c], exact.count[c]);
            const float deviation = plstats::DeviationOf(q[c], exact.count[c]);
            EXPECT_TRUE(SameBits(deviations[c], deviation))
                << deviations[c] << " against " << deviation;
          }
        }
    }
}

// ---- statistics from levels ----------------------------------------------------------------------

struct LevelCase {
  int32_t type;
  int64_t w, h;
  float threshold;
  int alpha; // 0 opaque, 1 random, 2 none above 0
};

// Runs check at every level the level sums' kernels have (each the processor runs).
template <class Check> void AtEveryLevelSumsKernel(Check check) {
  vtest::AtEveryKernelLevel(PLKernelFamily::LevelSums, check);
}

TEST(LevelStatistics, EqualTheFloatPathOfTheConvertedImageToTheBit) {
  const LevelCase cases[] = {
      {kPLPixel8, 1, 1, 0.0f, 0},
      {kPLPixel8, 3, 5, 0.5f, 1},
      {kPLPixel8, 257, 131, 0.01f, 1},
      {kPLPixel8, 640, 360, 0.0f, 0},
      {kPLPixel8, 33, 40, 0.5f, 2},
      {kPLPixel8, 31, 17, 1.5f, 0},
      {kPLPixel16, 1, 1, 0.0f, 0},
      {kPLPixel16, 7, 3, 0.5f, 1},
      {kPLPixel16, 259, 101, 0.01f, 1},
      {kPLPixel16, 320, 180, 1.0f, 0},
      // Enough pixels for 16-bit histograms on more than one worker.
      {kPLPixel16, 1031, 800, 0.01f, 1},
  };
  for (const LevelCase& c : cases) {
    ImagePtr levels = NewImage(c.w, c.h, 4, c.type);
    Rand15 r(Spread(static_cast<uint32_t>(c.w * 7 + c.h)));
    const int full = c.type == kPLPixel8 ? 255 : 65535;
    for (int64_t y = 0; y < c.h; ++y)
      for (int64_t x = 0; x < c.w; ++x)
        for (int k = 0; k < 4; ++k) {
          // Colour over the whole range but bunched, so that some levels are frequent.
          int v = c.type == kPLPixel8 ? r.Next() & 255 : (r.Next() * 2 + (r.Next() & 1));
          if (k < 3 && (x + y) % 5 == 0) v = full / 3;
          if (k == 3) v = c.alpha == 0 ? full : c.alpha == 2 ? 0 : v;
          if (c.type == kPLPixel8)
            At<uint8_t>(*levels, x, y, k) = static_cast<uint8_t>(v);
          else
            At<uint16_t>(*levels, x, y, k) = static_cast<uint16_t>(v);
        }
    ImagePtr floats = NewImage(c.w, c.h, 4, kPLPixelFloat);
    ASSERT_EQ(floats->RectCopyConvert(0, 0, levels.get(), 0, 0, c.w, c.h), 0);
    float means[3], dm[3], dd[3];
    ASSERT_EQ(PLChannelMeans(floats.get(), &means[0], &means[1], &means[2], c.threshold), 0);
    PLChannelMeanAndDeviation(floats.get(), c.threshold, dm, dd);
    const plstats::ChannelSums sums = plstats::SumCounted(*floats, c.threshold);
    const float scale = floats->maxValue / levels->maxValue;
    for (int32_t threads : {1, 3, 8}) {
      Processors guard(threads);
      SCOPED_TRACE(testing::Message()
                   << "type " << c.type << " " << c.w << "x" << c.h << " threshold " << c.threshold
                   << " alpha " << c.alpha << " threads " << threads);
      const plstats::LevelStatistics s =
          plstats::MeasureLevels(levels.get(), scale, c.threshold, true);
      // The means alone: from level sums (8-bit ones where the processor has the wide kernel),
      // at every kernel level, or from the histograms.
      for (const bool wide : {true, false}) {
        AtEveryLevelSumsKernel([&] {
          const PLScopedKernelLevel road(PLKernelFamily::LevelMeansFromSums,
                                         wide ? kPLSimdAVX512 : kPLSimdPlainRoad);
          const plstats::LevelStatistics ms =
              plstats::MeasureLevels(levels.get(), scale, c.threshold, false);
          for (int k = 0; k < 3; ++k) {
            EXPECT_EQ(ms.count[k], sums.count[k]) << "wide " << wide;
            EXPECT_TRUE(SameBits(ms.sum[k], sums.sum[k]))
                << ms.sum[k] << " against " << sums.sum[k];
            EXPECT_TRUE(SameBits(ms.means[k], means[k]));
          }
        });
      }
      for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(s.count[k], sums.count[k]);
        EXPECT_TRUE(SameBits(s.sum[k], sums.sum[k])) << s.sum[k] << " against " << sums.sum[k];
        EXPECT_TRUE(SameBits(s.means[k], means[k]));
        EXPECT_TRUE(SameBits(s.deviationMeans[k], dm[k]));
        EXPECT_TRUE(SameBits(s.deviations[k], dd[k])) << s.deviations[k] << " against " << dd[k];
      }
    }
  }
}

// The alpha test read from the histograms' own pass: full only when every alpha is at the top
// level; an opaque image's statistics are those of the plain call.
TEST(LevelStatistics, AlphaTestInTheSamePass) {
  for (const int32_t type : {kPLPixel8, kPLPixel16}) {
    const int64_t w = 301, h = 97;
    ImagePtr img = NewImage(w, h, 4, type);
    const int full = type == kPLPixel8 ? 255 : 65535;
    Rand15 r(Spread(static_cast<uint32_t>(type + 3)));
    auto set = [&](int64_t x, int64_t y, int k, int v) {
      if (type == kPLPixel8)
        At<uint8_t>(*img, x, y, k) = static_cast<uint8_t>(v);
      else
        At<uint16_t>(*img, x, y, k) = static_cast<uint16_t>(v);
    };
    for (int64_t y = 0; y < h; ++y)
      for (int64_t x = 0; x < w; ++x) {
        for (int k = 0; k < 3; ++k) set(x, y, k, (r.Next() * 2 + 1) & full);
        set(x, y, 3, full);
      }
    const float scale = 1.0f / static_cast<float>(full);
    const plstats::LevelStatistics plain = plstats::MeasureLevels(img.get(), scale, 0.5f, true);
    // (-1: none) an alpha one level short at the first, a middle and the last pixel, or at 0.
    const struct {
      int64_t x, y;
      int alpha;
    } spoilers[] = {{-1, 0, 0}, {0, 0, full - 1}, {150, 50, full - 1}, {w - 1, h - 1, 0}};
    for (const auto& sp : spoilers) {
      if (sp.x >= 0) set(sp.x, sp.y, 3, sp.alpha);
      for (int32_t threads : {1, 3, 8}) {
        Processors guard(threads);
        SCOPED_TRACE(testing::Message() << "type " << type << " spoiler at " << sp.x << "," << sp.y
                                        << " threads " << threads);
        bool alphaFull = sp.x >= 0;
        const plstats::LevelStatistics s =
            plstats::MeasureLevels(img.get(), scale, 0.5f, true, &alphaFull);
        EXPECT_EQ(alphaFull, sp.x < 0);
        // The means alone (8-bit: from level sums where the processor can), same test.
        bool meansFull = sp.x >= 0;
        const plstats::LevelStatistics m =
            plstats::MeasureLevels(img.get(), scale, 0.5f, false, &meansFull);
        EXPECT_EQ(meansFull, sp.x < 0);
        if (sp.x < 0) {
          for (int k = 0; k < 3; ++k) {
            EXPECT_EQ(m.count[k], plain.count[k]);
            EXPECT_TRUE(SameBits(m.means[k], plain.means[k]));
          }
        }
        if (sp.x < 0) {
          for (int k = 0; k < 3; ++k) {
            EXPECT_EQ(s.count[k], plain.count[k]);
            EXPECT_TRUE(SameBits(s.means[k], plain.means[k]));
            EXPECT_TRUE(SameBits(s.deviations[k], plain.deviations[k]));
          }
        }
      }
      if (sp.x >= 0) set(sp.x, sp.y, 3, full);
    }
  }
}

// Level sums against histograms at scales other than the converting copy's: whole, awkward,
// large enough that a level's rounding no longer fits the sums (or the values overflow), and
// subnormal (these take the histograms either way).
TEST(LevelStatistics, LevelSumsAgreeWithTheHistogramsAtOtherScales) {
  for (const int32_t type : {kPLPixel8, kPLPixel16}) {
    const int64_t w = 83, h = 29;
    const int full = type == kPLPixel8 ? 255 : 65535;
    ImagePtr img = NewImage(w, h, 4, type);
    Rand15 r(Spread(77u + static_cast<uint32_t>(type)));
    for (int64_t y = 0; y < h; ++y)
      for (int64_t x = 0; x < w; ++x)
        for (int k = 0; k < 4; ++k) {
          const int v = k == 3 && y % 2 ? full : (r.Next() * 2 + (r.Next() & 1)) & full;
          if (type == kPLPixel8)
            At<uint8_t>(*img, x, y, k) = static_cast<uint8_t>(v);
          else
            At<uint16_t>(*img, x, y, k) = static_cast<uint16_t>(v);
        }
    for (const float scale :
         {1.0f, 0.3f, 1.0f / static_cast<float>(full), 3.0e38f / 255.0f, 1.0e-40f}) {
      for (const float threshold : {0.0f, 0.3f * scale * static_cast<float>(full / 2)}) {
        SCOPED_TRACE(testing::Message()
                     << "type " << type << " scale " << scale << " threshold " << threshold);
        // The widest kernel first at each scale: the 16-bit E(l), which it works out in its
        // lanes, are made only once a row with an alpha that is not full asks for them.
        const plstats::LevelStatistics widestFirst =
            plstats::MeasureLevels(img.get(), scale, threshold, false);
        const plstats::LevelStatistics counted = [&] {
          const PLScopedKernelLevel histograms(PLKernelFamily::LevelMeansFromSums,
                                               kPLSimdPlainRoad);
          return plstats::MeasureLevels(img.get(), scale, threshold, false);
        }();
        auto same = [&](const plstats::LevelStatistics& wide) {
          for (int k = 0; k < 3; ++k) {
            EXPECT_EQ(wide.count[k], counted.count[k]);
            EXPECT_TRUE(SameBits(wide.sum[k], counted.sum[k]))
                << wide.sum[k] << " against " << counted.sum[k];
            EXPECT_TRUE(SameBits(wide.means[k], counted.means[k]));
          }
        };
        same(widestFirst);
        AtEveryLevelSumsKernel(
            [&] { same(plstats::MeasureLevels(img.get(), scale, threshold, false)); });
      }
    }
  }
}

// Opaque images through the level sums' kernels against the histograms: every level once in
// each channel (each level's rounding in the sums), and rows of the top level long enough to
// fill the kernels' narrow lanes to the brim more than once.
TEST(LevelStatistics, LevelSumsOfEveryLevelAndOfLongTopRows) {
  struct SumsCase {
    int32_t type;
    int64_t w, h;
    bool ramp; // else every colour at the top level
  } cases[] = {{kPLPixel8, 67, 4, true},
               {kPLPixel16, 257, 256, true},
               {kPLPixel8, 2 * 4096 + 5, 2, false},
               {kPLPixel16, 8 * 32768 + 3, 1, false}};
  for (const SumsCase& c : cases) {
    const int full = c.type == kPLPixel8 ? 255 : 65535;
    ImagePtr img = NewImage(c.w, c.h, 4, c.type);
    for (int64_t y = 0; y < c.h; ++y)
      for (int64_t x = 0; x < c.w; ++x) {
        const int64_t i = y * c.w + x;
        const int v[4] = {c.ramp ? static_cast<int>(i & full) : full,
                          c.ramp ? static_cast<int>((i * 40503 + 11) & full) : full,
                          c.ramp ? full - static_cast<int>(i & full) : full, full};
        for (int k = 0; k < 4; ++k) {
          if (c.type == kPLPixel8)
            At<uint8_t>(*img, x, y, k) = static_cast<uint8_t>(v[k]);
          else
            At<uint16_t>(*img, x, y, k) = static_cast<uint16_t>(v[k]);
        }
      }
    for (const float scale : {1.0f / static_cast<float>(full), 0.3f, 1.0f}) {
      SCOPED_TRACE(testing::Message()
                   << "type " << c.type << " " << c.w << "x" << c.h << " scale " << scale);
      const plstats::LevelStatistics counted = [&] {
        const PLScopedKernelLevel histograms(PLKernelFamily::LevelMeansFromSums, kPLSimdPlainRoad);
        return plstats::MeasureLevels(img.get(), scale, 0.0f, false);
      }();
      AtEveryLevelSumsKernel([&] {
        bool alphaFull = false;
        const plstats::LevelStatistics s =
            plstats::MeasureLevels(img.get(), scale, 0.0f, false, &alphaFull);
        EXPECT_TRUE(alphaFull);
        for (int k = 0; k < 3; ++k) {
          EXPECT_EQ(s.count[k], c.w * c.h);
          EXPECT_TRUE(SameBits(s.sum[k], counted.sum[k]))
              << s.sum[k] << " against " << counted.sum[k];
          EXPECT_TRUE(SameBits(s.means[k], counted.means[k]));
        }
      });
    }
  }
}

TEST(LevelStatistics, Refusals) {
  ImagePtr u8 = NewImage(4, 4, 4, kPLPixel8), f = NewImage(4, 4, 4, kPLPixelFloat),
           three = NewImage(4, 4, 3, kPLPixel8), empty = NewImage(0, 0, 4, kPLPixel16);
  ImagePtr missing = PixelLessImage(16, 16, 4, kPLPixel8);
  const float scale = 1.0f / 255.0f;
  struct Refusal {
    PLImage* image;
    float scale;
    bool deviations;
  } refusals[] = {{nullptr, scale, true},     {f.get(), scale, true},
                  {three.get(), scale, true}, {missing.get(), scale, true},
                  {u8.get(), 0.0f, true},     {u8.get(), -scale, false},
                  {u8.get(), NAN, true},      {u8.get(), INFINITY, false}};
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(testing::Message() << "refusal " << (&r - refusals));
    EXPECT_EQ(Code([&] { plstats::MeasureLevels(r.image, r.scale, 0.0f, r.deviations); }),
              kPLErrInvalid);
  }
  // No pixel: nothing counts, means and deviations 0.
  const plstats::LevelStatistics s =
      plstats::MeasureLevels(empty.get(), 1.0f / 65535.0f, 0.0f, true);
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(s.count[k], 0);
    EXPECT_EQ(s.means[k], 0.0f);
    EXPECT_EQ(s.deviations[k], 0.0f);
  }
}

} // namespace
