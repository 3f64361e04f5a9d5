/*
 * Factors dense column-major matrices by LU with row exchanges, estimates their condition, inverts
 * them, and solves a system through the inverse. The strided vector routines do the inner loops,
 * and the matrix routines call them on parts of columns with stride 1. LUInvert needs the factors
 * and pivots left by LUFactor, which LUConditionEstimate calls itself after measuring the matrix.
 * TalvixSolveByInverse runs this chain on a scratch copy, then checks the solution against the
 * untouched input.
 */
#include "features/numerics/LinpackRoutines.h"

#include <cfloat>
#include <cmath>
#include <cstring>
#include <utility>

#include "image/core/PLErr.h"
#include "image/core/QVMem.h"

namespace {

// Offset of logical element i of an n-vector with stride inc (negative strides start far).
inline int64_t At(int32_t i, int32_t n, int32_t inc) {
  // For n = 4 and inc = -2, element 0 is at offset 6 and element 3 at offset 0, so the pointer
  // passed in is the lowest address for either sign.
  return inc >= 0 ? static_cast<int64_t>(i) * inc : static_cast<int64_t>(n - 1 - i) * -inc;
}

} // namespace

double VecAbsSum(int32_t n, const double* x, int32_t incx) {
  if (n <= 0 || incx == 0) return DBL_MIN;
  double s = 0.0;
  for (int32_t i = 0; i < n; ++i) s += std::fabs(x[At(i, n, incx)]);
  return s;
}

int32_t VecAxpy(int32_t n, double a, const double* x, int32_t incx, double* y, int32_t incy) {
  // With a == 0 the return comes before x is read, so an infinity or NaN in x cannot reach y.
  if (n <= 0 || incx == 0 || incy == 0 || a == 0.0) return -1;
  for (int32_t i = 0; i < n; ++i) y[At(i, n, incy)] += a * x[At(i, n, incx)];
  return 0;
}

double VecDot(int32_t n, const double* x, int32_t incx, const double* y, int32_t incy) {
  if (n <= 0 || incx == 0 || incy == 0) return DBL_MIN;
  double s = 0.0;
  for (int32_t i = 0; i < n; ++i) s += x[At(i, n, incx)] * y[At(i, n, incy)];
  return s;
}

void VecScale(int32_t n, double a, double* x, int32_t incx) {
  if (n <= 0 || incx == 0) return;
  for (int32_t i = 0; i < n; ++i) x[At(i, n, incx)] *= a;
}

int32_t VecSwap(int32_t n, double* x, int32_t incx, double* y, int32_t incy) {
  if (n <= 0 || incx == 0 || incy == 0) return -1;
  for (int32_t i = 0; i < n; ++i) std::swap(x[At(i, n, incx)], y[At(i, n, incy)]);
  return 0;
}

int32_t VecMaxAbsIndex(int32_t n, const double* x, int32_t incx) {
  if (n <= 0 || incx == 0) return -1;
  int32_t best = 0;
  double big = std::fabs(x[At(0, n, incx)]);
  for (int32_t i = 1; i < n; ++i) {
    const double v = std::fabs(x[At(i, n, incx)]);
    // The strict comparison keeps the first of equal magnitudes: {-3, 3, 2} gives 0. A NaN never
    // replaces the best, but one in element 0 stays.
    if (v > big) {
      big = v;
      best = i;
    }
  }
  return best;
}

// Leaves U on and above the diagonal and the negated multipliers below it. Row exchanges are not
// applied to multipliers of earlier columns, so a solve must interleave exchanges and eliminations
// step by step. For columns (1, 3) and (2, 4), row 1 is the pivot: U becomes 3, 4 and 2/3, the
// multiplier is -1/3 and ipvt is {1, 1}.
int32_t LUFactor(double* a, int32_t lda, int32_t n, int32_t* ipvt) {
  auto A = [&](int32_t i, int32_t j) -> double& { return a[i + static_cast<int64_t>(j) * lda]; };
  int32_t info = -1;
  for (int32_t k = 0; k + 1 < n; ++k) {
    const int32_t l = VecMaxAbsIndex(n - k, &A(k, k), 1) + k;
    ipvt[k] = l;
    // A zero maximum leaves nothing to eliminate in this column, and going on would divide by
    // zero. Later columns are still factored, so info ends as the last such index.
    if (A(l, k) == 0.0) {
      info = k;
      continue;
    }
    if (l != k) std::swap(A(l, k), A(k, k));
    VecScale(n - k - 1, -1.0 / A(k, k), &A(k + 1, k), 1);
    for (int32_t j = k + 1; j < n; ++j) {
      // Row l holds the pivot row's entry until the exchange below, so t is the right factor
      // whether or not rows move.
      const double t = A(l, j);
      if (l != k) {
        A(l, j) = A(k, j);
        A(k, j) = t;
      }
      VecAxpy(n - k - 1, t, &A(k + 1, k), 1, &A(k + 1, j), 1);
    }
  }
  if (n > 0) {
    ipvt[n - 1] = n - 1;
    if (A(n - 1, n - 1) == 0.0) info = n - 1;
  }
  return info;
}

int32_t LUConditionEstimate(double* a, int32_t lda, int32_t n, int32_t* ipvt, double* rcond,
                            double* z) {
  auto A = [&](int32_t i, int32_t j) -> double& { return a[i + static_cast<int64_t>(j) * lda]; };
  double anorm = 0.0;
  // The norm, the largest column sum of magnitudes, must be taken first because LUFactor
  // overwrites the matrix.
  for (int32_t j = 0; j < n; ++j) anorm = std::fmax(anorm, VecAbsSum(n, &A(0, j), 1));
  const int32_t info = LUFactor(a, lda, n, ipvt);
  if (n <= 0) {
    *rcond = 0.0;
    return info;
  }
  auto normalise = [&]() -> double {
    const double s = 1.0 / VecAbsSum(n, z, 1);
    VecScale(n, s, z, 1);
    return s;
  };
  // Solve trans(U) w = e, choosing the signs of e to make w grow.
  double ek = 1.0;
  for (int32_t j = 0; j < n; ++j) z[j] = 0.0;
  for (int32_t k = 0; k < n; ++k) {
    // Opposite signs add the magnitudes: ek = 1 and z[k] = 0.5 turn ek into -1 and the difference
    // into -1.5.
    if (z[k] != 0.0) ek = std::copysign(std::fabs(ek), -z[k]);
    // Shrinking z and ek together bounds the coming quotient by 1, so a tiny pivot cannot make it
    // overflow.
    if (std::fabs(ek - z[k]) > std::fabs(A(k, k))) {
      const double s = std::fabs(A(k, k)) / std::fabs(ek - z[k]);
      VecScale(n, s, z, 1);
      ek *= s;
    }
    double wk = ek - z[k];
    double wkm = -ek - z[k];
    double s = std::fabs(wk);
    double sm = std::fabs(wkm);
    if (A(k, k) != 0.0) {
      wk /= A(k, k);
      wkm /= A(k, k);
    } else {
      wk = 1.0;
      wkm = 1.0;
    }
    if (k + 1 < n) {
      // Both candidates are compared by the growth they cause: z is updated for wk while sm only
      // sums what wkm would have given.
      for (int32_t j = k + 1; j < n; ++j) {
        sm += std::fabs(z[j] + wkm * A(k, j));
        z[j] += wk * A(k, j);
        s += std::fabs(z[j]);
      }
      if (s < sm) {
        // The share of wk is already in z, so switching to wkm adds just the difference times the
        // row.
        const double t = wkm - wk;
        wk = wkm;
        for (int32_t j = k + 1; j < n; ++j) z[j] += t * A(k, j);
      }
    }
    z[k] = wk;
  }
  normalise();
  // Solve trans(L) y = w.
  for (int32_t k = n - 1; k >= 0; --k) {
    // The multipliers are stored negated, hence the addition. The transposed solve runs backwards
    // and exchanges after eliminating; the solve with L below does the reverse.
    if (k < n - 1) z[k] += VecDot(n - 1 - k, &A(k + 1, k), 1, &z[k + 1], 1);
    if (std::fabs(z[k]) > 1.0) VecScale(n, 1.0 / std::fabs(z[k]), z, 1);
    std::swap(z[ipvt[k]], z[k]);
  }
  normalise();
  // From here each scaling of z is also multiplied into ynorm. As z is normalised at both ends,
  // ynorm becomes the norm of y relative to that of the solution, and dividing it by anorm gives
  // the estimate.
  double ynorm = 1.0;
  // Solve L v = y.
  for (int32_t k = 0; k < n; ++k) {
    const int32_t l = ipvt[k];
    const double t = z[l];
    z[l] = z[k];
    z[k] = t;
    if (k < n - 1) VecAxpy(n - 1 - k, t, &A(k + 1, k), 1, &z[k + 1], 1);
    if (std::fabs(z[k]) > 1.0) {
      const double s = 1.0 / std::fabs(z[k]);
      VecScale(n, s, z, 1);
      ynorm *= s;
    }
  }
  ynorm *= normalise();
  // Solve U z = v.
  for (int32_t k = n - 1; k >= 0; --k) {
    if (std::fabs(z[k]) > std::fabs(A(k, k))) {
      const double s = std::fabs(A(k, k)) / std::fabs(z[k]);
      VecScale(n, s, z, 1);
      ynorm *= s;
    }
    if (A(k, k) != 0.0)
      z[k] /= A(k, k);
    else
      z[k] = 1.0;
    VecAxpy(k, -z[k], &A(0, k), 1, z, 1);
  }
  ynorm *= normalise();
  *rcond = anorm != 0.0 ? ynorm / anorm : 0.0;
  return info;
}

void LUInvert(double* a, int32_t lda, int32_t n, const int32_t* ipvt, double det[2], double* work,
              int32_t job) {
  auto A = [&](int32_t i, int32_t j) -> double& { return a[i + static_cast<int64_t>(j) * lda]; };
  // A job of 10 gives the determinant alone, 1 the inverse alone and 11 both.
  if (job / 10 != 0) {
    det[0] = 1.0;
    det[1] = 0.0;
    for (int32_t i = 0; i < n; ++i) {
      // Each real exchange flips the sign: pivots 3 and 2/3 with one exchange give -2.
      if (ipvt[i] != i) det[0] = -det[0];
      det[0] *= A(i, i);
      // A zero must leave here, because multiplying it by ten would never end the next loop. A
      // value of 0.05 becomes 5 with an exponent of -2.
      if (det[0] == 0.0) break;
      // Bounded to finite mantissas: an infinite one would never fall below ten.
      while (std::isfinite(det[0]) && std::fabs(det[0]) < 1.0) {
        det[0] *= 10.0;
        det[1] -= 1.0;
      }
      while (std::isfinite(det[0]) && std::fabs(det[0]) >= 10.0) {
        det[0] /= 10.0;
        det[1] += 1.0;
      }
    }
  }
  if (job % 10 == 0) return;
  // inverse(U)
  for (int32_t k = 0; k < n; ++k) {
    A(k, k) = 1.0 / A(k, k);
    VecScale(k, -A(k, k), &A(0, k), 1);
    for (int32_t j = k + 1; j < n; ++j) {
      const double t = A(k, j);
      // Cleared first, so that the update, which includes row k, builds this entry of the inverse
      // from zero.
      A(k, j) = 0.0;
      VecAxpy(k + 1, t, &A(0, k), 1, &A(0, j), 1);
    }
  }
  // inverse(U) x inverse(L), undoing the row exchanges on the columns.
  for (int32_t k = n - 2; k >= 0; --k) {
    // The multipliers move to work because column k is about to receive the inverse in their
    // place; being negated, they are added in.
    for (int32_t i = k + 1; i < n; ++i) {
      work[i] = A(i, k);
      A(i, k) = 0.0;
    }
    for (int32_t j = k + 1; j < n; ++j) VecAxpy(n, work[j], &A(0, j), 1, &A(0, k), 1);
    // Exchanges are undone from the last to the first, the reverse of the factoring order.
    const int32_t l = ipvt[k];
    if (l != k) VecSwap(n, &A(0, k), 1, &A(0, l), 1);
  }
}

bool TalvixSolveByInverse(const double* a, const double* b, double* x, int32_t n) {
  if (!a || !b || !x || n <= 0) PLThrow(kPLErrInvalid);
  const uint64_t nn = static_cast<uint64_t>(n) * static_cast<uint64_t>(n);
  auto* work = static_cast<double*>(QVMemTryAlloc((nn + n) * sizeof(double)));
  auto* ipvt = static_cast<int32_t*>(QVMemTryAlloc(static_cast<uint64_t>(n) * sizeof(int32_t)));
  bool ok = work && ipvt;
  if (ok) {
    // The row-major array read in column order is the transpose; the inverse of the transpose,
    // read back in row order, is the inverse of a.
    double* inv = work;
    // The n doubles behind the matrix serve first as the estimate's vector and then as LUInvert's
    // work.
    double* z = work + nn;
    std::memcpy(inv, a, nn * sizeof(double));
    double rcond = 0.0;
    // Any zero pivot gives an index >= 0 and stops here, as LUInvert divides by every pivot.
    ok = LUConditionEstimate(inv, n, n, ipvt, &rcond, z) < 0;
    if (ok) {
      double det[2];
      LUInvert(inv, n, n, ipvt, det, z, 1);
      for (int32_t i = 0; i < n; ++i) {
        double sum = 0.0;
        // x is written while b is still being read, so the two must not overlap.
        for (int32_t j = 0; j < n; ++j) sum += inv[i * static_cast<int64_t>(n) + j] * b[j];
        x[i] = sum;
      }
      double residual = 0.0;
      for (int32_t i = 0; i < n; ++i) {
        double ax = 0.0;
        for (int32_t j = 0; j < n; ++j) ax += a[i * static_cast<int64_t>(n) + j] * x[j];
        residual += (b[i] - ax) * (b[i] - ax);
      }
      // A NaN residual fails this comparison too. x has been written by then, even when the result
      // is false.
      ok = residual < 1e-4;
    }
  }
  QVMemFree(work);
  QVMemFree(ipvt);
  return ok;
}
