// Planar projective transforms: composition, inversion, shape tests and point mapping.
#include <gtest/gtest.h>

#include <cmath>

#include "image/filtering/Transform3x3.h"

namespace {

// Fills m in storage order, three values to a row. Points multiply from the left as row vectors,
// so the translation sits in m[6] and m[7] and the perspective terms in m[2] and m[5].
Transform3x3 FromRows(const double (&v)[9]) {
  Transform3x3 t;
  for (int i = 0; i < 9; ++i) t.m[i] = v[i];
  return t;
}

void ExpectNear(const Transform3x3& a, const Transform3x3& b, double tolerance) {
  for (int i = 0; i < 9; ++i) EXPECT_NEAR(a.m[i], b.m[i], tolerance) << i;
}

TEST(Transform3x3, RotationsScalesAndTranslationsMapPoints) {
  Transform3x3 t;
  // The offset (1, 0) from the centre (1, 1) turns to (0, 1), so (2, 1) lands on (1, 2); a quarter
  // turn the other way would give (1, 0).
  t.rotateAbout(90, 1, 1);
  const float p[3] = {2, 1, 1};
  float out[2];
  t.applyToPoint(p, out, 1.0f);
  EXPECT_NEAR(out[0], 1.0f, 1e-6f);
  EXPECT_NEAR(out[1], 2.0f, 1e-6f);

  // Composition applies what is held first: scale, then translate.
  Transform3x3 st;
  st.scale(2, 3);
  st.translate(10, 20);
  const float q[3] = {1, 1, 1};
  st.applyToPoint(q, out, 0.5f);
  EXPECT_EQ(out[0], 6.0f); // (1 x 2 + 10) x 0.5
  EXPECT_EQ(out[1], 11.5f);
  EXPECT_EQ(st.maxScale(), 3.0f);
  EXPECT_EQ(st.minScale(), 2.0f);
  EXPECT_EQ(st.xScale(), 2.0f);
  EXPECT_TRUE(st.isScaleTranslate());
  EXPECT_TRUE(st.isAffine());
  Transform3x3 turned;
  // The result goes to turned and st keeps its value, which the vector and point checks below
  // still rely on.
  st.rotate(30, turned);
  EXPECT_FALSE(turned.isScaleTranslate());
  EXPECT_TRUE(turned.isAffine());

  const double v[3] = {1, 1, 1};
  double w[3];
  st.applyToVector(v, w);
  EXPECT_EQ(w[0], 12.0);
  EXPECT_EQ(w[1], 23.0);
  EXPECT_EQ(w[2], 1.0);

  // Points lie four floats apart. The second, (0, 2), gives (0 x 2 + 10, 2 x 3 + 20) = (10, 26),
  // and the 9 in each fourth slot must come out as 0 instead of being copied.
  const float pts[8] = {1, 1, 1, 9, 0, 2, 1, 9};
  float mapped[8];
  st.applyToPoints(pts, mapped, 2, 1.0f);
  const float want[8] = {12, 23, 1, 0, 10, 26, 1, 0};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(mapped[i], want[i]) << i;
}

TEST(Transform3x3, InversionAndRoundTrips) {
  Transform3x3 shear = FromRows({1, 2, 0, 0, 1, 0, 0, 0, 1});
  EXPECT_EQ(shear.invert(), 1.0);
  const Transform3x3 want = FromRows({1, -2, 0, 0, 1, 0, 0, 0, 1});
  EXPECT_TRUE(shear.equals(want));

  // Singular: 0 returned, the adjugate left unscaled.
  Transform3x3 flat = FromRows({1, 2, 3, 2, 4, 6, 0, 0, 1});
  EXPECT_EQ(flat.invert(), 0.0);
  const Transform3x3 adjugate = FromRows({4, -2, 0, -2, 1, 0, 0, 0, 0});
  ExpectNear(flat, adjugate, 0.0);

  // A projective transform composed of every operation, inverted both ways.
  Transform3x3 t = FromRows({1.1, 0.2, 0.001, -0.3, 0.9, 0.002, 5, -7, 1});
  t.rotateAbout(17, 3, 4);
  t.scale(1.5, 0.75);
  t.translate(-2, 8);
  Transform3x3 inv;
  const double det = t.inverseInto(inv);
  EXPECT_NE(det, 0.0);
  Transform3x3 product;
  t.multiply(inv, product);
  ExpectNear(product, Transform3x3(), 1e-12);
  inv.multiply(t, inv); // the output may be an operand
  ExpectNear(inv, Transform3x3(), 1e-12);
  float p[3] = {12.5f, -3.25f, 1.0f}, there[3], back[3];
  Transform3x3 undo = t;
  undo.invert();
  t.applyToPointH(p, there);
  undo.applyToPointH(there, back);
  // Points are held as floats between the two mappings, hence a much looser tolerance than the
  // 1e-12 of the matrix products.
  EXPECT_NEAR(back[0], p[0], 1e-4f);
  EXPECT_NEAR(back[1], p[1], 1e-4f);
  EXPECT_EQ(back[2], 1.0f);
}

TEST(Transform3x3, TolerantComparisons) {
  Transform3x3 a;
  EXPECT_TRUE(a.isIdentity());
  // An error of 1e-13 must pass as rounding and one of 1e-9 must not, which brackets the tolerance
  // near 1.
  a.m[8] = 1.0 + 1e-13;
  EXPECT_TRUE(a.isAffine());
  EXPECT_TRUE(a.isIdentity());
  a.m[8] = 1.0 + 1e-9;
  EXPECT_FALSE(a.isAffine());
  EXPECT_FALSE(a.isIdentity());
  EXPECT_TRUE(nearlyEqual(1e-13, 0.0));
  EXPECT_FALSE(nearlyEqual(1e-9, 0.0));
  EXPECT_FALSE(nearlyEqual(1e6, 1e6 + 1.0));
  Transform3x3 mirrored;
  // A negative factor is a reflection, so the shape test refuses it although the off-diagonal
  // terms are zero.
  mirrored.scale(-1, 1);
  EXPECT_FALSE(mirrored.isScaleTranslate());
  const float f[9] = {2, 0, 0, 0, 2, 0, 1.5f, 0, 1};
  Transform3x3 g;
  g.fromFloats(f);
  EXPECT_EQ(g.m[6], 1.5);
  EXPECT_TRUE(g.isScaleTranslate());
  Transform3x3 copy;
  EXPECT_TRUE(copy.copyFrom(g).equals(g));
}

TEST(Transform3x3, PointsAtInfinityMapToNaN) {
  const Transform3x3 t = FromRows({1, 0, 1, 0, 1, 0, 0, 0, 0}); // w = x
  const float p[3] = {0, 5, 1};
  float out[3];
  t.applyToPoint(p, out, 1.0f);
  EXPECT_TRUE(std::isnan(out[0]));
  // Here y / w is 5 / 0, which plain float division would make infinite, yet NaN is required in
  // both coordinates.
  EXPECT_TRUE(std::isnan(out[1]));
  t.applyToPointH(p, out);
  EXPECT_TRUE(std::isnan(out[0]));
  EXPECT_EQ(out[2], 1.0f);
  // With x = 2, w is 2, so (2, 5) divides to (1, 2.5).
  const float q[3] = {2, 5, 1};
  t.applyToPoint(q, out, 1.0f);
  EXPECT_EQ(out[0], 1.0f);
  EXPECT_EQ(out[1], 2.5f);
}

} // namespace
