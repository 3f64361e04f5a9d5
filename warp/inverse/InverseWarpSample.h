#pragma once
// The bilinear blend of 4-channel pixels that the inverse warp's row workers share with its
// wider-vector kernels: one pixel's four channels in one vector, lane by lane the scalar blend's
// operations, and the block sampler of 8-bit pixels chosen by instruction-set level.
#include <cstdint>
#include <type_traits>

#include "image/pixels/PixelRows.h"
#include "image/pixels/PixelSimd.h"
#include "warp/inverse/InverseWarpFlow.h"

namespace invwarp {

#ifdef PL_HAVE_SSE2
// Two adjacent 4-channel pixels as floats.
template <class T> inline void LoadPair(const T* p, __m128* left, __m128* right) {
  const __m128i zero = _mm_setzero_si128();
  if constexpr (std::is_same_v<T, float>) {
    *left = _mm_loadu_ps(p);
    *right = _mm_loadu_ps(p + 4);
  } else if constexpr (std::is_same_v<T, uint16_t>) {
    const __m128i raw = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    *left = _mm_cvtepi32_ps(_mm_unpacklo_epi16(raw, zero));
    *right = _mm_cvtepi32_ps(_mm_unpackhi_epi16(raw, zero));
  } else {
    const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
    const __m128i raw = _mm_unpacklo_epi8(bytes, zero);
    *left = _mm_cvtepi32_ps(_mm_unpacklo_epi16(raw, zero));
    *right = _mm_cvtepi32_ps(_mm_unpackhi_epi16(raw, zero));
  }
}

// The four channels of one pixel at once, from the blend's top-left pixel p and its weights.
template <class T> inline __m128 Sample4At(const uint8_t* p, int64_t step, float fx, float fy) {
  __m128 a, b, d, e;
  LoadPair(reinterpret_cast<const T*>(p), &a, &b);
  LoadPair(reinterpret_cast<const T*>(p + step), &d, &e);
  const __m128 wx = _mm_set1_ps(fx);
  return Lerp(Lerp(a, b, wx), Lerp(d, e, wx), _mm_set1_ps(fy));
}

// Sample4At, except that an axis whose weight is 1 (ImageGrid::Axis gives it to a position on
// or past the last column or row alone) takes the far pixels themselves. In float the blend
// a + (b - a) x 1 is not b where a lies far beyond it: beside a column of 3.78e8 a white last
// column came back black, 3.78e8 + (1 - 3.78e8) being 0. Integer samples blend exactly, with
// Sample4At's own operations.
template <class T>
inline __m128 SampleExactEdges4At(const uint8_t* p, int64_t step, float fx, float fy) {
  if constexpr (!std::is_same_v<T, float>) {
    return Sample4At<T>(p, step, fx, fy);
  } else {
    __m128 a, b, d, e;
    LoadPair(reinterpret_cast<const T*>(p), &a, &b);
    LoadPair(reinterpret_cast<const T*>(p + step), &d, &e);
    const __m128 wx = _mm_set1_ps(fx);
    const __m128 top = fx == 1.0f ? b : Lerp(a, b, wx);
    const __m128 bottom = fx == 1.0f ? e : Lerp(d, e, wx);
    return fy == 1.0f ? bottom : Lerp(top, bottom, _mm_set1_ps(fy));
  }
}

// A sample into the pixel type: integers + 0.5, truncated and saturated.
template <class T> inline void Store4(T* out, __m128 v) {
  if constexpr (std::is_same_v<T, float>) {
    plsimd::Store4(out, v);
  } else {
    const __m128 full = _mm_set1_ps(static_cast<float>(plpix::kFullValue<T>));
    plsimd::Store4(out, plsimd::ClampTrunc4(_mm_add_ps(v, _mm_set1_ps(0.5f)), full));
  }
}
#endif

// The blend corners and weights of a block of positions on the source.
struct BlendCorners {
  const int32_t* cx;
  const int32_t* cy;
  const float* fx;
  const float* fy;
};

// Samples positions k < n whose bit is set in lanes into the 8-bit 4-channel pixels out + 4k.
using BlockSamplerRGBA8 = void (*)(const ImageGrid& source, const BlendCorners& corners,
                                   uint64_t lanes, int64_t n, uint8_t* out);
void SampleBlockRGBA8Baseline(const ImageGrid& source, const BlendCorners& corners, uint64_t lanes,
                              int64_t n, uint8_t* out);
void SampleBlockRGBA8AVX2(const ImageGrid& source, const BlendCorners& corners, uint64_t lanes,
                          int64_t n, uint8_t* out);
void SampleBlockRGBA8AVX512(const ImageGrid& source, const BlendCorners& corners, uint64_t lanes,
                            int64_t n, uint8_t* out);

// Samples positions k < n whose bit is set in lanes into the float 4-channel pixels out + 4k, two
// positions in one vector where two in a row are on the source and off the last column and row
// (for AVX2 processors; each lane computes what SampleExactEdges4At computes).
void SampleBlockRGBAFloatAVX2(const ImageGrid& source, const BlendCorners& corners, uint64_t lanes,
                              int64_t n, float* out);

// The pixels of a mip-mapped run: four positions at normalised (u[q], v[q]) on the source,
// sampled on the two levels a and b and blended by f[q], written as four 4-channel pixels
// (for AVX2 processors; each lane computes what Sample4At and Lerp compute on four). T is
// uint8_t, uint16_t or float.
template <class T>
void SampleMipRun4AVX2(const ImageGrid& a, const ImageGrid& b, const float* u, const float* v,
                       const float* f, T* out);

// Every such run of a block for AVX-512 processors: the runs k .. k + 3 (k a multiple of 4, k + 4
// <= n) whose positions (sx, sy) all lie on the source (bits of inside) and whose levels lod
// lie strictly between 0 and last and share their whole part j, sampled on grids[j] and
// grids[j + 1] at (sx / w1, sy / h1) and blended by the levels' fractions, one level's four
// positions in one vector; returns the positions written (bit k).
template <class T>
uint64_t SampleMipRunsAVX512(const ImageGrid* grids, int32_t last, const float* sx, const float* sy,
                             const float* lod, uint64_t inside, int64_t n, float w1, float h1,
                             T* out);

// The sampler of the level in use (PLKernelFamily::InverseWarp, which the other wide kernels
// follow: WideKernels).
BlockSamplerRGBA8 CurrentBlockSamplerRGBA8();

} // namespace invwarp
