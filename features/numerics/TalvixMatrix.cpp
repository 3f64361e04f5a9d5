/*
 * Implements dense double matrices, which own one row-major block from the image allocator, and
 * two solvers. Copies and assignments go through AllocateValues and reshape, so a matrix with no
 * elements holds a null pointer and its copies skip memcpy. The inverse works on a float copy,
 * which CroutDecompose factors in place and CroutInvert turns into the result, so CroutInvert may
 * run only after a successful decomposition. TalvixSolveLU factors its own double copy and solves
 * directly into the right-hand side.
 */
#include "features/numerics/TalvixMatrix.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

namespace {

double* AllocateValues(int32_t rows, int32_t cols) {
  // Tested before the casts below, because a negative count turned into uint64_t would become a
  // huge one.
  if (rows < 0 || cols < 0) PLThrow(kPLErrInvalid);
  const uint64_t count = static_cast<uint64_t>(rows) * static_cast<uint64_t>(cols);
  if (count == 0) return nullptr;
  return static_cast<double*>(QVMemAlloc(QVMemCheckedSize(count, sizeof(double))));
}

size_t ByteCount(const TalvixMatrix& a) {
  return static_cast<size_t>(a.rows) * static_cast<size_t>(a.cols) * sizeof(double);
}

// Owner of a QVMemTryAlloc block: the solvers turn a missing work array into a failed solve.
template <class T> struct TryBlock {
  explicit TryBlock(uint64_t count) : p(static_cast<T*>(QVMemTryAlloc(count * sizeof(T)))) {}
  ~TryBlock() { QVMemFree(p); }
  // A copy would hold the same pointer, and both destructors would free it.
  TryBlock(const TryBlock&) = delete;
  TryBlock& operator=(const TryBlock&) = delete;
  T* p;
};

// Crout decomposition of the row-major n x n float matrix a in place: P a = L U with L lower
// (its diagonal kept) and U unit upper (above the diagonal), pivots chosen on rows scaled by
// their Euclidean norms, whole rows exchanged. False when a pivot falls below 1e-6 of the
// largest row norm: the matrix is taken as singular.
bool CroutDecompose(float* a, int32_t n, float* scale, int32_t* pivotRow) {
  auto A = [&](int32_t i, int32_t j) -> float& { return a[i * n + j]; };
  float cmax = 0.0f;
  for (int32_t i = 0; i < n; ++i) {
    // Example, carried through to CroutInvert: the rows (4, 2) and (2, 3) have norms of about 4.47
    // and 3.61. Column 0 compares 4 / 4.47 = 0.89 with 2 / 3.61 = 0.55 and keeps row 0. U(0, 1)
    // becomes 2 / 4 = 0.5 and L(1, 1) becomes 3 - 2 x 0.5 = 2.
    float s = 0.0f;
    for (int32_t j = 0; j < n; ++j) s += A(i, j) * A(i, j);
    const float c = std::sqrt(s);
    if (!(c > 0.0f)) return false; // a zero row, or one that is not a number
    scale[i] = 1.0f / c;
    cmax = std::max(cmax, c);
  }
  for (int32_t j = 0; j < n; ++j) {
    // Starts below zero so that a column of zeros still yields a candidate; the pivot test further
    // down then rejects it.
    float big = -1.0f;
    int32_t p = j;
    for (int32_t k = j; k < n; ++k) {
      float sum = A(k, j);
      for (int32_t m = 0; m < j; ++m) sum -= A(k, m) * A(m, j);
      A(k, j) = sum;
      const float candidate = std::fabs(sum) * scale[k];
      if (candidate > big) {
        big = candidate;
        p = k;
      }
    }
    // Only the displaced row's scale has to survive. Row j is finished after this step, and later
    // columns look at the scales of rows below it only.
    scale[p] = scale[j];
    if (p != j)
      for (int32_t l = 0; l < n; ++l) std::swap(A(j, l), A(p, l));
    pivotRow[j] = p;
    const float pivot = A(j, j);
    // Written as a negated >= so that a NaN pivot is refused as well. With a largest row norm of
    // 1000, a pivot under 0.001 fails.
    if (!(std::fabs(pivot) >= cmax * 1e-6f)) return false;
    for (int32_t l = j + 1; l < n; ++l) {
      float sum = A(j, l);
      for (int32_t m = 0; m < j; ++m) sum -= A(j, m) * A(m, l);
      A(j, l) = sum / pivot;
    }
  }
  return true;
}

// inv = U^-1 L^-1 P from the factors of CroutDecompose (a is overwritten by the two inverses).
void CroutInvert(float* a, int32_t n, const int32_t* pivotRow, float* inv) {
  auto A = [&](int32_t i, int32_t j) -> float& { return a[i * n + j]; };
  // L^-1 column by column; each entry still needs the untouched L entries to its right.
  for (int32_t j = 0; j < n; ++j) {
    // The inverted diagonal has to be in place first, since the sums below use it as their m = j
    // term. The division by A(i, i) still meets the original L, because i is greater than j. In
    // the example A(1, 0) becomes -(2 x 0.25) / 2 = -0.25.
    A(j, j) = 1.0f / A(j, j);
    for (int32_t i = j + 1; i < n; ++i) {
      float sum = 0.0f;
      for (int32_t m = j; m < i; ++m) sum += A(i, m) * A(m, j);
      A(i, j) = -sum / A(i, i);
    }
  }
  // U^-1 (unit diagonal, not stored) from the last column back, so that the U entries of the
  // columns to the left are still there when they are needed.
  for (int32_t j = n - 1; j > 0; --j)
    for (int32_t i = j - 1; i >= 0; --i) {
      // Starting from U(i, j) accounts for the unit diagonal entry (j, j) of the inverse, which is
      // not stored.
      float sum = A(i, j);
      for (int32_t m = i + 1; m < j; ++m) sum += A(i, m) * A(m, j);
      A(i, j) = -sum;
    }
  for (int32_t i = 0; i < n; ++i)
    for (int32_t j = 0; j < n; ++j) {
      // Below k0 one of the two triangular factors is zero, so the product starts there. In the
      // example inv(0, 0) = 0.25 + (-0.5) x (-0.25) = 0.375.
      const int32_t k0 = std::max(i, j);
      float sum = (k0 == i) ? A(i, j) : 0.0f; // the unit diagonal of U^-1 meets L^-1 (i, j)
      for (int32_t k = (k0 == i ? i + 1 : k0); k < n; ++k) sum += A(i, k) * A(k, j);
      inv[i * n + j] = sum;
    }
  // The factors belong to the matrix with exchanged rows. Exchanging columns of the inverse, last
  // exchange first, brings back the original order.
  for (int32_t j = n - 1; j >= 0; --j)
    if (pivotRow[j] != j)
      for (int32_t i = 0; i < n; ++i) std::swap(inv[i * n + j], inv[i * n + pivotRow[j]]);
}

} // namespace

TalvixMatrix::TalvixMatrix(int32_t r, int32_t c) {
  data = AllocateValues(r, c);
  rows = r;
  cols = c;
}

TalvixMatrix::TalvixMatrix(const TalvixMatrix& other) : TalvixMatrix(other.rows, other.cols) {
  // The pointer is null when either dimension is 0, and memcpy must not be given a null pointer.
  if (data) std::memcpy(data, other.data, ByteCount(other));
}

TalvixMatrix::TalvixMatrix(TalvixMatrix&& other) noexcept
    : rows(other.rows), cols(other.cols), data(other.data) {
  // The source gives up the block, so it has a single owner. A moved-from vector is therefore 0 x
  // 0, not 0 x 1.
  other.rows = other.cols = 0;
  other.data = nullptr;
}

TalvixMatrix::~TalvixMatrix() { release(); }

void TalvixMatrix::release() {
  QVMemFree(data);
  data = nullptr;
  rows = cols = 0;
}

void TalvixMatrix::reshape(int32_t r, int32_t c) {
  // Refused before anything is released, so a bad shape leaves the matrix as it was.
  if (r < 0 || c < 0) PLThrow(kPLErrInvalid);
  // Only the element counts matter, taken in 64 bits because the product can exceed int32_t. Going
  // from 2 x 6 to 3 x 4 keeps the block of 12 values and changes just the shape.
  if (static_cast<int64_t>(r) * c != static_cast<int64_t>(rows) * cols) {
    release();
    data = AllocateValues(r, c); // on failure the matrix stays empty
  }
  rows = r;
  cols = c;
}

TalvixMatrix& TalvixMatrix::operator=(const TalvixMatrix& other) {
  if (this == &other) return *this;
  reshape(other.rows, other.cols);
  if (data) std::memcpy(data, other.data, ByteCount(other));
  return *this;
}

TalvixMatrix& TalvixMatrix::operator=(TalvixMatrix&& other) noexcept {
  if (this == &other) return *this;
  // Releasing first means that the swaps hand the source an empty 0 x 0 matrix.
  release();
  std::swap(rows, other.rows);
  std::swap(cols, other.cols);
  std::swap(data, other.data);
  return *this;
}

TalvixMatrix TalvixMatrix::identity(int32_t n) {
  TalvixMatrix r(n, n);
  for (int32_t i = 0; i < n; ++i)
    for (int32_t j = 0; j < n; ++j) r(i, j) = (i == j) ? 1.0 : 0.0;
  return r;
}

TalvixMatrix TalvixMatrix::multiply(const TalvixMatrix& a, const TalvixMatrix& b) {
  if (a.cols != b.rows) PLThrow(kPLErrInvalid);
  TalvixMatrix c(a.rows, b.cols);
  for (int32_t i = 0; i < a.rows; ++i)
    for (int32_t j = 0; j < b.cols; ++j) {
      // With a.cols equal to 0 the sum has no terms, and the product is filled with zeros.
      double sum = 0.0;
      for (int32_t k = 0; k < a.cols; ++k) sum += a(i, k) * b(k, j);
      c(i, j) = sum;
    }
  return c;
}

TalvixVector TalvixMatrix::multiplyVector(const TalvixMatrix& a, const TalvixVector& v) {
  // A default-constructed vector is 0 x 0 and fails the column test, even for a matrix without
  // columns.
  if (a.cols != v.rows || v.cols != 1) PLThrow(kPLErrInvalid);
  TalvixVector r(a.rows);
  for (int32_t i = 0; i < a.rows; ++i) {
    double sum = 0.0;
    for (int32_t j = 0; j < a.cols; ++j) sum += a(i, j) * v(j);
    r(i) = sum;
  }
  return r;
}

TalvixMatrix TalvixMatrix::transposed() const {
  TalvixMatrix t(cols, rows);
  for (int32_t i = 0; i < rows; ++i)
    for (int32_t j = 0; j < cols; ++j) t(j, i) = (*this)(i, j);
  return t;
}

void TalvixMatrix::swapRows(int32_t r1, int32_t r2) {
  if (r1 < 0 || r2 < 0 || r1 >= rows || r2 >= rows) PLThrow(kPLErrInvalid);
  if (r1 == r2) return;
  for (int32_t j = 0; j < cols; ++j) std::swap((*this)(r1, j), (*this)(r2, j));
}

void TalvixMatrix::mirrorUpperToLower() {
  // In a matrix that is not square only the leading square part is mirrored; the remaining rows or
  // columns stay untouched.
  const int32_t n = std::min(rows, cols);
  for (int32_t i = 1; i < n; ++i)
    for (int32_t j = 0; j < i; ++j) (*this)(i, j) = (*this)(j, i);
}

bool TalvixMatrix::inverse(TalvixMatrix& result) const {
  if (rows != cols) PLThrow(kPLErrInvalid);
  const int32_t n = rows;
  // Built apart and moved into result at the end, so result may be this same matrix, and an
  // exception on the way leaves it unchanged.
  TalvixMatrix r(n, n);
  if (n == 0) {
    result = std::move(r);
    return true;
  }
  std::fill(r.data, r.data + static_cast<size_t>(n) * n, 0.0);
  bool ok = false;
  if (n == 1) {
    ok = data[0] != 0.0 && std::isfinite(data[0]);
    if (ok) r.data[0] = 1.0 / data[0];
  } else {
    const uint64_t nn = static_cast<uint64_t>(n) * static_cast<uint64_t>(n);
    // One block holds the float copy, the inverse and the row scales, in that order: 9 + 9 + 3 =
    // 21 floats for n = 3.
    QVMemBlock work(QVMemCheckedSize(2 * nn + n, sizeof(float)));
    QVMemBlock pivots(static_cast<uint64_t>(n) * sizeof(int32_t));
    float* a = work.as<float>();
    float* inv = a + nn;
    float* scale = inv + nn;
    for (uint64_t i = 0; i < nn; ++i) a[i] = static_cast<float>(data[i]);
    ok = CroutDecompose(a, n, scale, pivots.as<int32_t>());
    if (ok) {
      CroutInvert(a, n, pivots.as<int32_t>(), inv);
      for (uint64_t i = 0; i < nn; ++i) r.data[i] = static_cast<double>(inv[i]);
    }
  }
  result = std::move(r);
  return ok;
}

void TalvixVector::assign(const double* values) {
  if (data) std::memcpy(data, values, ByteCount(*this));
}

bool TalvixSolveLU(TalvixMatrix a, TalvixVector& b) {
  const int32_t n = a.rows;
  if (a.cols != n || b.rows != n || b.cols != 1) PLThrow(kPLErrInvalid);
  if (n == 0) return true;
  TryBlock<int32_t> pivot(static_cast<uint64_t>(n));
  TryBlock<double> scale(static_cast<uint64_t>(n));
  // Missing work memory is reported just like a singular matrix, so the caller cannot tell the two
  // apart.
  if (!pivot.p || !scale.p) return false;
  for (int32_t i = 0; i < n; ++i) {
    double big = 0.0;
    for (int32_t j = 0; j < n; ++j) big = std::max(big, std::fabs(a(i, j)));
    if (!(big > 0.0)) return false;
    scale.p[i] = 1.0 / big;
  }
  for (int32_t j = 0; j < n; ++j) {
    double big = 0.0;
    int32_t p = j;
    for (int32_t k = j; k < n; ++k) {
      // Scaling keeps a row of large numbers from winning by size alone. Rows (1, 1000) and (1, 1)
      // tie in column 0 unscaled, but score 0.001 and 1, so the second becomes the pivot.
      const double v = std::fabs(a(k, j)) * scale.p[k];
      if (v > big) {
        big = v;
        p = k;
      }
    }
    if (!(big > 0.0)) return false;
    if (p != j) {
      // The whole row moves, including the multipliers already stored left of column j, so that L
      // stays matched to its rows.
      a.swapRows(j, p);
      std::swap(scale.p[j], scale.p[p]);
    }
    pivot.p[j] = p;
    for (int32_t k = j + 1; k < n; ++k) {
      a(k, j) /= a(j, j);
      for (int32_t l = j + 1; l < n; ++l) a(k, l) -= a(k, j) * a(j, l);
    }
  }
  // Forward substitution, applying each row exchange as it is reached; L has a unit diagonal, so
  // nothing is divided. For rows (0, 2), (4, 1) and b = (2, 6), the exchange gives (6, 2), and the
  // backward pass then finds 2 / 2 = 1 and (6 - 1) / 4 = 1.25.
  for (int32_t j = 0; j < n; ++j) {
    const double t = b(pivot.p[j]);
    b(pivot.p[j]) = b(j);
    double sum = t;
    for (int32_t k = 0; k < j; ++k) sum -= a(j, k) * b(k);
    b(j) = sum;
  }
  for (int32_t j = n - 1; j >= 0; --j) {
    double sum = b(j);
    for (int32_t k = j + 1; k < n; ++k) sum -= a(j, k) * b(k);
    b(j) = sum / a(j, j);
  }
  return true;
}
