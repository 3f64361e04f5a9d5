#pragma once
// A planar projective transform: a 3x3 matrix of doubles, row-major, in row-vector form.
//
// A point (x, y, z) maps to (x, y, z) x M = (x m00 + y m10 + z m20, x m01 + y m11 + z m21,
// x m02 + y m12 + z m22); a point of the plane has z = 1 and the result is divided by its third
// component w. The translation is (m20, m21); an affine transform has m02 = m12 = 0, m22 = 1.
// Composing operations (rotate, scale, translate) multiply on the right, so with row vectors the
// transform already held is applied first.
//
// Point mappings guard w = 0: such a point maps to NaN coordinates, which callers skip.
#include <cstdint>

struct Transform3x3 {
  Transform3x3(); // the identity

  double& at(int32_t row, int32_t col) { return m[row * 3 + col]; }
  double at(int32_t row, int32_t col) const { return m[row * 3 + col]; }

  void setIdentity();
  Transform3x3& copyFrom(const Transform3x3& other);
  void fromFloats(const float values[9]);

  // Comparisons with nearlyEqual (below), element by element.
  bool equals(const Transform3x3& other) const;
  bool isIdentity() const;
  bool isAffine() const;
  bool isScaleTranslate() const;

  // out = this x b; out may be this or b.
  void multiply(const Transform3x3& b, Transform3x3& out) const;
  // out = this x R, R the rotation by the angle in degrees (counter-clockwise in y-up axes).
  void rotate(double degrees, Transform3x3& out) const;
  // In place: rotation about (cx, cy), then scaling, then translation after what is held.
  void rotateAbout(double degrees, double cx, double cy);
  void scale(double sx, double sy);
  void translate(double tx, double ty);

  // out = inverse; returns the determinant. A determinant about 0 returns 0 and leaves the
  // adjugate, unscaled, in out. out may be this.
  double inverseInto(Transform3x3& out) const;
  double invert();

  // Scale measures of the linear part, in single precision.
  float maxScale() const;
  float minScale() const;
  float xScale() const;

  // out = v x M, without division.
  void applyToVector(const double v[3], double out[3]) const;
  // out = (x', y') x scale / w, in single precision.
  void applyToPoint(const float p[3], float out[2], float scale) const;
  // out = (x' / w, y' / w, 1).
  void applyToPointH(const float p[3], float out[3]) const;
  // applyToPoint over count points of four floats (x, y, z, pad), writing (x', y', 1, 0).
  void applyToPoints(const float* in, float* out, int32_t count, float scale) const;

  double m[9];
};

// |(a + 1) - (b + 1)| <= min(|a + 1|, |b + 1|) x 1e-12: values near 0 and 1 compare on the
// scale of 1, so that rounding residue of a composed transform does not break the shape tests.
bool nearlyEqual(double a, double b);
