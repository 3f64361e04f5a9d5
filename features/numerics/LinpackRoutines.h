#pragma once
// Column-major LU routines in the classic LINPACK and BLAS manner, 0-based: the global motion
// estimation solves its small systems through them.
//
// Matrices are arrays in column order with a leading dimension lda: element (i, j) is
// a[i + j * lda]. Pivot indices are 0-based row indices. Vector routines take a count and a
// stride; a negative stride walks the vector from its far end, as in BLAS.
#include <cstdint>

// Sum of magnitudes. A count or stride of 0 gives the smallest normal double, not 0.
double VecAbsSum(int32_t n, const double* x, int32_t incx);
// y += a x. A count or stride of 0, or a = 0, returns -1 without work; else 0.
int32_t VecAxpy(int32_t n, double a, const double* x, int32_t incx, double* y, int32_t incy);
// Dot product. A count or stride of 0 gives the smallest normal double, not 0.
double VecDot(int32_t n, const double* x, int32_t incx, const double* y, int32_t incy);
// x *= a; nothing for a count or stride of 0.
void VecScale(int32_t n, double a, double* x, int32_t incx);
// Exchanges x and y. A count or stride of 0 returns -1 without work; else 0.
int32_t VecSwap(int32_t n, double* x, int32_t incx, double* y, int32_t incy);
// Index (in element order) of the first largest magnitude; -1 for a count or stride of 0.
int32_t VecMaxAbsIndex(int32_t n, const double* x, int32_t incx);

// Gaussian elimination with partial pivoting in place. Returns -1, or the index of the last
// zero pivot (the factors are then not fit for solving or inverting).
int32_t LUFactor(double* a, int32_t lda, int32_t n, int32_t* ipvt);
// Factors a in place (LUFactor) and estimates the reciprocal condition number into rcond
// (0 for a zero matrix); z is n doubles of work. Returns LUFactor's result.
int32_t LUConditionEstimate(double* a, int32_t lda, int32_t n, int32_t* ipvt, double* rcond,
                            double* z);
// From the factors: with the job's tens digit set, the determinant as det[0] x 10^det[1]
// (1 <= |det[0]| < 10, or det[0] = 0); with its units digit set, the inverse in place. work is n
// doubles. The factors must hold no zero pivot when the inverse is asked for.
void LUInvert(double* a, int32_t lda, int32_t n, const int32_t* ipvt, double det[2], double* work,
              int32_t job);

// x = inverse(a) b for a row-major n x n matrix a. True when the squared residual
// sum of (b - a x)^2 is below 1e-4; false for a singular matrix or missing work memory.
bool TalvixSolveByInverse(const double* a, const double* b, double* x, int32_t n);
