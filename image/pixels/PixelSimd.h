#pragma once
// Four-lane helpers of the per-pixel loops: loads of four 8-bit, 16-bit or float values as
// floats and stores of four floats back, with the same single-precision arithmetic as the scalar
// code (SSE2 rounds and converts exactly as scalar float code does), so that vector and scalar
// paths give identical bits. Without SSE2 (or with PL_NO_SIMD defined) the callers use their
// scalar loops alone.
#include <cstdint>
#include <cstring>

#include "image/core/SimdLevel.h"

#if (defined(__SSE2__) || defined(_M_X64)) && !defined(PL_NO_SIMD)
#define PL_HAVE_SSE2 1
#include <emmintrin.h>
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace plsimd {

// The level the alpha conversions' kernels run at.
inline int32_t PixelKernelLevel() { return PLKernelLevel(PLKernelFamily::Pixels); }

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

// The converting copies' rule (plpix::ConvertedInteger) on four values read as floats: times
// scale, rounded half up and clamped to 0..full.
inline __m128i ConvertedInteger4(__m128 scale, __m128 v, __m128 full) {
  return ClampTrunc4(_mm_add_ps(_mm_mul_ps(scale, v), _mm_set1_ps(0.5f)), full);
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
  __m128 Of(__m128 pixel) const {
    return _mm_load_ps(lanes[_mm_cvttss_si32(BroadcastAlpha(pixel))]);
  }
};

// ---- 8-bit RGBA on AVX2 ------------------------------------------------------------------------
//
// The per-alpha conversions of 8-bit pixels, eight pixels a step, two pixels per 8-lane float
// vector: the same single-precision operations as the four-lane loops above, lane for lane, so
// the same bits. The factor of a pixel is computed from its alpha in the vector (the same float
// multiplication or division that fills an AlphaFactors8 table) instead of loaded per pixel.
#if defined(__x86_64__) || defined(__i386__)
#define PL_HAVE_AVX2_KERNELS 1

inline bool UseAVX2() { return PixelKernelLevel() >= kPLSimdAVX2; }

#define PL_AVX2 PL_TARGET_AVX2 __attribute__((always_inline)) inline

// k in the colour lanes, 1 in the alpha lanes.
PL_AVX2 __m256 AlphaLanesToOne8(__m256 k) { return _mm256_blend_ps(k, _mm256_set1_ps(1.0f), 0x88); }

// Of eight pixels' factors, pixel 2k's in lanes 0-3 and pixel 2k + 1's in lanes 4-7, with 1 in
// the alpha lanes.
PL_AVX2 __m256 PairFactors8(__m256 factors, int k) {
  const __m256i pair =
      _mm256_setr_epi32(2 * k, 2 * k, 2 * k, 2 * k, 2 * k + 1, 2 * k + 1, 2 * k + 1, 2 * k + 1);
  return AlphaLanesToOne8(_mm256_permutevar8x32_ps(factors, pair));
}

// Runs op over the pixels of s into d (d may equal s) eight at a time and returns how many it
// did (a multiple of eight); the caller finishes the row. op.Factors takes the eight pixels'
// alphas as floats and returns their factors (one division serves eight pixels where the factor
// is a quotient); op.Apply takes two pixels' channels and their factors (1 in the alpha lanes)
// and returns the channels as integers 0..255.
template <class Op>
PL_TARGET_AVX2 int64_t ForPixels8AVX2(uint8_t* d, const uint8_t* s, int64_t n, const Op& op) {
  // packs and packus work within 128-bit halves; this puts the pixel pairs back in order.
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  int64_t x = 0;
  for (; x + 8 <= n; x += 8, d += 32, s += 32) {
    // Rows stream from memory faster than the hardware asks for them here: two kilobytes ahead.
    _mm_prefetch(reinterpret_cast<const char*>(s) + 2048, _MM_HINT_T0);
    const __m256i pixels = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s));
    const __m256 factors = op.Factors(_mm256_cvtepi32_ps(_mm256_srli_epi32(pixels, 24)));
    __m256i r[4];
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k) {
      const __m128i raw = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(s + 8 * k));
      const __m256 f = PairFactors8(factors, k);
      r[k] = op.Apply(_mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(raw)), f);
    }
    const __m256i bytes =
        _mm256_packus_epi16(_mm256_packs_epi32(r[0], r[1]), _mm256_packs_epi32(r[2], r[3]));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d), _mm256_permutevar8x32_epi32(bytes, order));
  }
  return x;
}

// ClampTrunc(v * (alpha * f) + 0.5): premultiplication with a scale.
struct PremultiplyScale8AVX2 {
  float f;
  PL_AVX2 __m256 Factors(__m256 a) const { return _mm256_mul_ps(a, _mm256_set1_ps(f)); }
  PL_AVX2 __m256i Apply(__m256 v, __m256 k) const {
    const __m256 m = _mm256_add_ps(_mm256_mul_ps(v, k), _mm256_set1_ps(0.5f));
    return _mm256_cvttps_epi32(
        _mm256_min_ps(_mm256_max_ps(m, _mm256_setzero_ps()), _mm256_set1_ps(255.0f)));
  }
};

// The 8-bit unpremultiplication: v x (255 / a)f held to 255 and rounded half up, the factor 1
// where alpha is 0 (and exactly 1 where it is full), as the table of the four-lane loop holds it.
// The product is 0 or at least 1, where trunc(p + 0.5) rounds half up exactly; the packs of
// ForPixels8AVX2 saturate at 255 what the hold to 255 would give.
struct Unpremultiply8AVX2 {
  PL_AVX2 __m256 Factors(__m256 a) const {
    const __m256 one = _mm256_set1_ps(1.0f);
    const __m256 zero = _mm256_cmp_ps(a, _mm256_setzero_ps(), _CMP_EQ_OQ);
    const __m256 r = _mm256_div_ps(_mm256_set1_ps(255.0f), _mm256_blendv_ps(a, one, zero));
    return _mm256_blendv_ps(r, one, zero);
  }
  PL_AVX2 __m256i Apply(__m256 v, __m256 k) const {
    return _mm256_cvttps_epi32(_mm256_add_ps(_mm256_mul_ps(v, k), _mm256_set1_ps(0.5f)));
  }
};

// round(v a / 255) of eight 8-bit pixels a step (see Premultiply8Exact); the alpha byte is
// multiplied by 255, which gives it back.
PL_TARGET_AVX2 inline int64_t Premultiply8ExactAVX2(uint8_t* d, const uint8_t* s, int64_t n) {
  const __m256i alphas = _mm256_setr_epi8(3, 3, 3, -1, 7, 7, 7, -1, 11, 11, 11, -1, 15, 15, 15, -1,
                                          3, 3, 3, -1, 7, 7, 7, -1, 11, 11, 11, -1, 15, 15, 15, -1);
  const __m256i alphaLane = _mm256_set1_epi32(static_cast<int32_t>(0xFF000000u));
  const __m256i zero = _mm256_setzero_si256(), half = _mm256_set1_epi16(128);
  int64_t x = 0;
  for (; x + 8 <= n; x += 8, d += 32, s += 32) {
    const __m256i pixels = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s));
    const __m256i factors = _mm256_or_si256(_mm256_shuffle_epi8(pixels, alphas), alphaLane);
    __m256i lo = _mm256_add_epi16(
        _mm256_mullo_epi16(_mm256_unpacklo_epi8(pixels, zero), _mm256_unpacklo_epi8(factors, zero)),
        half);
    __m256i hi = _mm256_add_epi16(
        _mm256_mullo_epi16(_mm256_unpackhi_epi8(pixels, zero), _mm256_unpackhi_epi8(factors, zero)),
        half);
    lo = _mm256_srli_epi16(_mm256_add_epi16(lo, _mm256_srli_epi16(lo, 8)), 8);
    hi = _mm256_srli_epi16(_mm256_add_epi16(hi, _mm256_srli_epi16(hi, 8)), 8);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d), _mm256_packus_epi16(lo, hi));
  }
  return x;
}

#undef PL_AVX2
#endif

// round(v a / 255) for 8-bit v and a. The float premultiplications of 8-bit pixels (v times
// a x (1/255)f, rounded half up, or + 0.5 and truncated) give exactly this: v a / 255 is never a
// half (255 is odd) and lies at least 1/510 from one, while their float error stays below 1e-4.
// (t + (t >> 8)) >> 8 with t = v a + 128 is that rounded quotient for every product up to 65025.
inline uint32_t MulDiv255(uint32_t v, uint32_t a) {
  const uint32_t t = v * a + 128u;
  return (t + (t >> 8)) >> 8;
}

// Premultiplies n 8-bit RGBA pixels from s into d (d may equal s) in integers, bit for bit the
// float premultiplication by alpha / 255.
inline void Premultiply8Exact(uint8_t* d, const uint8_t* s, int64_t n) {
  int64_t x = 0;
#ifdef PL_HAVE_AVX2_KERNELS
  if (UseAVX2()) x = Premultiply8ExactAVX2(d, s, n);
#endif
  d += 4 * x;
  s += 4 * x;
  const __m128i zero = _mm_setzero_si128(), half = _mm_set1_epi16(128);
  const __m128i alphaLane = _mm_set_epi16(255, 0, 0, 0, 255, 0, 0, 0);
  const __m128i alphaMask = _mm_set_epi16(-1, 0, 0, 0, -1, 0, 0, 0);
  // Each pixel's alpha in its colour lanes, 255 in its alpha lane.
  auto factors = [alphaLane, alphaMask](__m128i v) {
    const __m128i a = _mm_shufflehi_epi16(_mm_shufflelo_epi16(v, 0xFF), 0xFF);
    return _mm_or_si128(_mm_andnot_si128(alphaMask, a), alphaLane);
  };
  auto scale = [half](__m128i v, __m128i f) {
    __m128i t = _mm_add_epi16(_mm_mullo_epi16(v, f), half);
    return _mm_srli_epi16(_mm_add_epi16(t, _mm_srli_epi16(t, 8)), 8);
  };
  for (; x + 4 <= n; x += 4, d += 16, s += 16) {
    const __m128i raw = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
    const __m128i lo = _mm_unpacklo_epi8(raw, zero), hi = _mm_unpackhi_epi8(raw, zero);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d),
                     _mm_packus_epi16(scale(lo, factors(lo)), scale(hi, factors(hi))));
  }
  for (; x < n; ++x, d += 4, s += 4) {
    const uint32_t a = s[3];
    d[0] = static_cast<uint8_t>(MulDiv255(s[0], a));
    d[1] = static_cast<uint8_t>(MulDiv255(s[1], a));
    d[2] = static_cast<uint8_t>(MulDiv255(s[2], a));
    d[3] = static_cast<uint8_t>(a);
  }
}

// The 8-bit premultiplication with a scale over the start of a row of n pixels where the
// processor has AVX2:
// how many pixels they did (0 without AVX2); the four-lane loops finish the row.
inline int64_t PremultiplyScale8Wide(uint8_t* d, const uint8_t* s, int64_t n, float f) {
#ifdef PL_HAVE_AVX2_KERNELS
  if (UseAVX2()) return ForPixels8AVX2(d, s, n, PremultiplyScale8AVX2{f});
#endif
  return 0;
}

#ifdef PL_HAVE_AVX2_KERNELS
// The 16-bit unpremultiplication of the four-lane loop (v x (65535 / a)f held to 65535 and
// rounded half up, the factor 1 where alpha is 0), eight pixels and one division a step, in
// place; how many pixels it did (a multiple of eight).
PL_TARGET_AVX2 inline int64_t Unpremultiply16AVX2(uint16_t* p, int64_t n) {
  const __m256 full = _mm256_set1_ps(65535.0f), one = _mm256_set1_ps(1.0f),
               half = _mm256_set1_ps(0.5f);
  const __m256i colourWords =
      _mm256_setr_epi16(-1, -1, -1, 0, -1, -1, -1, 0, -1, -1, -1, 0, -1, -1, -1, 0);
  // The 32-bit halves holding the alphas of four pixels (each pixel's top 16 bits, shifted
  // down), to lanes 0-3 or 4-7.
  const __m256i low = _mm256_setr_epi32(1, 3, 5, 7, 1, 3, 5, 7);
  int64_t x = 0;
  for (; x + 8 <= n; x += 8, p += 32) {
    _mm_prefetch(reinterpret_cast<const char*>(p) + 2048, _MM_HINT_T0);
    const __m256i raw0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i raw1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 16));
    // Eight opaque pixels are left as they are: full / full is exactly 1.
    const __m256i opaque =
        _mm256_and_si256(_mm256_or_si256(raw0, colourWords), _mm256_or_si256(raw1, colourWords));
    if (_mm256_movemask_epi8(_mm256_cmpeq_epi32(opaque, _mm256_set1_epi32(-1))) == -1) continue;
    const __m256i a0 = _mm256_permutevar8x32_epi32(_mm256_srli_epi32(raw0, 16), low);
    const __m256i a1 = _mm256_permutevar8x32_epi32(_mm256_srli_epi32(raw1, 16), low);
    const __m256 a = _mm256_cvtepi32_ps(_mm256_blend_epi32(a0, a1, 0xF0));
    const __m256 zero = _mm256_cmp_ps(a, _mm256_setzero_ps(), _CMP_EQ_OQ);
    const __m256 factors =
        _mm256_blendv_ps(_mm256_div_ps(full, _mm256_blendv_ps(a, one, zero)), one, zero);
    __m256i r[4];
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k) {
      const __m128i raw = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 8 * k));
      const __m256 f = PairFactors8(factors, k);
      const __m256 v = _mm256_cvtepi32_ps(_mm256_cvtepu16_epi32(raw));
      // The held product is 0 or in [1, 65535]: trunc(p + 0.5) rounds it half up.
      r[k] = _mm256_cvttps_epi32(_mm256_add_ps(_mm256_min_ps(_mm256_mul_ps(v, f), full), half));
    }
    // packus works within 128-bit halves: pixels 0, 2 | 1, 3 back in order.
    const __m256i lo = _mm256_permute4x64_epi64(_mm256_packus_epi32(r[0], r[1]), 0xD8);
    const __m256i hi = _mm256_permute4x64_epi64(_mm256_packus_epi32(r[2], r[3]), 0xD8);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), lo);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p + 16), hi);
  }
  return x;
}
#endif

// The 16-bit unpremultiplication in place over the start of a row of n pixels where the
// processor has AVX2: how many pixels it did (0 without AVX2).
inline int64_t Unpremultiply16Wide(uint16_t* p, int64_t n) {
#ifdef PL_HAVE_AVX2_KERNELS
  if (UseAVX2()) return Unpremultiply16AVX2(p, n);
#endif
  return 0;
}

// The 8-bit unpremultiplication over the start of a row of n pixels where the processor has
// AVX2: how many pixels it did (0 without AVX2); the table loop finishes the row.
inline int64_t Unpremultiply8Wide(uint8_t* d, const uint8_t* s, int64_t n) {
#ifdef PL_HAVE_AVX2_KERNELS
  if (UseAVX2()) return ForPixels8AVX2(d, s, n, Unpremultiply8AVX2{});
#endif
  return 0;
}

} // namespace plsimd
#endif
