#include "Geometry.h"

#include <cmath>

float DistanceToSegment(float ax, float ay, float bx, float by, float px, float py) {
  const float abx = bx - ax, aby = by - ay;
  const float apx = px - ax, apy = py - ay;
  const float d = apx * abx + apy * aby;
  // The projection is compared in double: a float constant 1e-4 would move the threshold.
  const double dd = static_cast<double>(d);
  if (dd < -1e-4 || !(dd > 1e-4)) return std::sqrt(apx * apx + apy * apy);
  const float bpx = bx - px, bpy = by - py;
  const float e = bpx * abx + bpy * aby;
  if (e < 0.0f) return std::sqrt(bpx * bpx + bpy * bpy);
  const float c = apy * abx - aby * apx;
  return std::sqrt(c * c / (aby * aby + abx * abx));
}
