// Dense matrices, the LU solve, the single-precision inverse and the column-major LU routines.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <utility>
#include <vector>

#include "features/numerics/LinpackRoutines.h"
#include "features/numerics/TalvixMatrix.h"
#include "features_test_util.h"

namespace {

using vtest::Code;

// Values are copied in storage order, so v[i * cols + j] becomes element (i, j). v must hold at
// least rows * cols numbers, because v[i] is not bounds checked.
TalvixMatrix FromRows(int32_t rows, int32_t cols, const std::vector<double>& v) {
  TalvixMatrix m(rows, cols);
  for (int32_t i = 0; i < rows * cols; ++i) m.data[i] = v[i];
  return m;
}

// assign receives only a pointer, so the length has to be fixed by the constructor first.
TalvixVector VectorOf(const std::vector<double>& v) {
  TalvixVector r(static_cast<int32_t>(v.size()));
  r.assign(v.data());
  return r;
}

TEST(TalvixMatrix, ShapesProductsAndAssignment) {
  const TalvixMatrix a = FromRows(2, 3, {1, 2, 3, 4, 5, 6});
  const TalvixMatrix b = FromRows(3, 2, {7, 8, 9, 10, 11, 12});
  const TalvixMatrix c = TalvixMatrix::multiply(a, b);
  ASSERT_EQ(c.rows, 2);
  ASSERT_EQ(c.cols, 2);
  // Row 0 of a times column 0 of b: 1 x 7 + 2 x 9 + 3 x 11 = 58.
  EXPECT_EQ(c(0, 0), 58);
  EXPECT_EQ(c(0, 1), 64);
  EXPECT_EQ(c(1, 0), 139);
  EXPECT_EQ(c(1, 1), 154);
  const TalvixVector av = TalvixMatrix::multiplyVector(a, VectorOf({1, -1, 2}));
  ASSERT_EQ(av.rows, 2);
  EXPECT_EQ(av(0), 5);
  EXPECT_EQ(av(1), 11);
  const TalvixMatrix t = a.transposed();
  ASSERT_EQ(t.rows, 3);
  EXPECT_EQ(t(2, 1), 6);
  // Shapes that do not chain are refused rather than read past the storage.
  EXPECT_EQ(Code([&] { TalvixMatrix::multiply(a, a); }), kPLErrInvalid);
  EXPECT_EQ(Code([&] { TalvixMatrix::multiplyVector(a, VectorOf({1, 2})); }), kPLErrInvalid);
  EXPECT_EQ(Code([&] { TalvixMatrix(-1, 2); }), kPLErrInvalid);

  // Same element count: the storage stays, the shape and values are taken over.
  TalvixMatrix target = FromRows(3, 2, {0, 0, 0, 0, 0, 0});
  // Taken before the assignment, so that an equal pointer afterwards proves reuse. Both shapes, 3
  // x 2 and 2 x 3, hold six elements.
  const double* storage = target.data;
  target = a;
  EXPECT_EQ(target.data, storage);
  EXPECT_EQ(target.rows, 2);
  EXPECT_EQ(target.cols, 3);
  EXPECT_EQ(target(1, 2), 6);
  target = c; // another count: new storage
  EXPECT_EQ(target.rows, 2);
  EXPECT_EQ(target(1, 1), 154);
  TalvixMatrix& same = target; // self-assignment, through a reference compilers do not flag
  target = same;
  EXPECT_EQ(target(1, 1), 154);

  // The lower triangle starts at zero, so the values found there later can only have come from
  // above the diagonal.
  TalvixMatrix s = FromRows(3, 3, {1, 2, 3, 0, 4, 5, 0, 0, 6});
  s.mirrorUpperToLower();
  EXPECT_EQ(s(1, 0), 2);
  EXPECT_EQ(s(2, 0), 3);
  EXPECT_EQ(s(2, 1), 5);
  // The mirrored rows are 1 2 3, 2 4 5 and 3 5 6. Exchanging the outer two puts a 3 at both (0, 0)
  // and (2, 2).
  s.swapRows(0, 2);
  EXPECT_EQ(s(0, 0), 3);
  EXPECT_EQ(s(2, 2), 3);
  EXPECT_EQ(Code([&] { s.swapRows(0, 3); }), kPLErrInvalid);
  const TalvixMatrix id = TalvixMatrix::identity(3);
  for (int32_t i = 0; i < 3; ++i)
    for (int32_t j = 0; j < 3; ++j) EXPECT_EQ(id(i, j), i == j ? 1.0 : 0.0);
}

TEST(TalvixMatrix, AllocationFailureLeavesAnEmptyMatrix) {
  TalvixMatrix m(2, 2);
  // Built before the refusing allocator exists, since its own storage has to be granted. Its 4096
  // elements differ from the four in m, so the assignment cannot reuse the storage of m.
  const TalvixMatrix big(64, 64);
  {
    vtest::RefusingAllocator refuse;
    EXPECT_EQ(Code([&] { m = big; }), kPLErrMemory);
  }
  // The old values are not kept after a failed assignment. The shape drops to 0 x 0 together with
  // the pointer, so a loop over rows and cols touches nothing.
  EXPECT_EQ(m.data, nullptr);
  EXPECT_EQ(m.rows, 0);
  EXPECT_EQ(m.cols, 0);
}

TEST(TalvixMatrix, InverseTimesMatrixIsIdentity) {
  for (int32_t n : {2, 3, 5, 8}) {
    const TalvixMatrix a = FromRows(n, n, vtest::WellConditioned(n, 40u + n));
    TalvixMatrix inv;
    // The inverse is only single precision, hence the 1e-5 bound below, while the LU solves are
    // held to 1e-12.
    ASSERT_TRUE(a.inverse(inv)) << n;
    const TalvixMatrix p = TalvixMatrix::multiply(inv, a);
    for (int32_t i = 0; i < n; ++i)
      for (int32_t j = 0; j < n; ++j) EXPECT_NEAR(p(i, j), i == j ? 1.0 : 0.0, 1e-5) << n;
  }
  // A pivot order that needs row exchanges.
  const TalvixMatrix swap = FromRows(3, 3, {0, 2, 1, 1, 0, 0, 3, 1, 4});
  TalvixMatrix inv;
  // Element (0, 0) is zero, so eliminating in the given row order would divide by zero at the
  // first step.
  ASSERT_TRUE(swap.inverse(inv));
  // The matrix stands on the left here and on the right in the loop above, so the inverse is tried
  // from both sides.
  const TalvixMatrix p = TalvixMatrix::multiply(swap, inv);
  for (int32_t i = 0; i < 3; ++i)
    for (int32_t j = 0; j < 3; ++j) EXPECT_NEAR(p(i, j), i == j ? 1.0 : 0.0, 1e-6);

  // inv still holds the 3 x 3 result when it is passed in again. 1 / 4 is exact even in single
  // precision, so equality can be asked for.
  TalvixMatrix one = FromRows(1, 1, {4});
  ASSERT_TRUE(one.inverse(inv));
  EXPECT_EQ(inv(0, 0), 0.25);
}

TEST(TalvixMatrix, SingularInverseIsReportedWithZeros) {
  const std::vector<std::vector<double>> cases = {
      {1, 2, 3, 2, 4, 6, 1, 0, 1}, // dependent rows
      {1, 2, 3, 0, 0, 0, 4, 5, 6}, // a zero row
      {0, 0, 0, 0, 0, 0, 0, 0, 0},
  };
  for (const auto& values : cases) {
    // The 1 x 1 matrix holding 7 shows that the failing call itself sets the 3 x 3 shape and
    // writes the zeros.
    TalvixMatrix inv = FromRows(1, 1, {7});
    EXPECT_FALSE(FromRows(3, 3, values).inverse(inv));
    // A fatal check, because the loop below reads nine elements and would run past a smaller
    // matrix.
    ASSERT_EQ(inv.rows, 3);
    for (int32_t i = 0; i < 9; ++i) EXPECT_EQ(inv.data[i], 0.0);
  }
  TalvixMatrix inv;
  EXPECT_FALSE(FromRows(1, 1, {0}).inverse(inv));
  EXPECT_EQ(inv(0, 0), 0.0);
  // A matrix that is not square is an error with a code, unlike a singular one, which is an
  // ordinary false result.
  EXPECT_EQ(Code([&] { FromRows(2, 3, {1, 2, 3, 4, 5, 6}).inverse(inv); }), kPLErrInvalid);
}

TEST(TalvixSolveLU, SolvesWellConditionedSystems) {
  for (int32_t n : {1, 2, 4, 8}) {
    for (uint32_t seed = 0; seed < 5; ++seed) {
      const std::vector<double> values = vtest::WellConditioned(n, seed * 31u + n);
      const std::vector<double> rhs = vtest::RandomValues(n, seed + 1000u);
      const TalvixMatrix a = FromRows(n, n, values);
      // x goes in as the right-hand side and comes out as the solution, so rhs is kept apart for
      // the check.
      TalvixVector x = VectorOf(rhs);
      ASSERT_TRUE(TalvixSolveLU(a, x));
      const TalvixVector ax = TalvixMatrix::multiplyVector(a, x);
      for (int32_t i = 0; i < n; ++i) EXPECT_NEAR(ax(i), rhs[i], 1e-12);
    }
  }
  // A permutation matrix gives the permuted right-hand side.
  TalvixVector b = VectorOf({10, 20, 30});
  // The rows read x1 = 10, x2 = 20 and x0 = 30. Only zeros and ones take part, so the results are
  // exact.
  ASSERT_TRUE(TalvixSolveLU(FromRows(3, 3, {0, 1, 0, 0, 0, 1, 1, 0, 0}), b));
  EXPECT_EQ(b(0), 30);
  EXPECT_EQ(b(1), 10);
  EXPECT_EQ(b(2), 20);
}

TEST(TalvixSolveLU, SingularAndMismatchedSystems) {
  TalvixVector b = VectorOf({1, 2, 3});
  EXPECT_FALSE(TalvixSolveLU(FromRows(3, 3, {1, 2, 3, 0, 0, 0, 4, 5, 6}), b)); // zero row
  EXPECT_EQ(b(1), 2); // failing at once leaves b as it was
  // Row 1 is twice row 0, so the zero pivot shows only after elimination has begun. Nothing is
  // asserted about the contents of b in this case.
  EXPECT_FALSE(TalvixSolveLU(FromRows(3, 3, {1, 2, 3, 2, 4, 6, 1, 1, 1}), b));
  EXPECT_EQ(Code([&] { TalvixSolveLU(FromRows(2, 2, {1, 0, 0, 1}), b); }), kPLErrInvalid);
  // Without memory for the pivot indices the solve fails instead of throwing.
  TalvixMatrix a = FromRows(2, 2, {2, 0, 0, 2});
  // Both operands get their storage here, before allocations start to fail.
  TalvixVector small = VectorOf({1, 2});
  {
    vtest::RefusingAllocator refuse;
    // std::move offers the existing storage to the call, since a copy of the matrix would itself
    // need memory.
    EXPECT_FALSE(TalvixSolveLU(std::move(a), small));
  }
}

TEST(LinpackVectors, StridesAndEmptyCounts) {
  const double x[6] = {1, -5, 3, 5, -2, 0};
  EXPECT_EQ(VecAbsSum(6, x, 1), 16.0);
  EXPECT_EQ(VecAbsSum(3, x, 2), 6.0); // 1, 3, -2
  // An empty count or a zero stride yields DBL_MIN and not 0, so a caller cannot detect it by
  // comparing with zero.
  EXPECT_EQ(VecAbsSum(0, x, 1), DBL_MIN);
  EXPECT_EQ(VecAbsSum(3, x, 0), DBL_MIN);
  EXPECT_EQ(VecDot(0, x, 1, x, 1), DBL_MIN);
  EXPECT_EQ(VecMaxAbsIndex(6, x, 1), 1); // the first of the two magnitudes 5
  EXPECT_EQ(VecMaxAbsIndex(0, x, 1), -1);
  // A negative stride walks from the far end: element 0 is x[4], element 2 is x[0].
  EXPECT_EQ(VecMaxAbsIndex(3, x, -2), 1);
  double y[3] = {1, 1, 1};
  // x is read as -2, 3, 1 against three ones, which sums to 2.
  EXPECT_EQ(VecDot(3, x, -2, y, 1), 2.0);
  EXPECT_EQ(VecAxpy(3, 2.0, x, -2, y, 1), 0);
  EXPECT_EQ(y[0], -3.0); // 1 + 2 x[4]
  EXPECT_EQ(y[2], 3.0);  // 1 + 2 x[0]
  // A zero factor is reported with -1, just like an empty count.
  EXPECT_EQ(VecAxpy(3, 0.0, x, 1, y, 1), -1);
  EXPECT_EQ(VecAxpy(0, 1.0, x, 1, y, 1), -1);
  EXPECT_EQ(VecSwap(3, y, 0, y, 1), -1);
  double z[2] = {7, 8};
  // y runs forwards and z backwards, so y[0] = -3 trades with z[1] = 8 and y[1] = 7 with z[0] = 7.
  // That is why z[0] still reads 7.
  EXPECT_EQ(VecSwap(2, y, 1, z, -1), 0);
  EXPECT_EQ(y[0], 8.0);
  EXPECT_EQ(z[1], -3.0);
  EXPECT_EQ(z[0], 7.0);
  VecScale(2, 0.5, z, 1);
  EXPECT_EQ(z[0], 3.5);
  EXPECT_EQ(z[1], -1.5);
}

TEST(LinpackLU, DeterminantConditionAndInverse) {
  // Column order: a = [[4, 3], [6, 3]] has determinant -6.
  double a[4] = {4, 6, 3, 3};
  int32_t ipvt[2];
  double z[2], rcond = -1.0, det[2];
  // This call also replaces a with its LU factors and fills ipvt, and LUInvert below needs both,
  // so the order is fixed. The result is -1 for this regular matrix and 1 for the zero matrix
  // further down.
  EXPECT_EQ(LUConditionEstimate(a, 2, 2, ipvt, &rcond, z), -1);
  EXPECT_GT(rcond, 0.0);
  EXPECT_LE(rcond, 1.0);
  // With 11 both the determinant and the inverse are produced, and the inverse overwrites the
  // factors in a.
  LUInvert(a, 2, 2, ipvt, det, z, 11);
  EXPECT_NEAR(det[0] * std::pow(10.0, det[1]), -6.0, 1e-12);
  // The determinant is stored as a mantissa of magnitude 1 up to but not including 10 and a power
  // of ten, here -6 and 0.
  EXPECT_GE(std::fabs(det[0]), 1.0);
  EXPECT_LT(std::fabs(det[0]), 10.0);
  EXPECT_NEAR(a[0], -0.5, 1e-15); // inverse [[-1/2, 1/2], [1, -2/3]] in column order
  EXPECT_NEAR(a[1], 1.0, 1e-15);
  EXPECT_NEAR(a[2], 0.5, 1e-15);
  EXPECT_NEAR(a[3], -2.0 / 3.0, 1e-15);

  double identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  int32_t p3[3];
  double z3[3];
  LUConditionEstimate(identity, 3, 3, p3, &rcond, z3);
  EXPECT_NEAR(rcond, 1.0, 1e-15);
  double zero[4] = {0, 0, 0, 0};
  EXPECT_EQ(LUConditionEstimate(zero, 2, 2, ipvt, &rcond, z), 1);
  EXPECT_EQ(rcond, 0.0);
}

TEST(TalvixSolveByInverse, SolvesAndRefusesSingular) {
  for (int32_t n : {1, 3, 6}) {
    const std::vector<double> a = vtest::WellConditioned(n, 7u * n);
    const std::vector<double> b = vtest::RandomValues(n, 99u + n);
    std::vector<double> x(n);
    ASSERT_TRUE(TalvixSolveByInverse(a.data(), b.data(), x.data(), n));
    for (int32_t i = 0; i < n; ++i) {
      double ax = 0.0;
      // The product is written out with a row-major index, so the storage order is tested
      // independently of the matrix class.
      for (int32_t j = 0; j < n; ++j) ax += a[i * n + j] * x[j];
      EXPECT_NEAR(ax, b[i], 1e-12);
    }
  }
  // Row order is kept: a non-symmetric system whose transpose has another solution.
  const double a[4] = {1, 2, 0, 1}, b[2] = {5, 2};
  double x[2];
  ASSERT_TRUE(TalvixSolveByInverse(a, b, x, 2));
  // 1 x 1 + 2 x 2 = 5 and x[1] = 2. Read as columns, the same four numbers would give 5 and -8.
  EXPECT_NEAR(x[0], 1.0, 1e-15);
  EXPECT_NEAR(x[1], 2.0, 1e-15);
  const double singular[4] = {1, 2, 2, 4};
  EXPECT_FALSE(TalvixSolveByInverse(singular, b, x, 2));
  {
    vtest::RefusingAllocator refuse;
    // Running out of memory gives the same false as a singular matrix, so the caller cannot tell
    // the two apart.
    EXPECT_FALSE(TalvixSolveByInverse(a, b, x, 2));
  }
  // A size of zero is an invalid argument with an error code, not a failed solve.
  EXPECT_EQ(Code([&] { TalvixSolveByInverse(a, b, x, 0); }), kPLErrInvalid);
}

} // namespace
