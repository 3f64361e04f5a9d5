// Exactly rounded channel sums of float images, and the same statistics taken from the levels of
// 8-bit and 16-bit images (LevelStatistics.h).
//
// Every worker gathers integers only (fixed-point multiples, mantissas by exponent, or level
// counts), so merging the workers' parts is exact and the result is that of the real sum,
// rounded once: the same at any thread count and in either instruction set.
#include <algorithm>
#include <atomic>
#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include <bit>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "ColourStatsRows.h"
#include "core/ClaimedBands.h"
#include "ExactSum.h"
#include "LevelStatistics.h"
#include "core/SimdLevel.h"
#include "core/WorkingMemory.h"

using namespace plstats;

namespace {

// ---- the fast path: fixed point in int64 lanes -----------------------------------------------
//
// Adding a value v to C = 1.5 x 2^(52 - S) rounds it to a multiple of 2^-S while the sum stays in
// C's binade, and the bits of that double, less C's, are the multiple as an integer: one vector
// add gives a term of an exact fixed-point sum. The rounding error (v - ((v + C) - C), exact)
// goes through the next, finer level the same way; a value whose last level leaves a remainder,
// or that lies outside the first level's range (non-finite ones too), sends its segment to the
// bins below. Integer lanes add modulo 2^64; a segment's sums fit int64 (at most 2^11 terms
// below 2^51 each), so the biases come off at its end.

using V4d = double __attribute__((vector_size(32)));
using V4l = int64_t __attribute__((vector_size(32)));
using V4u = uint64_t __attribute__((vector_size(32)));
using V4f = float __attribute__((vector_size(16)));
using V4i = int32_t __attribute__((vector_size(16)));

constexpr int64_t kSegment = 2048;

// Sums: |v| < 2^11 at 2^-40 (a first-level term below 2^51 in magnitude), the remainder at
// 2^-90: every float from 2^-67 up.
constexpr double kSumC1 = 0x1.8p12, kSumC2 = 0x1.8p-38;
constexpr int32_t kSumS1 = 40, kSumS2 = 90;
// Squares: t < 2^22 at 2^-29, 2^-80 and 2^-131: every double from 2^-79 up.
constexpr double kSqC1 = 0x1.8p23, kSqC2 = 0x1.8p-28, kSqC3 = 0x1.8p-79;
constexpr int32_t kSqS1 = 29, kSqS2 = 80, kSqS3 = 131;

struct Segment {
  const float* p;
  int64_t n;
};

// Channel values of a pixel as doubles, alpha's lane 0, and the lanes' mask (int32 -1 in R, G,
// B when the pixel counts, else 0). Written out in each kernel: a function returning a 32-byte
// vector would differ in ABI between the baseline and the AVX2 kernels.
#define PL_COUNTED_PIXEL(v, keep, p, threshold)                                                  \
  V4f f_;                                                                                        \
  std::memcpy(&f_, p, sizeof f_);                                                                \
  const V4i keep =                                                                               \
      ((threshold) <= __builtin_shufflevector(f_, f_, 3, 3, 3, 3)) & V4i{-1, -1, -1, 0};         \
  const V4d v = __builtin_convertvector(reinterpret_cast<V4f>(reinterpret_cast<V4i>(f_) & keep), V4d)

// Whether every first-level sum stayed in its constant's binade (sign and exponent bits equal to
// the constant's: so the value was in range and finite) and the last level left no remainder
// (an exact zero is +0). The finer levels' sums stay in their binades by construction: each
// takes a remainder of at most half the coarser level's last place.
inline bool Exact(V4u binade, V4u rest) {
  const V4u wrong = (binade >> 52) | rest;
  return (wrong[0] | wrong[1] | wrong[2]) == 0;
}

inline int64_t Unbias(uint64_t sum, int64_t n, double c) {
  return static_cast<int64_t>(sum - static_cast<uint64_t>(n) * std::bit_cast<uint64_t>(c));
}

// The exact sums of one segment's counted R, G, B into sums, and its counted pixels into count;
// false (nothing added) when a value needs the bins. notFull gathers the bits in which an alpha
// differs from 1.0f (an OR, so it costs the pass nothing).
[[gnu::always_inline]] inline bool SumSegmentBody(Segment s, float threshold, ExactSum sums[3],
                                                  int64_t count[3], uint32_t& notFull) {
  V4u a1 = {}, a2 = {}, binade = {}, rest = {};
  V4i counted = {}, differs = {};
  const V4i one = {0, 0, 0, 0x3F800000};
  const V4f threshold4 = {threshold, threshold, threshold, threshold};
  const float* p = s.p;
  for (int64_t x = 0; x < s.n; ++x, p += 4) {
    // The rows stream from memory and the kernel takes many instructions a pixel, so few loads
    // are in flight: ask two kilobytes ahead (half a kilobyte left it waiting on memory).
    __builtin_prefetch(p + 512);
    PL_COUNTED_PIXEL(v, keep, p, threshold4);
    counted -= keep;
    differs |= reinterpret_cast<V4i>(f_) ^ one;
    const V4d a = v + kSumC1;
    const V4d r = v - (a - kSumC1);
    const V4d b = r + kSumC2;
    a1 += reinterpret_cast<V4u>(a);
    a2 += reinterpret_cast<V4u>(b);
    binade |= reinterpret_cast<V4u>(a) ^ std::bit_cast<uint64_t>(kSumC1);
    rest |= reinterpret_cast<V4u>(r - (b - kSumC2));
  }
  notFull |= static_cast<uint32_t>(differs[3]);
  if (!Exact(binade, rest)) return false;
  for (int k = 0; k < 3; ++k) {
    sums[k].AddScaled(Unbias(a1[k], s.n, kSumC1), -kSumS1);
    sums[k].AddScaled(Unbias(a2[k], s.n, kSumC2), -kSumS2);
    count[k] += counted[0];
  }
  return true;
}

[[gnu::always_inline]] inline bool SquareSegmentBody(Segment s, float threshold,
                                                     const double centre[3], ExactSum sums[3]) {
  const V4d mean = {centre[0], centre[1], centre[2], 0.0};
  V4u a1 = {}, a2 = {}, a3 = {}, binade = {}, rest = {};
  const float* p = s.p;
  const V4f threshold4 = {threshold, threshold, threshold, threshold};
  for (int64_t x = 0; x < s.n; ++x, p += 4) {
    __builtin_prefetch(p + 512);
    PL_COUNTED_PIXEL(v, keep, p, threshold4);
    const V4d d = reinterpret_cast<V4d>(reinterpret_cast<V4l>(v - mean) &
                                        __builtin_convertvector(keep, V4l));
    const V4d t = d * d;
    const V4d a = t + kSqC1;
    const V4d r1 = t - (a - kSqC1);
    const V4d b = r1 + kSqC2;
    const V4d r2 = r1 - (b - kSqC2);
    const V4d e = r2 + kSqC3;
    a1 += reinterpret_cast<V4u>(a);
    a2 += reinterpret_cast<V4u>(b);
    a3 += reinterpret_cast<V4u>(e);
    binade |= reinterpret_cast<V4u>(a) ^ std::bit_cast<uint64_t>(kSqC1);
    rest |= reinterpret_cast<V4u>(r2 - (e - kSqC3));
  }
  if (!Exact(binade, rest)) return false;
  for (int k = 0; k < 3; ++k) {
    sums[k].AddScaled(Unbias(a1[k], s.n, kSqC1), -kSqS1);
    sums[k].AddScaled(Unbias(a2[k], s.n, kSqC2), -kSqS2);
    sums[k].AddScaled(Unbias(a3[k], s.n, kSqC3), -kSqS3);
  }
  return true;
}

#undef PL_COUNTED_PIXEL

bool SumSegment(Segment s, float threshold, ExactSum sums[3], int64_t count[3],
                uint32_t& notFull) {
  return SumSegmentBody(s, threshold, sums, count, notFull);
}
bool SquareSegment(Segment s, float threshold, const double mean[3], ExactSum sums[3]) {
  return SquareSegmentBody(s, threshold, mean, sums);
}
#if defined(__x86_64__)
PL_TARGET_AVX2 bool SumSegmentAVX2(Segment s, float threshold, ExactSum sums[3],
                                    int64_t count[3], uint32_t& notFull) {
  return SumSegmentBody(s, threshold, sums, count, notFull);
}
PL_TARGET_AVX2 bool SquareSegmentAVX2(Segment s, float threshold,
                                       const double mean[3], ExactSum sums[3]) {
  return SquareSegmentBody(s, threshold, mean, sums);
}
#endif

#if defined(__x86_64__)
// The same terms two pixels a step, in eight double lanes: the first pixel in lanes 0-3, the
// second in 4-7 (half the instructions a pixel, so twice the loads in flight). An odd last pixel
// takes a step of its own beside a pixel masked out, whose lanes add the constants alone. Lane
// k and lane k + 4 then hold the same channel's terms: their sums join before the biases come
// off.
using V8d = double __attribute__((vector_size(64)));
using V8l = int64_t __attribute__((vector_size(64)));
using V8u = uint64_t __attribute__((vector_size(64)));
using V8f = float __attribute__((vector_size(32)));
using V8i = int32_t __attribute__((vector_size(32)));

constexpr V8i kBothPixels = {-1, -1, -1, 0, -1, -1, -1, 0};
constexpr V8i kFirstPixel = {-1, -1, -1, 0, 0, 0, 0, 0};

// Eight floats: two pixels at p, or an odd last pixel and a masked one.
[[gnu::always_inline]] PL_TARGET_AVX512 inline V8f PairAt(const float* p, bool last) {
  V8f f = {};
  std::memcpy(&f, p, last ? sizeof f / 2 : sizeof f);
  if (last) f[7] = 1.0f; // an alpha of 1 tells nothing to the alpha test
  return f;
}

struct SumLanes {
  V8u a1 = {}, a2 = {}, binade = {}, rest = {};
  V8i counted = {}, differs = {};
};

[[gnu::always_inline]] PL_TARGET_AVX512 inline void SumPair(V8f f, V8i pixels, V8f threshold8,
                                                            SumLanes& l) {
  const V8i one = {0, 0, 0, 0x3F800000, 0, 0, 0, 0x3F800000};
  const V8i keep = (threshold8 <= __builtin_shufflevector(f, f, 3, 3, 3, 3, 7, 7, 7, 7)) & pixels;
  const V8d v = __builtin_convertvector(reinterpret_cast<V8f>(reinterpret_cast<V8i>(f) & keep), V8d);
  l.counted -= keep;
  l.differs |= reinterpret_cast<V8i>(f) ^ one;
  const V8d a = v + kSumC1;
  const V8d r = v - (a - kSumC1);
  const V8d b = r + kSumC2;
  l.a1 += reinterpret_cast<V8u>(a);
  l.a2 += reinterpret_cast<V8u>(b);
  l.binade |= reinterpret_cast<V8u>(a) ^ std::bit_cast<uint64_t>(kSumC1);
  l.rest |= reinterpret_cast<V8u>(r - (b - kSumC2));
}

// Exact (as Exact) in the colour lanes of both pixels.
[[gnu::always_inline]] PL_TARGET_AVX512 inline bool Exact8(V8u binade, V8u rest) {
  const V8u wrong = (binade >> 52) | rest;
  return (wrong[0] | wrong[1] | wrong[2] | wrong[4] | wrong[5] | wrong[6]) == 0;
}

PL_TARGET_AVX512 bool SumSegmentAVX512(Segment s, float threshold, ExactSum sums[3],
                                       int64_t count[3], uint32_t& notFull) {
  SumLanes l;
  const V8f threshold8 = {threshold, threshold, threshold, threshold,
                          threshold, threshold, threshold, threshold};
  const float* p = s.p;
  const int64_t pairs = s.n / 2;
  for (int64_t x = 0; x < pairs; ++x, p += 8) {
    __builtin_prefetch(p + 512);
    SumPair(PairAt(p, false), kBothPixels, threshold8, l);
  }
  if (s.n & 1) SumPair(PairAt(p, true), kFirstPixel, threshold8, l);
  const int64_t terms = 2 * (pairs + (s.n & 1)); // in lanes k and k + 4 together
  notFull |= static_cast<uint32_t>(l.differs[3] | l.differs[7]);
  if (!Exact8(l.binade, l.rest)) return false;
  for (int k = 0; k < 3; ++k) {
    sums[k].AddScaled(Unbias(l.a1[k] + l.a1[k + 4], terms, kSumC1), -kSumS1);
    sums[k].AddScaled(Unbias(l.a2[k] + l.a2[k + 4], terms, kSumC2), -kSumS2);
    count[k] += l.counted[0] + l.counted[4];
  }
  return true;
}

struct SquareLanes {
  V8u a1 = {}, a2 = {}, a3 = {}, binade = {}, rest = {};
};

[[gnu::always_inline]] PL_TARGET_AVX512 inline void SquarePair(V8f f, V8i pixels, V8f threshold8,
                                                               V8d mean, SquareLanes& l) {
  const V8i keep = (threshold8 <= __builtin_shufflevector(f, f, 3, 3, 3, 3, 7, 7, 7, 7)) & pixels;
  const V8d v = __builtin_convertvector(reinterpret_cast<V8f>(reinterpret_cast<V8i>(f) & keep), V8d);
  const V8d d = reinterpret_cast<V8d>(reinterpret_cast<V8l>(v - mean) &
                                      __builtin_convertvector(keep, V8l));
  const V8d t = d * d;
  const V8d a = t + kSqC1;
  const V8d r1 = t - (a - kSqC1);
  const V8d b = r1 + kSqC2;
  const V8d r2 = r1 - (b - kSqC2);
  const V8d e = r2 + kSqC3;
  l.a1 += reinterpret_cast<V8u>(a);
  l.a2 += reinterpret_cast<V8u>(b);
  l.a3 += reinterpret_cast<V8u>(e);
  l.binade |= reinterpret_cast<V8u>(a) ^ std::bit_cast<uint64_t>(kSqC1);
  l.rest |= reinterpret_cast<V8u>(r2 - (e - kSqC3));
}

PL_TARGET_AVX512 bool SquareSegmentAVX512(Segment s, float threshold, const double centre[3],
                                          ExactSum sums[3]) {
  SquareLanes l;
  const V8d mean = {centre[0], centre[1], centre[2], 0.0, centre[0], centre[1], centre[2], 0.0};
  const V8f threshold8 = {threshold, threshold, threshold, threshold,
                          threshold, threshold, threshold, threshold};
  const float* p = s.p;
  const int64_t pairs = s.n / 2;
  for (int64_t x = 0; x < pairs; ++x, p += 8) {
    __builtin_prefetch(p + 512);
    SquarePair(PairAt(p, false), kBothPixels, threshold8, mean, l);
  }
  if (s.n & 1) SquarePair(PairAt(p, true), kFirstPixel, threshold8, mean, l);
  const int64_t terms = 2 * (pairs + (s.n & 1));
  if (!Exact8(l.binade, l.rest)) return false;
  for (int k = 0; k < 3; ++k) {
    sums[k].AddScaled(Unbias(l.a1[k] + l.a1[k + 4], terms, kSqC1), -kSqS1);
    sums[k].AddScaled(Unbias(l.a2[k] + l.a2[k + 4], terms, kSqC2), -kSqS2);
    sums[k].AddScaled(Unbias(l.a3[k] + l.a3[k + 4], terms, kSqC3), -kSqS3);
  }
  return true;
}
#endif

bool UseAVX2() {
#if defined(__x86_64__)
  return PLKernelLevel(PLKernelFamily::ColourSums) >= kPLSimdAVX2;
#else
  return false;
#endif
}

bool UseAVX512() {
#if defined(__x86_64__)
  return PLKernelLevel(PLKernelFamily::ColourSums) >= kPLSimdAVX512;
#else
  return false;
#endif
}

// ---- the general path: integer bins by exponent -----------------------------------------------

// Per channel, the signed 24-bit mantissas of the counted float values by biased exponent (bin
// 255, that of the values that are not finite, stays empty). Two copies (even and odd columns)
// keep successive additions to one bin apart. A bin moves by less than 2^24 an addition, so 2^38
// additions cannot overflow it.
struct FloatBins {
  int64_t bin[2][3][256];
};

// Exponent weight of a float bin: subnormals share the weight of the smallest normal exponent.
inline int32_t FloatBinExponent(int32_t e) { return (e > 0 ? e : 1) - 150; }

void FoldFloatBins(const FloatBins& b, ExactSum sums[3]) {
  for (int k = 0; k < 3; ++k)
    for (int32_t e = 0; e < 255; ++e) {
      sums[k].AddScaled(b.bin[0][k][e], FloatBinExponent(e));
      sums[k].AddScaled(b.bin[1][k][e], FloatBinExponent(e));
    }
}

void SumBins(Segment s, float threshold, FloatBins& b, int64_t count[3], uint32_t& notFull) {
  int64_t counted = 0, left[3] = {0, 0, 0}; // in registers: the bins' stores may alias
  uint32_t differs = 0;
  const float* p = s.p;
  for (int64_t x = 0; x < s.n; ++x, p += 4) {
    differs |= std::bit_cast<uint32_t>(p[3]) ^ 0x3F800000u;
    if (!(threshold <= p[3])) continue;
    ++counted;
    int64_t(&bin)[3][256] = b.bin[x & 1];
    for (int k = 0; k < 3; ++k) {
      const uint32_t bits = std::bit_cast<uint32_t>(p[k]);
      const uint32_t e = (bits >> 23) & 0xff;
      const int64_t m = static_cast<int64_t>((bits & 0x7fffffu) | (uint32_t{e != 0} << 23));
      const int64_t sign = -static_cast<int64_t>(bits >> 31);
      const bool measured = Counted(p[k]);
      bin[k][e] += measured ? (m ^ sign) - sign : 0;
      left[k] += measured ? 0 : 1;
    }
  }
  for (int k = 0; k < 3; ++k) count[k] += counted - left[k];
  notFull |= differs;
}

// Per channel, the 53-bit mantissas of non-negative double terms by biased exponent, split into
// their high 27 and low 26 bits so that 2^36 additions fit a bin. The terms are squares of a
// float's distance from a finite mean (below 2^259), so always finite: bin 2047 stays empty.
struct SquareBins {
  int64_t high[3][2048];
  int64_t low[3][2048];
};

void FoldSquareBins(const SquareBins& b, ExactSum sums[3]) {
  for (int k = 0; k < 3; ++k) {
    for (int32_t e = 0; e < 2047; ++e) {
      const int32_t position = e > 0 ? e - 1 : 0; // of the mantissa's lowest bit, from 2^-1074
      if (b.low[k][e]) sums[k].AddBits(static_cast<uint64_t>(b.low[k][e]), false, position);
      if (b.high[k][e]) sums[k].AddBits(static_cast<uint64_t>(b.high[k][e]), false, position + 26);
    }
  }
}

void SquareBinsOf(Segment s, float threshold, const double mean[3], SquareBins& b) {
  const double m0 = mean[0], m1 = mean[1], m2 = mean[2];
  const float* p = s.p;
  for (int64_t x = 0; x < s.n; ++x, p += 4) {
    if (!(threshold <= p[3])) continue;
    const double d[3] = {Counted(p[0]) ? p[0] - m0 : 0.0, Counted(p[1]) ? p[1] - m1 : 0.0,
                         Counted(p[2]) ? p[2] - m2 : 0.0};
    for (int k = 0; k < 3; ++k) {
      const uint64_t bits = std::bit_cast<uint64_t>(d[k] * d[k]);
      const uint64_t e = bits >> 52; // the sign bit is clear: a square
      const uint64_t m = (bits & ((uint64_t{1} << 52) - 1)) | (uint64_t{e != 0} << 52);
      b.high[k][e] += static_cast<int64_t>(m >> 26);
      b.low[k][e] += static_cast<int64_t>(m & ((uint64_t{1} << 26) - 1));
    }
  }
}

// Segments of every row on the pool: fast(segment, sums, counts) where it can, else
// slow(segment, bins, counts); the bins are cleared on first use and folded before they could
// overflow (headroom: pixels) and at the chunk's end. The workers' exact sums are merged. Every
// sum is exact, so which rows a chunk took plays no part in the result: each chunk claims small
// bands of rows as it becomes free, and a worker the system keeps waiting holds up one band
// rather than a fixed share of the image.
template <class Bins, class Fast, class Slow>
void PooledSums(const PLImage& image, int64_t headroom, void (*fold)(const Bins&, ExactSum*),
                double out[3], int64_t counts[3], Fast fast, Slow slow,
                const std::atomic<bool>* stop = nullptr) {
  out[0] = out[1] = out[2] = 0.0;
  if (counts) counts[0] = counts[1] = counts[2] = 0;
  const int32_t rowCount = plpix::RowCount(image.height);
  if (rowCount < 1 || image.width < 1) return;
  const int32_t n = ThreadCountForRows(rowCount);
  // Everything a worker writes is made here: a worker allocates nothing. Bins are touched only
  // where a segment needs them.
  std::unique_ptr<Bins[]> bins(new Bins[static_cast<size_t>(n)]);
  std::vector<ExactSum> sums(static_cast<size_t>(n) * 3);
  std::vector<int64_t> tally(static_cast<size_t>(n) * 3, 0);
  ClaimedBands claim;
  claim.bands = ClaimedBandCount(n, rowCount);
  claim.rows = rowCount;
  ParallelForRows(n, rowCount, [&](int32_t i, bool, int32_t, int32_t) {
    Bins& b = bins[static_cast<size_t>(i)];
    ExactSum* s = &sums[static_cast<size_t>(i) * 3];
    int64_t* c = &tally[static_cast<size_t>(i) * 3];
    int64_t binned = -1; // pixels in the bins; -1: not cleared yet
    ClaimBands(claim, [&](int32_t, int32_t first, int32_t last) {
      for (int64_t y = first; y <= last; ++y) {
        if (stop && stop->load(std::memory_order_relaxed)) return false;
        const float* row = FloatRow(image, y);
        for (int64_t x = 0; x < image.width; x += kSegment) {
          const Segment seg{row + 4 * x, image.width - x < kSegment ? image.width - x : kSegment};
          if (fast(seg, s, c)) continue;
          if (binned < 0 || binned + seg.n > headroom) {
            if (binned > 0) fold(b, s);
            std::memset(&b, 0, sizeof b);
            binned = 0;
          }
          slow(seg, b, c);
          binned += seg.n;
        }
      }
      return true;
    });
    if (binned > 0) fold(b, s);
  });
  for (int k = 0; k < 3; ++k) {
    ExactSum total;
    for (int32_t i = 0; i < n; ++i) total.Merge(sums[static_cast<size_t>(i) * 3 + k]);
    out[k] = total.Round();
    if (counts)
      for (int32_t i = 0; i < n; ++i) counts[k] += tally[static_cast<size_t>(i) * 3 + k];
  }
}

} // namespace

namespace plstats {

ChannelSums SumCounted(const PLImage& image, float threshold, bool* alphaFull) {
  ChannelSums s;
  const bool avx2 = UseAVX2();
  const bool avx512 = UseAVX512();
  // Set once a segment has seen an alpha other than 1 (only heard when the caller asked).
  std::atomic<bool> notFull{false};
  auto note = [&](uint32_t differs) {
    if (differs && alphaFull) notFull.store(true, std::memory_order_relaxed);
  };
  PooledSums<FloatBins>(
      image, int64_t{1} << 38, &FoldFloatBins, s.sum, s.count,
      [&](Segment seg, ExactSum* sums, int64_t* count) {
        uint32_t differs = 0;
#if defined(__x86_64__)
        const bool exact = avx512 ? SumSegmentAVX512(seg, threshold, sums, count, differs)
                           : avx2 ? SumSegmentAVX2(seg, threshold, sums, count, differs)
                                  : SumSegment(seg, threshold, sums, count, differs);
#else
        const bool exact = SumSegment(seg, threshold, sums, count, differs);
#endif
        // A segment left to the bins tells its alpha there.
        if (exact) note(differs);
        return exact;
      },
      [&](Segment seg, FloatBins& b, int64_t* count) {
        uint32_t differs = 0;
        SumBins(seg, threshold, b, count, differs);
        note(differs);
      },
      alphaFull ? &notFull : nullptr);
  if (alphaFull) *alphaFull = !notFull.load();
  return s;
}

void SumSquaredDistances(const PLImage& image, float threshold, const double mean[3], double q[3]) {
  const bool avx2 = UseAVX2();
  const bool avx512 = UseAVX512();
  const double* m = mean;
  PooledSums<SquareBins>(
      image, int64_t{1} << 36, &FoldSquareBins, q, nullptr,
      [&](Segment seg, ExactSum* sums, int64_t*) {
#if defined(__x86_64__)
        if (avx512) return SquareSegmentAVX512(seg, threshold, m, sums);
        if (avx2) return SquareSegmentAVX2(seg, threshold, m, sums);
#endif
        return SquareSegment(seg, threshold, m, sums);
      },
      [&](Segment seg, SquareBins& b, int64_t*) { SquareBinsOf(seg, threshold, mean, b); });
}

} // namespace plstats

// ---- statistics from levels ----------------------------------------------------------------

namespace {

// Adds count x value exactly (value finite or not; count below 2^64).
void AddCountTimes(ExactSum& sum, uint64_t count, double value) {
  if (count == 0) return;
  if (!std::isfinite(value)) {
    sum.Add(value);
    return;
  }
  const uint64_t bits = std::bit_cast<uint64_t>(value);
  const int32_t e = static_cast<int32_t>((bits >> 52) & 0x7ff);
  const uint64_t m = (bits & ((uint64_t{1} << 52) - 1)) | (uint64_t{e != 0} << 52);
  const unsigned __int128 product = static_cast<unsigned __int128>(m) * count;
  const bool negative = (bits >> 63) != 0;
  const int32_t position = e > 0 ? e - 1 : 0;
  const uint64_t low = static_cast<uint64_t>(product), high = static_cast<uint64_t>(product >> 64);
  if (low) sum.AddBits(low, negative, position);
  if (high) sum.AddBits(high, negative, position + 64);
}

// Whether every alpha of an 8-bit row of n pixels is at the full level: the AND of the row's
// words, sixteen bytes at a time, then the alpha bytes of it.
bool RowAlphaFull8(const uint8_t* p, int64_t n) {
  using Words = uint32_t __attribute__((vector_size(16)));
  Words all = ~Words{};
  int64_t x = 0;
  for (; x + 16 <= n; x += 16) {
    Words v[4];
    std::memcpy(v, p + 4 * x, sizeof v);
    all &= (v[0] & v[1]) & (v[2] & v[3]);
  }
  uint8_t tail = 0xFF;
  for (; x < n; ++x) tail &= p[4 * x + 3];
  uint8_t bytes[16];
  std::memcpy(bytes, &all, sizeof bytes);
  for (int i = 3; i < 16; i += 4) tail &= bytes[i];
  return tail == 0xFF;
}

// Counts R, G and B of an 8-bit row whose every pixel counts, successive pixels into four copies
// of the histograms (3 x 256 counts each), so that runs of one level (common in real frames) are
// not one chain of stores each waiting on the last.
void CountRow8(const uint8_t* p, int64_t n, uint32_t* h) {
  uint32_t* const c0 = h;
  uint32_t* const c1 = h + 768;
  uint32_t* const c2 = h + 2 * 768;
  uint32_t* const c3 = h + 3 * 768;
  int64_t x = 0;
  for (; x + 4 <= n; x += 4, p += 16) {
    ++c0[p[0]];
    ++c0[256 + p[1]];
    ++c0[512 + p[2]];
    ++c1[p[4]];
    ++c1[256 + p[5]];
    ++c1[512 + p[6]];
    ++c2[p[8]];
    ++c2[256 + p[9]];
    ++c2[512 + p[10]];
    ++c3[p[12]];
    ++c3[256 + p[13]];
    ++c3[512 + p[14]];
  }
  for (; x < n; ++x, p += 4) {
    ++c0[p[0]];
    ++c0[256 + p[1]];
    ++c0[512 + p[2]];
  }
}

// Level histograms of R, G and B over the counted pixels, on the worker pool, into totals (3 x
// levels, made here; left uncleared until they are written, as fresh pages cleared on one thread
// were a serial stretch). Workers count in 32 bits over batches of rows below 2^32 pixels; each
// keeps its last batch for the adding up, earlier ones go to a spill under a lock: integer
// additions, so the totals do not depend on the split.
// With alphaFull, also whether every alpha is at the full level, from the same reads; once one
// is not, the workers stop and the totals are not to be used.
template <class T>
void LevelHistograms(const PLImage& image, const std::vector<uint8_t>& alphaCounts,
                     std::unique_ptr<uint64_t[]>& totals, bool* alphaFull) {
  if (alphaFull) *alphaFull = true;
  constexpr size_t kLevels = sizeof(T) == 1 ? 256 : 65536;
  totals.reset(new uint64_t[3 * kLevels]);
  const int32_t rowCount = plpix::RowCount(image.height);
  if (rowCount < 1 || image.width < 1) {
    std::fill(totals.get(), totals.get() + 3 * kLevels, uint64_t{0});
    return;
  }
  int32_t n = ThreadCountForRows(rowCount);
  // A worker's 16-bit histograms (768 KB) are cleared and added up once per worker: only as many
  // workers as have several times that many pixels each.
  if constexpr (sizeof(T) == 2) {
    const int64_t enough = image.width * rowCount / static_cast<int64_t>(6 * kLevels);
    n = static_cast<int32_t>(enough < 1 ? 1 : enough < n ? enough : n);
  }
  // 8-bit counts go to four copies: CountRow8 takes them in turn, the general loop two of them by
  // even and odd column.
  constexpr size_t kCopies = sizeof(T) == 1 ? 4 : 1;
  const size_t per = kCopies * 3 * kLevels;
  // Cleared by each batch.
  QVWorkingBlock localBlock(QVMemCheckedSize(static_cast<uint64_t>(n) * per, sizeof(uint32_t)));
  uint32_t* local = localBlock.as<uint32_t>();
  std::mutex lock;
  const int64_t w = image.width;
  const int64_t perBatch = (int64_t{0xffffffff} / w) > 0 ? int64_t{0xffffffff} / w : 1;
  const uint8_t* counts = alphaCounts.data();
  constexpr T kFull = static_cast<T>(kLevels - 1);
  const bool fullCounts = counts[kFull] != 0;
  std::atomic<bool> notFull{false};
  std::vector<uint8_t> kept(static_cast<size_t>(n), 0);
  std::vector<uint64_t> spilled;
  ParallelForRows(n, rowCount, [&](int32_t i, bool, int32_t first, int32_t last) {
    uint32_t* h = &local[static_cast<size_t>(i) * per];
    for (int64_t y0 = first; y0 <= last; y0 += perBatch) {
      const int64_t y1 = y0 + perBatch - 1 < last ? y0 + perBatch - 1 : last;
      std::memset(h, 0, per * sizeof(uint32_t));
      for (int64_t y = y0; y <= y1; ++y) {
        const T* p = reinterpret_cast<const T*>(image.RawPixelAddress(0, y));
        if (alphaFull && notFull.load(std::memory_order_relaxed)) return;
        if constexpr (sizeof(T) == 1) {
          // The row's alphas first (it stays in the cache for the counting): a row at full
          // alpha everywhere, the common frame, is counted without a test a pixel. (16-bit
          // counting waits on the cache for its large histograms, and a second read of the row
          // costs it more than the test.)
          const bool rowFull = RowAlphaFull8(p, w);
          if (alphaFull && !rowFull) {
            notFull.store(true, std::memory_order_relaxed);
            return;
          }
          if (rowFull) {
            if (fullCounts) CountRow8(p, w, h);
            continue;
          }
        }
        // Full is every bit set: one AND a pixel, looked at once a row.
        T all = kFull;
        for (int64_t x = 0; x < w; ++x, p += 4) {
          all &= p[3];
          if (!counts[p[3]]) continue;
          uint32_t* c = h + (kCopies > 1 ? static_cast<size_t>(x & 1) * 3 * kLevels : 0);
          ++c[p[0]];
          ++c[kLevels + p[1]];
          ++c[2 * kLevels + p[2]];
        }
        if (alphaFull && all != kFull) {
          notFull.store(true, std::memory_order_relaxed);
          return;
        }
      }
      // A worker's last batch stays where it is, for the adding up below.
      if (y1 == last) {
        kept[static_cast<size_t>(i)] = 1;
        break;
      }
      std::lock_guard<std::mutex> guard(lock);
      if (spilled.empty()) spilled.assign(3 * kLevels, 0);
      for (size_t copy = 0; copy < kCopies; ++copy)
        for (size_t j = 0; j < 3 * kLevels; ++j) spilled[j] += h[copy * 3 * kLevels + j];
    }
  });
  if (alphaFull) *alphaFull = !notFull.load();
  if (alphaFull && !*alphaFull) return;
  // The workers' last counts added up by blocks of 256 levels, on the pool for 16-bit levels
  // (adding them up one worker at a time under the lock was a serial stretch of every frame).
  constexpr int32_t kBlocks = static_cast<int32_t>(3 * kLevels / 256);
  ParallelForRows(sizeof(T) == 1 ? 1 : ThreadCountForItems(kBlocks), kBlocks,
                  [&](int32_t, bool, int32_t first, int32_t last) {
                    const size_t begin = static_cast<size_t>(first) * 256;
                    const size_t end = static_cast<size_t>(last + 1) * 256;
                    for (size_t j = begin; j < end; ++j) totals[j] = spilled.empty() ? 0 : spilled[j];
                    for (int32_t i = 0; i < n; ++i) {
                      if (!kept[static_cast<size_t>(i)]) continue;
                      for (size_t copy = 0; copy < kCopies; ++copy) {
                        const uint32_t* c = &local[static_cast<size_t>(i) * per + copy * 3 * kLevels];
                        for (size_t j = begin; j < end; ++j) totals[j] += c[j];
                      }
                    }
                  });
}

// ---- the means of 8-bit levels without histograms -----------------------------------------------
//
// With scale = m 2^q (m an integer of 24 bits), a level l stands for value(l) = float(scale l),
// and value(l) - l scale is a whole multiple E(l) of 2^q (value(l) is at least scale, so its
// last place is at least 2^q) no larger than 2^7 in magnitude for 8-bit levels, 2^15 for 16-bit
// ones (the rounding of a product below 2^8 or 2^16 scale). A channel's sum of counted values is
// then exactly (m S + E) 2^q, with S the sum of its levels and E the sum of their E(l): two
// integer sums, with no histogram and no scattered stores. 8-bit rows take them by sums of whole
// registers (the E(l) looked up by byte permutes), 16-bit rows the same way with E(l) worked out
// in each lane, or by a plain loop over a table of E(l) where the processor has no wide kernel.

// E(l) of every one of `levels` levels, or false when scale is not a normal float (or an E(l)
// is not the whole number it should be).
bool LevelErrors(float scale, int32_t levels, int32_t* errors, int64_t* mantissa,
                 int32_t* exponent) {
  if (!(std::isnormal(scale) && scale > 0.0f)) return false;
  int e = 0;
  const double f = std::frexp(static_cast<double>(scale), &e);
  *mantissa = static_cast<int64_t>(std::ldexp(f, 24));
  *exponent = e - 24;
  for (int32_t l = 0; l < levels; ++l) {
    const double value = static_cast<double>(scale * static_cast<float>(l));
    // Both exact: a product of 16 and 24 bits, and a difference of two multiples of 2^q below
    // 2^(q + 41).
    const double error = std::ldexp(value - static_cast<double>(l) * static_cast<double>(scale),
                                    -*exponent);
    if (!(std::fabs(error) <= 32768.0) || error != std::floor(error)) return false;
    errors[l] = static_cast<int32_t>(error);
  }
  return true;
}

struct LevelSums {
  uint64_t levels[3] = {0, 0, 0};
  int64_t errors[3] = {0, 0, 0};
  int64_t count = 0;

  LevelSums& operator+=(const LevelSums& o) {
    for (int c = 0; c < 3; ++c) {
      levels[c] += o.levels[c];
      errors[c] += o.errors[c];
    }
    count += o.count;
    return *this;
  }
};

#if defined(__x86_64__)
// The 32-bit sums of SumLevelRowWide into the row's, and cleared.
PL_TARGET_AVX512_VBMI inline void FoldLevelSums(__m512i (&d)[6], uint64_t levels[3],
                                                uint64_t errors[3]) {
  for (int c = 0; c < 3; ++c) {
    alignas(64) uint32_t a[16], b[16];
    _mm512_store_si512(a, d[c]);
    _mm512_store_si512(b, d[3 + c]);
    for (int j = 0; j < 16; ++j) {
      levels[c] += a[j];
      errors[c] += b[j];
    }
    d[c] = d[3 + c] = _mm512_setzero_si512();
  }
}

// Adds the levels and the biased E(l) of a row's R, G and B to l (64 bytes a step; the row's end
// through masked loads, the missing bytes adding nothing), and returns whether every alpha of
// the row is full. The row's sums are the caller's to keep or drop.
//
// The bytes add into 16-bit lanes, even bytes (R, B) and odd ones (G, alpha) apart: two adds a
// register where byte sums of each channel took six (a byte sum per channel and register was
// the kernel's whole cost). A lane takes at most 255 a step, so a block of 256 steps cannot
// overflow it; each block's lanes then go into 32-bit ones, which take 65536 blocks.
PL_TARGET_AVX512_VBMI bool SumLevelRowWide(const uint8_t* p, int64_t n, const uint8_t* biased,
                                           uint64_t levels[3], uint64_t errors[3]) {
  const __m512i t0 = _mm512_loadu_si512(biased), t1 = _mm512_loadu_si512(biased + 64),
                t2 = _mm512_loadu_si512(biased + 128), t3 = _mm512_loadu_si512(biased + 192);
  const __m512i lowByte = _mm512_set1_epi16(0xFF), lowWord = _mm512_set1_epi32(0xFFFF);
  const __m512i zero = _mm512_setzero_si512();
  // 32-bit sums: levels of R, G, B, then errors of R, G, B.
  __m512i d[6] = {zero, zero, zero, zero, zero, zero};
  __m512i all = _mm512_set1_epi32(-1);
  const int64_t bytes = 4 * n;
  constexpr int64_t kBlock = 64 * 256;
  int64_t x = 0, blocks = 0;
  while (x < bytes) {
    __m512i levelEven = zero, levelOdd = zero, errorEven = zero, errorOdd = zero;
    const int64_t blockEnd = x + kBlock < bytes ? x + kBlock : bytes;
    for (; x < blockEnd; x += 64) {
      __m512i v, e;
      if (x + 64 <= bytes) {
        _mm_prefetch(reinterpret_cast<const char*>(p + x) + 2048, _MM_HINT_T0);
        v = _mm512_loadu_si512(p + x);
        all = _mm512_and_si512(all, v);
        e = _mm512_mask_blend_epi8(_mm512_movepi8_mask(v), _mm512_permutex2var_epi8(t0, v, t1),
                                   _mm512_permutex2var_epi8(t2, v, t3));
      } else {
        const __mmask64 k = (uint64_t{1} << (bytes - x)) - 1; // fewer than 64 bytes
        v = _mm512_maskz_loadu_epi8(k, p + x);
        all = _mm512_and_si512(all, _mm512_mask_loadu_epi8(_mm512_set1_epi32(-1), k, p + x));
        e = _mm512_maskz_mov_epi8(
            k, _mm512_mask_blend_epi8(_mm512_movepi8_mask(v), _mm512_permutex2var_epi8(t0, v, t1),
                                      _mm512_permutex2var_epi8(t2, v, t3)));
      }
      levelEven = _mm512_add_epi16(levelEven, _mm512_and_si512(v, lowByte));
      levelOdd = _mm512_add_epi16(levelOdd, _mm512_srli_epi16(v, 8));
      errorEven = _mm512_add_epi16(errorEven, _mm512_and_si512(e, lowByte));
      errorOdd = _mm512_add_epi16(errorOdd, _mm512_srli_epi16(e, 8));
    }
    // In each 32-bit lane: R (low) and B (high) in the even sums, G (low) in the odd ones. (The
    // zero-masked shift, all lanes kept: the plain one leaves GCC 12 warning of an undefined
    // operand.)
    d[0] = _mm512_add_epi32(d[0], _mm512_and_si512(levelEven, lowWord));
    d[1] = _mm512_add_epi32(d[1], _mm512_and_si512(levelOdd, lowWord));
    d[2] = _mm512_add_epi32(d[2], _mm512_maskz_srli_epi32(0xFFFF, levelEven, 16));
    d[3] = _mm512_add_epi32(d[3], _mm512_and_si512(errorEven, lowWord));
    d[4] = _mm512_add_epi32(d[4], _mm512_and_si512(errorOdd, lowWord));
    d[5] = _mm512_add_epi32(d[5], _mm512_maskz_srli_epi32(0xFFFF, errorEven, 16));
    if (++blocks == 65536) {
      FoldLevelSums(d, levels, errors);
      blocks = 0;
    }
  }
  FoldLevelSums(d, levels, errors);
  // Every alpha byte (the top byte of each pixel) full.
  return _mm512_cmpneq_epi32_mask(_mm512_or_si512(all, _mm512_set1_epi32(0x00FFFFFF)),
                                 _mm512_set1_epi32(-1)) == 0;
}
// The 32-bit sums of SumLevelRow16Wide into the row's, and cleared: in the even sums R and B
// take turns by 32-bit lane, in the odd ones G and alpha.
PL_TARGET_AVX512 inline void FoldLevelSums16(__m512i (&d)[4], uint64_t levels[3],
                                             int64_t errors[3]) {
  alignas(64) uint32_t l[2][16];
  alignas(64) int32_t e[2][16];
  for (int h = 0; h < 2; ++h) {
    _mm512_store_si512(l[h], d[h]);
    _mm512_store_si512(e[h], d[2 + h]);
    d[h] = d[2 + h] = _mm512_setzero_si512();
  }
  for (int j = 0; j < 16; j += 2) {
    levels[0] += l[0][j];
    levels[1] += l[1][j];
    levels[2] += l[0][j + 1];
    // The kernel sums the products' roundings the other way round.
    errors[0] -= e[0][j];
    errors[1] -= e[1][j];
    errors[2] -= e[0][j + 1];
  }
}

// The 16-bit rows' SumLevelRowWide: the levels and their E(l) of a row's R, G and B added to
// levels and errors, and whether every alpha of the row is full. E(l) is worked out in each
// lane instead of looked up (a table of 65536 levels scattered the loads): with the level l and
// the scale's mantissa m exact floats, float(m l) is value(l) / 2^q (the same rounding, 2^q
// apart, as both are normal), and the fused m l - float(m l) is -E(l) exactly (the rounding
// error of a float product is a float). A 32-bit lane takes a level below 2^16 and an E(l)
// within 2^15 a step: blocks of 32768 steps cannot overflow it.
PL_TARGET_AVX512 bool SumLevelRow16Wide(const uint16_t* p, int64_t n, float mantissa,
                                        uint64_t levels[3], int64_t errors[3]) {
  const __m512 m = _mm512_set1_ps(mantissa);
  const __m512i lowWord = _mm512_set1_epi32(0xFFFF);
  const __m512i zero = _mm512_setzero_si512();
  // Levels of the even words (R, B), of the odd ones (G, alpha), then their -E(l).
  __m512i d[4] = {zero, zero, zero, zero};
  __m512i all = _mm512_set1_epi32(-1);
  const int64_t words = 4 * n;
  constexpr int64_t kBlock = 32 * 32768;
  int64_t x = 0;
  while (x < words) {
    const int64_t blockEnd = x + kBlock < words ? x + kBlock : words;
    for (; x < blockEnd; x += 32) {
      __m512i v;
      if (x + 32 <= words) {
        _mm_prefetch(reinterpret_cast<const char*>(p + x) + 2048, _MM_HINT_T0);
        v = _mm512_loadu_si512(p + x);
        all = _mm512_and_si512(all, v);
      } else {
        const __mmask32 k = (uint32_t{1} << (words - x)) - 1; // fewer than 32 words
        v = _mm512_maskz_loadu_epi16(k, p + x);
        all = _mm512_and_si512(all, _mm512_mask_loadu_epi16(_mm512_set1_epi32(-1), k, p + x));
      }
      const __m512i even = _mm512_and_si512(v, lowWord);
      const __m512i odd = _mm512_maskz_srli_epi32(0xFFFF, v, 16);
      d[0] = _mm512_add_epi32(d[0], even);
      d[1] = _mm512_add_epi32(d[1], odd);
      // (The zero-masked forms of the conversions, all lanes kept: the plain ones leave GCC 12
      // warning of an undefined operand.)
      const __m512 fe = _mm512_maskz_cvtepi32_ps(0xFFFF, even);
      const __m512 fo = _mm512_maskz_cvtepi32_ps(0xFFFF, odd);
      const __m512 pe = _mm512_mul_ps(fe, m), po = _mm512_mul_ps(fo, m);
      d[2] = _mm512_add_epi32(d[2], _mm512_maskz_cvtps_epi32(0xFFFF, _mm512_fmsub_ps(fe, m, pe)));
      d[3] = _mm512_add_epi32(d[3], _mm512_maskz_cvtps_epi32(0xFFFF, _mm512_fmsub_ps(fo, m, po)));
    }
    FoldLevelSums16(d, levels, errors);
  }
  // Every alpha word (the fourth of each pixel) full.
  return _mm512_cmpneq_epi16_mask(_mm512_or_si512(all, _mm512_set1_epi64(0x0000FFFFFFFFFFFF)),
                                  _mm512_set1_epi32(-1)) == 0;
}
bool LevelSumsWide() {
  return PLCpuHas(PLCpuFeature::AVX512VBMI) &&
         PLKernelLevel(PLKernelFamily::LevelSums) >= kPLSimdAVX512 &&
         PLKernelLevel(PLKernelFamily::LevelMeansFromSums) >= kPLSimdBaseline;
}

bool LevelSums16Wide() { return PLKernelLevel(PLKernelFamily::LevelSums) >= kPLSimdAVX512; }
#else
bool LevelSumsWide() { return false; }
bool SumLevelRowWide(const uint8_t*, int64_t, const uint8_t*, uint64_t*, uint64_t*) {
  return false;
}
bool LevelSums16Wide() { return false; }
bool SumLevelRow16Wide(const uint16_t*, int64_t, float, uint64_t*, int64_t*) { return false; }
#endif

// Level sums over the image's rows on the pool, one part a thread added in thread order;
// sumRows(part, first, last, notFull) sets notFull and stops where alphaFull asks it to and an
// alpha is not full.
template <class SumRows>
LevelSums SumLevelParts(const PLImage& image, bool* alphaFull, SumRows&& sumRows) {
  if (alphaFull) *alphaFull = true;
  LevelSums total;
  const int32_t rowCount = plpix::RowCount(image.height);
  if (rowCount < 1 || image.width < 1) return total;
  const int32_t n = ThreadCountForRows(rowCount);
  std::vector<LevelSums> parts(static_cast<size_t>(n));
  std::atomic<bool> notFull{false};
  ParallelForRows(n, rowCount, [&](int32_t i, bool, int32_t first, int32_t last) {
    sumRows(parts[static_cast<size_t>(i)], first, last, notFull);
  });
  for (const LevelSums& part : parts) total += part;
  if (alphaFull) *alphaFull = !notFull.load();
  return total;
}

// The counted pixels' level sums of an 8-bit image on the pool: rows whose alphas are all full
// through the wide kernel, the others pixel by pixel with the alpha test. With alphaFull, stops
// at the first alpha that is not full (the sums are then not to be used).
LevelSums SumLevels8(const PLImage& image, const uint8_t* biased, const uint8_t* alphaCounts,
                     bool* alphaFull) {
  const int64_t w = image.width;
  const bool fullCounts = alphaCounts[255] != 0;
  return SumLevelParts(image, alphaFull, [&](LevelSums& part, int32_t first, int32_t last,
                                             std::atomic<bool>& notFull) {
    for (int64_t y = first; y <= last; ++y) {
      if (alphaFull && notFull.load(std::memory_order_relaxed)) return;
      const uint8_t* p = image.RawPixelAddress(0, y);
      uint64_t levels[3] = {0, 0, 0}, errors[3] = {0, 0, 0};
      if (SumLevelRowWide(p, w, biased, levels, errors)) {
        if (!fullCounts) continue;
        for (int c = 0; c < 3; ++c) {
          part.levels[c] += levels[c];
          part.errors[c] += static_cast<int64_t>(errors[c]) - 128 * w;
        }
        part.count += w;
        continue;
      }
      if (alphaFull) {
        notFull.store(true, std::memory_order_relaxed);
        return;
      }
      for (int64_t x = 0; x < w; ++x, p += 4) {
        if (!alphaCounts[p[3]]) continue;
        for (int c = 0; c < 3; ++c) {
          part.levels[c] += p[c];
          part.errors[c] += static_cast<int64_t>(biased[p[c]]) - 128;
        }
        ++part.count;
      }
    }
  });
}

// The counted pixels' level sums of a 16-bit image on the pool: rows whose alphas are all full
// through the wide kernel where the processor has it (mantissa: the scale's m, as a float), the
// others pixel by pixel. With alphaFull, stops at the first row holding an alpha that is not full.
LevelSums SumLevels16(const PLImage& image, const int32_t* errors, const uint8_t* alphaCounts,
                      float mantissa, bool* alphaFull) {
  const int64_t w = image.width;
  const bool wide = LevelSums16Wide();
  const bool fullCounts = alphaCounts[65535] != 0;
  return SumLevelParts(image, alphaFull, [&](LevelSums& part, int32_t first, int32_t last,
                                             std::atomic<bool>& notFull) {
    // In registers: the part is written once.
    uint64_t l0 = 0, l1 = 0, l2 = 0;
    int64_t e0 = 0, e1 = 0, e2 = 0, count = 0;
    for (int64_t y = first; y <= last; ++y) {
      if (alphaFull && notFull.load(std::memory_order_relaxed)) break;
      const uint16_t* p = reinterpret_cast<const uint16_t*>(image.RawPixelAddress(0, y));
      if (wide) {
        uint64_t levels[3] = {0, 0, 0};
        int64_t rowErrors[3] = {0, 0, 0};
        if (SumLevelRow16Wide(p, w, mantissa, levels, rowErrors)) {
          if (!fullCounts) continue;
          l0 += levels[0];
          l1 += levels[1];
          l2 += levels[2];
          e0 += rowErrors[0];
          e1 += rowErrors[1];
          e2 += rowErrors[2];
          count += w;
          continue;
        }
        if (alphaFull) {
          notFull.store(true, std::memory_order_relaxed);
          break;
        }
      }
      uint16_t all = 0xFFFF;
      for (int64_t x = 0; x < w; ++x, p += 4) {
        all &= p[3];
        if (!alphaCounts[p[3]]) continue;
        l0 += p[0];
        l1 += p[1];
        l2 += p[2];
        e0 += errors[p[0]];
        e1 += errors[p[1]];
        e2 += errors[p[2]];
        ++count;
      }
      if (alphaFull && all != 0xFFFF) {
        notFull.store(true, std::memory_order_relaxed);
        break;
      }
    }
    part.levels[0] = l0;
    part.levels[1] = l1;
    part.levels[2] = l2;
    part.errors[0] = e0;
    part.errors[1] = e1;
    part.errors[2] = e2;
    part.count = count;
  });
}

// The means of an 8-bit or 16-bit image from its level sums, or false (nothing measured) where
// the scale, or for 8-bit levels the processor, does not allow them.
template <class T>
bool LevelMeans(const PLImage& image, float scale, float threshold, bool* alphaFull,
                LevelStatistics& r) {
  constexpr int32_t kLevels = sizeof(T) == 1 ? 256 : 65536;
  const bool fromSums = PLKernelLevel(PLKernelFamily::LevelMeansFromSums) >= kPLSimdBaseline;
  if (sizeof(T) == 1 ? !LevelSumsWide() : !fromSums) return false;
  std::vector<int32_t> errors(kLevels);
  int64_t mantissa = 0;
  int32_t exponent = 0;
  if (!LevelErrors(scale, kLevels, errors.data(), &mantissa, &exponent)) return false;
  std::vector<uint8_t> alphaCounts(kLevels);
  for (int32_t l = 0; l < kLevels; ++l)
    alphaCounts[l] = threshold <= scale * static_cast<float>(l);
  LevelSums sums;
  if constexpr (sizeof(T) == 1) {
    uint8_t biased[256];
    for (int32_t l = 0; l < 256; ++l) {
      if (errors[l] < -128 || errors[l] > 127) return false;
      biased[l] = static_cast<uint8_t>(errors[l] + 128);
    }
    sums = SumLevels8(image, biased, alphaCounts.data(), alphaFull);
  } else {
    sums = SumLevels16(image, errors.data(), alphaCounts.data(), static_cast<float>(mantissa),
                       alphaFull);
  }
  if (alphaFull && !*alphaFull) return true;
  for (int k = 0; k < 3; ++k) {
    ExactSum sum;
    // m S in two parts, each product within 63 bits.
    const uint64_t levels = sums.levels[k];
    sum.AddScaled(mantissa * static_cast<int64_t>(levels >> 24), exponent + 24);
    sum.AddScaled(mantissa * static_cast<int64_t>(levels & 0xFFFFFF), exponent);
    sum.AddScaled(sums.errors[k], exponent);
    r.count[k] = sums.count;
    r.sum[k] = sum.Round();
    r.means[k] = MeanOfChannel(r.sum[k], r.count[k]);
  }
  return true;
}

template <class T>
LevelStatistics LevelStatisticsOf(const PLImage& image, float scale, float threshold,
                                  bool withDeviations, bool* alphaFull) {
  if (!withDeviations) {
    LevelStatistics r;
    if (LevelMeans<T>(image, scale, threshold, alphaFull, r)) return r;
  }
  constexpr size_t kLevels = sizeof(T) == 1 ? 256 : 65536;
  // The float value a level becomes, as the converting copy computes it.
  std::vector<float> value(kLevels);
  std::vector<uint8_t> alphaCounts(kLevels);
  for (size_t l = 0; l < kLevels; ++l) {
    value[l] = scale * static_cast<float>(l);
    alphaCounts[l] = threshold <= value[l];
  }
  std::unique_ptr<uint64_t[]> h;
  LevelHistograms<T>(image, alphaCounts, h, alphaFull);
  LevelStatistics r;
  if (alphaFull && !*alphaFull) return r;
  // The per-level sums over blocks of levels, on the pool for 16-bit levels (one thread going
  // through 3 x 65536 levels twice was a long serial stretch of every frame): exact sums, so
  // merging the blocks' parts gives the very same totals.
  struct Part {
    ExactSum sum[3];
    uint64_t count[3] = {0, 0, 0};
  };
  constexpr int32_t kBlocks = static_cast<int32_t>(kLevels / 256);
  const int32_t n = kBlocks > 1 ? ThreadCountForItems(kBlocks) : 1;
  std::vector<Part> parts(static_cast<size_t>(n));
  auto merged = [&](int k) {
    ExactSum total = parts[0].sum[k];
    for (size_t i = 1; i < parts.size(); ++i) total.Merge(parts[i].sum[k]);
    return total;
  };
  ParallelForRows(n, kBlocks, [&](int32_t i, bool, int32_t first, int32_t last) {
    Part& part = parts[static_cast<size_t>(i)];
    for (int k = 0; k < 3; ++k) {
      const uint64_t* hk = &h[k * kLevels];
      for (size_t l = static_cast<size_t>(first) * 256; l < static_cast<size_t>(last + 1) * 256; ++l) {
        part.count[k] += hk[l];
        AddCountTimes(part.sum[k], hk[l], static_cast<double>(value[l]));
      }
    }
  });
  double mean[3];
  for (int k = 0; k < 3; ++k) {
    uint64_t count = 0;
    for (const Part& part : parts) count += part.count[k];
    r.count[k] = static_cast<int64_t>(count);
    r.sum[k] = merged(k).Round();
    r.means[k] = MeanOfChannel(r.sum[k], r.count[k]);
    mean[k] = DeviationMean(r.sum[k], r.count[k]);
  }
  if (!withDeviations) return r;
  for (Part& part : parts) part = Part{};
  ParallelForRows(n, kBlocks, [&](int32_t i, bool, int32_t first, int32_t last) {
    Part& part = parts[static_cast<size_t>(i)];
    for (int k = 0; k < 3; ++k) {
      const uint64_t* hk = &h[k * kLevels];
      for (size_t l = static_cast<size_t>(first) * 256; l < static_cast<size_t>(last + 1) * 256; ++l) {
        if (!hk[l]) continue;
        const double d = static_cast<double>(value[l]) - mean[k];
        AddCountTimes(part.sum[k], hk[l], d * d);
      }
    }
  });
  for (int k = 0; k < 3; ++k) {
    r.squaredDistances[k] = merged(k).Round();
    r.deviationMeans[k] = static_cast<float>(mean[k]);
    r.deviations[k] = DeviationOf(r.squaredDistances[k], r.count[k]);
  }
  return r;
}

} // namespace

namespace plstats {

LevelStatistics MeasureLevels(PLImage* image, float scale, float threshold, bool withDeviations,
                              bool* alphaFull) {
  PLImage& im = plpix::Need(image);
  if ((im.pixelType != kPLPixel8 && im.pixelType != kPLPixel16) || im.channels != 4 ||
      !std::isfinite(scale) || !(scale > 0.0f))
    PLThrow(kPLErrInvalid);
  im.SyncToCPU();
  if (!plpix::Empty(im) && !im.pixels) PLThrow(kPLErrInvalid);
  try {
    return im.pixelType == kPLPixel8
               ? LevelStatisticsOf<uint8_t>(im, scale, threshold, withDeviations, alphaFull)
               : LevelStatisticsOf<uint16_t>(im, scale, threshold, withDeviations, alphaFull);
  } catch (const std::bad_alloc&) {
    PLThrow(kPLErrMemory);
  }
}

} // namespace plstats
