#pragma once
// expf of the C library this system is built with, in the form it runs on processors with FMA
// (x scaled by 32 / ln 2 and rounded through a shift, 2^(k/32) from a table of 32 entries, a
// cubic in double precision with its multiply-adds fused), eight lanes at a time with the same
// operations, so that every lane has the bits of std::exp. Lanes of magnitude 88 and up (and
// NaNs), which the library answers on another road, are marked for the caller to compute with
// std::exp. Only for processors with AVX2 and FMA: where FMA is missing the library's expf rounds
// differently and this road is not taken (HasExactExp8).
#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

#include "image/exactmath/FmaLanes.h"

namespace exact_exp {

// 2^(i/32) with i << 47 taken off its bits, i = 0 .. 31.
alignas(64) inline constexpr uint64_t kTable[32] = {
    0x3ff0000000000000ull, 0x3fefd9b0d3158574ull, 0x3fefb5586cf9890full, 0x3fef9301d0125b51ull,
    0x3fef72b83c7d517bull, 0x3fef54873168b9aaull, 0x3fef387a6e756238ull, 0x3fef1e9df51fdee1ull,
    0x3fef06fe0a31b715ull, 0x3feef1a7373aa9cbull, 0x3feedea64c123422ull, 0x3feece086061892dull,
    0x3feebfdad5362a27ull, 0x3feeb42b569d4f82ull, 0x3feeab07dd485429ull, 0x3feea47eb03a5585ull,
    0x3feea09e667f3bcdull, 0x3fee9f75e8ec5f74ull, 0x3feea11473eb0187ull, 0x3feea589994cce13ull,
    0x3feeace5422aa0dbull, 0x3feeb737b0cdc5e5ull, 0x3feec49182a3f090ull, 0x3feed503b23e255dull,
    0x3feee89f995ad3adull, 0x3feeff76f2fb5e47ull, 0x3fef199bdd85529cull, 0x3fef3720dcef9069ull,
    0x3fef5818dcfba487ull, 0x3fef7c97337b9b5full, 0x3fefa4afa2a490daull, 0x3fefd0765b6e4540ull};

inline bool HasExactExp8() { return fma_lanes::HasAvx2Fma(); }

using fma_lanes::Double4;

// Four lanes widened to double.
PL_TARGET_AVX2_FMA __attribute__((always_inline)) inline __m128 Exp4(__m128 x) {
  const __m256d xd = _mm256_cvtps_pd(x);
  const __m256d invLn2N = Double4(0x40471547652b82feull), shift = Double4(0x4338000000000000ull);
  const __m256d shifted = _mm256_fmadd_pd(invLn2N, xd, shift);
  const __m256i ki = _mm256_castpd_si256(shifted);
  const __m256d kd = _mm256_sub_pd(shifted, shift);
  const __m256d r = _mm256_fmsub_pd(invLn2N, xd, kd);
  const __m256d z =
      _mm256_fmadd_pd(r, Double4(0x3ebc6af84b912394ull), Double4(0x3f2ebfce50fac4f3ull));
  const __m256i t =
      _mm256_add_epi64(_mm256_i64gather_epi64(reinterpret_cast<const long long*>(kTable),
                                              _mm256_and_si256(ki, _mm256_set1_epi64x(31)), 8),
                       _mm256_slli_epi64(ki, 47));
  const __m256d r2 = _mm256_mul_pd(r, r);
  __m256d y = _mm256_fmadd_pd(r, Double4(0x3f962e42ff0c52d6ull), Double4(0x3ff0000000000000ull));
  y = _mm256_fmadd_pd(z, r2, y);
  return _mm256_cvtpd_ps(_mm256_mul_pd(y, _mm256_castsi256_pd(t)));
}

// expf of eight lanes; *slowLanes gets a bit per lane whose result the caller must take from
// std::exp instead.
PL_TARGET_AVX2_FMA __attribute__((always_inline)) inline __m256 Exp8(__m256 x, int32_t* slowLanes) {
  const __m256i top =
      _mm256_and_si256(_mm256_srli_epi32(_mm256_castps_si256(x), 20), _mm256_set1_epi32(0x7ff));
  *slowLanes =
      _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(top, _mm256_set1_epi32(0x42a))));
  return _mm256_set_m128(Exp4(_mm256_extractf128_ps(x, 1)), Exp4(_mm256_castps256_ps128(x)));
}

} // namespace exact_exp

#endif
