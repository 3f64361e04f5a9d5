#pragma once
// Textured triangle rasterisers of the forward mesh warp: one mesh triangle whose vertices carry
// the source coordinate they came from (and, for the mip-map kind, a level of detail), drawn into
// the working image with the coordinate (and level) interpolated linearly and every covered pixel
// handed to the per-pixel sample-and-compose operation (MeshSampleCompose.h), which fetches the
// source there. Coarse meshes and mip-mapped sources are drawn this way: the mesh carries only
// the geometry, the pixels are resampled from the source.
//
// One template over the per-pixel operation (source type, working type, rule, sampling kind); the
// traversal is that of MeshRasterScan.h, clipped to the image, with the last-row edge drawn as one
// more span. The named members below are its instances.
//
// Arguments of every member: the three vertices (read only; any order, either winding); the
// source's pyramid (the mip-map members; the others pass it on unread); the source image, its last
// column, last row and signed row step; the working image (4 channels of the member's working
// type); the count image (8-bit, 1 channel, working size); the working image's last column and
// last row; the row-lock array (one entry per working row) or null. The Bilinear and Nearest
// members hand every pixel the level 0; the mip-map members the interpolated level, unclamped
// (a vertex level that is not finite is first brought into the pyramid, see TraversalLevel).
#include <cmath>
#include <cstdint>

#include "image/core/PLImage.h"
#include "image/core/ThreadPool.h"
#include "image/pyramids/MipMap.h"
#include "warp/mesh/MeshRasterScan.h"
#include "warp/mesh/MeshSampleCompose.h"

struct TexturedVertex {
  float x, y;  // position in the working image
  float u, v;  // source coordinate: source pixels, or 0..1 across the source for the mip-map kind
  float level; // level of detail (mip-map kind only)
};

namespace meshwarp {

// A vertex level as the traversal interpolates it. Finite levels pass unchanged, also outside the
// pyramid (the sampler clamps them per pixel). A collapsed vertex's +infinity becomes the
// coarsest level, -infinity and NaN the finest: interpolated as they are, they would turn every
// pixel of the triangle into NaN and the finest level would be sampled where the mesh is
// squeezed the most.
inline float TraversalLevel(float level, const PLMipMap* mip) {
  if (std::isfinite(level)) return level;
  return level > 0.0f && mip ? static_cast<float>(mip->sampledLevels - 1) : 0.0f;
}

template <class Op, class Lock> struct TexturedDraw {
  static constexpr bool kWrap = false;
  static constexpr LastRowRule kLastRow = LastRowRule::Textured;
  static constexpr int N = Op::kUsesLevel ? 3 : 2;
  int32_t maxX, maxY;
  const PLMipMap* mip;
  const PLImage* source;
  int32_t lastColumn, lastRow, rowStep;
  PLImage* working;
  const PLImage* count;
  Lock* const* locks;

  Lock* LockOf(int32_t row) const { return locks ? locks[row] : nullptr; }

  void Emit(int32_t xs, int32_t xe, int32_t row, float lx, float rx, const Lanes<N>& la,
            const Lanes<N>& ra) const {
    Lanes<N> a, step;
    SpanStart(xs, lx, rx, la, ra, &a, &step);
    uint8_t* p = working->PixelAddress(xs, row);
    for (int32_t x = xs;; ++x, p += Op::kPixelBytes) {
      Op::Apply(mip, source, lastColumn, lastRow, rowStep, count, x, row, a.v[0], a.v[1],
                N == 3 ? a.v[N - 1] : 0.0f, p);
      if (x == xe) break;
      Advance(a, step);
    }
  }
};

} // namespace meshwarp

template <class Op, class Lock = SpinLock>
void RasterizeTexturedTriangle(const TexturedVertex triangle[3], const PLMipMap* mipMap,
                               const PLImage* source, int32_t lastColumn, int32_t lastRow,
                               int32_t rowStep, PLImage* working, PLImage* count, int32_t maxX,
                               int32_t maxY, Lock* const* rowLocks) {
  using Draw = meshwarp::TexturedDraw<Op, Lock>;
  constexpr int N = Draw::N;
  meshwarp::ScanVertex<N> v[3];
  for (int i = 0; i < 3; ++i) {
    v[i].x = triangle[i].x;
    v[i].y = triangle[i].y;
    v[i].a.v[0] = triangle[i].u;
    v[i].a.v[1] = triangle[i].v;
    if constexpr (N == 3) v[i].a.v[2] = meshwarp::TraversalLevel(triangle[i].level, mipMap);
  }
  const Draw draw{maxX,    maxY,    mipMap,  source, lastColumn,
                  lastRow, rowStep, working, count,  rowLocks};
  meshwarp::ScanTriangle<N>(v, draw);
}

#define VANTREL_TEXTURED_INSTANCE(S, W, B, K)                                                      \
  RasterizeTexturedTriangle<VANTREL_SAMPLE_COMPOSE(S, W, B, K)>

#define VANTREL_DECLARE_TEXTURED_RASTERISER(S, W, B, K)                                            \
  void RasterizeTexturedTriangle_##S##_##W##_##B##_##K(                                            \
      const TexturedVertex triangle[3], const PLMipMap* mipMap, const PLImage* source,             \
      int32_t lastColumn, int32_t lastRow, int32_t rowStep, PLImage* working, PLImage* count,      \
      int32_t maxX, int32_t maxY, SpinLock** rowLocks);
VANTREL_TEXTURED_MEMBERS(VANTREL_DECLARE_TEXTURED_RASTERISER)
#undef VANTREL_DECLARE_TEXTURED_RASTERISER
