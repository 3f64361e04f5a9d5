#pragma once
// The forward mesh warp: every source pixel moved along a two-channel float flow field.
//
// The source pixel grid, each vertex displaced by amount times the flow vector (sampled at the
// vertex and converted from flow pixels to source pixels), is drawn as a mesh of triangles into a
// working image, which is then written into the destination. Options: the blend rule (1: the
// average of every contribution, drawn on several threads; any other value: premultiplied over,
// drawn on one thread in the scan order xDirection, yDirection choose, 1 ascending), a
// supersampling factor 1 to 4 (atFactorSize: one pass into a working image factor times larger,
// box-reduced; else factor x factor passes at destination size with sub-pixel offsets,
// accumulated), the mesh spacing (1: a vertex per source pixel carrying its colour; larger: a
// coarse mesh whose pixels are sampled from the source), bilinear (1) or nearest sampling of the
// coarse mesh, a mip-mapped source (warpType 2 with level bias -0.5, 3 with bias 0; 1 and any
// other value none), mesh lines along source rows (lineAxis 1) or columns, a source mask
// (triangles are drawn only between non-zero mask pixels), an 8-bit coverage output (255 where
// the warped source covers a destination pixel, the covered share with supersampling) and a
// 360-degree latitude-longitude wrap of the working image.
//
// Images: source and destination of one size (at least 2 x 2), one pixel type (8-bit, 16-bit or
// float) and 4 channels; the flow two channels of float, any size of at least 2 x 2; coverage
// 8-bit one channel of the destination's size; mask 8-bit one channel of the source's size.
// Values are never rescaled between pixel types: the average rule works in a float image in the
// source's units, the over rule in an image of the source's type.
//
// Results: 1 after the warp (or, when |amount| < 1e-5 or the flow is within 1e-4 of zero
// everywhere, after copying the source and filling the coverage with 255); 0 after refusing the
// inputs, with "can't warp image, input files not of correct types and sizes\n" on standard error
// and the destination and coverage untouched. Allocation failures (1), an abort through the
// progress chain (6) and other failures are thrown as PLErr; the destination and coverage are
// written only after the last pass, so a failure during the passes leaves them unchanged.
#include <cstdint>

#include "image/core/PLImage.h"
#include "image/core/Progress.h"
#include "image/filtering/Samplers.h"
#include "warp/mesh/MeshWarpParams.h"

inline constexpr const char* kForwardWarpRefusal =
    "can't warp image, input files not of correct types and sizes\n";

// Mode value of the forward warp's GPU path (image/core/Dispatch.h): 0 draws on the CPU, 2 on a
// compute device with an OpenGL context (ForwardWarpGL.h); nothing in the system sets it.
extern int32_t gOpenCLModeForwardWarp;

// The entry: the GPU path when the calling thread's compute device has an OpenGL context, wrap360
// is off and the mode value is 2 (redone on the CPU when it fails for want of GPU resources,
// codes 9 to 12; other codes are thrown); otherwise the CPU path. With a device and a mode value
// other than 0 and 2: 0 without work.
int32_t ImageForwardWarp(PLImage* destination, PLImage* source, PLImage* flow, int32_t blendMode,
                         int32_t factor, float amount, int32_t meshSpacing, int32_t xDirection,
                         int32_t yDirection, int32_t lineAxis, int32_t bilinear,
                         QVIdleAndProgressClass* progress, PLImage* coverage, bool atFactorSize,
                         int32_t warpType, PLImage* mask, bool wrap360);
// The CPU path: warpType mapped to the pyramid and its level bias, then ForwardWarpRender.
int32_t ImageForwardWarpCPU(PLImage* destination, PLImage* source, PLImage* flow, int32_t blendMode,
                            int32_t factor, float amount, int32_t meshSpacing, int32_t xDirection,
                            int32_t yDirection, int32_t lineAxis, int32_t bilinear,
                            QVIdleAndProgressClass* progress, PLImage* coverage, bool atFactorSize,
                            int32_t warpType, PLImage* mask, bool wrap360);
int32_t ForwardWarpRender(PLImage* destination, PLImage* source, PLImage* flow, int32_t blendMode,
                          int32_t factor, float amount, int32_t meshSpacing, int32_t xDirection,
                          int32_t yDirection, int32_t lineAxis, int32_t bilinear,
                          QVIdleAndProgressClass* progress, PLImage* coverage, bool atFactorSize,
                          bool useMipMap, float levelBias, PLImage* mask, bool wrap360);

// warpType -> (pyramid, level bias): 2 and 3 sample a pyramid, with bias -0.5 and 0.
void ForwardWarpMipMapOfType(int32_t warpType, bool* useMipMap, float* levelBias);

// True when both components of every flow pixel are within 1e-4 of zero (NaN counts as small).
bool IsFlowNearZero(const PLImage* flow);
// The same within limit (a float's magnitude not above it).
bool IsFlowWithin(const PLImage* flow, float limit);

// ---- the splat pass -----------------------------------------------------------------------------

// One pass of the displaced mesh into params->working and params->countImage (cleared by the
// caller): the drawing box (the source's non-zero alpha grown by a pixel, or the whole source with
// a coverage image or a pyramid), the scan (average rule: forward; over rule: by the directions),
// then the cells on the calling thread (over rule) or on the worker threads (average rule), each
// band of working rows drawn by one thread in the one-thread order. Writes the scan and the box
// into params.
void ForwardWarpSplat(PLImage* destination, ForwardWarpParams* params, float amount,
                      QVIdleAndProgressClass* progress);
// The average rule's threaded pass over cell rows firstLine.. (bound lastLine not included) by
// yStep: at least 16 cell rows per thread; the working rows the mesh reaches are cut into bands
// that the threads claim as they become free, each band drawn from the cell rows that reach it,
// in scan order, so every pixel gets the same bits at any thread count. Every thread reports to
// its own progress object, only the calling thread's upward; the first failure of any thread is
// thrown after all have returned.
void ForwardWarpSplatThreaded(int32_t firstLine, int32_t lastLine, PLImage* destination,
                              ForwardWarpParams* params, float amount,
                              QVIdleAndProgressClass* progress);

// The line buffers of one row worker: (x, y), (R, G, B, A) and a level per entry, current and next.
struct ForwardWarpLineBuffers {
  float* positions[2];
  PLVec4* colours[2];
  float* levels[2];
};

// The choice of row worker by the destination's pixel type, the rule, the working type, the
// pyramid, the spacing and the sampling flag. A pixel type without workers (half float), or a
// working type the rule does not pair with the source's, draws nothing.
void ForwardWarpDispatch(int32_t firstLine, int32_t lastLine, const PLImage* destination,
                         const ForwardWarpParams* params, float amount,
                         QVIdleAndProgressClass* progress, const ForwardWarpLineBuffers& buffers,
                         SpinLock** rowLocks);

// ---- working images, conversion, coverage and supersampling -------------------------------------
//
// Row-parallel operations on images the caller has brought to CPU memory and sized as stated.
// Values move between pixel types as numbers, unscaled; integer results add 0.5 and truncate,
// saturating at the type's range. Pairs of pixel types without a member (half float) write nothing.

// Destination = working, pixel for pixel (working at least the destination's size). Members:
// 8->8, 16->16, float->8, float->16, float->float (a float destination gets value + 0, so -0
// becomes 0).
void ConvertImageType(PLImage* destination, const PLImage* working);
// The same for a float working image of the destination's size whose pixels count only where the
// count image is not 0: elsewhere the destination gets what a zero working pixel gives, and the
// working pixel is not read (it may never have been written).
void ConvertReachedPixels(PLImage* destination, const PLImage* working, const PLImage* count);
// Every non-zero count becomes 255.
void BinarizeCountImage(PLImage* count);
// Coverage = count, row by row (same size).
void CopyCountToCoverage(PLImage* coverage, const PLImage* count);
// Coverage pixel = the mean of its factor x factor block of counts (count image factor times the
// coverage's size), rounded: the covered share of the block scaled to 255 when the counts are 0
// or 255.
void BoxDownsampleCoverage2(PLImage* coverage, const PLImage* count);
void BoxDownsampleCoverage3(PLImage* coverage, const PLImage* count);
void BoxDownsampleCoverage4(PLImage* coverage, const PLImage* count);

// The box of the pixels whose alpha is not 0 (NaN counts, -0 does not) grown by one pixel and
// clamped to the image, of a 4-channel 8-bit, 16-bit or float image. With no such pixel: xMin =
// max(0, W - 2), xMax = min(W - 1, 1) (y alike), a reversed, empty range along any axis of 4 or
// more pixels. Runs on the calling thread; reads only the rows and columns it must.
struct AlphaBox {
  int32_t xMin, xMax, yMin, yMax;
};
AlphaBox AlphaBoundingBox(const PLImage* image);

// Destination = the mean of each factor x factor block of the working image (factor times the
// destination's size) inside the working image's reduced alpha box; 0 outside it.
void BoxDownsample2(PLImage* destination, const PLImage* working);
void BoxDownsample3(PLImage* destination, const PLImage* working);
void BoxDownsample4(PLImage* destination, const PLImage* working);
// Float accumulator (4 channels) += working; float coverage accumulator (1 channel) += count.
void AccumulateImage(PLImage* accumulator, const PLImage* working);
void AccumulateCoverage(PLImage* coverageAccumulator, const PLImage* count);
// Destination = accumulator, rounded (in double) for integer types; coverage likewise in 8 bits.
void ConvertAccumulator(PLImage* destination, const PLImage* accumulator);
void ConvertCoverageAccumulator(PLImage* coverage, const PLImage* accumulator);
