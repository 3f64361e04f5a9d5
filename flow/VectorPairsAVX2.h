#pragma once
// The flow's (x, y) vector pairs, as its rows hold them, to and from AVX2 registers of eight x
// and eight y values.
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

#include "image/core/SimdLevel.h"

namespace flowavx2 {

// (x0 y0 x1 y1 ... x7 y7) into (x0..x7) and (y0..y7).
PL_TARGET_AVX2 __attribute__((always_inline)) inline void Deinterleave(const float* p, __m256* xs,
                                                                       __m256* ys) {
  const __m256 lo = _mm256_loadu_ps(p), hi = _mm256_loadu_ps(p + 8);
  const __m256 ex = _mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0));
  const __m256 ey = _mm256_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1));
  *xs = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(ex), _MM_SHUFFLE(3, 1, 2, 0)));
  *ys = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(ey), _MM_SHUFFLE(3, 1, 2, 0)));
}

// (x0..x7) and (y0..y7) back into (x0 y0 x1 y1 ... x7 y7).
PL_TARGET_AVX2 __attribute__((always_inline)) inline void Interleave(float* p, __m256 xs,
                                                                     __m256 ys) {
  const __m256 lo = _mm256_unpacklo_ps(xs, ys), hi = _mm256_unpackhi_ps(xs, ys);
  _mm256_storeu_ps(p, _mm256_permute2f128_ps(lo, hi, 0x20));
  _mm256_storeu_ps(p + 8, _mm256_permute2f128_ps(lo, hi, 0x31));
}

} // namespace flowavx2
#endif
