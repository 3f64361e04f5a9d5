#pragma once
// The plain passes of the vector adjustment with AVX2 (VectorAdjustAVX2.cpp), for passes that
// keep each pixel's cost between passes.
#include <cstdint>

#include "image/core/SimdLevel.h"

namespace flowavx2 {

// One row of a column pass: pixel (x, y) is offered the vector of (x, y - 1) in pass 3 and of
// (x, y + 1) in pass 4.
struct ColumnRow {
  float* d;               // displacement row y (x, y pairs)
  const float* neighbour; // displacement row of the neighbours
  float* cost;            // cost cache row y
  const float* a[3];      // grey A rows y - 1, y, y + 1
  uint8_t* bRowZero;      // grey B logical row 0
  int64_t bStep;          // bytes from one logical row of grey B to the next
  int64_t width, height;
  int64_t y;
};

// Eight, sixteen or thirty-two rows from y of a row pass: every pixel is offered the vector of its left
// neighbour (left to right) or of its right neighbour (right to left). Row distances are in bytes
// and multiples of 4; images are addressed from their logical row 0.
struct RowBlock {
  float* dRowZero;
  int64_t dStep;
  float* costRowZero;
  int64_t costStep;
  const float* aRowZero;
  int64_t aStep;
  uint8_t* bRowZero;
  int64_t bStep;
  int64_t width, height;
  int64_t y;
};

// Whether the visits below run (PLKernelFamily::FlowVectorAdjust; the scalar visits give the same
// bits).
inline bool AdjustVisitsRun() {
  return PLKernelLevel(PLKernelFamily::FlowVectorAdjust) >= kPLSimdAVX2;
}

// Visits columns x0 .. x1 of the row eight at a time, as the scalar visits would; returns the
// first column left to the caller (fewer than eight remain).
int64_t ColumnsRow(const ColumnRow& row, int64_t x0, int64_t x1);

// Walks rows y .. y + rows - 1 of the block (rows 8, 16 or 32) from column 1 to w - 2, or back, as
// the scalar visits would.
void RowsBlock(const RowBlock& block, bool leftToRight, int32_t rows);

} // namespace flowavx2
