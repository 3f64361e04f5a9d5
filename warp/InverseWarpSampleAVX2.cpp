// The inverse warp's block sampler of 8-bit 4-channel pixels for AVX2 processors: two pixels in
// one vector, each lane computing what the one-pixel blend computes.
#include "warp/InverseWarpSample.h"

#if defined(__x86_64__) || defined(__i386__)
// Every header is read before the target switch, so that nothing inline in them is compiled for
// AVX2 and then shared with baseline code.
#include <immintrin.h>

// Vectors wider than the baseline never cross a call boundary here (every helper is inline).
#pragma GCC diagnostic ignored "-Wpsabi"
#pragma GCC target("avx2")

namespace {

// The blend's four pixels of two positions: a (top left), b (top right), d and e below, the
// first position in the low half of each vector.
inline __m256 Widen(__m128i bytes) { return _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(bytes)); }

inline __m256 Lerp8(__m256 a, __m256 b, __m256 w) {
  return _mm256_add_ps(a, _mm256_mul_ps(_mm256_sub_ps(b, a), w));
}

inline __m128i Pair(const uint8_t* p) {
  return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
}

} // namespace

void invwarp::SampleBlockRGBA8AVX2(const ImageGrid& source, const BlendCorners& c,
                                   uint64_t lanes, int64_t n, uint8_t* out) {
  const __m256 zero = _mm256_setzero_ps(), full = _mm256_set1_ps(255.0f);
  const __m256 half = _mm256_set1_ps(0.5f);
  const int64_t step = source.step;
  auto corner = [&](int64_t k) {
    return source.Row(c.cy[k]) + int64_t(c.cx[k]) * source.pixel;
  };
  int64_t k = 0;
  while (k < n) {
    if (((lanes >> k) & 3) != 3 || k + 1 >= n) {
      if (((lanes >> k) & 1) != 0)
        Store4(out + 4 * k, Sample4At<uint8_t>(corner(k), step, c.fx[k], c.fy[k]));
      ++k;
      continue;
    }
    const uint8_t* p0 = corner(k);
    const uint8_t* p1 = corner(k + 1);
    // (a0 b0) and (a1 b1) interleaved into a0 a1 b0 b1.
    const __m128i top = _mm_unpacklo_epi32(Pair(p0), Pair(p1));
    const __m128i bottom = _mm_unpacklo_epi32(Pair(p0 + step), Pair(p1 + step));
    const __m256 a = Widen(top), b = Widen(_mm_srli_si128(top, 8));
    const __m256 d = Widen(bottom), e = Widen(_mm_srli_si128(bottom, 8));
    const __m256 wx = _mm256_setr_m128(_mm_set1_ps(c.fx[k]), _mm_set1_ps(c.fx[k + 1]));
    const __m256 wy = _mm256_setr_m128(_mm_set1_ps(c.fy[k]), _mm_set1_ps(c.fy[k + 1]));
    const __m256 v = Lerp8(Lerp8(a, b, wx), Lerp8(d, e, wx), wy);
    const __m256i i =
        _mm256_cvttps_epi32(_mm256_min_ps(_mm256_max_ps(_mm256_add_ps(v, half), zero), full));
    const __m128i words = _mm_packs_epi32(_mm256_castsi256_si128(i), _mm256_extracti128_si256(i, 1));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 4 * k), _mm_packus_epi16(words, words));
    k += 2;
  }
}
#else
// Only x86 processors have this instruction set: the baseline sampler serves.
void invwarp::SampleBlockRGBA8AVX2(const ImageGrid& source, const BlendCorners& corners,
                                   uint64_t lanes, int64_t n, uint8_t* out) {
  SampleBlockRGBA8Baseline(source, corners, lanes, n, out);
}
#endif
