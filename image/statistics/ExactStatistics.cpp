// Exactly rounded channel sums of float images; the same statistics taken from the levels of
// 8-bit and 16-bit images are LevelStatistics.cpp's.
//
// Every worker gathers integers only (fixed-point multiples or mantissas by exponent), so merging
// the workers' parts is exact and the result is that of the real sum, rounded once: the same at
// any thread count and in either instruction set.
#include <atomic>
#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include <bit>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "ColourStatsRows.h"
#include "ExactSum.h"
#include "image/core/ClaimedBands.h"
#include "image/core/SimdLevel.h"
#include "image/core/WorkingMemory.h"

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
#define PL_COUNTED_PIXEL(v, keep, p, threshold)                                                    \
  V4f f_;                                                                                          \
  std::memcpy(&f_, p, sizeof f_);                                                                  \
  const V4i keep =                                                                                 \
      ((threshold) <= __builtin_shufflevector(f_, f_, 3, 3, 3, 3)) & V4i{-1, -1, -1, 0};           \
  const V4d v =                                                                                    \
      __builtin_convertvector(reinterpret_cast<V4f>(reinterpret_cast<V4i>(f_) & keep), V4d)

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
    const V4d d =
        reinterpret_cast<V4d>(reinterpret_cast<V4l>(v - mean) & __builtin_convertvector(keep, V4l));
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

bool SumSegment(Segment s, float threshold, ExactSum sums[3], int64_t count[3], uint32_t& notFull) {
  return SumSegmentBody(s, threshold, sums, count, notFull);
}
bool SquareSegment(Segment s, float threshold, const double mean[3], ExactSum sums[3]) {
  return SquareSegmentBody(s, threshold, mean, sums);
}
#if defined(__x86_64__)
PL_TARGET_AVX2 bool SumSegmentAVX2(Segment s, float threshold, ExactSum sums[3], int64_t count[3],
                                   uint32_t& notFull) {
  return SumSegmentBody(s, threshold, sums, count, notFull);
}
PL_TARGET_AVX2 bool SquareSegmentAVX2(Segment s, float threshold, const double mean[3],
                                      ExactSum sums[3]) {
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
  const V8d v =
      __builtin_convertvector(reinterpret_cast<V8f>(reinterpret_cast<V8i>(f) & keep), V8d);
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
  const V8d v =
      __builtin_convertvector(reinterpret_cast<V8f>(reinterpret_cast<V8i>(f) & keep), V8d);
  const V8d d =
      reinterpret_cast<V8d>(reinterpret_cast<V8l>(v - mean) & __builtin_convertvector(keep, V8l));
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

// ---- means from double sums with a bound on their error ------------------------------------------
//
// The means need only the rounded sum's image under MeanOfChannel. A stretch is summed in double
// lanes: each counted value is exact as a double, and a lane's left-to-right sum of m terms is off
// their exact sum by at most u (1 + 2 + ... + m) M, u = 2^-53 and M the largest magnitude the
// lane added (each addition rounds by at most u times its partial sum, the j-th of which is at
// most j M to within a factor (1 + u)^m, which the margin below covers). The lane sums themselves
// add exactly. The exact sum then lies within the bound of the lanes' total, and its rounding
// between the rounded ends; MeanOfChannel is monotonic, so where it gives one float for both ends
// it gives that float for the exact sum. Where it does not, the exact sums decide.

#pragma GCC diagnostic push
PL_SIMD_UNDEFINED_VECTORS_OK

// One step of four pixels (16 floats, those outside `loaded` zero) into the lanes: the first two
// pixels' terms in lo, the other two's in hi, the largest magnitudes in bigLo and bigHi. A term
// is a counted value as a double, or with Squares its squared distance from the centre, as
// SquareSegment makes it; an uncounted value's term is 0.
struct BoundedLanes {
  __m512d lo, hi, bigLo, bigHi;
  __m512i counted, differs;
};

template <bool Squares>
[[gnu::always_inline]] PL_TARGET_AVX512 inline void BoundedStep(__m512 f, __mmask16 loaded,
                                                                __m512 threshold, __m512d centre,
                                                                BoundedLanes& l) {
  constexpr __mmask16 kColour = 0x7777, kAlpha = 0x8888;
  // Counted: measured (not NaN, at most kPLLargestMeasuredValue in magnitude) under a counted alpha.
  const __mmask16 measured = _mm512_mask_cmp_ps_mask(
      kColour & loaded, _mm512_abs_ps(f), _mm512_set1_ps(kPLLargestMeasuredValue), _CMP_LE_OQ);
  const __mmask16 keep =
      _mm512_mask_cmp_ps_mask(measured, _mm512_permute_ps(f, 0xFF), threshold, _CMP_GE_OQ);
  if constexpr (!Squares) {
    // differs | (f ^ one) in the alpha lanes
    l.differs = _mm512_mask_ternarylogic_epi32(l.differs, kAlpha & loaded, _mm512_castps_si512(f),
                                               _mm512_set1_epi32(0x3F800000), 0xF6);
    l.counted = _mm512_mask_sub_epi32(l.counted, keep, l.counted, _mm512_set1_epi32(-1));
  }
  const __m512 v = _mm512_maskz_mov_ps(keep, f);
  __m512d a = _mm512_cvtps_pd(_mm512_castps512_ps256(v));
  __m512d b = _mm512_cvtps_pd(_mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(v), 1)));
  if constexpr (Squares) {
    a = _mm512_maskz_sub_pd(static_cast<__mmask8>(keep), a, centre);
    b = _mm512_maskz_sub_pd(static_cast<__mmask8>(keep >> 8), b, centre);
    a = _mm512_mul_pd(a, a);
    b = _mm512_mul_pd(b, b);
  }
  l.bigLo = _mm512_max_pd(l.bigLo, _mm512_abs_pd(a));
  l.bigHi = _mm512_max_pd(l.bigHi, _mm512_abs_pd(b));
  l.lo = _mm512_add_pd(l.lo, a);
  l.hi = _mm512_add_pd(l.hi, b);
}

// The terms of one segment's counted R, G, B summed in lanes into sums (exactly, lane by lane),
// the bound's factor (the term count and largest magnitude part of it, per channel) into bound,
// and without Squares the counted pixels into count and the alpha test into notFull. The terms
// are of measured values, so no lane sum overflows.
template <bool Squares>
PL_TARGET_AVX512 void BoundedSegmentAVX512(Segment s, float threshold, const double centre[3],
                                           ExactSum sums[3], double bound[3], int64_t count[3],
                                           uint32_t& notFull) {
  BoundedLanes l{_mm512_setzero_pd(), _mm512_setzero_pd(),    _mm512_setzero_pd(),
                 _mm512_setzero_pd(), _mm512_setzero_si512(), _mm512_setzero_si512()};
  const __m512 threshold16 = _mm512_set1_ps(threshold);
  const __m512d middle = Squares ? _mm512_setr_pd(centre[0], centre[1], centre[2], 0.0, centre[0],
                                                  centre[1], centre[2], 0.0)
                                 : _mm512_setzero_pd();
  const float* p = s.p;
  int64_t x = 0, steps = 0;
  // The pixels before the first 64-byte boundary in a step of their own, so that no load of the
  // others straddles two cache lines (host images need not be aligned beyond their pixels).
  const uintptr_t offset = reinterpret_cast<uintptr_t>(p) & 63;
  if (offset != 0 && offset % 16 == 0) {
    const int64_t head = std::min<int64_t>((64 - offset) / 16, s.n);
    const __mmask16 loaded = static_cast<__mmask16>((1u << (4 * head)) - 1);
    BoundedStep<Squares>(_mm512_maskz_loadu_ps(loaded, p), loaded, threshold16, middle, l);
    x = head;
    p += 4 * head;
    ++steps;
  }
  for (; x + 4 <= s.n; x += 4, p += 16, ++steps) {
    BoundedStep<Squares>(_mm512_loadu_ps(p), 0xFFFF, threshold16, middle, l);
  }
  if (x < s.n) {
    const __mmask16 loaded = static_cast<__mmask16>((1u << (4 * (s.n - x))) - 1);
    BoundedStep<Squares>(_mm512_maskz_loadu_ps(loaded, p), loaded, threshold16, middle, l);
    ++steps;
  }
  alignas(64) double lo[8], hi[8], bigLo[8], bigHi[8];
  alignas(64) int32_t counted[16], differs[16];
  _mm512_store_pd(lo, l.lo);
  _mm512_store_pd(hi, l.hi);
  _mm512_store_pd(bigLo, l.bigLo);
  _mm512_store_pd(bigHi, l.bigHi);
  _mm512_store_si512(counted, l.counted);
  _mm512_store_si512(differs, l.differs);
  notFull |= static_cast<uint32_t>(differs[3] | differs[7] | differs[11] | differs[15]);
  // Each lane took at most one term a step.
  const double terms = static_cast<double>(steps) * static_cast<double>(steps + 1) / 2;
  for (int k = 0; k < 3; ++k) {
    sums[k].Add(lo[k]);
    sums[k].Add(lo[k + 4]);
    sums[k].Add(hi[k]);
    sums[k].Add(hi[k + 4]);
    const double m = std::max(std::max(bigLo[k], bigLo[k + 4]), std::max(bigHi[k], bigHi[k + 4]));
    bound[k] += 4.0 * terms * m;
    count[k] += counted[k] + counted[k + 4] + counted[k + 8] + counted[k + 12];
  }
}
#pragma GCC diagnostic pop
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

// Segments of every row on the pool: fast(segment, sums, counts, worker) where it can, else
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
  QVWorkingBlock binsBlock(QVMemCheckedSize(static_cast<uint64_t>(n), sizeof(Bins)));
  Bins* bins = binsBlock.as<Bins>();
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
          if (fast(seg, s, c, i)) continue;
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

// The counted sums of the image's segments on the pool: fast(segment, sums, counts, worker,
// differs) where it can (differs gathering the bits in which an alpha differs from 1.0f), the bins
// where it cannot; out and counts as PooledSums gives them, and with alphaFull whether every alpha
// is 1.0f (the pass stops early once one is not).
template <class Fast>
void CountedSums(const PLImage& image, float threshold, bool* alphaFull, double out[3],
                 int64_t counts[3], Fast fast) {
  // Set once a segment has seen an alpha other than 1 (only heard when the caller asked).
  std::atomic<bool> notFull{false};
  auto note = [&](uint32_t differs) {
    if (differs && alphaFull) notFull.store(true, std::memory_order_relaxed);
  };
  PooledSums<FloatBins>(
      image, int64_t{1} << 38, &FoldFloatBins, out, counts,
      [&](Segment seg, ExactSum* sums, int64_t* count, int32_t worker) {
        uint32_t differs = 0;
        const bool done = fast(seg, sums, count, worker, differs);
        // A segment left to the bins tells its alpha there.
        if (done) note(differs);
        return done;
      },
      [&](Segment seg, FloatBins& b, int64_t* count) {
        uint32_t differs = 0;
        SumBins(seg, threshold, b, count, differs);
        note(differs);
      },
      alphaFull ? &notFull : nullptr);
  if (alphaFull) *alphaFull = !notFull.load();
}

} // namespace

namespace plstats {

ChannelSums SumCounted(const PLImage& image, float threshold, bool* alphaFull) {
  ChannelSums s;
  const bool avx2 = UseAVX2();
  const bool avx512 = UseAVX512();
  CountedSums(image, threshold, alphaFull, s.sum, s.count,
              [&](Segment seg, ExactSum* sums, int64_t* count, int32_t, uint32_t& differs) {
#if defined(__x86_64__)
                return avx512 ? SumSegmentAVX512(seg, threshold, sums, count, differs)
                       : avx2 ? SumSegmentAVX2(seg, threshold, sums, count, differs)
                              : SumSegment(seg, threshold, sums, count, differs);
#else
                return SumSegment(seg, threshold, sums, count, differs);
#endif
              });
  return s;
}

void SumSquaredDistances(const PLImage& image, float threshold, const double mean[3], double q[3]) {
  const bool avx2 = UseAVX2();
  const bool avx512 = UseAVX512();
  const double* m = mean;
  PooledSums<SquareBins>(
      image, int64_t{1} << 36, &FoldSquareBins, q, nullptr,
      [&](Segment seg, ExactSum* sums, int64_t*, int32_t) {
#if defined(__x86_64__)
        if (avx512) return SquareSegmentAVX512(seg, threshold, m, sums);
        if (avx2) return SquareSegmentAVX2(seg, threshold, m, sums);
#endif
        return SquareSegment(seg, threshold, m, sums);
      },
      [&](Segment seg, SquareBins& b, int64_t*) { SquareBinsOf(seg, threshold, mean, b); });
}

#if defined(__x86_64__)
namespace {

// The bounded lane sums (Squares: of the squared distances from centre) over the image's
// segments on the pool, the exact sums of SumCounted or SumSquaredDistances for a segment they
// refuse (each term is exact either way, so the segments may take either road): out the rounded
// total, low and high the ends (rounded) between which the exact sum's rounding lies, counts and
// alphaFull as SumCounted gives them (Squares: none).
template <bool Squares>
void BoundedSums(const PLImage& image, float threshold, const double* centre, double low[3],
                 double high[3], int64_t* counts, bool* alphaFull) {
  const int32_t workers = ThreadCountForRows(plpix::RowCount(image.height));
  std::vector<double> bounds(static_cast<size_t>(workers > 0 ? workers : 1) * 3, 0.0);
  double sum[3];
  auto bounded = [&](Segment seg, ExactSum* sums, int64_t* count, int32_t worker,
                     uint32_t& differs) {
    const size_t at = static_cast<size_t>(worker) * 3;
    if (at >= bounds.size()) return false;
    BoundedSegmentAVX512<Squares>(seg, threshold, centre, sums, &bounds[at], count, differs);
    return true;
  };
  if constexpr (Squares) {
    PooledSums<SquareBins>(
        image, int64_t{1} << 36, &FoldSquareBins, sum, nullptr,
        [&](Segment seg, ExactSum* sums, int64_t* count, int32_t worker) {
          uint32_t differs = 0;
          return bounded(seg, sums, count, worker, differs) ||
                 SquareSegmentAVX512(seg, threshold, centre, sums);
        },
        [&](Segment seg, SquareBins& b, int64_t*) { SquareBinsOf(seg, threshold, centre, b); });
  } else {
    CountedSums(
        image, threshold, alphaFull, sum, counts,
        [&](Segment seg, ExactSum* sums, int64_t* count, int32_t worker, uint32_t& differs) {
          return bounded(seg, sums, count, worker, differs) ||
                 SumSegmentAVX512(seg, threshold, sums, count, differs);
        });
  }
  for (int k = 0; k < 3; ++k) {
    double factor = 0.0;
    for (size_t i = k; i < bounds.size(); i += 3) factor += bounds[i];
    // u, with a margin for (1 + u)^m and the rounding of the factor's own sum; and the rounding
    // of the lanes' total to sum. Nothing to bound where every term was 0: the lanes then added
    // exactly.
    const double bound =
        factor == 0.0 ? 0.0 : factor * 0x1p-53 * 1.01 + std::fabs(sum[k]) * 0x1p-52 + 0x1p-1074;
    ExactSum below, above;
    below.Add(sum[k]);
    below.Add(-bound);
    above.Add(sum[k]);
    above.Add(bound);
    low[k] = below.Round();
    high[k] = above.Round();
  }
}

bool SameFloat(float a, float b) {
  return std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b);
}

} // namespace
#endif

ChannelMeans MeansCounted(const PLImage& image, float threshold, bool* alphaFull) {
  ChannelMeans means;
  auto exact = [&] {
    const ChannelSums s = SumCounted(image, threshold, alphaFull);
    for (int k = 0; k < 3; ++k) {
      means.mean[k] = MeanOfChannel(s.sum[k], s.count[k]);
      means.count[k] = s.count[k];
    }
    return means;
  };
#if defined(__x86_64__)
  if (!UseAVX512()) return exact();
  double low[3], high[3];
  int64_t counts[3];
  BoundedSums<false>(image, threshold, nullptr, low, high, counts, alphaFull);
  // Not taken: the means are not to be used.
  if (alphaFull && !*alphaFull) return means;
  for (int k = 0; k < 3; ++k) {
    const float a = MeanOfChannel(low[k], counts[k]);
    if (!SameFloat(a, MeanOfChannel(high[k], counts[k]))) return exact();
    means.mean[k] = a;
    means.count[k] = counts[k];
  }
  return means;
#else
  return exact();
#endif
}

void DeviationsCounted(const PLImage& image, float threshold, const double mean[3],
                       const int64_t count[3], float deviations[3]) {
  auto exact = [&] {
    double q[3];
    SumSquaredDistances(image, threshold, mean, q);
    for (int k = 0; k < 3; ++k) deviations[k] = DeviationOf(q[k], count[k]);
  };
#if defined(__x86_64__)
  if (!UseAVX512()) return exact();
  double low[3], high[3];
  BoundedSums<true>(image, threshold, mean, low, high, nullptr, nullptr);
  float d[3];
  for (int k = 0; k < 3; ++k) {
    d[k] = DeviationOf(low[k], count[k]);
    if (!SameFloat(d[k], DeviationOf(high[k], count[k]))) return exact();
  }
  for (int k = 0; k < 3; ++k) deviations[k] = d[k];
#else
  exact();
#endif
}

} // namespace plstats
