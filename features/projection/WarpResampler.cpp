// The set-up variants of the resampler for the projective warp's roads and the plane resize.
#include <algorithm>
#include <cmath>

#include "features/projection/WarpGeometry.h"
#include "image/filtering/Resize.h"

namespace {

// Lines of one separable road: the ring sized by the vertical filter, the accumulation line and
// ring rows of the source width, the output line of the covered rectangle. Returns 0 or 1.
int32_t SetupSeparable(Resampler& r, int32_t srcW, int32_t srcH, int32_t dstW, int32_t dstH,
                       float sx, float sy, float tx, float ty, int32_t kind, float blur) {
  r.release();
  // Shrinking widens the filter by the inverse scale, while enlarging leaves it at its own width.
  // With a support of 2, blur 1 and sy = 0.25, l is 4, half is 8 and the ring wants 16 lines. The
  // floor of 0.5 on half guarantees at least one line.
  float l = 1.0f / sy;
  if (!(l >= 1.0f)) l = 1.0f;
  float half = FilterSupport(kind) * blur * l;
  if (!(half >= 0.5f)) half = 0.5f;
  // The ring never needs more lines than the source has rows.
  const double ceiled = std::ceil(2.0 * static_cast<double>(half));
  // Compared in double before the cast, so that a huge filter width never reaches the conversion
  // to int32_t.
  const int32_t ring =
      ceiled >= static_cast<double>(srcH) ? std::max(srcH, 1) : static_cast<int32_t>(ceiled);
  const WarpRect rect = ScaledSourceRect(sx, sy, tx, ty, srcW, srcH, dstW, dstH);
  // Any failed allocation releases the others too, so the caller gets 1 and no half-built set of
  // lines.
  if (r.accumulationLine.allocate(srcW, 1) != 0 || r.growRing(ring) != 0 ||
      r.outputLine.allocate(rect.width(), 1) != 0) {
    r.release();
    return 1;
  }
  r.kind = kind;
  r.horizontalScale = sx;
  r.verticalScale = sy;
  r.translationX = tx;
  r.translationY = ty;
  r.destinationOffsetX = rect.x0;
  r.destinationOffsetY = rect.y0;
  r.destinationWidth = rect.width();
  r.destinationHeight = rect.height();
  r.endX = static_cast<float>(static_cast<double>(sx) + tx);
  r.endY = static_cast<float>(static_cast<double>(sy) + ty);
  return 0;
}

} // namespace

int32_t Resampler::setupScaleOffset(int32_t srcW, int32_t srcH, int32_t dstW, int32_t dstH,
                                    float sx, float sy, float tx, float ty, int32_t filterKind,
                                    float blur) {
  if (SetupSeparable(*this, srcW, srcH, dstW, dstH, sx, sy, tx, ty, filterKind, blur) != 0)
    return 1;
  // An edge flag is set where the scaled source stops short of the destination's border. For 100
  // columns at sx = 0.5 and tx = 0.4 in a destination 60 wide, the source spans 0.4 to 50.4, so
  // both left and right are set.
  edgeTop = ty > 0.0f;
  edgeLeft = tx > 0.0f;
  edgeBottom = static_cast<float>(dstH) > static_cast<float>(srcH) * sy + ty;
  edgeRight = static_cast<float>(dstW) > static_cast<float>(srcW) * sx + tx;
  // The centre of the first covered column, measured from the source's left edge in destination
  // pixels. With tx = 3.7 that column is 4 and the offset 0.8; divided by sx = 0.5, it is source
  // position 1.6.
  horizontalOffset = static_cast<float>(destinationOffsetX) + 0.5f - tx;
  verticalOffset = static_cast<float>(destinationOffsetY) + 0.5f - ty;
  return 0;
}

int32_t Resampler::setupPreScale(int32_t srcW, int32_t srcH, int32_t dstW, int32_t dstH, float sx,
                                 float sy, int32_t filterKind, float blur) {
  if (SetupSeparable(*this, srcW, srcH, dstW, dstH, sx, sy, 0.0f, 0.0f, filterKind, blur) != 0)
    return 1;
  // Half a source pixel, not half a destination pixel, so that indices map onto indices: at sx =
  // 2, column 3 gives (3 + 1) / 2 = 2 in centre coordinates, which is pixel index 1.5 = 3 / 2.
  horizontalOffset = static_cast<float>(destinationOffsetX) + 0.5f * sx;
  verticalOffset = static_cast<float>(destinationOffsetY) + 0.5f * sy;
  return 0;
}

int32_t Resampler::setupWarp(int32_t srcW, int32_t srcH, const WarpRect& rect,
                             const Transform3x3& inverse, const WarpQuad& corners, float m,
                             int32_t type) {
  release();
  const int32_t width = rect.width();
  // The element counts round up so that a last partial group still has room: a width of 17 takes 2
  // elements in edgeLine and 9 in mappedLine.
  if (outputLine.allocate(width, 1) != 0 || edgeLine.allocate((width + 15) / 16, 1) != 0 ||
      mappedLine.allocate((width + 1) / 2, 1) != 0) {
    release();
    return 1;
  }
  samplerType = type;
  transform = inverse;
  preScale = m;
  sourceBounds.x0 = 0;
  sourceBounds.y0 = 0;
  // Bounds of the pre-scaled copy, not of the source itself, with fractions dropped: 101 columns
  // at m = 0.5 give 50.
  sourceBounds.x1 = static_cast<int32_t>(static_cast<float>(srcW) * m);
  sourceBounds.y1 = static_cast<int32_t>(static_cast<float>(srcH) * m);
  destinationOffsetX = rect.x0;
  destinationOffsetY = rect.y0;
  destinationWidth = width;
  destinationHeight = rect.height();
  quad = corners;
  return 0;
}
