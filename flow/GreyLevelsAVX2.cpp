// The grey rule of four-channel 8-bit and float pictures for processors with AVX2, eight pixels at
// a time. Each lane computes exactly what the scalar row computes, in the same order of
// operations (no fused multiply-add).
#include "GreyLevelsAVX2.h"

#include <immintrin.h>

#include "image/core/SimdLevel.h"

PL_SIMD_FILE_AVX2

namespace {

// (0.3 r + 0.59 g) + 0.11 b, as the scalar rule adds.
inline __m256 Rule(__m256 r, __m256 g, __m256 b) {
  return _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(_mm256_set1_ps(0.3f), r),
                                     _mm256_mul_ps(_mm256_set1_ps(0.59f), g)),
                       _mm256_mul_ps(_mm256_set1_ps(0.11f), b));
}

// v where it is finite, else 0 (x - x is 0 exactly for finite x).
inline __m256 FiniteOrZero(__m256 v) {
  return _mm256_and_ps(v, _mm256_cmp_ps(_mm256_sub_ps(v, v), _mm256_setzero_ps(), _CMP_EQ_OQ));
}

} // namespace

namespace flowavx2 {

int64_t GreyColumns(float* grey, const uint8_t* rgba, int64_t width) {
  // Per 128-bit half: the four pixels' R bytes, then G, B and A; then the halves' R groups side
  // by side, and so on.
  const __m256i gather = _mm256_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15, 0,
                                          4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
  const __m256i groups = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  int64_t x = 0;
  for (; x + 8 <= width; x += 8) {
    const __m256i v = _mm256_permutevar8x32_epi32(
        _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(rgba + 4 * x)),
                            gather),
        groups);
    const __m128i rg = _mm256_castsi256_si128(v), ba = _mm256_extracti128_si256(v, 1);
    const __m256 r = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(rg));
    const __m256 g = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_srli_si128(rg, 8)));
    const __m256 b = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(ba));
    _mm256_storeu_ps(grey + x, Rule(r, g, b));
  }
  return x;
}

int64_t GreyColumns(float* grey, const float* rgba, int64_t width) {
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  const __m256 scale = _mm256_set1_ps(255.0f);
  int64_t x = 0;
  for (; x + 8 <= width; x += 8) {
    const float* p = rgba + 4 * x;
    const __m256 p0 = _mm256_loadu_ps(p), p1 = _mm256_loadu_ps(p + 8);
    const __m256 p2 = _mm256_loadu_ps(p + 16), p3 = _mm256_loadu_ps(p + 24);
    // Lanes in the order of pixels 0 2 4 6 1 3 5 7 until the result is put back in order.
    const __m256 t0 = _mm256_unpacklo_ps(p0, p1), t1 = _mm256_unpackhi_ps(p0, p1);
    const __m256 t2 = _mm256_unpacklo_ps(p2, p3), t3 = _mm256_unpackhi_ps(p2, p3);
    const __m256 r = FiniteOrZero(_mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0)));
    const __m256 g = FiniteOrZero(_mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2)));
    const __m256 b = FiniteOrZero(_mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0)));
    const __m256 value = FiniteOrZero(_mm256_mul_ps(Rule(r, g, b), scale));
    _mm256_storeu_ps(grey + x, _mm256_permutevar8x32_ps(value, order));
  }
  return x;
}

} // namespace flowavx2
PL_SIMD_FILE_END
