#pragma once
// logf of the C library this system is built with, in the form it runs on processors with FMA
// (the argument split at 0x3f330000 into 2^k × z, 1/c and log c of z's sixteenth of the octave
// from a table, a cubic in r = z/c - 1 in double precision with its multiply-adds fused), eight
// lanes at a time with the same operations, so that every lane has the bits of std::log. Lanes
// that are not positive normal floats (zero, subnormals, infinities, NaNs, negatives), which the
// library answers on another road, are marked for the caller to compute with std::log. Only for
// processors with AVX2 and FMA: where FMA is missing the library's logf rounds differently and
// this road is not taken (HasExactLog8). check_exact_math.cpp beside it compares every
// float, on both forms.
#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

#include "image/exactmath/FmaLanes.h"

namespace exact_log {

// 1/c and log c of the sixteen subintervals, as bits.
alignas(64) inline constexpr uint64_t kInvC[16] = {
    0x3ff661ec79f8f3beull, 0x3ff571ed4aaf883dull, 0x3ff49539f0f010b0ull, 0x3ff3c995b0b80385ull,
    0x3ff30d190c8864a5ull, 0x3ff25e227b0b8ea0ull, 0x3ff1bb4a4a1a343full, 0x3ff12358f08ae5baull,
    0x3ff0953f419900a7ull, 0x3ff0000000000000ull, 0x3fee608cfd9a47acull, 0x3feca4b31f026aa0ull,
    0x3feb2036576afce6ull, 0x3fe9c2d163a1aa2dull, 0x3fe886e6037841edull, 0x3fe767dcf5534862ull};
alignas(64) inline constexpr uint64_t kLogC[16] = {
    0xbfd57bf7808caadeull, 0xbfd2bef0a7c06ddbull, 0xbfd01eae7f513a67ull, 0xbfcb31d8a68224e9ull,
    0xbfc6574f0ac07758ull, 0xbfc1aa2bc79c8100ull, 0xbfba4e76ce8c0e5eull, 0xbfb1973c5a611cccull,
    0xbfa252f438e10c1eull, 0x0000000000000000ull, 0x3faaa5aa5df25984ull, 0x3fbc5e53aa362eb4ull,
    0x3fc526e57720db08ull, 0x3fcbc2860d224770ull, 0x3fd1058bc8a07ee1ull, 0x3fd4043057b6ee09ull};

inline bool HasExactLog8() { return fma_lanes::HasAvx2Fma(); }

using fma_lanes::Double4;

// Four lanes of positive normal floats (their bits), widened to double.
PL_TARGET_AVX2_FMA __attribute__((always_inline)) inline __m128 Log4(__m128i ix) {
  const __m128i tmp = _mm_sub_epi32(ix, _mm_set1_epi32(0x3f330000));
  const __m128i i = _mm_and_si128(_mm_srli_epi32(tmp, 19), _mm_set1_epi32(15));
  const __m128i k = _mm_srai_epi32(tmp, 23);
  const __m128i iz =
      _mm_sub_epi32(ix, _mm_and_si128(tmp, _mm_set1_epi32(static_cast<int32_t>(0xff800000u))));
  const __m256d z = _mm256_cvtps_pd(_mm_castsi128_ps(iz));
  // Masked gathers from a zero vector: the plain form starts from an undefined one.
  const __m256d all = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
  const __m256d invc = _mm256_mask_i32gather_pd(_mm256_setzero_pd(),
                                                reinterpret_cast<const double*>(kInvC), i, all, 8);
  const __m256d logc = _mm256_mask_i32gather_pd(_mm256_setzero_pd(),
                                                reinterpret_cast<const double*>(kLogC), i, all, 8);
  const __m256d y0 = _mm256_fmadd_pd(_mm256_cvtepi32_pd(k), Double4(0x3fe62e42fefa39efull), logc);
  const __m256d r = _mm256_fmadd_pd(z, invc, Double4(0xbff0000000000000ull));
  __m256d p = _mm256_fmadd_pd(r, Double4(0x3fd5575b0be00b6aull), Double4(0xbfdffffef20a4123ull));
  const __m256d r2 = _mm256_mul_pd(r, r);
  const __m256d t = _mm256_add_pd(r, y0);
  p = _mm256_fmadd_pd(r2, Double4(0xbfd00ea348b88334ull), p);
  return _mm256_cvtpd_ps(_mm256_fmadd_pd(r2, p, t));
}

// logf of eight lanes; *slowLanes gets a bit per lane whose result the caller must take from
// std::log instead.
PL_TARGET_AVX2_FMA __attribute__((always_inline)) inline __m256 Log8(__m256 x, int32_t* slowLanes) {
  const __m256i ix = _mm256_castps_si256(x);
  const __m256i normal = _mm256_and_si256(_mm256_cmpgt_epi32(ix, _mm256_set1_epi32(0x007fffff)),
                                          _mm256_cmpgt_epi32(_mm256_set1_epi32(0x7f800000), ix));
  *slowLanes = _mm256_movemask_ps(_mm256_castsi256_ps(normal)) ^ 0xFF;
  return _mm256_set_m128(Log4(_mm256_extracti128_si256(ix, 1)), Log4(_mm256_castsi256_si128(ix)));
}

#pragma GCC diagnostic push
PL_SIMD_UNDEFINED_VECTORS_OK
PL_TARGET_AVX512_FMA __attribute__((always_inline)) inline __m512d Double8(uint64_t bits) {
  return _mm512_castsi512_pd(_mm512_set1_epi64(static_cast<int64_t>(bits)));
}

// Log8 for AVX-512 processors: the eight lanes' doubles in one vector and the table read by
// permutes rather than gathers; the same operations on every lane.
PL_TARGET_AVX512_FMA __attribute__((always_inline)) inline __m256 Log8Wide(__m256 x,
                                                                           int32_t* slowLanes) {
  const __m256i ix = _mm256_castps_si256(x);
  const __m256i normal = _mm256_and_si256(_mm256_cmpgt_epi32(ix, _mm256_set1_epi32(0x007fffff)),
                                          _mm256_cmpgt_epi32(_mm256_set1_epi32(0x7f800000), ix));
  *slowLanes = _mm256_movemask_ps(_mm256_castsi256_ps(normal)) ^ 0xFF;
  const __m256i tmp = _mm256_sub_epi32(ix, _mm256_set1_epi32(0x3f330000));
  const __m512i i =
      _mm512_cvtepi32_epi64(_mm256_and_si256(_mm256_srli_epi32(tmp, 19), _mm256_set1_epi32(15)));
  const __m256i k = _mm256_srai_epi32(tmp, 23);
  const __m256i iz = _mm256_sub_epi32(
      ix, _mm256_and_si256(tmp, _mm256_set1_epi32(static_cast<int32_t>(0xff800000u))));
  const __m512d invc =
      _mm512_permutex2var_pd(_mm512_load_pd(reinterpret_cast<const double*>(kInvC)), i,
                             _mm512_load_pd(reinterpret_cast<const double*>(kInvC + 8)));
  const __m512d logc =
      _mm512_permutex2var_pd(_mm512_load_pd(reinterpret_cast<const double*>(kLogC)), i,
                             _mm512_load_pd(reinterpret_cast<const double*>(kLogC + 8)));
  const __m512d z = _mm512_cvtps_pd(_mm256_castsi256_ps(iz));
  const __m512d y0 = _mm512_fmadd_pd(_mm512_cvtepi32_pd(k), Double8(0x3fe62e42fefa39efull), logc);
  const __m512d r = _mm512_fmadd_pd(z, invc, Double8(0xbff0000000000000ull));
  __m512d p = _mm512_fmadd_pd(r, Double8(0x3fd5575b0be00b6aull), Double8(0xbfdffffef20a4123ull));
  const __m512d r2 = _mm512_mul_pd(r, r);
  const __m512d t = _mm512_add_pd(r, y0);
  p = _mm512_fmadd_pd(r2, Double8(0xbfd00ea348b88334ull), p);
  return _mm512_cvtpd_ps(_mm512_fmadd_pd(r2, p, t));
}
#pragma GCC diagnostic pop

} // namespace exact_log

#endif
