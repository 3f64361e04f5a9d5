// The bounded direction-set minimiser.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "features/numerics/NLSolver.h"
#include "features_test_util.h"

namespace {

using vtest::Code;

struct Bowl {
  std::vector<double> centre;
  std::vector<double> weight;
  int calls = 0;
};

double BowlValue(const double* p, void* data) {
  auto* b = static_cast<Bowl*>(data);
  ++b->calls;
  double s = 0.0;
  for (size_t i = 0; i < b->centre.size(); ++i)
    s += b->weight[i] * (p[i] - b->centre[i]) * (p[i] - b->centre[i]);
  return s;
}

struct Minimum {
  std::vector<double> point;
  double value;
};

Minimum Minimise(Bowl& bowl, const std::vector<double>& lo, const std::vector<double>& hi,
                 const std::vector<double>& start, int32_t passes = 1000) {
  const int32_t n = static_cast<int32_t>(start.size());
  TalvixNLSolverND solver(n, &BowlValue, 8, 8, passes, &bowl);
  Minimum m{std::vector<double>(n), 0.0};
  solver.minimize(lo.data(), hi.data(), start.data(), m.point.data(), &m.value);
  return m;
}

TEST(TalvixNLSolverND, FindsTheMinimumOfASeparableQuadraticInsideTheBox) {
  Bowl bowl{{0.3, -1.7, 2.25}, {1.0, 4.0, 0.5}};
  const Minimum m = Minimise(bowl, {-5, -5, -5}, {5, 5, 5}, {1, 1, 0});
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(m.point[i], bowl.centre[i], 1e-6) << i;
  EXPECT_LT(m.value, 1e-11);
  EXPECT_EQ(m.value, BowlValue(m.point.data(), &bowl));
}

TEST(TalvixNLSolverND, LeavesABoundForALowerValueInside) {
  // From the lower bound the far end is worse than the start; the minimum lies in between.
  Bowl bowl{{0.3, 0.7}, {1.0, 2.0}};
  const Minimum m = Minimise(bowl, {0, 0}, {1, 1}, {0, 1});
  EXPECT_NEAR(m.point[0], 0.3, 1e-6);
  EXPECT_NEAR(m.point[1], 0.7, 1e-6);
}

TEST(TalvixNLSolverND, AMinimumOutsideTheBoxEndsOnTheBound) {
  // Centre beyond the upper bound in x and below the lower bound in y; z free inside.
  Bowl bowl{{3.0, -4.0, 0.5}, {1.0, 1.0, 1.0}};
  const Minimum m = Minimise(bowl, {-1, -1, -1}, {1, 1, 1}, {0, 0, 0});
  EXPECT_EQ(m.point[0], 1.0);
  EXPECT_EQ(m.point[1], -1.0);
  EXPECT_NEAR(m.point[2], 0.5, 1e-6);
  // A start on a bound, the minimum beyond it: the search never leaves the box.
  const Minimum edge = Minimise(bowl, {-1, -1, -1}, {1, 1, 1}, {1, -1, 1});
  for (int i = 0; i < 3; ++i) {
    EXPECT_GE(edge.point[i], -1.0);
    EXPECT_LE(edge.point[i], 1.0);
  }
  EXPECT_EQ(edge.point[0], 1.0);
  EXPECT_EQ(edge.point[1], -1.0);
}

// The colour-matrix setting: a tone curve powf(Y, power) x gain + offset fitted by a sum of
// absolute differences, three parameters in the box (0.8, 0.5, -0.2) - (1.2, 2.0, 0.2) from
// (1, 1, 0).
struct ToneData {
  std::vector<float> y, target;
};

double ToneResidual(const double* p, void* data) {
  const auto* d = static_cast<const ToneData*>(data);
  const float power = static_cast<float>(p[0]), gain = static_cast<float>(p[1]);
  const float offset = static_cast<float>(p[2]);
  double sum = 0.0;
  for (size_t i = 0; i < d->y.size(); ++i)
    sum += std::fabs(std::pow(d->y[i], power) * gain + offset - d->target[i]);
  return sum;
}

ToneData ToneTargets(double power, double gain, double offset) {
  ToneData d;
  for (int i = 1; i <= 64; ++i) {
    const float y = static_cast<float>(i) / 64.0f;
    d.y.push_back(y);
    d.target.push_back(std::pow(y, static_cast<float>(power)) * static_cast<float>(gain) +
                       static_cast<float>(offset));
  }
  return d;
}

TEST(TalvixNLSolverND, RecoversToneGainsInTheColourMatrixSetting) {
  const double lo[3] = {0.8, 0.5, -0.2}, hi[3] = {1.2, 2.0, 0.2}, start[3] = {1.0, 1.0, 0.0};
  struct Case {
    double power, gain, offset;
  };
  for (const Case& c : {Case{1.1, 1.3, 0.05}, Case{0.9, 0.8, -0.05}, Case{1.15, 1.8, -0.05}}) {
    ToneData d = ToneTargets(c.power, c.gain, c.offset);
    TalvixNLSolverND solver(3, &ToneResidual, 8, 8, 1000, &d);
    double p[3], value;
    solver.minimize(lo, hi, start, p, &value);
    EXPECT_NEAR(p[0], c.power, 2e-3);
    EXPECT_NEAR(p[1], c.gain, 2e-3);
    EXPECT_NEAR(p[2], c.offset, 2e-3);
    EXPECT_LT(value, 0.02);
    EXPECT_EQ(value, ToneResidual(p, &d));
  }
  // The line budgets are small, so along a narrow valley the search can stop short of the
  // optimum; it never ends above the start's residual nor outside the box.
  for (double power : {0.85, 1.15})
    for (double gain : {0.6, 1.8})
      for (double offset : {-0.15, 0.15}) {
        ToneData d = ToneTargets(power, gain, offset);
        TalvixNLSolverND solver(3, &ToneResidual, 8, 8, 1000, &d);
        double p[3], value;
        solver.minimize(lo, hi, start, p, &value);
        EXPECT_LE(value, ToneResidual(start, &d));
        for (int i = 0; i < 3; ++i) {
          EXPECT_GE(p[i], lo[i]);
          EXPECT_LE(p[i], hi[i]);
        }
      }
}

TEST(TalvixNLSolverND, ZeroPassesAndValuesThatAreNotNumbers) {
  Bowl bowl{{0.5}, {1.0}};
  const Minimum none = Minimise(bowl, {-1}, {1}, {-0.25}, 0);
  EXPECT_EQ(none.point[0], -0.25);
  EXPECT_EQ(none.value, 0.5625);
  EXPECT_EQ(bowl.calls, 1);

  // An objective that is never a number leaves the point where it started.
  auto nan = [](const double*, void*) { return std::numeric_limits<double>::quiet_NaN(); };
  TalvixNLSolverND solver(2, nan, 8, 8, 10, nullptr);
  const double lo[2] = {-1, -1}, hi[2] = {1, 1}, start[2] = {0.5, -0.5};
  double p[2], value;
  solver.minimize(lo, hi, start, p, &value);
  EXPECT_EQ(p[0], 0.5);
  EXPECT_EQ(p[1], -0.5);

  // Values above the search's starting sentinel still count.
  auto huge = [](const double* x, void*) { return 1e20 * (1.0 + (x[0] - 0.25) * (x[0] - 0.25)); };
  TalvixNLSolverND big(1, huge, 8, 8, 100, nullptr);
  const double l1 = -1, h1 = 1, s1 = 0.9;
  double p1, v1;
  big.minimize(&l1, &h1, &s1, &p1, &v1);
  EXPECT_NEAR(p1, 0.25, 1e-5);
}

TEST(TalvixNLSolverND, RefusesBadArguments) {
  Bowl bowl{{0.0}, {1.0}};
  EXPECT_EQ(Code([&] { TalvixNLSolverND s(0, &BowlValue, 8, 8, 10, &bowl); }), kPLErrInvalid);
  EXPECT_EQ(Code([&] { TalvixNLSolverND s(1, nullptr, 8, 8, 10, &bowl); }), kPLErrInvalid);
  EXPECT_EQ(Code([&] { TalvixNLSolverND s(1, &BowlValue, -1, 8, 10, &bowl); }), kPLErrInvalid);
  TalvixNLSolverND s(1, &BowlValue, 8, 8, 10, &bowl);
  double p, v;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Box {
    double lo, hi, start;
  };
  for (const Box& b : {Box{0, 1, 2}, Box{1, 0, 0.5}, Box{nan, 1, 0.5}, Box{0, 1, nan}})
    EXPECT_EQ(Code([&] { s.minimize(&b.lo, &b.hi, &b.start, &p, &v); }), kPLErrInvalid);
  {
    vtest::RefusingAllocator refuse;
    EXPECT_EQ(Code([&] { TalvixNLSolverND t(3, &BowlValue, 8, 8, 10, &bowl); }), kPLErrMemory);
  }
}

} // namespace
