// Whole-image operations: premultiplied over, copy, clear, fill, subtract, invert, the two
// alpha conversions and value scaling. Shared rules: WholeImage.h.
#include "WholeImage.h"

#include <cmath>
#include <cstring>

#include "PixelRows.h"
#include "PixelSimd.h"
#include "image/core/OperandOrder.h"

int32_t gOpenCLModeCompositePreMult = 0;
int32_t gOpenCLModeCopy = 0;
int32_t gOpenCLModeZeroImage = 0;
int32_t gOpenCLModeInvert1Channel = 0;
int32_t gOpenCLModeNonPreMultToPreMult = 0;
int32_t gOpenCLModePreMultToNonPreMult = 0;
int32_t gOpenCLModeScaleFloat = 0;

using namespace plpix;

namespace {

// 1/255 and 1/65535 rounded to single precision: the alpha scale of the integer workers.
template <class T> inline constexpr float kInvFull = 1.0f / kPLMaxOf<T>;

// Base address of a band of rows first..last when the band is one contiguous block: packed rows,
// so the lower of the two end rows starts it.
inline uint8_t* BandBase(const PLImage& image, int32_t first, int32_t last) {
  uint8_t* a = image.RawPixelAddress(0, first);
  uint8_t* b = image.RawPixelAddress(0, last);
  return a < b ? a : b;
}

inline bool Packed(const PLImage& image) {
  return image.rowBytes == image.width * image.bytesPerPixel;
}

// ---- premultiplied over --------------------------------------------------------------------

struct CompositeArgs {
  const PLImage* dst;
  const PLImage* src;
  int64_t dstX, dstY, srcX0, srcY0, columns;
};

// Integer pixels; float ones below.
template <class T> void CompositePreMultRows(const CompositeArgs& a, int32_t first, int32_t last) {
  constexpr int32_t full = kFullValue<T>;
  constexpr float c = kInvFull<T>;
  for (int32_t i = first; i <= last; ++i) {
    T* d = reinterpret_cast<T*>(a.dst->RawPixelAddress(a.dstX, a.dstY + i));
    const T* s = reinterpret_cast<const T*>(a.src->RawPixelAddress(a.srcX0, a.srcY0 + i));
    for (int64_t x = 0; x < a.columns; ++x, d += 4, s += 4) {
      int32_t alpha = s[3];
      if (alpha == 0) continue;
      if (alpha == full) {
        d[0] = s[0];
        d[1] = s[1];
        d[2] = s[2];
        d[3] = s[3];
        continue;
      }
      float as = static_cast<float>(alpha) * c;
      float k = 1.0f - as;
      for (int ch = 0; ch < 3; ++ch)
        d[ch] = ClampTrunc<T>(static_cast<float>(d[ch]) * k + static_cast<float>(s[ch]) + 0.5f);
      float da = static_cast<float>(d[3]);
      d[3] = ClampTrunc<T>(static_cast<float>(full - d[3]) * as + da + 0.5f);
    }
  }
}

template <> void CompositePreMultRows<float>(const CompositeArgs& a, int32_t first, int32_t last) {
  for (int32_t i = first; i <= last; ++i) {
    float* d = reinterpret_cast<float*>(a.dst->RawPixelAddress(a.dstX, a.dstY + i));
    const float* s = reinterpret_cast<const float*>(a.src->RawPixelAddress(a.srcX0, a.srcY0 + i));
    for (int64_t x = 0; x < a.columns; ++x, d += 4, s += 4) {
      float alpha = s[3];
      if (alpha == 0.0f) continue;
      if (alpha == 1.0f) {
        d[0] = s[0];
        d[1] = s[1];
        d[2] = s[2];
        d[3] = s[3];
        continue;
      }
      float k = 1.0f - alpha;
      d[0] = k * d[0] + s[0];
      d[1] = k * d[1] + s[1];
      d[2] = k * d[2] + s[2];
      d[3] = (1.0f - d[3]) * alpha + d[3];
    }
  }
}

// Checks shared by the dispatcher and the CPU version; 0 when the work can go ahead.
int32_t CheckComposite(PLImage& dst, PLImage& src, int64_t dstX, int64_t dstY, int64_t srcX0,
                       int64_t srcY0, int64_t srcX1, int64_t srcY1) {
  if (src.pixelType != dst.pixelType) return kPLErrIncompatible;
  if (src.channels != 4 || dst.channels != 4) return kPLErrInvalid;
  if (srcX1 < srcX0 || srcY1 < srcY0) return 0;
  // Rows of the source would be read while other chunks write them.
  if (&src == &dst) PLThrow(kPLErrInvalid);
  // The corners first: the size of a rectangle whose corners lie far outside the image would
  // overflow.
  if (srcX0 < 0 || srcY0 < 0 || srcX1 >= src.width || srcY1 >= src.height) PLThrow(kPLErrInvalid);
  CheckRect(src, srcX0, srcY0, srcX1 - srcX0 + 1, srcY1 - srcY0 + 1);
  CheckRect(dst, dstX, dstY, srcX1 - srcX0 + 1, srcY1 - srcY0 + 1);
  return 0;
}

// ---- invert ----------------------------------------------------------------------------------

template <class T> void InvertRows(const PLImage& image, int32_t first, int32_t last) {
  for (int32_t y = first; y <= last; ++y) {
    T* p = reinterpret_cast<T*>(image.RawPixelAddress(0, y));
    for (int64_t x = 0; x < image.width; ++x) p[x] = static_cast<T>(~p[x]);
  }
}
template <> void InvertRows<float>(const PLImage& image, int32_t first, int32_t last) {
  for (int32_t y = first; y <= last; ++y) {
    float* p = reinterpret_cast<float*>(image.RawPixelAddress(0, y));
    for (int64_t x = 0; x < image.width; ++x) p[x] = 1.0f - p[x];
  }
}

// ---- straight and premultiplied colour --------------------------------------------------------

template <class T> void PremultiplyRows(const PLImage& image, int32_t first, int32_t last) {
  constexpr float c = kInvFull<T>;
#if PL_HAVE_SSE2
  // Colour lanes times f, the alpha lane times 1 (it rounds to itself).
  if constexpr (sizeof(T) == 1) {
    for (int32_t y = first; y <= last; ++y) {
      T* p = reinterpret_cast<T*>(image.RawPixelAddress(0, y));
      plsimd::Premultiply8Exact(p, p, image.width);
    }
    return;
  }
  const __m128 vc = _mm_set1_ps(c);
  for (int32_t y = first; y <= last; ++y) {
    T* p = reinterpret_cast<T*>(image.RawPixelAddress(0, y));
    plsimd::ForPixels(p, p, image.width, [vc](__m128 v) {
      __m128 f = plsimd::AlphaLaneToOne(_mm_mul_ps(plsimd::BroadcastAlpha(v), vc));
      return plsimd::RoundHalfUpNonNegative(_mm_mul_ps(v, f));
    });
  }
#else
  for (int32_t y = first; y <= last; ++y) {
    T* p = reinterpret_cast<T*>(image.RawPixelAddress(0, y));
    for (int64_t x = 0; x < image.width; ++x, p += 4) {
      float f = static_cast<float>(p[3]) * c;
      for (int ch = 0; ch < 3; ++ch)
        p[ch] = static_cast<T>(
            static_cast<int32_t>(static_cast<double>(static_cast<float>(p[ch]) * f) + 0.5));
    }
  }
#endif
}

template <> void PremultiplyRows<float>(const PLImage& image, int32_t first, int32_t last) {
  for (int32_t y = first; y <= last; ++y) {
    float* p = reinterpret_cast<float*>(image.RawPixelAddress(0, y));
    for (int64_t x = 0; x < image.width; ++x, p += 4) {
      float a = p[3];
      p[0] *= a;
      p[1] *= a;
      p[2] *= a;
    }
  }
}

#if PL_HAVE_SSE2
// The 8-bit unpremultiplication of colour v under alpha a at 256 a + v: v x (255 / a)f held to
// 255 and rounded half up (alpha 0 leaves v), computed by the four-lane code once per process.
// Three lookups a pixel beat the four-lane float steps (processors without AVX2, and the ends of
// rows); opaque pixels (255 / 255 is exactly 1) are skipped.
const uint8_t* Unpremultiply8Table() {
  static const struct Table {
    alignas(64) uint8_t entries[256 * 256] = {};
    Table() {
      const __m128 vfull = _mm_set1_ps(255.0f);
      for (int32_t a = 0; a < 256; ++a) {
        const float r = a == 0 ? 1.0f : 255.0f / static_cast<float>(a);
        for (int32_t v = 0; v < 256; v += 4) {
          const __m128 values = _mm_setr_ps(static_cast<float>(v), static_cast<float>(v + 1),
                                            static_cast<float>(v + 2), static_cast<float>(v + 3));
          const __m128i q =
              plsimd::RoundHalfUpNonNegative(_mm_min_ps(_mm_mul_ps(values, _mm_set1_ps(r)), vfull));
          alignas(16) int32_t out[4];
          _mm_store_si128(reinterpret_cast<__m128i*>(out), q);
          for (int k = 0; k < 4; ++k) entries[256 * a + v + k] = static_cast<uint8_t>(out[k]);
        }
      }
    }
  } table;
  return table.entries;
}
#endif

#ifdef PL_HAVE_AVX2_KERNELS
#pragma GCC diagnostic push
PL_SIMD_UNDEFINED_VECTORS_OK
// The unpremultiplying factors of sixteen alphas, full / a, and 1 where a is 0.
PL_TARGET_AVX512 inline __m512 UnpremultiplyFactors16(__m512 a, __m512 full) {
  const __m512 one = _mm512_set1_ps(1.0f);
  const __mmask16 zero = _mm512_cmp_ps_mask(a, _mm512_setzero_ps(), _CMP_EQ_OQ);
  return _mm512_mask_mov_ps(_mm512_div_ps(full, _mm512_mask_mov_ps(a, zero, one)), zero, one);
}

// The factors of pixels 4k..4k+3 spread over their sixteen channels: the colour lanes take the
// pixel's factor, the alpha lane 1.
PL_TARGET_AVX512 inline __m512 ChannelFactors16(__m512 factors, int k) {
  const __m512i pick = _mm512_add_epi32(
      _mm512_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3), _mm512_set1_epi32(4 * k));
  return _mm512_mask_permutexvar_ps(_mm512_set1_ps(1.0f), 0x7777, pick, factors);
}

// The 8-bit unpremultiplication of Unpremultiply8AVX2 sixteen pixels a step in AVX-512 (one
// division for sixteen alphas, four pixels a register after it); how many pixels it did. The
// product p = v x f is 0 or at least 1 (v and f are 0 or at least 1), and for such p below 2^23
// trunc(p + 0.5) is p rounded half up (the sum is exact, or rounds without crossing an integer),
// so the rounding is one addition; the packs saturate at 255 what min(p, 255) would hold there.
PL_TARGET_AVX512 int64_t Unpremultiply8AVX512(uint8_t* d, const uint8_t* s, int64_t n) {
  const __m512 full = _mm512_set1_ps(255.0f), half = _mm512_set1_ps(0.5f);
  // packus works within 128-bit lanes: dword k of the packed bytes holds pixel 4 (k % 4) + k / 4.
  const __m512i order = _mm512_setr_epi32(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
  int64_t x = 0;
  for (; x + 16 <= n; x += 16, d += 64, s += 64) {
    _mm_prefetch(reinterpret_cast<const char*>(s) + 2048, _MM_HINT_T0);
    const __m512i pixels = _mm512_loadu_si512(s);
    // Sixteen opaque pixels keep their values (255 / 255 is exactly 1): an opaque frame is
    // only read.
    if (_mm512_cmpge_epu32_mask(pixels, _mm512_set1_epi32(static_cast<int32_t>(0xFF000000u))) ==
        0xFFFF) {
      if (d != s) _mm512_storeu_si512(d, pixels);
      continue;
    }
    const __m512 a = _mm512_cvtepi32_ps(_mm512_srli_epi32(pixels, 24));
    const __m512 factors = UnpremultiplyFactors16(a, full);
    __m512i r[4];
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k) {
      const __m512 v = _mm512_cvtepi32_ps(
          _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 16 * k))));
      const __m512 f = ChannelFactors16(factors, k);
      r[k] = _mm512_cvttps_epi32(_mm512_add_ps(_mm512_mul_ps(v, f), half));
    }
    const __m512i bytes =
        _mm512_packus_epi16(_mm512_packs_epi32(r[0], r[1]), _mm512_packs_epi32(r[2], r[3]));
    _mm512_storeu_si512(d, _mm512_permutexvar_epi32(order, bytes));
  }
  return x;
}

// The 16-bit unpremultiplication of the four-lane loop (v x (65535 / a)f held to 65535 and
// rounded half up, the factor 1 where alpha is 0) sixteen pixels and one division a step, in
// place; how many pixels it did. The held product is 0 or in [1, 65535], where trunc(p + 0.5)
// is p rounded half up, as for the 8-bit pixels.
PL_TARGET_AVX512 int64_t Unpremultiply16AVX512(uint16_t* p, int64_t n) {
  const __m512 full = _mm512_set1_ps(65535.0f), half = _mm512_set1_ps(0.5f);
  // The odd dwords of two registers of pixels (each pixel's alpha in the top half, shifted down).
  const __m512i alphas =
      _mm512_setr_epi32(1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31);
  // packus works within 128-bit lanes: qword k of a packed pair holds pixel 4 (k % 2) + k / 2.
  const __m512i order = _mm512_setr_epi64(0, 2, 4, 6, 1, 3, 5, 7);
  const __m512i colourWords = _mm512_set1_epi64(0x0000FFFFFFFFFFFF);
  int64_t x = 0;
  for (; x + 16 <= n; x += 16, p += 64) {
    _mm_prefetch(reinterpret_cast<const char*>(p) + 2048, _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(p) + 2112, _MM_HINT_T0);
    const __m512i raw0 = _mm512_loadu_si512(p);
    const __m512i raw1 = _mm512_loadu_si512(p + 32);
    // Sixteen opaque pixels are left as they are: full / full is exactly 1.
    const __m512i opaque =
        _mm512_and_si512(_mm512_or_si512(raw0, colourWords), _mm512_or_si512(raw1, colourWords));
    if (_mm512_cmpneq_epi64_mask(opaque, _mm512_set1_epi64(-1)) == 0) continue;
    const __m512 a = _mm512_cvtepi32_ps(_mm512_permutex2var_epi32(
        _mm512_srli_epi32(raw0, 16), alphas, _mm512_srli_epi32(raw1, 16)));
    const __m512 factors = UnpremultiplyFactors16(a, full);
    __m512i r[4];
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k) {
      const __m512 v = _mm512_cvtepi32_ps(
          _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 16 * k))));
      const __m512 f = ChannelFactors16(factors, k);
      r[k] = _mm512_cvttps_epi32(_mm512_add_ps(_mm512_min_ps(_mm512_mul_ps(v, f), full), half));
    }
    _mm512_storeu_si512(p, _mm512_permutexvar_epi64(order, _mm512_packus_epi32(r[0], r[1])));
    _mm512_storeu_si512(p + 32, _mm512_permutexvar_epi64(order, _mm512_packus_epi32(r[2], r[3])));
  }
  return x;
}
#pragma GCC diagnostic pop
#endif

#if PL_HAVE_SSE2
// Rows first..last of an 8-bit RGBA image unpremultiplied: every result comes from the table the
// four-lane formula of UnpremultiplyRows fills.
void Unpremultiply8Rows(const PLImage& image, int32_t first, int32_t last) {
  const uint8_t* table = Unpremultiply8Table();
  for (int32_t y = first; y <= last; ++y) {
    uint8_t* p = reinterpret_cast<uint8_t*>(image.RawPixelAddress(0, y));
    // Sixteen or eight pixels a step computed as the table was filled, where the processor can.
    int64_t done = 0;
#ifdef PL_HAVE_AVX2_KERNELS
    if (plsimd::PixelKernelLevel() >= kPLSimdAVX512) done = Unpremultiply8AVX512(p, p, image.width);
#endif
    done += plsimd::Unpremultiply8Wide(p + 4 * done, p + 4 * done, image.width - done);
    p += 4 * done;
    for (int64_t x = done; x < image.width; ++x, p += 4) {
      uint32_t px;
      std::memcpy(&px, p, 4);
      if (px >= 0xFF000000u) continue; // opaque: left as it is
      const uint8_t* row = table + 256 * (px >> 24);
      px = (px & 0xFF000000u) | row[px & 0xFF] | (uint32_t(row[(px >> 8) & 0xFF]) << 8) |
           (uint32_t(row[(px >> 16) & 0xFF]) << 16);
      std::memcpy(p, &px, 4);
    }
  }
}
#endif

template <class T> void UnpremultiplyRows(const PLImage& image, int32_t first, int32_t last) {
  constexpr float full = static_cast<float>(kFullValue<T>);
#if PL_HAVE_SSE2
  if constexpr (sizeof(T) == 1) {
    Unpremultiply8Rows(image, first, last);
    return;
  }
  // Colour lanes times full / alpha, the alpha lane times 1; a pixel of alpha 0 is multiplied by
  // 1 throughout, which leaves it as it was.
  const __m128 vfull = _mm_set1_ps(full), one = _mm_set1_ps(1.0f);
  // full / alpha of each lane, 1 where alpha is 0.
  auto factors = [vfull, one](__m128 a) {
    const __m128 zero = _mm_cmpeq_ps(a, _mm_setzero_ps());
    const __m128 r = _mm_div_ps(vfull, _mm_or_ps(a, _mm_and_ps(zero, one)));
    return _mm_or_ps(_mm_andnot_ps(zero, r), _mm_and_ps(zero, one));
  };
  auto apply = [vfull](__m128 v, __m128 r) {
    return plsimd::RoundHalfUpNonNegative(
        _mm_min_ps(_mm_mul_ps(v, plsimd::AlphaLaneToOne(r)), vfull));
  };
  for (int32_t y = first; y <= last; ++y) {
    T* p = reinterpret_cast<T*>(image.RawPixelAddress(0, y));
    // Sixteen pixels a step where the processor can, then eight, then four.
    int64_t x = 0;
#ifdef PL_HAVE_AVX2_KERNELS
    if (plsimd::PixelKernelLevel() >= kPLSimdAVX512)
      x = Unpremultiply16AVX512(reinterpret_cast<uint16_t*>(p), image.width);
#endif
    x += plsimd::Unpremultiply16Wide(reinterpret_cast<uint16_t*>(p) + 4 * x, image.width - x);
    p += 4 * x;
    // Four 16-bit pixels share one division (lane k: pixel k's factor, as the one-pixel step
    // computes it); the division, not the memory, is what limits the one-pixel step.
    const __m128i zeroi = _mm_setzero_si128();
    const __m128i bias32 = _mm_set1_epi32(32768);
    const __m128i bias16 = _mm_set1_epi16(static_cast<int16_t>(-32768));
    const __m128i colourWords = _mm_setr_epi16(-1, -1, -1, 0, -1, -1, -1, 0);
    for (; x + 4 <= image.width; x += 4, p += 16) {
      // Rows stream from memory faster than the hardware asks for them here: ask ahead.
      _mm_prefetch(reinterpret_cast<const char*>(p) + 2048, _MM_HINT_T0);
      const __m128i raw0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const __m128i raw1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 8));
      // Four opaque pixels are left as they are: full / full is exactly 1.
      const __m128i opaque =
          _mm_and_si128(_mm_or_si128(raw0, colourWords), _mm_or_si128(raw1, colourWords));
      if (_mm_movemask_epi8(_mm_cmpeq_epi32(opaque, _mm_set1_epi32(-1))) == 0xFFFF) continue;
      const __m128 v0 = _mm_cvtepi32_ps(_mm_unpacklo_epi16(raw0, zeroi));
      const __m128 v1 = _mm_cvtepi32_ps(_mm_unpackhi_epi16(raw0, zeroi));
      const __m128 v2 = _mm_cvtepi32_ps(_mm_unpacklo_epi16(raw1, zeroi));
      const __m128 v3 = _mm_cvtepi32_ps(_mm_unpackhi_epi16(raw1, zeroi));
      const __m128 a01 = _mm_shuffle_ps(v0, v1, _MM_SHUFFLE(3, 3, 3, 3));
      const __m128 a23 = _mm_shuffle_ps(v2, v3, _MM_SHUFFLE(3, 3, 3, 3));
      const __m128 r = factors(_mm_shuffle_ps(a01, a23, _MM_SHUFFLE(2, 0, 2, 0)));
      const __m128i r0 = apply(v0, _mm_shuffle_ps(r, r, 0x00));
      const __m128i r1 = apply(v1, _mm_shuffle_ps(r, r, 0x55));
      const __m128i r2 = apply(v2, _mm_shuffle_ps(r, r, 0xAA));
      const __m128i r3 = apply(v3, _mm_shuffle_ps(r, r, 0xFF));
      const __m128i lo = _mm_packs_epi32(_mm_sub_epi32(r0, bias32), _mm_sub_epi32(r1, bias32));
      const __m128i hi = _mm_packs_epi32(_mm_sub_epi32(r2, bias32), _mm_sub_epi32(r3, bias32));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm_xor_si128(lo, bias16));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 8), _mm_xor_si128(hi, bias16));
    }
    plsimd::ForPixels(p, p, image.width - x,
                      [&](__m128 v) { return apply(v, factors(plsimd::BroadcastAlpha(v))); });
  }
#else
  for (int32_t y = first; y <= last; ++y) {
    T* p = reinterpret_cast<T*>(image.RawPixelAddress(0, y));
    for (int64_t x = 0; x < image.width; ++x, p += 4) {
      if (p[3] == 0) continue;
      float r = full / static_cast<float>(p[3]);
      for (int ch = 0; ch < 3; ++ch) {
        float v = static_cast<float>(p[ch]) * r;
        v = v < full ? v : full;
        p[ch] = static_cast<T>(static_cast<int32_t>(static_cast<double>(v) + 0.5));
      }
    }
  }
#endif
}

#ifdef PL_HAVE_AVX2_KERNELS
// Two float pixels a step: colour times (1 / alpha)f, as the loop below; a pixel whose alpha is
// below least (double(alpha) < 1e-7 exactly when alpha < least) and every alpha lane keep their
// bits. How many pixels it did.
PL_TARGET_AVX2 int64_t UnpremultiplyFloatAVX2(float* p, int64_t n, float least) {
  const __m256 one = _mm256_set1_ps(1.0f), low = _mm256_set1_ps(least);
  const __m256 alphaLanes = _mm256_castsi256_ps(_mm256_setr_epi32(0, 0, 0, -1, 0, 0, 0, -1));
  int64_t x = 0;
  for (; x + 2 <= n; x += 2, p += 8) {
    _mm_prefetch(reinterpret_cast<const char*>(p) + 2048, _MM_HINT_T0);
    const __m256 v = _mm256_loadu_ps(p);
    const __m256 a = _mm256_permute_ps(v, _MM_SHUFFLE(3, 3, 3, 3));
    const __m256 keep = _mm256_or_ps(_mm256_cmp_ps(a, low, _CMP_LT_OQ), alphaLanes);
    const __m256 r = _mm256_div_ps(one, a);
    __m256 scaled; // r x v with the factor first, whatever order the compiler would pick
    asm("vmulps %2, %1, %0" : "=x"(scaled) : "x"(r), "x"(v));
    _mm256_storeu_ps(p, _mm256_blendv_ps(scaled, v, keep));
  }
  return x;
}
#endif

// The least float whose value is at least 1e-7.
float LeastUnpremultipliedAlpha() {
  float c = static_cast<float>(1e-7);
  if (static_cast<double>(c) < 1e-7) c = std::nextafter(c, 1.0f);
  return c;
}

template <> void UnpremultiplyRows<float>(const PLImage& image, int32_t first, int32_t last) {
  static const float least = LeastUnpremultipliedAlpha();
  for (int32_t y = first; y <= last; ++y) {
    float* p = reinterpret_cast<float*>(image.RawPixelAddress(0, y));
    int64_t x = 0;
#ifdef PL_HAVE_AVX2_KERNELS
    if (plsimd::UseAVX2()) {
      x = UnpremultiplyFloatAVX2(p, image.width, least);
      p += 4 * x;
    }
#endif
    for (; x < image.width; ++x, p += 4) {
      float a = p[3];
      // Zero, tiny and negative alphas carry no colour to recover.
      if (static_cast<double>(a) < 1e-7) continue;
      // The factor first, as in the two-pixel loop: a NaN colour under a NaN alpha takes the
      // factor's NaN.
      float r = 1.0f / a;
      p[0] = plorder::Mul(r, p[0]);
      p[1] = plorder::Mul(r, p[1]);
      p[2] = plorder::Mul(r, p[2]);
    }
  }
}

int32_t PremultiplyRefusal(const PLImage& image) {
  if (image.channels != 4 || image.pixelType == kPLPixelHalf) return kPLErrInvalid;
  if (image.pixelType == kPLPixelFloat && !(image.maxValue == 1.0f)) return kPLErrInvalid;
  return 0;
}

int32_t UnpremultiplyRefusal(const PLImage& image) {
  if (image.channels != 4) return kPLErrInvalid;
  if ((image.pixelType == kPLPixelFloat || image.pixelType == kPLPixelHalf) &&
      !(image.maxValue == 1.0f))
    return kPLErrInvalid;
  return 0;
}

// ---- scaling ---------------------------------------------------------------------------------

template <class T> void ScaleRowsInt(const PLImage& image, float factor) {
  constexpr float full = static_cast<float>(kFullValue<T>);
  int64_t n = image.width * image.channels;
  for (int64_t y = 0; y < image.height; ++y) {
    T* p = reinterpret_cast<T*>(image.RawPixelAddress(0, y));
    for (int64_t i = 0; i < n; ++i) {
      // Truncated, not rounded; clamped to the type's range.
      float v = static_cast<float>(p[i]) * factor;
      p[i] = v >= full ? static_cast<T>(kFullValue<T>)
                       : (v > 0.0f ? static_cast<T>(static_cast<int32_t>(v)) : T(0));
    }
  }
}

} // namespace

// ---- CompositePreMult --------------------------------------------------------------------------

int32_t PLImage::CompositePreMult(int64_t dstX, int64_t dstY, PLImage* source, int64_t srcX0,
                                  int64_t srcY0, int64_t srcX1, int64_t srcY1) {
  PLImage& src = Need(source);
  if (int32_t r = CheckComposite(*this, src, dstX, dstY, srcX0, srcY0, srcX1, srcY1)) return r;
  return Dispatch(
      gOpenCLModeCompositePreMult,
      [&] { return CompositePreMultCPU(dstX, dstY, &src, srcX0, srcY0, srcX1, srcY1); },
      [&] { CompositePreMultOCL(dstX, dstY, &src, srcX0, srcY0, srcX1, srcY1); });
}

int32_t PLImage::CompositePreMultCPU(int64_t dstX, int64_t dstY, PLImage* source, int64_t srcX0,
                                     int64_t srcY0, int64_t srcX1, int64_t srcY1) {
  PLImage& src = Need(source);
  if (int32_t r = CheckComposite(*this, src, dstX, dstY, srcX0, srcY0, srcX1, srcY1)) return r;
  if (pixelType == kPLPixelHalf) return kPLErrInvalid;
  if (srcX1 < srcX0 || srcY1 < srcY0) return 0;
  Prepare(src, true);
  Prepare(*this, true);
  CompositeArgs a{this, &src, dstX, dstY, srcX0, srcY0, srcX1 - srcX0 + 1};
  const auto rows =
      VisitPixelType(pixelType, [](auto t) { return &CompositePreMultRows<decltype(t)>; });
  ForRowBands(srcY1 - srcY0 + 1, [&](int32_t first, int32_t last) { rows(a, first, last); });
  return 0;
}

void PLUnpremultiplyFloatRowsHere(const PLImage& image, int32_t first, int32_t last) {
  UnpremultiplyRows<float>(image, first, last);
}

void PLCompositePreMultRowsHere(const PLImage& destination, int64_t dstX, int64_t dstY,
                                const PLImage& source, int32_t first, int32_t last) {
  CompositeArgs a{&destination, &source, dstX, dstY, 0, 0, source.width};
  const auto rows =
      VisitPixelType(source.pixelType, [](auto t) { return &CompositePreMultRows<decltype(t)>; });
  rows(a, first, last);
}

// ---- Copy ------------------------------------------------------------------------------------

namespace {
void CheckCopy(const PLImage& dst, const PLImage& src) {
  if (src.width != dst.width || src.height != dst.height || src.channels != dst.channels ||
      src.pixelType != dst.pixelType)
    PLThrow(kPLErrInvalid);
}
} // namespace

int32_t PLImage::Copy(PLImage* source) {
  PLImage& src = Need(source);
  if (&src == this) return 0;
  CheckCopy(*this, src);
  return Dispatch(
      gOpenCLModeCopy, [&] { return CopyCPU(&src); },
      [&] { ImageRectCopyOCL(0, 0, &src, 0, 0, width, height); });
}

int32_t PLImage::CopyCPU(PLImage* destination, PLImage* source) {
  return Need(destination).CopyCPU(source);
}

int32_t PLImage::CopyCPU(PLImage* source) {
  PLImage& src = Need(source);
  if (&src == this) return 0;
  CheckCopy(*this, src);
  Prepare(src, true);
  Prepare(*this, false);
  if (Empty(*this)) return 0;
  const size_t bytes = static_cast<size_t>(width * bytesPerPixel);
  const bool block = Packed(*this) && Packed(src) && bottomUp == src.bottomUp;
  ForRowBands(height, [&](int32_t first, int32_t last) {
    if (block) {
      std::memcpy(BandBase(*this, first, last), BandBase(src, first, last),
                  bytes * static_cast<size_t>(last - first + 1));
      return;
    }
    for (int32_t y = first; y <= last; ++y)
      std::memcpy(RawPixelAddress(0, y), src.RawPixelAddress(0, y), bytes);
  });
  return 0;
}

// ---- ZeroImage and Fill --------------------------------------------------------------------------

int32_t PLImage::ZeroImage() {
  return Dispatch(
      gOpenCLModeZeroImage, [&] { return ZeroImageCPU(); }, [&] { ZeroImageOCL(); });
}

int32_t PLImage::ZeroImageCPU() {
  if (width < 1) return 0;
  Prepare(*this, false);
  if (Empty(*this)) return 0;
  const size_t bytes = static_cast<size_t>(width * bytesPerPixel);
  const bool block = Packed(*this);
  ForRowBands(height, [&](int32_t first, int32_t last) {
    if (block) {
      std::memset(BandBase(*this, first, last), 0, bytes * static_cast<size_t>(last - first + 1));
      return;
    }
    for (int32_t y = first; y <= last; ++y) std::memset(RawPixelAddress(0, y), 0, bytes);
  });
  return 0;
}

int32_t PLImage::Fill(const void* value) {
  if (!value) PLThrow(kPLErrInvalid);
  Prepare(*this, false);
  if (Empty(*this)) return 0;
  const size_t pixel = static_cast<size_t>(bytesPerPixel);
  const size_t bytes = static_cast<size_t>(width) * pixel;
  // A private copy: the value may lie inside this image, in rows another band overwrites.
  uint8_t v[16];
  std::memcpy(v, value, pixel);
  ForRowBands(height, [&](int32_t first, int32_t last) {
    // The band's first row by doubling runs of the pixel, the others copied from it.
    uint8_t* row = RawPixelAddress(0, first);
    std::memcpy(row, v, pixel);
    for (size_t done = pixel; done < bytes;) {
      size_t n = done < bytes - done ? done : bytes - done;
      std::memcpy(row + done, row, n);
      done += n;
    }
    for (int32_t y = first + 1; y <= last; ++y) std::memcpy(RawPixelAddress(0, y), row, bytes);
  });
  return 0;
}

// ---- Subtract ----------------------------------------------------------------------------------

int32_t PLImage::Subtract(PLImage* other) {
  PLImage& o = Need(other);
  if (o.width != width || o.height != height) PLThrow(kPLErrInvalid);
  if (pixelType != kPLPixelFloat || o.pixelType != kPLPixelFloat) return kPLErrInvalid;
  Prepare(o, true);
  Prepare(*this, true);
  if (Empty(*this)) return 0;
  ForRowBands(height, [&](int32_t first, int32_t last) {
    for (int32_t y = first; y <= last; ++y) {
      float* d = reinterpret_cast<float*>(RawPixelAddress(0, y));
      const float* s = reinterpret_cast<const float*>(o.RawPixelAddress(0, y));
      for (int64_t x = 0; x < width; ++x) d[x] = d[x] - s[x];
    }
  });
  return 0;
}

// ---- Invert1Channel ------------------------------------------------------------------------------

int32_t PLImage::Invert1Channel() {
  return Dispatch(
      gOpenCLModeInvert1Channel, [&] { return Invert1ChannelCPU(); }, [&] { Invert1ChannelOCL(); });
}

int32_t PLImage::Invert1ChannelCPU() {
  if (pixelType == kPLPixelHalf) return kPLErrInvalid;
  Prepare(*this, true);
  if (Empty(*this)) return 0;
  const auto rows = VisitPixelType(pixelType, [](auto t) { return &InvertRows<decltype(t)>; });
  ForRowBands(height, [&](int32_t first, int32_t last) { rows(*this, first, last); });
  return 0;
}

// ---- NonPreMultToPreMult and PreMultToNonPreMult --------------------------------------------------

int32_t PLImage::NonPreMultToPreMult() {
  if (int32_t r = PremultiplyRefusal(*this)) return r;
  return DispatchShort(
      gOpenCLModeNonPreMultToPreMult, [&] { return NonPreMultToPreMultCPU(); },
      [&] { NonPreMultToPreMultOCL(); });
}

int32_t PLImage::NonPreMultToPreMultCPU() {
  if (int32_t r = PremultiplyRefusal(*this)) return r;
  Prepare(*this, true);
  if (Empty(*this)) return 0;
  const auto rows = VisitPixelType(pixelType, [](auto t) { return &PremultiplyRows<decltype(t)>; });
  ForRowBands(height, [&](int32_t first, int32_t last) { rows(*this, first, last); });
  return 0;
}

int32_t PLImage::PreMultToNonPreMult() {
  if (int32_t r = UnpremultiplyRefusal(*this)) return r;
  return DispatchShort(
      gOpenCLModePreMultToNonPreMult, [&] { return PreMultToNonPreMultCPU(); },
      [&] { PreMultToNonPreMultOCL(); });
}

int32_t PLImage::PreMultToNonPreMultCPU() {
  if (int32_t r = UnpremultiplyRefusal(*this)) return r;
  if (pixelType == kPLPixelHalf) return kPLErrInvalid;
  Prepare(*this, true);
  if (Empty(*this)) return 0;
  const auto rows =
      VisitPixelType(pixelType, [](auto t) { return &UnpremultiplyRows<decltype(t)>; });
  ForRowBands(height, [&](int32_t first, int32_t last) { rows(*this, first, last); });
  return 0;
}

// ---- ScaleFloat and ScaleValues ------------------------------------------------------------------

int32_t PLImage::ScaleFloat(float factor) {
  if (factor == 1.0f) return 0;
  if (pixelType != kPLPixelFloat || !std::isfinite(factor)) return kPLErrInvalid;
  return Dispatch(
      gOpenCLModeScaleFloat, [&] { return ScaleFloatCPU(factor); }, [&] { ScaleFloatOCL(factor); });
}

int32_t PLImage::ScaleFloatCPU(float factor) {
  if (factor == 1.0f) return 0;
  if (pixelType != kPLPixelFloat || !std::isfinite(factor)) return kPLErrInvalid;
  Prepare(*this, true);
  if (Empty(*this)) return 0;
  // Row by row, so that padding between rows is left alone and every pixel is scaled whatever
  // the orientation.
  const int64_t n = width * channels;
  ForRowBands(height, [&](int32_t first, int32_t last) {
    for (int32_t y = first; y <= last; ++y) {
      float* p = reinterpret_cast<float*>(RawPixelAddress(0, y));
      for (int64_t i = 0; i < n; ++i) p[i] = p[i] * factor;
    }
  });
  return 0;
}

int32_t PLImage::ScaleValues(float factor) {
  double d = static_cast<double>(factor) - 1.0;
  if ((d < 0 ? -d : d) < 1e-6) return 0;
  if (pixelType == kPLPixelFloat) return ScaleFloat(factor);
  if (pixelType == kPLPixelHalf || !std::isfinite(factor)) return kPLErrInvalid;
  Prepare(*this, true);
  if (Empty(*this)) return 0;
  if (pixelType == kPLPixel8)
    ScaleRowsInt<uint8_t>(*this, factor);
  else
    ScaleRowsInt<uint16_t>(*this, factor);
  return 0;
}
