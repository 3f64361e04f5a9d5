#pragma once
// Bilinear samplers and the lat-long wrap.
//
// A sampler reads one PLImage at a fractional position (x, y) in logical orientation, pixel (i, j)
// lying exactly at (i, j), and returns four floats in the image's own value range (0..255,
// 0..65535, float as stored); lanes at and beyond the channel count are 0. The four pixels are
// blended as top = TL + (TR - TL) * fx, bottom = BL + (BR - BL) * fx, top + (bottom - top) * fy,
// in single precision and in exactly that form.
//
// Two edge variants:
// - Clamp: a position at or beyond the last column (row) reads the last column (row). Negative
//   positions read as 0. A 1-pixel-wide (or -high) image is read at its only column (row).
// - LatLong, for equirectangular images: the last column blends towards the first, and the row
//   below the last lies across the pole, on the same last row half a turn around
//   ((x + width / 2) mod width, integer division). Positions must be brought into the image
//   first with WrapLatLong; anything else is read at the nearest pixel index inside the image.
//
// The samplers keep no state, take no lock and allocate nothing: any number of threads may sample
// one image at once. They do not test whether the CPU memory is current; callers move images to
// the CPU before sampling. One member per pixel type and channel count; no half-float member.
#include <cmath>
#include <cstdint>
#include <type_traits>

#include "image/core/OperandOrder.h"
#include "image/core/PLImage.h"
#include "image/pixels/PixelSimd.h"

struct alignas(16) PLVec4 {
  float v[4];
};

namespace plsample {

template <class T> inline float Channel(const uint8_t* p, int c) {
  return static_cast<float>(reinterpret_cast<const T*>(p)[c]);
}

// a + (b - a) * t per lane, channels 0..C-1; lanes C..3 are 0. For floats the product is the
// first operand of each sum (where both are NaN, its NaN passes on), in every build and wherever
// this is inlined; integer samples are finite, and their sums need no order.
template <class T, int C>
inline PLVec4 Blend(const uint8_t* tl, const uint8_t* tr, const uint8_t* bl, const uint8_t* br,
                    float fx, float fy) {
#ifdef PL_HAVE_SSE2
  if constexpr (C == 4) { // the same operations on the four lanes at once
    auto lerp = [](__m128 a, __m128 b, __m128 t) {
      const __m128 p = _mm_mul_ps(_mm_sub_ps(b, a), t);
      if constexpr (std::is_same_v<T, float>)
        return plorder::Add(p, a);
      else
        return _mm_add_ps(p, a);
    };
    auto load = [](const uint8_t* p) { return plsimd::Load4(reinterpret_cast<const T*>(p)); };
    const __m128 wx = _mm_set1_ps(fx);
    PLVec4 r;
    _mm_store_ps(r.v,
                 lerp(lerp(load(tl), load(tr), wx), lerp(load(bl), load(br), wx), _mm_set1_ps(fy)));
    return r;
  }
#endif
  auto sum = [](float p, float a) {
    if constexpr (std::is_same_v<T, float>)
      return plorder::Add(p, a);
    else
      return p + a;
  };
  PLVec4 r{{0.0f, 0.0f, 0.0f, 0.0f}};
  for (int c = 0; c < C; ++c) {
    float a = Channel<T>(tl, c), b = Channel<T>(tr, c);
    float d = Channel<T>(bl, c), e = Channel<T>(br, c);
    float top = sum((b - a) * fx, a);
    float bottom = sum((e - d) * fx, d);
    r.v[c] = sum((bottom - top) * fy, top);
  }
  return r;
}

// Base index and weight of the clamped variant along one axis of n samples.
inline __attribute__((always_inline)) void ClampAxis(float p, int64_t n, int64_t* base, float* f) {
  if (!(p >= 0.0f)) p = 0.0f; // negative (or NaN) positions read the first sample
  if (p >= static_cast<float>(n - 1)) {
    *base = n - 2;
    *f = 1.0f;
    if (*base < 0) *base = 0; // a single sample: read it, with a zero step (below)
  } else {
    *base = static_cast<int64_t>(p);
    *f = p - static_cast<float>(*base);
  }
}

// Index of a lat-long position along an axis of n samples; inside the image for any input.
inline int64_t LatLongIndex(float p, int64_t n) {
  if (!(p >= 0.0f)) return 0;
  if (p >= static_cast<float>(n)) return n - 1;
  int64_t i = static_cast<int64_t>(p);
  return i < n ? i : n - 1;
}

} // namespace plsample

// Always inlined: a four-float result handed back through memory in two halves and read again
// whole stalls the caller's next step.
template <class T, int C>
inline __attribute__((always_inline)) PLVec4 SampleBilinearClamp(const PLImage* image, float x,
                                                                 float y) {
  int64_t bx, by;
  float fx, fy;
  plsample::ClampAxis(x, image->width, &bx, &fx);
  plsample::ClampAxis(y, image->height, &by, &fy);
  const uint8_t* tl = image->RawPixelAddress(bx, by);
  const int64_t right = image->width > 1 ? image->bytesPerPixel : 0;
  const int64_t down = image->height > 1 ? image->rowStep : 0;
  return plsample::Blend<T, C>(tl, tl + right, tl + down, tl + down + right, fx, fy);
}

template <class T, int C>
inline PLVec4 SampleBilinearLatLong(const PLImage* image, float x, float y) {
  const int64_t w = image->width, h = image->height;
  const int64_t x0 = plsample::LatLongIndex(x, w), y0 = plsample::LatLongIndex(y, h);
  const float fx = x - static_cast<float>(x0), fy = y - static_cast<float>(y0);
  const int64_t x1 = x0 + 1 > w - 1 ? 0 : x0 + 1;
  const uint8_t* tl = image->RawPixelAddress(x0, y0);
  const uint8_t* tr = image->RawPixelAddress(x1, y0);
  const uint8_t *bl, *br;
  if (y0 + 1 <= h - 1) {
    bl = image->RawPixelAddress(x0, y0 + 1);
    br = image->RawPixelAddress(x1, y0 + 1);
  } else {
    const int64_t half = w / 2;
    bl = image->RawPixelAddress((x0 + half) % w, h - 1);
    br = image->RawPixelAddress((x1 + half) % w, h - 1);
  }
  return plsample::Blend<T, C>(tl, tr, bl, br, fx, fy);
}

// Brings (x, y) into an equirectangular image of the given size: x wraps around, and every
// crossing of a pole mirrors y and moves x half a turn. NaN passes through unchanged; infinities
// become NaN. The result lies in 0 <= x < width, 0 <= y < height for finite input.
void WrapLatLong(float& x, float& y, float width, float height);

// The named members, one per variant, pixel type and channel count.
// clang-format off
#define PL_SAMPLER_MEMBER(Name, Suffix, T, C) \
  inline PLVec4 Name##Suffix(const PLImage* i, float x, float y) { return Name<T, C>(i, x, y); }
#define PL_SAMPLER_MEMBERS(Name) \
  PL_SAMPLER_MEMBER(Name, _U8_1ch, uint8_t, 1)   PL_SAMPLER_MEMBER(Name, _U8_2ch, uint8_t, 2)   \
  PL_SAMPLER_MEMBER(Name, _U8_3ch, uint8_t, 3)   PL_SAMPLER_MEMBER(Name, _U8_4ch, uint8_t, 4)   \
  PL_SAMPLER_MEMBER(Name, _U16_1ch, uint16_t, 1) PL_SAMPLER_MEMBER(Name, _U16_2ch, uint16_t, 2) \
  PL_SAMPLER_MEMBER(Name, _U16_3ch, uint16_t, 3) PL_SAMPLER_MEMBER(Name, _U16_4ch, uint16_t, 4) \
  PL_SAMPLER_MEMBER(Name, _F32_1ch, float, 1)    PL_SAMPLER_MEMBER(Name, _F32_2ch, float, 2)    \
  PL_SAMPLER_MEMBER(Name, _F32_3ch, float, 3)    PL_SAMPLER_MEMBER(Name, _F32_4ch, float, 4)

PL_SAMPLER_MEMBERS(SampleBilinearClamp)
PL_SAMPLER_MEMBERS(SampleBilinearLatLong)
#undef PL_SAMPLER_MEMBERS
#undef PL_SAMPLER_MEMBER
// clang-format on
