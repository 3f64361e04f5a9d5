#pragma once
// Point samplers of the projective warp, on a four-channel float image (the warp's pre-scaled
// copy of its source).
//
// Positions are pixel indices in logical orientation: (2, 3) is the centre of column 2, row 3.
// Each sampler returns the four channels as one vector; the arithmetic is single precision, lane
// by lane, in the order written. None keeps state or allocates: any number of threads may sample
// one image. Every read stays inside the image, whatever the position (NaN included) and however
// small the image; the callers move the image to the CPU first.
#include <cmath>
#include <cstdint>

#include "image/core/PLImage.h"

typedef float WarpFloat4 __attribute__((vector_size(16)));

namespace warp_detail {

// A pixel of a float image, whose rows need only be 4-byte aligned.
typedef float PixelF4 __attribute__((vector_size(16), aligned(4)));

inline const PixelF4* PixelAt(const PLImage& image, int64_t x, int64_t y) {
  return reinterpret_cast<const PixelF4*>(image.RawPixelAddress(x, y));
}

inline int64_t ClampIndex(int64_t i, int64_t n) { return i < 0 ? 0 : (i >= n ? n - 1 : i); }

// trunc(p) clamped to [0, n - 1]; NaN gives 0.
inline int64_t TruncIndex(float p, int64_t n) {
  if (!(p > 0.0f)) return 0;
  if (p >= static_cast<float>(n)) return n - 1;
  return ClampIndex(static_cast<int64_t>(p), n);
}

// The cubic convolution weights of the taps -1, 0, +1, +2 at fraction t: c0 + c1 t + c2 t^2 +
// c3 t^3 per tap, the coefficient rows of parameter a.
template <int A1000> inline WarpFloat4 CubicWeights(float t) {
  constexpr float a = static_cast<float>(A1000) / 1000.0f;
  const WarpFloat4 c0 = {0.0f, 1.0f, 0.0f, 0.0f};
  const WarpFloat4 c1 = {a, 0.0f, -a, 0.0f};
  const WarpFloat4 c2 = {-2.0f * a, -(a + 3.0f), 2.0f * a + 3.0f, a};
  const WarpFloat4 c3 = {a, a + 2.0f, -(a + 2.0f), -a};
  const float t2 = t * t;
  const float t3 = t2 * t;
  return c0 + c1 * t + c2 * t2 + c3 * t3;
}

// The 4 x 4 cubic convolution around (u, v): the position is first kept in [1, W - 3] x
// [1, H - 3], so that on images of 4 x 4 and more the block lies inside; each tap index is
// clamped as well, for smaller images.
template <int A1000> inline WarpFloat4 SampleCubicConvolution(const PLImage& image, float u, float v) {
  const int64_t w = image.width, h = image.height;
  if (!(u >= 1.0f)) u = 1.0f;
  if (u >= static_cast<float>(w - 3)) u = static_cast<float>(w - 3);
  if (!(v >= 1.0f)) v = 1.0f;
  if (v >= static_cast<float>(h - 3)) v = static_cast<float>(h - 3);
  const int64_t ix = static_cast<int64_t>(u), iy = static_cast<int64_t>(v);
  const WarpFloat4 wx = CubicWeights<A1000>(u - static_cast<float>(ix));
  const WarpFloat4 wy = CubicWeights<A1000>(v - static_cast<float>(iy));
  int64_t col[4];
  for (int k = 0; k < 4; ++k) col[k] = ClampIndex(ix - 1 + k, w);
  WarpFloat4 sum = {0.0f, 0.0f, 0.0f, 0.0f};
  for (int r = 0; r < 4; ++r) {
    const PixelF4* row = PixelAt(image, 0, ClampIndex(iy - 1 + r, h));
    const WarpFloat4 line = row[col[0]] * wx[0] + row[col[1]] * wx[1] + row[col[2]] * wx[2] +
                            row[col[3]] * wx[3];
    sum = r == 0 ? line * wy[0] : sum + line * wy[r];
  }
  return sum;
}

} // namespace warp_detail

// The pixel at column (int)(u + 0.5) and row (int)(v + 0.5), each clamped into the image.
inline WarpFloat4 SampleNearest_F32_4ch(const PLImage& image, float u, float v) {
  using namespace warp_detail;
  return *PixelAt(image, TruncIndex(u + 0.5f, image.width), TruncIndex(v + 0.5f, image.height));
}

// Bilinear from pixel (trunc(u), trunc(v)) and its right and lower neighbours; a neighbour past
// the last column (row) is the last column (row) itself. Meant for u, v >= 0: negative positions
// read column (row) 0.
inline WarpFloat4 SampleBilinear_F32_4ch(const PLImage& image, float u, float v) {
  using namespace warp_detail;
  const int64_t ix = TruncIndex(u, image.width), iy = TruncIndex(v, image.height);
  const float fx = u - static_cast<float>(ix), fy = v - static_cast<float>(iy);
  const int64_t right = ix + 1 < image.width ? 1 : 0;
  const PixelF4* top = PixelAt(image, ix, iy);
  const PixelF4* bottom = PixelAt(image, ix, iy + 1 < image.height ? iy + 1 : iy);
  const float gx = 1.0f - fx, gy = 1.0f - fy;
  return top[0] * (gx * gy) + top[right] * (fx * gy) + bottom[0] * (gx * fy) +
         bottom[right] * (fx * fy);
}

// Bilinear from pixel (floor(u), floor(v)) and its three neighbours, each neighbour outside the
// image counting as 0 (so the image fades to 0 across its border).
inline WarpFloat4 SampleBilinearZero_F32_4ch(const PLImage& image, float u, float v) {
  using namespace warp_detail;
  const WarpFloat4 zero = {0.0f, 0.0f, 0.0f, 0.0f};
  const int64_t w = image.width, h = image.height;
  // Every neighbour lies outside (NaN included).
  if (!(u >= -1.0f && u < static_cast<float>(w) && v >= -1.0f && v < static_cast<float>(h)))
    return zero;
  const float flx = std::floor(u), fly = std::floor(v);
  const int64_t ix = static_cast<int64_t>(flx), iy = static_cast<int64_t>(fly);
  const float fx = u - flx, fy = v - fly;
  const bool left = ix >= 0, right = ix + 1 < w, top = iy >= 0, bottom = iy + 1 < h;
  const WarpFloat4 p00 = left && top ? *PixelAt(image, ix, iy) : zero;
  const WarpFloat4 p10 = right && top ? *PixelAt(image, ix + 1, iy) : zero;
  const WarpFloat4 p01 = left && bottom ? *PixelAt(image, ix, iy + 1) : zero;
  const WarpFloat4 p11 = right && bottom ? *PixelAt(image, ix + 1, iy + 1) : zero;
  const float gx = 1.0f - fx, gy = 1.0f - fy;
  return p00 * (gx * gy) + p10 * (fx * gy) + p01 * (gx * fy) + p11 * (fx * fy);
}

// Cubic convolution with a = -0.5.
inline WarpFloat4 SampleCatmullRom_F32_4ch(const PLImage& image, float u, float v) {
  return warp_detail::SampleCubicConvolution<-500>(image, u, v);
}

// Cubic convolution with a = -0.375.
inline WarpFloat4 SampleCubic_F32_4ch(const PLImage& image, float u, float v) {
  return warp_detail::SampleCubicConvolution<-375>(image, u, v);
}
