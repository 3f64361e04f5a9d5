#pragma once
// The inverse warp: every destination pixel takes the source at its own position moved by
// amount × its flow vector, the vector read from a two-channel float flow field of any size
// (flow pixel units, converted to source pixels by the ratio of the two sizes).
//
// Shared rules of the inverse warp
// - Images: destination and source of one width, height, pixel type (8-bit, 16-bit or float) and
//   channel count (1 to 4), both at least 2 x 2; the flow float with 2 channels (x then y), at
//   least 2 x 2; an optional coverage of the destination's size, 1 channel, 8-bit. Inputs that do
//   not fit are refused with kInvWarpRefusal on standard error and the result 0; nothing is
//   thrown and no destination pixel is written. A source or flow sharing memory with the
//   destination or the coverage is read from a private copy, so warping in place gives the result
//   of warping out of place; a coverage sharing memory with the destination is refused.
// - Edges: by default a position on the source is sampled in full, one on the one-pixel fringe
//   just outside is sampled at the nearest edge point along its displacement and faded linearly
//   (coverage = weight × 255), and one further out gives 0 (coverage 0). Hold edges samples every
//   position at that edge point in full; wrap 360 treats the source as a latitude-longitude image
//   (columns wrap, rows fold over the poles) and overrides hold edges. In both the coverage is
//   255. A position that is not finite lies outside in every mode (0, coverage 0).
// - Sampling: interpolation kind 1 is bilinear; any other kind samples a mip-map of the source
//   at a per-pixel level (CalcDArray) biased by 0 for kind 2 and 0.5 otherwise. Wrap 360 always
//   samples the source bilinearly. The bilinear kind reads a position on the last column (row),
//   or held to it, as that column's (row's) values themselves, in float too, where the blend of
//   the last two with weight 1 would lose a small value beside a far-out one.
// - Results: 1 when the warp (or the copy of the near-zero shortcut) was done, 0 when refused;
//   allocation and other failures are thrown as PLErr.
// - Threads: the destination rows are split over the worker pool; the level image is computed
//   before the row pass. Results do not depend on the thread count.
// - GPU: each of ImageInvWarp, CalcDArray and ImageClearCoverageToFull has a mode value
//   (core/Dispatch.h). ImageInvWarp follows the full rule (any mode but 0 and 2 returns 1 without
//   work when a device is bound); the other two the short rule.
#include <cstdint>

#include "image/core/PLImage.h"
#include "image/pyramids/MipMap.h"

inline constexpr const char* kInvWarpRefusal =
    "can't warp image, input files not of correct types and sizes\n";

extern int32_t gOpenCLModeImageInvWarp;
extern int32_t gOpenCLModeCalcDArray;
extern int32_t gOpenCLModeImageClearCoverageToFull;

int32_t ImageInvWarp(PLImage* destination, PLImage* source, PLImage* flow, float amount,
                     bool holdEdges, PLImage* coverage, int32_t interpolation, bool wrap360);
int32_t ImageInvWarpCPU(PLImage* destination, PLImage* source, PLImage* flow, float amount,
                        bool holdEdges, PLImage* coverage, int32_t interpolation, bool wrap360);
// The OpenCL driver: the same checks, except that a half-float source may feed a float
// destination; images of mixed orientation go to the CPU driver.
int32_t ImageInvWarpOCL(PLImage* destination, PLImage* source, PLImage* flow, float amount,
                        bool holdEdges, PLImage* coverage, int32_t interpolation, bool wrap360);
// Launches the warp kernel for the options; PLErr 5 for wrap 360 with a mip-map, 11 without a
// device.
void RunInvWarpKernel(PLImage* destination, PLImage* source, PLMipMap* mipMap, PLImage* level,
                      PLImage* flow, float amount, bool holdEdges, bool wrap360, PLImage* coverage);

// The level image: for every pixel of the pyramid's level 0 the log2 of the mean distance
// between its displaced position and those of its eight neighbours (diagonals weighted by
// 1 / sqrt 2), plus bias; levels below 0.01 (and NaN) become 0, levels above the top level the
// top level. The flow vectors enter unscaled: amount is accepted and not used. The level image is
// float with 1 channel and level 0's size; the flow as for the warp. Anything else: PLErr 5.
void CalcDArray(PLMipMap* mipMap, PLImage* flow, PLImage* level, float amount, float bias);
void CalcDArrayCPU(PLMipMap* mipMap, PLImage* flow, PLImage* level, float amount, float bias);
void CalcDArrayOCL(PLMipMap* mipMap, PLImage* flow, PLImage* level, float amount, float bias);

// Every coverage byte to 255.
void ImageClearCoverageToFull(PLImage* coverage);
void ImageClearCoverageToFullOCL(PLImage* coverage);

// Moves (x, y) back along the segment from (x0, y0) until it lies in [0, xMax] x [0, yMax]; a
// point on an edge stays, and so does a NaN point. For (x0, y0) inside the rectangle.
void HoldEdgesClip(float x0, float y0, float& x, float& y, float xMax, float yMax);

// The record of the parallel row pass; the images belong to the caller of the pass.
struct InvWarpRowArgs {
  PLImage* destination;
  PLImage* source;
  PLMipMap* mipMap; // null for bilinear sampling
  PLImage* level;   // the level image, or null for levels made row by row with levelBias
  float levelBias;
  PLImage* flow;
  const float* amount;
  const int32_t* holdEdges;
  PLImage* coverage; // or null
  const uint8_t* wrap360;
};

// The row callback: warps destination rows firstRow..lastRow by the destination's pixel type.
void InvWarpRowsCallback(int32_t threadIndex, bool isMainThread, int32_t firstRow, int32_t lastRow,
                         const InvWarpRowArgs* args);

// Type switches over the channel count; the row workers behind them are in InverseWarpRows.h.
#define PL_INVWARP_ROW_SIGNATURE(Name)                                                             \
  void Name(PLImage* destination, PLImage* source, PLMipMap* mipMap, PLImage* level,               \
            float levelBias, PLImage* flow, float amount, int32_t holdEdges, PLImage* coverage,    \
            uint8_t wrap360, int32_t firstRow, int32_t lastRow)
PL_INVWARP_ROW_SIGNATURE(InvWarpDispatch_U8);
PL_INVWARP_ROW_SIGNATURE(InvWarpDispatch_U16);
PL_INVWARP_ROW_SIGNATURE(InvWarpDispatch_F32);
