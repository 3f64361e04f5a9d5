/*
 * Builds, composes, inverts and applies 3x3 matrices held as nine doubles in m. The in-place
 * operations each build an elementary matrix and go through multiply, which forms the product in a
 * local array so that the result may overwrite an operand. The shape tests and the singularity
 * test of inverseInto rest on nearlyEqual. Points are mapped in single precision by applyToPoint,
 * which the other two point forms call, while applyToVector stays in double.
 */
#include "image/filtering/Transform3x3.h"

#include <algorithm>
#include <cmath>
#include <limits>

Transform3x3::Transform3x3() : m{1, 0, 0, 0, 1, 0, 0, 0, 1} {}

// Against 0, a residue of 1e-13 passes and 1e-11 does not. A NaN on either side fails the
// comparison, so a matrix holding one equals nothing, itself included.
bool nearlyEqual(double a, double b) {
  const double a1 = a + 1.0;
  const double b1 = b + 1.0;
  return std::fabs(a1 - b1) <= std::min(std::fabs(a1), std::fabs(b1)) * 1e-12;
}

namespace {

bool AboutZero(double v) { return nearlyEqual(v, 0.0); }
bool AboutOne(double v) { return nearlyEqual(v, 1.0); }

// c = a x b for row-major 3x3 arrays; c must not alias a or b.
void Product(const double* a, const double* b, double* c) {
  for (int r = 0; r < 3; ++r)
    for (int k = 0; k < 3; ++k)
      c[r * 3 + k] =
          a[r * 3 + 0] * b[0 * 3 + k] + a[r * 3 + 1] * b[1 * 3 + k] + a[r * 3 + 2] * b[2 * 3 + k];
}

// With row vectors the offsets sit in the bottom row, where the 1 of (x, y, 1) picks them up.
Transform3x3 Translation(double tx, double ty) {
  Transform3x3 t;
  t.m[6] = tx;
  t.m[7] = ty;
  return t;
}

// The mapped plane point, or NaN for a point at infinity.
inline void Divide(float x, float y, float w, float scale, float out[2]) {
  // The test is exact: a tiny non-zero w still divides and may give very large coordinates. Both
  // outputs become NaN, so testing one of them is enough.
  if (w == 0.0f) {
    out[0] = out[1] = std::numeric_limits<float>::quiet_NaN();
    return;
  }
  out[0] = x * scale / w;
  out[1] = y * scale / w;
}

} // namespace

void Transform3x3::setIdentity() { *this = Transform3x3(); }

Transform3x3& Transform3x3::copyFrom(const Transform3x3& other) {
  std::copy(other.m, other.m + 9, m);
  return *this;
}

void Transform3x3::fromFloats(const float values[9]) {
  for (int i = 0; i < 9; ++i) m[i] = static_cast<double>(values[i]);
}

bool Transform3x3::equals(const Transform3x3& other) const {
  for (int i = 0; i < 9; ++i)
    if (!nearlyEqual(m[i], other.m[i])) return false;
  return true;
}

bool Transform3x3::isIdentity() const { return equals(Transform3x3()); }

bool Transform3x3::isAffine() const { return AboutZero(m[2]) && AboutZero(m[5]) && AboutOne(m[8]); }

bool Transform3x3::isScaleTranslate() const {
  return AboutZero(m[2]) && AboutZero(m[5]) && AboutZero(m[3]) && AboutZero(m[1]) &&
         AboutOne(m[8]) && m[0] > 0.0 && m[4] > 0.0;
}

// Product reads its operands while it writes, so the local array is what lets out be this or b.
void Transform3x3::multiply(const Transform3x3& b, Transform3x3& out) const {
  double c[9];
  Product(m, b.m, c);
  std::copy(c, c + 9, out.m);
}

// The factor is pi / 180. The minus sign sits in the second row because points are row vectors: 90
// degrees takes (1, 0) to (c, s) = (0, 1).
void Transform3x3::rotate(double degrees, Transform3x3& out) const {
  const double radians = degrees * 0.017453292519943295;
  const double c = std::cos(radians);
  const double s = std::sin(radians);
  Transform3x3 r;
  r.m[0] = c;
  r.m[1] = s;
  r.m[3] = -s;
  r.m[4] = c;
  multiply(r, out);
}

// The order matters: the centre moves to the origin, the rotation is applied, then the centre
// moves back. From the identity, 90 degrees about (1, 0) takes (2, 0) to (1, 0), then (0, 1), then
// (1, 1).
void Transform3x3::rotateAbout(double degrees, double cx, double cy) {
  multiply(Translation(-cx, -cy), *this);
  rotate(degrees, *this);
  multiply(Translation(cx, cy), *this);
}

void Transform3x3::scale(double sx, double sy) {
  Transform3x3 s;
  s.m[0] = sx;
  s.m[4] = sy;
  multiply(s, *this);
}

void Transform3x3::translate(double tx, double ty) { multiply(Translation(tx, ty), *this); }

double Transform3x3::inverseInto(Transform3x3& out) const {
  const double* a = m;
  // Cofactors Cij of element (i, j).
  const double c00 = a[4] * a[8] - a[5] * a[7];
  const double c01 = -(a[3] * a[8] - a[5] * a[6]);
  const double c02 = a[3] * a[7] - a[4] * a[6];
  const double c10 = -(a[1] * a[8] - a[2] * a[7]);
  const double c11 = a[0] * a[8] - a[2] * a[6];
  const double c12 = -(a[0] * a[7] - a[1] * a[6]);
  const double c20 = a[1] * a[5] - a[2] * a[4];
  const double c21 = -(a[0] * a[5] - a[2] * a[3]);
  const double c22 = a[0] * a[4] - a[1] * a[3];
  const double det = a[0] * c00 + a[1] * c01 + a[2] * c02;
  // The cofactors are listed transposed, c10 before c01. They are all computed before out is
  // written, which allows out to be this.
  const double adjugate[9] = {c00, c10, c20, c01, c11, c21, c02, c12, c22};
  // The threshold is absolute, about 1e-12, whatever the size of the elements: a uniform scale of
  // 1e-7 has determinant 1e-14 and counts as singular.
  if (AboutZero(det)) {
    std::copy(adjugate, adjugate + 9, out.m);
    return 0.0;
  }
  for (int i = 0; i < 9; ++i) out.m[i] = adjugate[i] / det;
  return det;
}

double Transform3x3::invert() {
  const Transform3x3 copy = *this;
  return copy.inverseInto(*this);
}

// Takes the longer of the first two columns of the linear part, so scaling by 2 and 3 gives 3.
float Transform3x3::maxScale() const {
  const float a = static_cast<float>(m[0]), b = static_cast<float>(m[1]);
  const float c = static_cast<float>(m[3]), d = static_cast<float>(m[4]);
  return std::sqrt(std::max(a * a + c * c, b * b + d * d));
}

float Transform3x3::minScale() const {
  const float a = static_cast<float>(m[0]), b = static_cast<float>(m[1]);
  const float c = static_cast<float>(m[3]), d = static_cast<float>(m[4]);
  float s = std::min(std::sqrt(a * a + b * b), std::sqrt(b * b + d * d));
  if (m[8] == 1.0) s = std::min(s, std::sqrt(a * a + c * c));
  return s;
}

float Transform3x3::xScale() const {
  return static_cast<float>(std::sqrt(m[0] * m[0] + m[3] * m[3]));
}

void Transform3x3::applyToVector(const double v[3], double out[3]) const {
  double r[3];
  for (int k = 0; k < 3; ++k) r[k] = v[0] * m[k] + v[1] * m[3 + k] + v[2] * m[6 + k];
  std::copy(r, r + 3, out);
}

// The elements are narrowed before the sums, so the arithmetic is float throughout. p[2] weighs
// the translation: 1 applies it, 0 drops it.
void Transform3x3::applyToPoint(const float p[3], float out[2], float scale) const {
  float f[9];
  for (int i = 0; i < 9; ++i) f[i] = static_cast<float>(m[i]);
  const float x = p[0] * f[0] + p[1] * f[3] + p[2] * f[6];
  const float y = p[0] * f[1] + p[1] * f[4] + p[2] * f[7];
  const float w = p[0] * f[2] + p[1] * f[5] + p[2] * f[8];
  Divide(x, y, w, scale, out);
}

void Transform3x3::applyToPointH(const float p[3], float out[3]) const {
  float xy[2];
  applyToPoint(p, xy, 1.0f);
  out[0] = xy[0];
  out[1] = xy[1];
  // Stays 1 even for a point at infinity, so callers must look for NaN in x or y.
  out[2] = 1.0f;
}

void Transform3x3::applyToPoints(const float* in, float* out, int32_t count, float scale) const {
  // The fourth input float is not read. Each point is fully read before its output is written, so
  // in and out may be the same array.
  for (int32_t i = 0; i < count; ++i, in += 4, out += 4) {
    float xy[2];
    applyToPoint(in, xy, scale);
    out[0] = xy[0];
    out[1] = xy[1];
    out[2] = 1.0f;
    out[3] = 0.0f;
  }
}
