#pragma once
// Geometry of the projective warp: the warped quadrilateral of a rectangle, its bounding
// rectangle, the distance of a pixel to its edge lines, the projective mapping back onto the
// rectangle, and the destination rectangle that a scaled and offset source covers.
#include <cmath>
#include <cstdint>

#include "image/filtering/Resize.h"
#include "image/filtering/Transform3x3.h"

// The corners (x0, y0), (x1, y0), (x1, y1), (x0, y1) of the rectangle, mapped through the
// transform in single precision (a corner at infinity maps to NaN).
WarpQuad MapRectCorners(const WarpRect& rect, const Transform3x3& transform);

// The bounding box of the quadrilateral widened by the margins, coordinates first clamped to
// [-100000, 100000] (a NaN corner widens the box to those limits); left and top rounded down,
// right and bottom up.
WarpRect QuadBoundingRect(const WarpQuad& quad, float marginX, float marginY);

// The smallest distance from pixel (x, y) to the four edge lines of the quadrilateral (its
// corners rounded to integers by adding 0.5 and truncating), and at most 100000. An edge whose
// two corners round to one point, or with a corner that is not finite, has no line and is
// skipped.
float QuadEdgeDistance(const WarpQuad& quad, float x, float y);

// The projective mapping that takes the quadrilateral onto the rectangle (the adjugate of the
// rectangle-to-quadrilateral mapping, so an overall scale is left in it). A rectangle without
// width or height, or a quadrilateral that no projective mapping of the rectangle reaches (three
// corners on one line), gives the identity.
Transform3x3 QuadToRectTransform(const WarpRect& rect, const WarpQuad& quad);
// The same, telling whether the mapping exists: false leaves out as it was.
bool QuadToRectMapping(const WarpRect& rect, const WarpQuad& quad, Transform3x3& out);

// The destination rectangle covered by a source of srcW x srcH scaled by (sx, sy) and moved by
// (tx, ty), within a destination of dstW x dstH; computed in single precision. It may be empty.
WarpRect ScaledSourceRect(float sx, float sy, float tx, float ty, int32_t srcW, int32_t srcH,
                          int32_t dstW, int32_t dstH);

namespace warp_detail {

// The four edge lines of a quadrilateral, prepared for the distance test of many pixels. The
// corners are integers and so is every cross product (exact in double), so a distance does not
// depend on how it is reached.
struct QuadEdges {
  explicit QuadEdges(const WarpQuad& quad);

  double cross(int k, double x, double y) const {
    return ex[k] * (y - ay[k]) - ey[k] * (x - ax[k]);
  }
  // The distance of QuadEdgeDistance.
  float distance(double x, double y) const {
    double best = 100000.0;
    for (int k = 0; k < count; ++k) {
      const double d = std::fabs(cross(k, x, y)) / length[k];
      if (d < best) best = d;
    }
    return static_cast<float>(best);
  }
  // distance(x, y) < the limit of setLimit, skipping the divisions where every edge is clearly
  // farther.
  bool closerThanLimit(double x, double y) const {
    bool clear = true;
    for (int k = 0; k < count; ++k) clear = clear && std::fabs(cross(k, x, y)) > farther[k];
    return clear ? false : distance(x, y) < limit;
  }
  // Prepares closerThan for one limit: beyond length x limit x (1 + 1e-6) no rounding of the
  // division brings a distance below the limit.
  void setLimit(float limit);

  int count = 0;
  float limit = 0.0f;
  double ax[4], ay[4], ex[4], ey[4], length[4], farther[4];
};

} // namespace warp_detail
