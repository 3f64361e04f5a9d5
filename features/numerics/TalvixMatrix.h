#pragma once
// Small dense linear algebra of the feature-based estimation: row-major double matrices of a few
// rows and columns (transform fits, normal equations, colour matrices).
//
// Storage comes from the image allocator; a size that cannot be had throws PLErr 1 and leaves
// the matrix empty (0 x 0). Shapes that do not fit an operation throw PLErr 5. Element access is
// unchecked.
#include <cstdint>

#include "image/core/QVMem.h"

class TalvixVector;

class TalvixMatrix : public QVMem {
public:
  TalvixMatrix() = default;                 // 0 x 0, no storage
  TalvixMatrix(int32_t rows, int32_t cols); // values not set
  TalvixMatrix(const TalvixMatrix& other);
  TalvixMatrix(TalvixMatrix&& other) noexcept;
  virtual ~TalvixMatrix();
  // Reuses the storage when the element counts agree (taking the other's shape), else
  // reallocates; then copies the values. Self-assignment does nothing.
  TalvixMatrix& operator=(const TalvixMatrix& other);
  TalvixMatrix& operator=(TalvixMatrix&& other) noexcept;

  static TalvixMatrix identity(int32_t n);
  // a.rows x b.cols; a.cols must equal b.rows.
  static TalvixMatrix multiply(const TalvixMatrix& a, const TalvixMatrix& b);
  // a.rows values; a.cols must equal v.rows.
  static TalvixVector multiplyVector(const TalvixMatrix& a, const TalvixVector& v);
  TalvixMatrix transposed() const;
  void swapRows(int32_t r1, int32_t r2);
  // (i, j) = (j, i) for every i > j: a symmetric matrix from its upper triangle.
  void mirrorUpperToLower();

  // The inverse of a square matrix, in single precision (Crout decomposition with implicit row
  // scaling) beyond 1 x 1. Returns false for a singular matrix, whose result is then all zeros;
  // PLErr 5 for a matrix that is not square, PLErr 1 when the work memory cannot be had.
  bool inverse(TalvixMatrix& result) const;

  // Frees the storage; the matrix becomes 0 x 0.
  void release();

  double& operator()(int32_t i, int32_t j) { return data[i * cols + j]; }
  double operator()(int32_t i, int32_t j) const { return data[i * cols + j]; }

  int32_t rows = 0;
  int32_t cols = 0;
  double* data = nullptr;

protected:
  // Makes room for rows x cols values, keeping the storage when the count is unchanged.
  void reshape(int32_t rows, int32_t cols);
};

// A matrix of one column.
class TalvixVector : public TalvixMatrix {
public:
  TalvixVector() : TalvixMatrix() {}
  explicit TalvixVector(int32_t n) : TalvixMatrix(n, 1) {}
  ~TalvixVector() override = default;
  TalvixVector(const TalvixVector&) = default;
  TalvixVector(TalvixVector&&) noexcept = default;
  TalvixVector& operator=(const TalvixVector&) = default;
  TalvixVector& operator=(TalvixVector&&) noexcept = default;

  // Copies rows x cols values from a plain array.
  void assign(const double* values);

  double& operator()(int32_t i) { return data[i]; }
  double operator()(int32_t i) const { return data[i]; }
};

// Solves a x = b by LU decomposition with scaled partial pivoting; b receives x. False when a
// is singular (b is then not to be used) or a work array cannot be had. a must be n x n and b
// n long (PLErr 5 otherwise). The matrix is taken by value because the decomposition consumes it.
bool TalvixSolveLU(TalvixMatrix a, TalvixVector& b);
