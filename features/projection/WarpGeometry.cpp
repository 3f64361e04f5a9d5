/*
 * Turns rectangles and planar transforms into the shapes a warp works with. A rectangle's corners
 * are mapped to a quadrilateral, which then yields a bounding box, edge lines for distance tests,
 * or the mapping back onto the rectangle. That mapping is built forwards from the unit square and
 * then inverted through the adjugate. A source that is only scaled and moved skips the
 * quadrilateral and gets its covered rectangle directly. The functions share no mutable state;
 * only a QuadEdges object carries some, and its setLimit has to run before closerThanLimit can
 * answer true.
 */
#include "features/projection/WarpGeometry.h"

#include <algorithm>

namespace {

constexpr float kCoordinateLimit = 100000.0f;

// Row-major adjugate (transposed cofactors) of a 3x3 matrix, and its determinant.
double Adjugate(const double* m, double* adj) {
  adj[0] = m[4] * m[8] - m[5] * m[7];
  adj[1] = m[2] * m[7] - m[1] * m[8];
  adj[2] = m[1] * m[5] - m[2] * m[4];
  adj[3] = m[5] * m[6] - m[3] * m[8];
  adj[4] = m[0] * m[8] - m[2] * m[6];
  adj[5] = m[2] * m[3] - m[0] * m[5];
  adj[6] = m[3] * m[7] - m[4] * m[6];
  adj[7] = m[1] * m[6] - m[0] * m[7];
  adj[8] = m[0] * m[4] - m[1] * m[3];
  // Expansion along the first row, reusing the cofactors already stored in the adjugate's first
  // column.
  return m[0] * adj[0] + m[1] * adj[3] + m[2] * adj[6];
}

// The mapping of the unit square's corners (0,0), (1,0), (1,1), (0,1) onto q0..q3, in row-vector
// form; false when the quadrilateral admits none.
bool SquareToQuad(const double q[4][2], double* m) {
  // Both sums vanish exactly when the corners form a parallelogram, where the mapping is affine
  // and needs no perspective terms.
  const double sx = q[0][0] - q[1][0] + q[2][0] - q[3][0];
  const double sy = q[0][1] - q[1][1] + q[2][1] - q[3][1];
  if (std::fabs(sx) < 1e-13 && std::fabs(sy) < 1e-13) {
    m[0] = q[1][0] - q[0][0];
    m[3] = q[2][0] - q[1][0];
    m[6] = q[0][0];
    m[1] = q[1][1] - q[0][1];
    m[4] = q[2][1] - q[1][1];
    m[7] = q[0][1];
    m[2] = m[5] = 0.0;
    m[8] = 1.0;
    return true;
  }
  const double dx1 = q[1][0] - q[2][0], dx2 = q[3][0] - q[2][0];
  const double dy1 = q[1][1] - q[2][1], dy2 = q[3][1] - q[2][1];
  const double den = dx1 * dy2 - dy1 * dx2;
  // Zero when q1, q2 and q3 lie on one line; g and h would then be divided by zero.
  if (den == 0.0) return false;
  // Cramer's rule for the perspective terms. Corners (0,0), (2,0), (1,1), (0,1) give sx = -1, sy =
  // 0, den = -1, hence g = 0 and h = 1; the square's corner (1,1) then maps to (2,2) / 2 = (1,1),
  // which is q2.
  const double g = (sx * dy2 - dx2 * sy) / den;
  const double h = (dx1 * sy - sx * dy1) / den;
  m[0] = q[1][0] - q[0][0] + g * q[1][0];
  m[3] = q[3][0] - q[0][0] + h * q[3][0];
  m[6] = q[0][0];
  m[1] = q[1][1] - q[0][1] + g * q[1][1];
  m[4] = q[3][1] - q[0][1] + h * q[3][1];
  m[7] = q[0][1];
  m[2] = g;
  m[5] = h;
  m[8] = 1.0;
  return true;
}

// v clamped to [-limit, limit]; NaN gives the fallback.
float ClampCoordinate(float v, float fallback) {
  if (!(v == v)) return fallback;
  return std::min(std::max(v, -kCoordinateLimit), kCoordinateLimit);
}

// floor or ceil of a float kept within the int range.
int32_t ToInt(float v) {
  if (!(v == v)) return 0;
  // The bound keeps the cast defined for huge and infinite values, which an int32_t could not
  // hold.
  constexpr float limit = 1073741824.0f; // 2^30
  return static_cast<int32_t>(std::min(std::max(v, -limit), limit));
}

} // namespace

WarpQuad MapRectCorners(const WarpRect& rect, const Transform3x3& transform) {
  const float xs[4] = {static_cast<float>(rect.x0), static_cast<float>(rect.x1),
                       static_cast<float>(rect.x1), static_cast<float>(rect.x0)};
  const float ys[4] = {static_cast<float>(rect.y0), static_cast<float>(rect.y0),
                       static_cast<float>(rect.y1), static_cast<float>(rect.y1)};
  WarpQuad quad;
  for (int k = 0; k < 4; ++k) {
    const float p[3] = {xs[k], ys[k], 1.0f};
    float out[2];
    transform.applyToPoint(p, out, 1.0f);
    quad.points[k][0] = out[0];
    quad.points[k][1] = out[1];
    quad.points[k][2] = 0.0f;
    quad.points[k][3] = 1.0f;
  }
  return quad;
}

WarpRect QuadBoundingRect(const WarpQuad& quad, float marginX, float marginY) {
  // The box starts inside out, so the first corner replaces both ends. The NaN fallbacks below are
  // the opposite limits, so a NaN corner pushes each end outwards instead of being ignored.
  float minX = kCoordinateLimit, minY = kCoordinateLimit;
  float maxX = -kCoordinateLimit, maxY = -kCoordinateLimit;
  for (const auto& p : quad.points) {
    minX = std::min(minX, ClampCoordinate(p[0], -kCoordinateLimit));
    maxX = std::max(maxX, ClampCoordinate(p[0], kCoordinateLimit));
    minY = std::min(minY, ClampCoordinate(p[1], -kCoordinateLimit));
    maxY = std::max(maxY, ClampCoordinate(p[1], kCoordinateLimit));
  }
  WarpRect r;
  r.x0 = ToInt(std::floor(minX - marginX));
  r.y0 = ToInt(std::floor(minY - marginY));
  r.x1 = ToInt(std::ceil(maxX + marginX));
  r.y1 = ToInt(std::ceil(maxY + marginY));
  return r;
}

warp_detail::QuadEdges::QuadEdges(const WarpQuad& quad) {
  double cx[4], cy[4];
  bool finite[4];
  for (int k = 0; k < 4; ++k) {
    const float x = quad.points[k][0], y = quad.points[k][1];
    finite[k] = std::isfinite(x) && std::isfinite(y);
    // Far corners are held at 1e7: every cross product stays an exact integer in double.
    cx[k] = finite[k] ? std::trunc(std::min(std::max(x, -1e7f), 1e7f) + 0.5f) : 0.0;
    cy[k] = finite[k] ? std::trunc(std::min(std::max(y, -1e7f), 1e7f) + 0.5f) : 0.0;
  }
  for (int k = 0; k < 4; ++k) {
    const int n = (k + 1) % 4;
    const double dx = cx[n] - cx[k], dy = cy[n] - cy[k];
    // Skipped edges leave no gap, since count advances only for stored ones. Every stored length
    // is therefore above zero and distance can divide by it.
    if (!finite[k] || !finite[n] || (dx == 0.0 && dy == 0.0)) continue;
    ax[count] = cx[k];
    ay[count] = cy[k];
    ex[count] = dx;
    ey[count] = dy;
    length[count] = std::sqrt(dx * dx + dy * dy);
    farther[count] = 0.0;
    ++count;
  }
}

void warp_detail::QuadEdges::setLimit(float l) {
  limit = l;
  // Comparing the cross product with length x limit saves the division: for length 10 and limit 3,
  // a cross product of 31 exceeds 30.00003 and the edge is ruled out.
  for (int k = 0; k < count; ++k) farther[k] = length[k] * static_cast<double>(l) * (1.0 + 1e-6);
}

float QuadEdgeDistance(const WarpQuad& quad, float x, float y) {
  // Prepares the edges anew on each call; a loop over many pixels should keep one QuadEdges
  // instead.
  return warp_detail::QuadEdges(quad).distance(x, y);
}

bool QuadToRectMapping(const WarpRect& rect, const WarpQuad& quad, Transform3x3& out) {
  const double w = static_cast<double>(rect.x1) - rect.x0;
  const double h = static_cast<double>(rect.y1) - rect.y0;
  if (w == 0.0 || h == 0.0) return false;
  double q[4][2];
  for (int k = 0; k < 4; ++k) {
    q[k][0] = quad.points[k][0];
    q[k][1] = quad.points[k][1];
  }
  double m[9];
  if (!SquareToQuad(q, m)) return false;
  // From the rectangle: s = (x - x0) / w, t = (y - y0) / h, then the square's mapping.
  for (int c = 0; c < 3; ++c) {
    m[c] /= w;
    m[3 + c] /= h;
    // Needs the rows already divided by w and h. With x0 = 10, x1 = 30 and y0 = 0, an entry of 40
    // becomes 2 per pixel and 20 is taken off here, so x = 10 lands on the quadrilateral's first
    // corner.
    m[6 + c] -= rect.x0 * m[c] + rect.y0 * m[3 + c];
  }
  double adj[9];
  const double det = Adjugate(m, adj);
  // A singular or overflowed matrix has no usable inverse; out is written only after this test.
  if (!(det != 0.0) || !std::isfinite(det)) return false;
  std::copy(adj, adj + 9, out.m);
  return true;
}

Transform3x3 QuadToRectTransform(const WarpRect& rect, const WarpQuad& quad) {
  Transform3x3 t;
  QuadToRectMapping(rect, quad, t);
  return t;
}

WarpRect ScaledSourceRect(float sx, float sy, float tx, float ty, int32_t srcW, int32_t srcH,
                          int32_t dstW, int32_t dstH) {
  WarpRect r;
  // A border pixel counts once more than half of it is covered: tx = 0.4 starts at column 0, tx =
  // 0.5 at column 1.
  r.x0 = std::min(std::max(ToInt(std::floor(tx + 0.5f + 1e-7f)), 0), dstW);
  r.y0 = std::min(std::max(ToInt(std::floor(ty + 0.5f + 1e-7f)), 0), dstH);
  // The small subtraction drops a last column that is exactly half covered: 100 columns at scale
  // 0.5 and tx = 0.5 end at 50, not 51. There is no clamp to 0, so a source wholly left of the
  // destination gives x1 below x0, an empty rectangle.
  r.x1 = std::min(ToInt(std::floor(static_cast<float>(srcW) * sx + tx + 0.5f - 1e-4f)), dstW);
  r.y1 = std::min(ToInt(std::floor(static_cast<float>(srcH) * sy + ty + 0.5f - 1e-4f)), dstH);
  return r;
}
