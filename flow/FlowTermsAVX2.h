#pragma once
// The plain mismatch terms, the Gauss-Newton update and the bounded vector upsampling with AVX2
// (FlowTermsAVX2.cpp).
#include <cstdint>

#include "image/core/SimdLevel.h"

namespace flowavx2 {

// Whether the rows below run (PLKernelFamily::FlowTerms; the scalar rows give the same bits).
inline bool TermRowsRun() { return PLKernelLevel(PLKernelFamily::FlowTerms) >= kPLSimdAVX2; }

// One row of plain mismatch terms (no mask, no wrap). Grey B is addressed from its logical row 0
// by 32-bit float offsets; its size is at least 2 x 2.
struct MismatchRow {
  float* terms;          // the row's terms (x, y pairs)
  const float* greyA;    // grey A's row
  const float* gradient; // the row's gradients (x, y pairs)
  const float* disp;     // the row's displacements (x, y pairs)
  const float* bRowZero; // grey B's logical row 0
  int64_t bStride;       // floats from one logical row of grey B to the next
  int64_t width, height;
  int64_t y;
};

// Columns 0 .. eight at a time, as the scalar row computes them; returns the first column left to
// the caller (fewer than eight remain).
int64_t MismatchColumns(const MismatchRow& row);

// The update of columns 0 .. of one row of displacements d (x, y pairs) from its structure terms
// a (three per pixel) and mismatch terms b (two per pixel), four pixels at a time, as the scalar
// row computes it; returns the first column left to the caller (fewer than four remain).
int64_t UpdateColumns(float* d, const float* a, const float* b, int64_t width);

// One row of a bounded upsampling of vectors: fine pixel x samples the coarse rows top and bottom
// (x, y pairs, coarseWidth of at least 2 pixels) at x * rx with the row weight fy, as the clamped
// bilinear sampler does, and scales the result by (sx, sy); four pixels at a time. Returns the
// first column left to the caller (fewer than four remain).
struct UpsampleRow {
  float* fine;
  const float* top;
  const float* bottom;
  int64_t fineWidth, coarseWidth;
  float fy, rx, sx, sy;
};
int64_t UpsampleColumns(const UpsampleRow& row);

} // namespace flowavx2
