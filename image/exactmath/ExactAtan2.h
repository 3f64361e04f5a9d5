#pragma once
// atan2f of the C library this system is built with (its float atan2 and atan of the classic
// argument-reduction form: |y / x| reduced into one of five ranges, an odd polynomial of degree
// 23 in single precision, then the quadrant), eight lanes at a time with the same operations in
// the same order, so that every lane has the bits of std::atan2. Lanes whose inputs take one of
// the library's slow roads (NaN, an infinity, x = 1, a quotient beyond 2^+-60) are marked for
// the caller to compute with std::atan2; zeros are answered here as the library answers them.
#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

#include "image/core/SimdLevel.h"

namespace exact_atan2 {

PL_TARGET_AVX2 __attribute__((always_inline)) inline __m256 Bits8(uint32_t bits) {
  return _mm256_castsi256_ps(_mm256_set1_epi32(static_cast<int32_t>(bits)));
}

// atanf of eight non-negative, non-NaN values.
PL_TARGET_AVX2 __attribute__((always_inline)) inline __m256 AtanNonNegative8(__m256 t) {
  const __m256i it = _mm256_castps_si256(t);
  // All-ones lanes where t lies below the given bits (t is not negative: bits compare as ints).
#define EXACT_ATAN2_BELOW(bits) _mm256_cmpgt_epi32(_mm256_set1_epi32(bits), it)
  const __m256i r0 = EXACT_ATAN2_BELOW(0x3ee00000), r1 = EXACT_ATAN2_BELOW(0x3f300000),
                r2 = EXACT_ATAN2_BELOW(0x3f980000), r3 = EXACT_ATAN2_BELOW(0x401c0000);
  // id - 1 in -1 .. 3 (-1: no reduction), as the count of thresholds t is at or above, less 1.
  const __m256i id = _mm256_add_epi32(
      _mm256_add_epi32(_mm256_add_epi32(r0, r1), _mm256_add_epi32(r2, r3)), _mm256_set1_epi32(3));
  const __m256 one = _mm256_set1_ps(1.0f), onePointFive = _mm256_set1_ps(1.5f);
  // Numerator and denominator of the reduction (t / 1 for none, which is t exactly): one
  // division of the selected pair is the library's division in every range.
  __m256 num = _mm256_set1_ps(-1.0f), den = t;
  num = _mm256_blendv_ps(num, _mm256_sub_ps(t, onePointFive), _mm256_castsi256_ps(r3));
  den = _mm256_blendv_ps(den, _mm256_add_ps(_mm256_mul_ps(t, onePointFive), one),
                         _mm256_castsi256_ps(r3));
  num = _mm256_blendv_ps(num, _mm256_sub_ps(t, one), _mm256_castsi256_ps(r2));
  den = _mm256_blendv_ps(den, _mm256_add_ps(t, one), _mm256_castsi256_ps(r2));
  num = _mm256_blendv_ps(num, _mm256_sub_ps(_mm256_add_ps(t, t), one), _mm256_castsi256_ps(r1));
  den = _mm256_blendv_ps(den, _mm256_add_ps(t, _mm256_set1_ps(2.0f)), _mm256_castsi256_ps(r1));
  num = _mm256_blendv_ps(num, t, _mm256_castsi256_ps(r0));
  den = _mm256_blendv_ps(den, one, _mm256_castsi256_ps(r0));
  const __m256 x = _mm256_div_ps(num, den);
  const __m256 z = _mm256_mul_ps(x, x);
  const __m256 w = _mm256_mul_ps(z, z);
  __m256 s1 = _mm256_add_ps(_mm256_mul_ps(Bits8(0x3c8569d7), w), Bits8(0x3d4bda59));
  s1 = _mm256_add_ps(_mm256_mul_ps(s1, w), Bits8(0x3d886b35));
  s1 = _mm256_add_ps(_mm256_mul_ps(s1, w), Bits8(0x3dba2e6e));
  s1 = _mm256_add_ps(_mm256_mul_ps(s1, w), Bits8(0x3e124925));
  s1 = _mm256_mul_ps(_mm256_add_ps(_mm256_mul_ps(s1, w), Bits8(0x3eaaaaab)), z);
  __m256 s2 = _mm256_sub_ps(_mm256_mul_ps(Bits8(0xbd15a221), w), Bits8(0x3d6ef16b));
  s2 = _mm256_sub_ps(_mm256_mul_ps(s2, w), Bits8(0x3d9d8795));
  s2 = _mm256_sub_ps(_mm256_mul_ps(s2, w), Bits8(0x3de38e38));
  s2 = _mm256_sub_ps(_mm256_mul_ps(s2, w), Bits8(0x3e4ccccd));
  s2 = _mm256_mul_ps(s2, w);
  const __m256 p = _mm256_mul_ps(_mm256_add_ps(s1, s2), x);
  // Unreduced: x - p. Reduced: hi[id] - ((p - lo[id]) - x).
  const __m256i k = _mm256_max_epi32(id, _mm256_setzero_si256());
  const __m256 hi =
      _mm256_permutevar8x32_ps(_mm256_castsi256_ps(_mm256_setr_epi32(
                                   0x3eed6338, 0x3f490fda, 0x3f7b985e, 0x3fc90fda, 0, 0, 0, 0)),
                               k);
  const __m256 lo =
      _mm256_permutevar8x32_ps(_mm256_castsi256_ps(_mm256_setr_epi32(
                                   0x31ac3769, 0x33222168, 0x33140fb4, 0x33a22168, 0, 0, 0, 0)),
                               k);
  __m256 r = _mm256_sub_ps(hi, _mm256_sub_ps(_mm256_sub_ps(p, lo), x));
  r = _mm256_blendv_ps(r, _mm256_sub_ps(x, p), _mm256_castsi256_ps(r0));
  // Tiny: t itself; huge (2^25 and up, infinity included): hi[3] + lo[3].
  r = _mm256_blendv_ps(r, t, _mm256_castsi256_ps(EXACT_ATAN2_BELOW(0x31000000)));
  const __m256 huge = _mm256_add_ps(Bits8(0x33a22168), Bits8(0x3fc90fda));
  return _mm256_blendv_ps(huge, r, _mm256_castsi256_ps(EXACT_ATAN2_BELOW(0x4c000000)));
#undef EXACT_ATAN2_BELOW
}

// atan2f(y, x) of eight lanes; *slowLanes gets a bit per lane (bit i for lane i) whose result the
// caller must take from std::atan2 instead.
PL_TARGET_AVX2 __attribute__((always_inline)) inline __m256 Atan2_8(__m256 y, __m256 x,
                                                                    int32_t* slowLanes) {
  const __m256i hx = _mm256_castps_si256(x), hy = _mm256_castps_si256(y);
  const __m256i magnitude = _mm256_set1_epi32(0x7fffffff), inf = _mm256_set1_epi32(0x7f800000);
  const __m256i ix = _mm256_and_si256(hx, magnitude), iy = _mm256_and_si256(hy, magnitude);
  const __m256i zero = _mm256_setzero_si256();
  const __m256i xZero = _mm256_cmpeq_epi32(ix, zero), yZero = _mm256_cmpeq_epi32(iy, zero);
  const __m256i xFinite = _mm256_cmpgt_epi32(inf, ix), yFinite = _mm256_cmpgt_epi32(inf, iy);
  const __m256i xNotNaN = _mm256_cmpgt_epi32(_mm256_set1_epi32(0x7f800001), ix);
  const __m256i yNotNaN = _mm256_cmpgt_epi32(_mm256_set1_epi32(0x7f800001), iy);
  const __m256i xIsOne = _mm256_cmpeq_epi32(hx, _mm256_set1_epi32(0x3f800000));
  // The quotient's exponent within 2^+-59 of 1: none of the library's clamps applies.
  const __m256i d = _mm256_abs_epi32(_mm256_sub_epi32(iy, ix));
  const __m256i nearOne = _mm256_cmpgt_epi32(_mm256_set1_epi32(0x1e000000), d);
  const __m256i general =
      _mm256_andnot_si256(_mm256_or_si256(_mm256_or_si256(xZero, yZero), xIsOne),
                          _mm256_and_si256(_mm256_and_si256(xFinite, yFinite), nearOne));
  // y = 0 (x not NaN, not 1): y, or +-pi for negative x; x = 0 (y not 0 nor NaN): +-pi / 2.
  const __m256i onY = _mm256_andnot_si256(xIsOne, _mm256_and_si256(yZero, xNotNaN));
  const __m256i onX = _mm256_andnot_si256(yZero, _mm256_and_si256(xZero, yNotNaN));
  *slowLanes = ~_mm256_movemask_ps(
                   _mm256_castsi256_ps(_mm256_or_si256(general, _mm256_or_si256(onY, onX)))) &
               0xff;

  const __m256 signBit = _mm256_castsi256_ps(_mm256_set1_epi32(static_cast<int32_t>(0x80000000u)));
  const __m256 t = _mm256_andnot_ps(signBit, _mm256_div_ps(y, x));
  const __m256 a = AtanNonNegative8(t);
  const __m256 pi = _mm256_castsi256_ps(_mm256_set1_epi32(0x40490fdb));
  const __m256 piLo = _mm256_castsi256_ps(_mm256_set1_epi32(0x33bbbd2e)); // -pi_lo
  const __m256 xNegative = _mm256_castsi256_ps(_mm256_cmpgt_epi32(zero, hx));
  const __m256 yNegative = _mm256_castsi256_ps(_mm256_cmpgt_epi32(zero, hy));
  // x > 0: a with y's sign; x < 0: pi - (a - pi_lo), or (a - pi_lo) - pi below the axis.
  const __m256 right = _mm256_or_ps(a, _mm256_and_ps(yNegative, signBit));
  const __m256 shifted = _mm256_add_ps(a, piLo);
  const __m256 left =
      _mm256_blendv_ps(_mm256_sub_ps(pi, shifted), _mm256_sub_ps(shifted, pi), yNegative);
  __m256 r = _mm256_blendv_ps(right, left, xNegative);
  const __m256 negPi = _mm256_or_ps(pi, signBit);
  const __m256 axisY = _mm256_blendv_ps(y, _mm256_blendv_ps(pi, negPi, yNegative), xNegative);
  r = _mm256_blendv_ps(r, axisY, _mm256_castsi256_ps(onY));
  const __m256 halfPi = _mm256_castsi256_ps(_mm256_set1_epi32(0x3fc90fdb));
  const __m256 axisX = _mm256_blendv_ps(halfPi, _mm256_or_ps(halfPi, signBit), yNegative);
  return _mm256_blendv_ps(r, axisX, _mm256_castsi256_ps(onX));
}

} // namespace exact_atan2

#endif
