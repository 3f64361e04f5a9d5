#pragma once
// What the colour-transfer fill's steps share at one pixel: the kinds of its images, pixel
// addresses, the Laplacian by the neighbour table, the runs of fill pixels of a mask row and the
// Jacobi step of one pixel. Only the fill's own files include it.
#include <bit>
#include <cstdint>

#include "FillLaplacian.h"
#include "image/core/PLImage.h"
#include "image/pixels/PixelSimd.h"

namespace plfill {

inline bool IsRGBAFloat(const PLImage& image) {
  return image.pixelType == kPLPixelFloat && image.channels == 4;
}
inline bool IsByteMask(const PLImage& image) {
  return image.pixelType == kPLPixel8 && image.channels == 1;
}

inline const float* Px(const PLImage& image, int64_t x, int64_t y) {
  return reinterpret_cast<const float*>(image.RawPixelAddress(x, y));
}
inline float* PxW(const PLImage& image, int64_t x, int64_t y) {
  return reinterpret_cast<float*>(image.RawPixelAddress(x, y));
}

// ---- the Laplacian at one pixel --------------------------------------------------------------

// How a pixel's neighbour mean is formed: its neighbours in the order they are summed, and the
// divisor rule (0: × 0.25, four neighbours; 1: / 3, a border; 2: × 0.5, a corner).
struct Neighbours {
  int32_t count;
  int32_t rule;
  int8_t dx[4], dy[4];
};

// Neighbours of (x, y) in a w x h image (w, h >= 2): up, down, left, right inside; along the top
// and bottom rows left, right and the vertical neighbour; along the first and last columns up,
// down and the horizontal neighbour; at the corners the horizontal, then the vertical neighbour.
inline Neighbours NeighboursAt(int64_t x, int64_t y, int64_t w, int64_t h) {
  const bool top = y == 0, bottom = y == h - 1, left = x == 0, right = x == w - 1;
  const int8_t vy = top ? 1 : -1;  // the vertical neighbour of a top or bottom pixel
  const int8_t hx = left ? 1 : -1; // the horizontal neighbour of a left or right pixel
  if ((top || bottom) && (left || right)) return {2, 2, {hx, 0, 0, 0}, {0, vy, 0, 0}};
  if (top || bottom) return {3, 1, {-1, 1, 0, 0}, {0, 0, vy, 0}};
  if (left || right) return {3, 1, {0, 0, hx, 0}, {-1, 1, 0, 0}};
  return {4, 0, {0, 0, -1, 1}, {-1, 1, 0, 0}};
}

inline float Mean(float sum, int32_t rule) {
  return rule == 0 ? sum * 0.25f : rule == 1 ? sum / 3.0f : sum * 0.5f;
}

// The Laplacian of channels 0..C-1 at (x, y) into out, by the plain rule, or with flags by the
// rule for fixed pixels.
template <int C>
inline void LaplacianAt(const PLImage& src, const PLImage* flags, int64_t x, int64_t y,
                        float* out) {
  const Neighbours n = NeighboursAt(x, y, src.width, src.height);
  const float* c = Px(src, x, y);
  const float* p[4];
  for (int32_t i = 0; i < n.count; ++i) p[i] = Px(src, x + n.dx[i], y + n.dy[i]);
  if (flags && *flags->RawPixelAddress(x, y) <= kFillMaskThreshold) {
    int32_t used[4], k = 0;
    for (int32_t i = 0; i < n.count; ++i)
      if (*flags->RawPixelAddress(x + n.dx[i], y + n.dy[i]) <= kFillMaskThreshold) used[k++] = i;
    if (k > 0) {
      for (int ch = 0; ch < C; ++ch) {
        float sum = p[used[0]][ch];
        for (int32_t j = 1; j < k; ++j) sum = sum + p[used[j]][ch];
        out[ch] = sum / static_cast<float>(k) - c[ch];
      }
      return;
    }
  }
  for (int ch = 0; ch < C; ++ch) {
    float sum = p[0][ch];
    for (int32_t i = 1; i < n.count; ++i) sum = sum + p[i][ch];
    out[ch] = Mean(sum, n.rule) - c[ch];
  }
}

// The plain Laplacian of all four lanes of an interior pixel.
inline void InteriorLaplacian4(const float* c, const float* up, const float* down, float* out) {
#if PL_HAVE_SSE2
  __m128 s =
      _mm_add_ps(_mm_add_ps(_mm_add_ps(_mm_loadu_ps(up), _mm_loadu_ps(down)), _mm_loadu_ps(c - 4)),
                 _mm_loadu_ps(c + 4));
  _mm_storeu_ps(out, _mm_sub_ps(_mm_mul_ps(s, _mm_set1_ps(0.25f)), _mm_loadu_ps(c)));
#else
  for (int ch = 0; ch < 4; ++ch)
    out[ch] = (((up[ch] + down[ch]) + c[ch - 4]) + c[ch + 4]) * 0.25f - c[ch];
#endif
}

// ---- runs of fill pixels -----------------------------------------------------------------------

// Calls f(x0, x1) for every run x0..x1 of mask bytes above 128 in one row.
template <class F> inline void ForFillRuns(const uint8_t* m, int64_t w, F&& f) {
  int64_t x = 0;
  while (x < w) {
#if PL_HAVE_SSE2
    const __m128i threshold = _mm_set1_epi8(static_cast<char>(kFillMaskThreshold + 1));
    while (x + 16 <= w) {
      __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(m + x));
      int bits = _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(b, threshold), b));
      if (bits == 0) {
        x += 16;
        continue;
      }
      x += std::countr_zero(static_cast<unsigned>(bits));
      break;
    }
#endif
    while (x < w && m[x] <= kFillMaskThreshold) ++x;
    if (x >= w) return;
    const int64_t x0 = x;
    while (x < w && m[x] > kFillMaskThreshold) ++x;
    f(x0, x - 1);
  }
}

inline float Clamp01(float v) { return v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v); }

// t + (lap - g) in lanes 0..2, lane 3 of t kept; with Clamp the new lanes are clamped to [0, 1]
// (NaN stays).
template <bool Clamp>
inline void StepPixel(const float* t, const float* lap, const float* g, float* out) {
#if PL_HAVE_SSE2
  const __m128 colour = _mm_castsi128_ps(_mm_set_epi32(0, -1, -1, -1));
  __m128 tv = _mm_loadu_ps(t);
  __m128 nv = _mm_add_ps(tv, _mm_sub_ps(_mm_loadu_ps(lap), _mm_loadu_ps(g)));
  if constexpr (Clamp) // maxps and minps return their second operand for NaN: NaN stays
    nv = _mm_min_ps(_mm_set1_ps(1.0f), _mm_max_ps(_mm_setzero_ps(), nv));
  _mm_storeu_ps(out, _mm_or_ps(_mm_and_ps(colour, nv), _mm_andnot_ps(colour, tv)));
#else
  for (int ch = 0; ch < 3; ++ch) {
    float v = t[ch] + (lap[ch] - g[ch]);
    out[ch] = Clamp ? Clamp01(v) : v;
  }
  out[3] = t[3];
#endif
}

} // namespace plfill
