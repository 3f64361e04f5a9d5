#pragma once
// Shared between the convolution driver (Convolution.cpp) and its line workers, which are
// compiled once per instruction set (ConvolutionLines*.cpp from ConvolutionLines.inc). Every
// instance computes the same operations in the same order on each lane, so all give the same
// bits; the driver picks the widest one the processor runs.
#include <atomic>
#include <cstdint>

#include "Convolution.h"

namespace plconv {

// One pass over lines of src into dst, as the driver hands it to every chunk.
struct PassContext {
  const uint8_t* srcBase = nullptr; // memory row 0 of the source
  int64_t srcStep = 0;              // positive distance between source memory rows
  uint8_t* dstBase = nullptr;       // destination row that receives source memory row 0
  int64_t dstStep = 0;              // signed distance to the next such row
  int64_t width = 0;
  int64_t height = 0;
  int32_t channels = 0;
  int32_t pixelType = 0;
  const float* taps = nullptr;
  const Kernel1D4* taps4 = nullptr;
  int32_t count = 0;
  int32_t edgeMode = 0;
  std::atomic<int32_t>* error = nullptr; // 0, or the PLErr code of a failed chunk
};

// Filters rows (or columns) first .. last: the switch tree over pixel type, edge mode and
// channel count, then the line worker once per line. Reports through ctx.error only.
using ConvolveLinesFn = void (*)(const PassContext& ctx, bool rows, int32_t first, int32_t last);

void ConvolveLinesBase(const PassContext& ctx, bool rows, int32_t first, int32_t last);
void ConvolveLinesAVX2(const PassContext& ctx, bool rows, int32_t first, int32_t last);
void ConvolveLinesAVX512(const PassContext& ctx, bool rows, int32_t first, int32_t last);

// Single lines of the bounded edge mode, for a caller that streams rows through its own ring
// (the mip-map build): the same operations as the passes above, line by line. ctx carries the
// image's width, height, channels, pixel type and kernel; its bases and steps are not read.
struct BoundedLines {
  // The row pass of one row: src and dst hold width pixels of the pixel type; scratch holds
  // (width + 2 × count) × channels floats.
  void (*row)(const PassContext& ctx, const uint8_t* src, uint8_t* dst, float* scratch);
  // The column pass's output row j from the float rows centre[d], d in -(count - 1) ..
  // count - 1 (rows outside the image: a margin row).
  void (*column)(const PassContext& ctx, const float* const* centre, uint8_t* out, int64_t j);
  // A row of the pixel type as the column pass reads it (floats).
  void (*toFloat)(const PassContext& ctx, const uint8_t* src, float* dst);
  // The margin row the column pass reads outside the image.
  void (*margin)(const PassContext& ctx, float* row);
};
BoundedLines BoundedLinesBase();
BoundedLines BoundedLinesAVX2();
BoundedLines BoundedLinesAVX512();
// The lines of the level in use (SetConvolutionLevel).
BoundedLines CurrentBoundedLines();

// Instruction-set levels (PLSimdLevel, core/SimdLevel.h). The default is the highest the
// processor supports; a request above it is lowered. Returns the level now in use.
int32_t SetConvolutionLevel(int32_t level);
int32_t SupportedConvolutionLevel();

} // namespace plconv
