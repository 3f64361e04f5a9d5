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

// The addressing of a four-channel float image, taken once for many samples.
struct F4View {
  explicit F4View(const PLImage& image)
      : origin(image.RawPixelAddress(0, 0)), rowStep(image.rowStep), width(image.width),
        height(image.height) {}
  const PixelF4* row(int64_t y) const {
    return reinterpret_cast<const PixelF4*>(origin + y * rowStep);
  }

  const uint8_t* origin;
  int64_t rowStep;
  int64_t width;
  int64_t height;
};

inline int64_t ClampIndex(int64_t i, int64_t n) { return i < 0 ? 0 : (i >= n ? n - 1 : i); }

// trunc(p) clamped to [0, n - 1]; NaN gives 0.
inline int64_t TruncIndex(float p, int64_t n) {
  if (!(p > 0.0f)) return 0;
  if (p >= static_cast<float>(n)) return n - 1;
  return ClampIndex(static_cast<int64_t>(p), n);
}

inline WarpFloat4 Nearest(const F4View& im, float u, float v) {
  return im.row(TruncIndex(v + 0.5f, im.height))[TruncIndex(u + 0.5f, im.width)];
}

// Bilinear from pixel (ix, iy), inside the image, and its right and lower neighbours (the pixel
// itself past the last column or row).
inline WarpFloat4 BilinearAt(const F4View& im, int64_t ix, int64_t iy, float u, float v) {
  const float fx = u - static_cast<float>(ix), fy = v - static_cast<float>(iy);
  const int64_t right = ix + 1 < im.width ? ix + 1 : ix;
  const PixelF4* top = im.row(iy);
  const PixelF4* bottom = im.row(iy + 1 < im.height ? iy + 1 : iy);
  const float gx = 1.0f - fx, gy = 1.0f - fy;
  return top[ix] * (gx * gy) + top[right] * (fx * gy) + bottom[ix] * (gx * fy) +
         bottom[right] * (fx * fy);
}

inline WarpFloat4 Bilinear(const F4View& im, float u, float v) {
  return BilinearAt(im, TruncIndex(u, im.width), TruncIndex(v, im.height), u, v);
}

// The same for a position known to lie in [0, width) x [0, height).
inline WarpFloat4 BilinearInside(const F4View& im, float u, float v) {
  return BilinearAt(im, static_cast<int64_t>(u), static_cast<int64_t>(v), u, v);
}

__attribute__((always_inline)) inline WarpFloat4 BilinearZero(const F4View& im, float u, float v) {
  const WarpFloat4 zero = {0.0f, 0.0f, 0.0f, 0.0f};
  // Every neighbour lies outside (NaN included).
  if (!(u >= -1.0f && u < static_cast<float>(im.width) && v >= -1.0f &&
        v < static_cast<float>(im.height)))
    return zero;
  const float flx = std::floor(u), fly = std::floor(v);
  const int64_t ix = static_cast<int64_t>(flx), iy = static_cast<int64_t>(fly);
  const float fx = u - flx, fy = v - fly;
  const bool left = ix >= 0, right = ix + 1 < im.width, top = iy >= 0, bottom = iy + 1 < im.height;
  const WarpFloat4 p00 = left && top ? im.row(iy)[ix] : zero;
  const WarpFloat4 p10 = right && top ? im.row(iy)[ix + 1] : zero;
  const WarpFloat4 p01 = left && bottom ? im.row(iy + 1)[ix] : zero;
  const WarpFloat4 p11 = right && bottom ? im.row(iy + 1)[ix + 1] : zero;
  const float gx = 1.0f - fx, gy = 1.0f - fy;
  return p00 * (gx * gy) + p10 * (fx * gy) + p01 * (gx * fy) + p11 * (fx * fy);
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
template <int A1000> inline WarpFloat4 CubicConvolution(const F4View& im, float u, float v) {
  const int64_t w = im.width, h = im.height;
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
    const PixelF4* row = im.row(ClampIndex(iy - 1 + r, h));
    const WarpFloat4 line =
        row[col[0]] * wx[0] + row[col[1]] * wx[1] + row[col[2]] * wx[2] + row[col[3]] * wx[3];
    sum = r == 0 ? line * wy[0] : sum + line * wy[r];
  }
  return sum;
}

} // namespace warp_detail

// The pixel at column (int)(u + 0.5) and row (int)(v + 0.5), each clamped into the image.
inline WarpFloat4 SampleNearest_F32_4ch(const PLImage& image, float u, float v) {
  return warp_detail::Nearest(warp_detail::F4View(image), u, v);
}

// Bilinear from pixel (trunc(u), trunc(v)) and its right and lower neighbours; a neighbour past
// the last column (row) is the last column (row) itself. Meant for u, v >= 0: negative positions
// read column (row) 0.
inline WarpFloat4 SampleBilinear_F32_4ch(const PLImage& image, float u, float v) {
  return warp_detail::Bilinear(warp_detail::F4View(image), u, v);
}

// Bilinear from pixel (floor(u), floor(v)) and its three neighbours, each neighbour outside the
// image counting as 0 (so the image fades to 0 across its border).
inline WarpFloat4 SampleBilinearZero_F32_4ch(const PLImage& image, float u, float v) {
  return warp_detail::BilinearZero(warp_detail::F4View(image), u, v);
}

// Cubic convolution with a = -0.5.
inline WarpFloat4 SampleCatmullRom_F32_4ch(const PLImage& image, float u, float v) {
  return warp_detail::CubicConvolution<-500>(warp_detail::F4View(image), u, v);
}

// Cubic convolution with a = -0.375.
inline WarpFloat4 SampleCubic_F32_4ch(const PLImage& image, float u, float v) {
  return warp_detail::CubicConvolution<-375>(warp_detail::F4View(image), u, v);
}
