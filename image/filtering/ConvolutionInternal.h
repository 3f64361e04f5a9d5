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

// Both passes (replicated or bounded edges) in one, a band of destination rows at a time: each
// band runs the row pass of the source rows it reads (its own and count - 1 beyond either end)
// into a ring of float rows and writes each destination row's column sums from the ring as soon
// as it holds the row's neighbours. Every value is the one the two passes give: the row pass's
// result stored as the pixel type and read back as the column pass reads it, then the column
// sums of the same lanes in the same order. No pass waits for another over the whole image.
struct BandPass {
  PassContext pass;  // source and destination bases and steps in one orientation
  int32_t bands = 0; // bands of SplitRows over the height
  uint8_t* scratch = nullptr;
  int64_t scratchBytes = 0; // each band's (BandScratchBytes)
  // Where the source is the destination: at each boundary between two bands, the source rows
  // either band reads of the other (count - 1 on each side), copied by the first band to get
  // there before either writes a row. Null otherwise.
  uint8_t* halos = nullptr;
  int64_t haloRowBytes = 0;                  // a source row: width × channels × sample size
  std::atomic<int32_t>* haloState = nullptr; // per boundary: 0 free, 1 being copied, 2 ready
};

// Bytes of one band's scratch (a multiple of 64): the ring of 2 × count - 1 float rows, the row
// pass's line with its margins, a row of the pixel type and the ring's row pointers.
inline int64_t BandScratchBytes(int64_t width, int32_t channels, int32_t count) {
  auto whole = [](int64_t bytes) { return (bytes + 63) / 64 * 64; };
  const int64_t ring = (2 * static_cast<int64_t>(count) - 1) * width * channels * 4;
  const int64_t line = (width + 2 * static_cast<int64_t>(count)) * channels * 4;
  const int64_t typed = width * channels * 4;
  const int64_t pointers = (2 * static_cast<int64_t>(count) - 1) * 8;
  return whole(ring) + whole(line) + whole(typed) + whole(pointers);
}

// Both passes of float sources band by band into a sink (PLSeparableConvolveRows): each band
// keeps a ring of row-filtered rows per source and hands over each row's column sums.
struct BandRowsPass {
  PassContext pass; // width, height, channels, kernel and edge mode; bases and steps unused
  const uint8_t* bases[kPLMostFilteredSources] = {};
  int64_t steps[kPLMostFilteredSources] = {};
  int32_t sources = 0;
  uint8_t* scratch = nullptr;
  int64_t scratchBytes = 0; // each band's (BandRowsScratchBytes)
  PLFilteredRowsSink sink = nullptr;
  void* context = nullptr;
};

// Bytes of one band's scratch for a BandRowsPass (a multiple of 64): per source a ring of
// 2 × count - 1 rows and a row of sums, the row pass's line, the ring's row pointers.
inline int64_t BandRowsScratchBytes(int64_t width, int32_t channels, int32_t count,
                                    int32_t sources) {
  auto whole = [](int64_t bytes) { return (bytes + 63) / 64 * 64; };
  const int64_t R = 2 * static_cast<int64_t>(count) - 1;
  const int64_t row = width * channels * 4;
  const int64_t line = (width + 2 * static_cast<int64_t>(count)) * channels * 4;
  return sources * (whole(R * row) + whole(row)) + whole(line) + whole(sources * R * 8);
}

using ConvolveBandRowsFn = void (*)(const BandRowsPass& bp, int32_t band, int32_t first,
                                    int32_t last);
void ConvolveBandRowsBase(const BandRowsPass& bp, int32_t band, int32_t first, int32_t last);
void ConvolveBandRowsAVX2(const BandRowsPass& bp, int32_t band, int32_t first, int32_t last);
void ConvolveBandRowsAVX512(const BandRowsPass& bp, int32_t band, int32_t first, int32_t last);

// Band band (rows first .. last) of a BandPass; the pixel type, edge mode and channel count are
// the pass's.
using ConvolveBandFn = void (*)(const BandPass& bp, int32_t band, int32_t first, int32_t last);
void ConvolveBandBase(const BandPass& bp, int32_t band, int32_t first, int32_t last);
void ConvolveBandAVX2(const BandPass& bp, int32_t band, int32_t first, int32_t last);
void ConvolveBandAVX512(const BandPass& bp, int32_t band, int32_t first, int32_t last);

// Where each destination column of the corner-aligned resample reads: its left source column
// and the blend fraction.
struct ResampleColumn {
  int64_t base;
  float f;
};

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
  // Interior float rows y and y + 1 of the column pass at once (both at least count taps from
  // either edge), from the six float rows y - 2 .. y + 3 (rows[0 .. 5]; a kernel of three taps a
  // side), ctx.width pixels: column's bits, so that the six rows are read once for both. Null
  // where the instruction set has no such road.
  void (*columnPairFloat)(const PassContext& ctx, const float* const* rows, float* top,
                          float* bottom);
  // count pixels of a float four-channel destination row of the corner-aligned resample, from
  // the filtered rows top and bottom (source columns from origin on, at least two of them):
  // plsample::Blend's operations on each lane, with each sum's product as its first operand, as
  // the compiled per-pixel blend has it (where both are NaN, the product's passes on). Null where
  // the instruction set has no faster road than the per-pixel blend.
  void (*blendFloat4)(float* out, int64_t count, const float* top, const float* bottom,
                      const ResampleColumn* columns, int64_t origin, float fy);
};
BoundedLines BoundedLinesBase();
BoundedLines BoundedLinesAVX2();
BoundedLines BoundedLinesAVX512();
// The lines of the level in use (PLKernelFamily::Convolution).
BoundedLines CurrentBoundedLines();

} // namespace plconv
