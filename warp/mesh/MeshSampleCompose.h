#pragma once
// The per-pixel operation of the textured forward mesh warp: fetch the source at the pixel's
// interpolated source coordinate, then merge the sample into the working pixel and the count
// image by the average or the over rule (PixelRules.h).
//
// Sampling kinds:
// - Bilinear: SampleSourceBilinear at (u, v) in source pixels.
// - MipMap: SampleMipMapTrilinear at the interpolated level, (u, v) normalised.
// - Nearest: the source pixel whose centre is nearest (u, v) (halves up; clamped to the image).
//   Truncation would read the pixel up and left of it wherever u, v fall just short of a whole
//   number, as they do all over a nearly undisplaced mesh, whose vertices sit 0.0001 beyond their
//   pixels: such a warp would move the image by a pixel.
//
// The average rule is the colour path's, in the source's units. The over rule compares the
// sample's alpha with the maximum and blends with s = alpha / maximum, each kind in its own way:
// - Bilinear converts the sample to the working type first (integer types: + 0.5, truncated and
//   clamped) and tests the converted alpha, so an 8-bit alpha of 254.6 counts as opaque; s uses
//   the single-precision reciprocal of the maximum.
// - MipMap tests the sample's float alpha as it is (254.6 blends); s uses the reciprocal too.
// - Nearest tests the source pixel's own alpha and divides by the maximum.
// As on the colour path, a working type other than the source's receives the sample in its own
// units, and integer results are clamped to the working type's range.
#include <cstdint>
#include <type_traits>

#include "image/core/PLImage.h"
#include "image/pyramids/MipMap.h"
#include "warp/mesh/MeshSamplers.h"
#include "warp/mesh/PixelRules.h"

namespace meshwarp {

enum class Sampling { Bilinear, MipMap, Nearest };

// Index of the nearest kind along an axis: the nearest pixel centre, within 0..last.
inline int32_t NearestIndex(float p, int32_t last) {
  if (p >= static_cast<float>(last)) return last;
  return p > 0.0f ? static_cast<int32_t>(p + 0.5f) : 0;
}

template <class T>
inline constexpr float kInverseMax = static_cast<float>(1.0 / static_cast<double>(kMaxValue<T>));

template <class Src, class Work, BlendRule B, Sampling K> struct SampleCompose {
  using SourceType = Src;
  using WorkType = Work;
  static constexpr int64_t kPixelBytes = 4 * static_cast<int64_t>(sizeof(Work));
  static constexpr bool kUsesLevel = K == Sampling::MipMap;

  static PLVec4 Fetch(const PLMipMap* mip, const PLImage* source, int32_t lastColumn,
                      int32_t lastRow, int32_t rowStep, float u, float v, float level) {
    if constexpr (K == Sampling::Bilinear) {
      return SampleSourceBilinear<Src>(source, u, v, rowStep, lastColumn, lastRow);
    } else if constexpr (K == Sampling::MipMap) {
      return SampleMipMapTrilinear<Src>(mip, level, u, v);
    } else {
      const Src* q = reinterpret_cast<const Src*>(
          source->PixelAddress(NearestIndex(u, lastColumn), NearestIndex(v, lastRow)));
      return PLVec4{{static_cast<float>(q[0]), static_cast<float>(q[1]), static_cast<float>(q[2]),
                     static_cast<float>(q[3])}};
    }
  }

  // The over rule on a sample in source units.
  static void Over(Work* d, const PLVec4& sample) {
    PLVec4 p = sample;
    if constexpr (!std::is_same_v<Src, Work>)
      for (float& c : p.v) c = c * kUnitScale<Src, Work>;
    if constexpr (K == Sampling::Bilinear && !std::is_same_v<Work, float>) {
      for (float& c : p.v) c = static_cast<float>(StoreChannel<Work>(c));
      const float a = p.v[3];
      if (a == kMaxValue<Work>) return CopyPixel(d, p.v);
      if (a == 0.0f) return;
      OverBlend(d, p.v, a * kInverseMax<Work>);
    } else {
      const float a = sample.v[3];
      if (a == kMaxValue<Src>) return CopyPixel(d, p.v);
      if (a == 0.0f) return;
      if constexpr (std::is_same_v<Src, float>)
        OverBlend(d, p.v, a);
      else if constexpr (K == Sampling::Nearest)
        OverBlend(d, p.v, a / kMaxValue<Src>);
      else
        OverBlend(d, p.v, a * kInverseMax<Src>);
    }
  }

  static void Apply(const PLMipMap* mip, const PLImage* source, int32_t lastColumn, int32_t lastRow,
                    int32_t rowStep, const PLImage* count, int32_t x, int32_t y, float u, float v,
                    float level, uint8_t* pixel) {
    const PLVec4 s = Fetch(mip, source, lastColumn, lastRow, rowStep, u, v, level);
    uint8_t* countByte = count->PixelAddress(x, y);
    Work* d = reinterpret_cast<Work*>(pixel);
    if constexpr (B == BlendRule::Average) {
      AverageInto(countByte, d, s.v);
    } else {
      *countByte = 1;
      Over(d, s);
    }
  }
};

} // namespace meshwarp

// Every combination of source type, working type, rule and sampling kind:
// X(source, working, rule, kind).
#define VANTREL_TEXTURED_BY_KIND(X, S, W, B)                                                       \
  X(S, W, B, Bilinear) X(S, W, B, Nearest) X(S, W, B, MipMap)
#define VANTREL_TEXTURED_BY_RULE(X, S, W)                                                          \
  VANTREL_TEXTURED_BY_KIND(X, S, W, Average) VANTREL_TEXTURED_BY_KIND(X, S, W, Over)
#define VANTREL_TEXTURED_BY_WORK(X, S)                                                             \
  VANTREL_TEXTURED_BY_RULE(X, S, U8)                                                               \
  VANTREL_TEXTURED_BY_RULE(X, S, U16) VANTREL_TEXTURED_BY_RULE(X, S, F32)
#define VANTREL_TEXTURED_MEMBERS(X)                                                                \
  VANTREL_TEXTURED_BY_WORK(X, U8) VANTREL_TEXTURED_BY_WORK(X, U16) VANTREL_TEXTURED_BY_WORK(X, F32)

#define VANTREL_SAMPLE_COMPOSE(S, W, B, K)                                                         \
  meshwarp::SampleCompose<meshwarp::Pixel_##S, meshwarp::Pixel_##W, meshwarp::BlendRule::B,        \
                          meshwarp::Sampling::K>

// The named operations: (mip-map, source, its last column, last row and row step, count image,
// x, y, u, v, level, address of working pixel (x, y)).
#define VANTREL_DEFINE_SAMPLE_COMPOSE(S, W, B, K)                                                  \
  inline void SampleAndComposePixel_##S##_##W##_##B##_##K(                                         \
      const PLMipMap* mip, const PLImage* source, int32_t lastColumn, int32_t lastRow,             \
      int32_t rowStep, const PLImage* count, int32_t x, int32_t y, float u, float v, float level,  \
      uint8_t* pixel) {                                                                            \
    VANTREL_SAMPLE_COMPOSE(S, W, B, K)::Apply(mip, source, lastColumn, lastRow, rowStep, count, x, \
                                              y, u, v, level, pixel);                              \
  }
VANTREL_TEXTURED_MEMBERS(VANTREL_DEFINE_SAMPLE_COMPOSE)
#undef VANTREL_DEFINE_SAMPLE_COMPOSE
