#pragma once
// The grey rule of four-channel pictures with AVX2 (GreyLevelsAVX2.cpp).
#include <cstdint>

#include "image/core/SimdLevel.h"

namespace flowavx2 {

// Whether the rows below run (PLKernelFamily::FlowGreyLevels; the scalar rows give the same bits).
inline bool GreyColumnsRun() {
  return PLKernelLevel(PLKernelFamily::FlowGreyLevels) >= kPLSimdAVX2;
}

// Grey values 0.3 R + 0.59 G + 0.11 B of columns 0 .. of one row of an RGBA picture, on the
// 0..255 scale (a float picture's values times 255, NaN and infinities read as 0 and a result
// that is not finite written as 0), eight pixels at a time, as the scalar row computes them.
// Returns the first column left to the caller (fewer than eight remain).
int64_t GreyColumns(float* grey, const uint8_t* rgba, int64_t width);
int64_t GreyColumns(float* grey, const float* rgba, int64_t width);

} // namespace flowavx2
