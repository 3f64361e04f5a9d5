// Least-squares transform fits and the checks of tracked features against a transform.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "features/matching/TransformFit.h"
#include "features_test_util.h"
#include "image/core/PLImage.h"

namespace {

using vtest::Code;

struct Point {
  double x, y;
};

// Points on a jittered grid, not all on one line.
std::vector<Point> SourcePoints() {
  std::vector<Point> p;
  for (int i = 0; i < 5; ++i)
    for (int j = 0; j < 4; ++j)
      p.push_back({10.0 + 37.0 * i + 3.0 * j, 5.0 + 29.0 * j + 2.0 * (i % 3)});
  return p;
}

Point Map(const Transform3x3& t, Point p) {
  const double w = p.x * t.m[2] + p.y * t.m[5] + t.m[8];
  return {(p.x * t.m[0] + p.y * t.m[3] + t.m[6]) / w, (p.x * t.m[1] + p.y * t.m[4] + t.m[7]) / w};
}

Transform3x3 RowForm(const double (&columnForm)[9]) {
  Transform3x3 t;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) t.at(c, r) = columnForm[r * 3 + c];
  return t;
}

TEST(TransformFit, RecoversExactSyntheticTransformsOfEveryKind) {
  const double a = std::cos(0.3), b = std::sin(0.3);
  struct Case {
    int32_t kind;
    double columnForm[9];
  };
  const Case cases[] = {
      {0, {1, 0, 12.5, 0, 1, -7.25, 0, 0, 1}},
      {1, {a, b, 4, -b, a, -9, 0, 0, 1}},
      {2, {1.3 * a, 1.3 * b, -6, -1.3 * b, 1.3 * a, 2.5, 0, 0, 1}},
      {3, {1.2, 0.15, 3, -0.25, 0.8, -11, 0, 0, 1}},
      {4, {1.05, 0.1, 8, -0.07, 0.95, -4, 4e-4, -3e-4, 1}},
      {9,
       {0.9, -0.05, -2, 0.12, 1.1, 6, -2e-4, 5e-4, 1}}, // unlisted kinds fit the projective model
  };
  for (const Case& c : cases) {
    const Transform3x3 truth = RowForm(c.columnForm);
    TalvixFeatMatchList list;
    for (const Point& p : SourcePoints()) {
      const Point q = Map(truth, p);
      list.addMatch(static_cast<float>(p.x), static_cast<float>(p.y), static_cast<float>(q.x),
                    static_cast<float>(q.y), 0.0f);
    }
    const Transform3x3 fit = fitTransformFromMatches(list, c.kind);
    for (const Point& p : SourcePoints()) {
      const Point want = Map(truth, p), got = Map(fit, p);
      EXPECT_NEAR(got.x, want.x, 2e-3) << c.kind;
      EXPECT_NEAR(got.y, want.y, 2e-3) << c.kind;
    }
    EXPECT_NEAR(fit.m[8], 1.0, 1e-12) << c.kind;
  }
}

TEST(TransformFit, ExamplesOfTheModels) {
  // Translation from two matches, with a zero energy at the answer.
  TransformFitAccumulator acc;
  acc.init(0);
  acc.addMatch(0, 0, 1, 2, 1.0);
  acc.addMatch(2, 2, 3, 4, 1.0);
  const double p[2] = {1, 2};
  EXPECT_EQ(acc.energy(p), 0.0f);
  TalvixMatrix m;
  ASSERT_TRUE(acc.solve(m));
  EXPECT_EQ(m(0, 2), 1.0);
  EXPECT_EQ(m(1, 2), 2.0);
  EXPECT_TRUE(std::signbit(m(1, 0)));

  // Points turned by 90 degrees about the origin: a = 0, b = -1, no translation.
  acc.init(1);
  for (const Point& s : SourcePoints()) acc.addMatch(s.x, s.y, -s.y, s.x, 1.0);
  ASSERT_TRUE(acc.solve(m));
  EXPECT_NEAR(m(0, 0), 0.0, 1e-12);
  EXPECT_NEAR(m(0, 1), -1.0, 1e-12);
  EXPECT_NEAR(m(1, 0), 1.0, 1e-12);
  EXPECT_NEAR(m(0, 2), 0.0, 1e-9);
  EXPECT_NEAR(m(1, 2), 0.0, 1e-9);

  // The energy is the weighted squared residual of the linear model.
  acc.init(3);
  const std::vector<double> r = vtest::RandomValues(4 * 12 + 6, 5u, -3.0, 3.0);
  double want = 0.0;
  const double q[6] = {r[48], r[49], r[50], r[51], r[52], r[53]};
  for (int i = 0; i < 12; ++i) {
    const double x = r[4 * i], y = r[4 * i + 1], xt = r[4 * i + 2], yt = r[4 * i + 3];
    const double w = 0.5 + i;
    acc.addMatch(x, y, xt, yt, w);
    const double ex = q[0] * x + q[1] * y + q[4] - xt, ey = q[2] * x + q[3] * y + q[5] - yt;
    want += w * (ex * ex + ey * ey);
  }
  EXPECT_NEAR(acc.energy(q), want, 1e-4 * want);
}

TEST(TransformFit, DegenerateFitsGiveTheIdentity) {
  TalvixFeatMatchList same;
  for (int i = 0; i < 6; ++i) same.addMatch(4, 4, 7, 9, 0);
  EXPECT_TRUE(fitTransformFromMatches(same, 4).isIdentity()); // no spread
  EXPECT_TRUE(fitTransformFromMatches(same, 1).isIdentity()); // no rotation
  TalvixFeatMatchList two;
  two.addMatch(0, 0, 1, 1, 0);
  two.addMatch(5, 0, 6, 1, 0);
  EXPECT_TRUE(fitTransformFromMatches(two, 3).isIdentity()); // singular affine system
  EXPECT_TRUE(fitTransformFromMatches(two, -1).isIdentity());
  TalvixFeatMatchList none;
  for (int32_t kind : {0, 1, 2, 3, 4})
    EXPECT_TRUE(fitTransformFromMatches(none, kind).isIdentity());
  // A correspondence that is not finite among good ones fails the fit of every kind.
  const float bad[] = {std::nanf(""), std::numeric_limits<float>::infinity()};
  for (float v : bad) {
    for (int32_t kind : {0, 1, 2, 3, 4}) {
      TalvixFeatMatchList poisoned;
      for (int i = 0; i < 8; ++i)
        poisoned.addMatch(3.0f * i, 5.0f * (i % 3), 3.0f * i + 2, 5.0f * (i % 3) - 1, 0);
      poisoned.addMatch(v, 4, 6, 9, 0);
      EXPECT_TRUE(fitTransformFromMatches(poisoned, kind).isIdentity()) << kind << " " << v;
    }
  }
  TransformFitAccumulator acc;
  acc.init(7);
  EXPECT_EQ(acc.n, 8);
  TalvixMatrix untouched = TalvixMatrix::identity(2);
  EXPECT_FALSE(acc.solve(untouched));
  EXPECT_EQ(untouched.rows, 2);
}

// A table of two frames and a list of the same features, frame 0 on a grid.
struct Tracks {
  explicit Tracks(int32_t n) : table(createFeatureTable(2, n)), list(createFeatureList(n)) {
    for (int32_t f = 0; f < n; ++f) {
      table->cell(f, 0) = {static_cast<float>(10 + 7 * (f % 5)),
                           static_cast<float>(8 + 9 * (f / 5)), 0, 0};
      *list->features[f] = table->cell(f, 0);
    }
  }
  ~Tracks() {
    releaseFeatureTable(table);
    releaseFeatureList(list);
  }
  QV_FeatureTable* table;
  QV_FeatureList* list;
};

TEST(TransformFit, FromTracksUsesOnlyTrackedFeatures) {
  Tracks t(12);
  for (int32_t f = 0; f < 12; ++f) {
    t.list->features[f]->x += 3.0f;
    t.list->features[f]->y -= 1.5f;
  }
  // One lost in the list and one absent from frame 0: both far off, neither may pull the fit.
  t.list->features[2]->status = -1;
  t.list->features[2]->x = 500;
  t.table->cell(5, 0).status = -1;
  t.list->features[5]->y = -400;
  float value = 0.0f;
  const Transform3x3 fit = fitTransformFromTracks(1, t.table, t.list, 11, 0, &value);
  EXPECT_EQ(value, 1.0f);
  EXPECT_NEAR(fit.m[6], 3.0, 1e-9);
  EXPECT_NEAR(fit.m[7], -1.5, 1e-9);
  EXPECT_EQ(Code([&] { fitTransformFromTracks(0, t.table, t.list, 11, 0, &value); }),
            kPLErrInvalid);
  EXPECT_EQ(Code([&] { fitTransformFromTracks(3, t.table, t.list, 11, 0, &value); }),
            kPLErrInvalid);
  EXPECT_EQ(Code([&] { fitTransformFromTracks(1, nullptr, t.list, 11, 0, &value); }),
            kPLErrInvalid);
}

TEST(TransformFit, TrackChecksKeepFeaturesNearThePrediction) {
  Transform3x3 shift;
  shift.translate(2, 1);
  Tracks t(4);
  for (int32_t f = 0; f < 4; ++f) {
    t.list->features[f]->x += 2.0f;
    t.list->features[f]->y += 1.0f;
  }
  t.list->features[1]->x += 1.0f;  // squared distance 1: kept, moved onto the prediction
  t.list->features[2]->y += 1.75f; // squared distance 3.0625: lost
  t.list->features[3]->status = -1;
  float value = 0.0f;
  checkTracksAgainstTransform(1, t.table, t.list, shift, 4, &value);
  EXPECT_EQ(value, 0.0f); // a value of 0 checks nothing
  EXPECT_EQ(t.list->features[2]->status, 0);

  value = 0.5f;
  checkTracksAgainstTransform(1, t.table, t.list, shift, 4, &value);
  EXPECT_EQ(value, 0.5f); // two kept of four
  EXPECT_EQ(t.list->features[1]->x, t.table->cell(1, 0).x + 2.0f);
  EXPECT_EQ(t.list->features[1]->status, 0);
  EXPECT_EQ(t.list->features[2]->status, -1);
  EXPECT_EQ(t.list->features[3]->status, -1);
  value = 1.0f;
  checkTracksAgainstTransform(1, t.table, t.list, shift, 0, &value);
  EXPECT_EQ(value, 0.0f);
}

TEST(TransformFit, FlowRevivesLostFeaturesBeforeTheCheck) {
  // Flow of the half-size proxy of a 21 x 11 image: 22 x 12 samples, so the proxy spans
  // (11 - 1) x (6 - 1) for the image's 20 x 10; every vector (0.5, 0.25) proxy pixels.
  PLImage flow(22, 12, 2, kPLPixelFloat, 0);
  for (int64_t y = 0; y < 12; ++y)
    for (int64_t x = 0; x < 22; ++x) {
      float* v = reinterpret_cast<float*>(flow.RawPixelAddress(x, y));
      v[0] = 0.5f;
      v[1] = 0.25f;
    }
  Tracks t(3);
  for (int32_t f = 0; f < 3; ++f) t.list->features[f]->status = -1;
  t.table->cell(2, 0).status = -1; // absent before: stays lost
  Transform3x3 move;
  move.translate(1.0, 0.5); // 0.5 x 20 / 10 and 0.25 x 10 / 5
  float value = 0.0f;
  checkTracksAgainstTransformWithFlow(1, t.table, t.list, move, 3, &value, flow, 21, 11);
  EXPECT_FLOAT_EQ(value, 2.0f / 3.0f);
  EXPECT_EQ(t.list->features[0]->status, 0);
  EXPECT_FLOAT_EQ(t.list->features[0]->x, t.table->cell(0, 0).x + 1.0f);
  EXPECT_FLOAT_EQ(t.list->features[0]->y, t.table->cell(0, 0).y + 0.5f);
  EXPECT_EQ(t.list->features[2]->status, -1);
  PLImage rgb(4, 4, 3, kPLPixelFloat, 0);
  EXPECT_EQ(Code([&] {
              checkTracksAgainstTransformWithFlow(1, t.table, t.list, move, 3, &value, rgb, 21, 11);
            }),
            kPLErrInvalid);
}

TEST(TransformFit, FlowSamplesAreBilinearAndClamped) {
  PLImage flow(3, 2, 2, kPLPixelFloat, 1);
  for (int64_t y = 0; y < 2; ++y)
    for (int64_t x = 0; x < 3; ++x) {
      float* v = reinterpret_cast<float*>(flow.RawPixelAddress(x, y));
      v[0] = static_cast<float>(x);
      v[1] = static_cast<float>(10 * y);
    }
  float u, v;
  SampleFlowBilinear(flow, 0.5f, 0.25f, &u, &v);
  EXPECT_EQ(u, 0.5f);
  EXPECT_EQ(v, 2.5f);
  SampleFlowBilinear(flow, 7.0f, 3.0f, &u, &v); // beyond the last column and row
  EXPECT_EQ(u, 2.0f);
  EXPECT_EQ(v, 10.0f);
}

} // namespace
