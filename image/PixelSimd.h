#pragma once
// Four-lane helpers of the per-pixel loops: loads of four 8-bit, 16-bit or float values as
// floats and stores of four floats back, with the same single-precision arithmetic as the scalar
// code (SSE2 rounds and converts exactly as scalar float code does), so that vector and scalar
// paths give identical bits. Without SSE2 (or with PL_NO_SIMD defined) the callers use their
// scalar loops alone.
#include <cstdint>
#include <cstring>

#if (defined(__SSE2__) || defined(_M_X64)) && !defined(PL_NO_SIMD)
#define PL_HAVE_SSE2 1
#include <emmintrin.h>

namespace plsimd {

inline __m128 Load4(const float* p) { return _mm_loadu_ps(p); }
inline __m128 Load4(const uint16_t* p) {
  __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
  return _mm_cvtepi32_ps(_mm_unpacklo_epi16(v, _mm_setzero_si128()));
}
inline __m128 Load4(const uint8_t* p) {
  int32_t bits;
  std::memcpy(&bits, p, 4);
  __m128i v = _mm_cvtsi32_si128(bits);
  v = _mm_unpacklo_epi8(v, _mm_setzero_si128());
  return _mm_cvtepi32_ps(_mm_unpacklo_epi16(v, _mm_setzero_si128()));
}

inline void Store4(float* p, __m128 v) { _mm_storeu_ps(p, v); }

// Stores four integers 0..65535 (already clamped and truncated).
inline void Store4(uint16_t* p, __m128i v) {
  // Signed saturation packs values biased into the int16 range; the bias is undone after.
  const __m128i bias32 = _mm_set1_epi32(32768);
  const __m128i bias16 = _mm_set1_epi16(static_cast<int16_t>(-32768));
  __m128i packed = _mm_packs_epi32(_mm_sub_epi32(v, bias32), _mm_setzero_si128());
  _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_xor_si128(packed, bias16));
}
// Stores four integers 0..255.
inline void Store4(uint8_t* p, __m128i v) {
  __m128i packed = _mm_packus_epi16(_mm_packs_epi32(v, _mm_setzero_si128()), _mm_setzero_si128());
  int32_t bits = _mm_cvtsi128_si32(packed);
  std::memcpy(p, &bits, 4);
}

// ClampTrunc of four values: NaN and values at or below 0 give 0, values at or above full give
// full, others truncate. (maxps returns its second operand when either is NaN.)
inline __m128i ClampTrunc4(__m128 m, __m128 full) {
  return _mm_cvttps_epi32(_mm_min_ps(_mm_max_ps(m, _mm_setzero_ps()), full));
}

// trunc(double(p) + 0.5) for 0 <= p < 2^23: the double sum is exact, so it equals the truncation
// of p plus one when p's fraction is at least one half, which float arithmetic finds exactly.
inline __m128i RoundHalfUpNonNegative(__m128 p) {
  __m128i t = _mm_cvttps_epi32(p);
  __m128 frac = _mm_sub_ps(p, _mm_cvtepi32_ps(t));
  __m128i up = _mm_castps_si128(_mm_cmpge_ps(frac, _mm_set1_ps(0.5f)));
  return _mm_sub_epi32(t, up); // up is -1 where the fraction reaches one half
}

// Runs op over n 4-channel pixels from s into d (d may equal s): op takes one pixel's four
// channels as floats and returns them as integers 0..full of the pixel type. Four 8-bit or two
// 16-bit pixels are loaded and stored at a time; op sees one pixel either way.
template <class T, class Op> inline void ForPixels(T* d, const T* s, int64_t n, Op op) {
  static_assert(sizeof(T) == 1 || sizeof(T) == 2);
  const __m128i zero = _mm_setzero_si128();
  int64_t x = 0;
  if constexpr (sizeof(T) == 1) {
    for (; x + 4 <= n; x += 4, d += 16, s += 16) {
      __m128i raw = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
      __m128i lo = _mm_unpacklo_epi8(raw, zero), hi = _mm_unpackhi_epi8(raw, zero);
      __m128i r0 = op(_mm_cvtepi32_ps(_mm_unpacklo_epi16(lo, zero)));
      __m128i r1 = op(_mm_cvtepi32_ps(_mm_unpackhi_epi16(lo, zero)));
      __m128i r2 = op(_mm_cvtepi32_ps(_mm_unpacklo_epi16(hi, zero)));
      __m128i r3 = op(_mm_cvtepi32_ps(_mm_unpackhi_epi16(hi, zero)));
      __m128i packed = _mm_packus_epi16(_mm_packs_epi32(r0, r1), _mm_packs_epi32(r2, r3));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d), packed);
    }
  } else {
    const __m128i bias32 = _mm_set1_epi32(32768);
    const __m128i bias16 = _mm_set1_epi16(static_cast<int16_t>(-32768));
    for (; x + 2 <= n; x += 2, d += 8, s += 8) {
      __m128i raw = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
      __m128i r0 = op(_mm_cvtepi32_ps(_mm_unpacklo_epi16(raw, zero)));
      __m128i r1 = op(_mm_cvtepi32_ps(_mm_unpackhi_epi16(raw, zero)));
      __m128i packed = _mm_packs_epi32(_mm_sub_epi32(r0, bias32), _mm_sub_epi32(r1, bias32));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm_xor_si128(packed, bias16));
    }
  }
  for (; x < n; ++x, d += 4, s += 4) Store4(d, op(Load4(s)));
}

// The alpha lane (lane 3) of a set to 1, the colour lanes kept.
inline __m128 AlphaLaneToOne(__m128 a) {
  const __m128 alphaLane = _mm_castsi128_ps(_mm_set_epi32(-1, 0, 0, 0));
  return _mm_or_ps(_mm_andnot_ps(alphaLane, a), _mm_and_ps(alphaLane, _mm_set1_ps(1.0f)));
}

inline __m128 BroadcastAlpha(__m128 v) { return _mm_shuffle_ps(v, v, 0xFF); }

// Per-alpha factors of an 8-bit pixel, (k, k, k, 1) for each alpha value, so that a pixel's
// factor is one load instead of a computation (or a division) per pixel.
struct AlphaFactors8 {
  alignas(16) float lanes[256][4];
  template <class K> explicit AlphaFactors8(K factorOfAlpha) {
    for (int32_t a = 0; a < 256; ++a) {
      float k = factorOfAlpha(a);
      lanes[a][0] = lanes[a][1] = lanes[a][2] = k;
      lanes[a][3] = 1.0f;
    }
  }
  __m128 Of(__m128 pixel) const { return _mm_load_ps(lanes[_mm_cvttss_si32(BroadcastAlpha(pixel))]); }
};

} // namespace plsimd
#endif
