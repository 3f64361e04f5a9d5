#pragma once
// Source samplers of the textured forward mesh warp.
//
// - SampleSourceBilinear: the RGBA source at (x, y) in source pixels (pixel (c, r) at x = c,
//   y = r). From the last column (row) on, however far, the pair of the last two columns (rows)
//   is blended with weight 1 on the last; in (-1, 0) the first two are extrapolated. The source's
//   last column, last row and signed row step come from the caller, who reads them once per warp.
// - SampleMipMapTrilinear: the source's pyramid at a normalised position (u, v in 0..1 across
//   every level) and a level of detail, blended between the two levels around it. Level <= 0 (or
//   NaN) samples level 0, a level at or past the last (or +infinity) the last level alone.
//
// Both return four floats in the source's own units, with their fractions: rounding, clamping and
// the pixel rule are the caller's. They only read, take no lock and allocate nothing. Positions
// that no caller produces (at or below -1, beyond the image, not finite) read the nearest edge
// pixels; a source one pixel wide or high is read at its only column or row.
#include <cstdint>

#include "image/core/PLImage.h"
#include "image/filtering/Samplers.h"
#include "image/pyramids/MipMap.h"
#include "warp/mesh/MeshLines.h"

namespace meshwarp {

template <class T>
inline PLVec4 SampleSourceBilinear(const PLImage* source, float x, float y, int32_t rowStep,
                                   int32_t lastColumn, int32_t lastRow) {
  int32_t ix, iy;
  float fx, fy;
  LookupAxis(x, lastColumn, &ix, &fx);
  LookupAxis(y, lastRow, &iy, &fy);
  const uint8_t* a = source->PixelAddress(ix, iy);
  const int64_t right = lastColumn > 0 ? 4 * static_cast<int64_t>(sizeof(T)) : 0;
  const int64_t down = lastRow > 0 ? rowStep : 0;
  return plsample::Blend<T, 4>(a, a + right, a + down, a + down + right, fx, fy);
}

template <class T>
inline PLVec4 SampleMipMapTrilinear(const PLMipMap* mip, float level, float u, float v) {
  return SampleMipMapLevels<T, 4>(mip, level, u, v);
}

} // namespace meshwarp

inline PLVec4 SampleSourceBilinear_U8(const PLImage* s, float x, float y, int32_t step,
                                      int32_t lastColumn, int32_t lastRow) {
  return meshwarp::SampleSourceBilinear<uint8_t>(s, x, y, step, lastColumn, lastRow);
}
inline PLVec4 SampleSourceBilinear_U16(const PLImage* s, float x, float y, int32_t step,
                                       int32_t lastColumn, int32_t lastRow) {
  return meshwarp::SampleSourceBilinear<uint16_t>(s, x, y, step, lastColumn, lastRow);
}
inline PLVec4 SampleSourceBilinear_F32(const PLImage* s, float x, float y, int32_t step,
                                       int32_t lastColumn, int32_t lastRow) {
  return meshwarp::SampleSourceBilinear<float>(s, x, y, step, lastColumn, lastRow);
}
inline PLVec4 SampleMipMapTrilinear_U8(const PLMipMap* mip, float level, float u, float v) {
  return meshwarp::SampleMipMapTrilinear<uint8_t>(mip, level, u, v);
}
inline PLVec4 SampleMipMapTrilinear_U16(const PLMipMap* mip, float level, float u, float v) {
  return meshwarp::SampleMipMapTrilinear<uint16_t>(mip, level, u, v);
}
inline PLVec4 SampleMipMapTrilinear_F32(const PLMipMap* mip, float level, float u, float v) {
  return meshwarp::SampleMipMapTrilinear<float>(mip, level, u, v);
}
