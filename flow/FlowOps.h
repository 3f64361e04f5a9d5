#pragma once
// The per-level image operations of the optical flow.
//
// Shared rules
// - Images: the grey levels are one-channel float images on a 0..255 scale (band-pass levels
//   hover around 0); gradients and B terms are two-channel, A terms three-channel, displacements
//   two-channel float. Every image of one call has the same width and height unless an
//   operation says otherwise; rows are logical rows (PLImage.h), so top-down, bottom-up and
//   padded images mix freely.
// - Displacement convention: d at pixel x pairs A(x) with B(x - d), in pixels of the level, x in
//   increasing column and y in increasing row index.
// - Errors: a missing image, a pixel type or channel count other than the operation's, or sizes
//   that do not match are thrown as PLErr 5 before anything is written; errors of the services
//   called (blur, resampling, the parallel-for) pass through unchanged.
// - Threads: row loops are split with plpix::ForRowBands (image/pixels/PixelRows.h); each chunk writes
//   only its own rows, so results do not depend on the thread count.
// - Dispatch: each public name is a dispatch point (FlowDispatch.h) in front of its CPU form
//   (…CPU) and its OpenCL form (…OCL, OCLFlowForms.cpp). Each has its own mode value. The
//   streamed forms (PLGreyFilterAndHalveCPU, PLBandPassAndHalveCPU) have only a CPU form: the
//   pyramid build uses them in place of their steps where every step would run on the CPU.
#include <cstdint>

#include "image/core/PLImage.h"
#include "image/filtering/EdgeModes.h"

class QVIdleAndProgressClass;

// Mode values of the flow's dispatch points (0 at load; nothing writes them).
extern int32_t gOpenCLModeImageCopy1FloatFromChans;
extern int32_t gOpenCLModeSubSampleFilterAndDecrement;
extern int32_t gOpenCLModeImageClampCoverage;
extern int32_t gOpenCLModeImageEnhanceGamma;
extern int32_t gOpenCLModeImageEnhanceEdges;
extern int32_t gOpenCLModeImageCalcGrad;
extern int32_t gOpenCLModeImageCalcGradAndA;
extern int32_t gOpenCLModeImageCalcA;
extern int32_t gOpenCLModeImageUserCAdjust;
extern int32_t gOpenCLModeImageCalcB;
extern int32_t gOpenCLModeImageCalcNewDisp;
extern int32_t gOpenCLModeReSampleAndScaleVectors;
extern int32_t gOpenCLModeImageUserAdjustD;
extern int32_t gOpenCLModeAdjustVectors;

inline constexpr const char* kFlowFloatRangeMessage =
    " floating image input to PLOpticalFlowUChar is not in correct range\n";
inline constexpr const char* kFlowIncompatibleMessage = "calculating flow, incompatible inputs!\n";
inline constexpr const char* kFlowSizeMessage = "incorrect with and height\n";

// ---- Grey levels and pyramids ------------------------------------------------------------

// Grey value of every pixel of src into the one-channel float dst of the same size, on a 0..255
// scale: 8-bit v, 16-bit v / 257, float v * 255; three and four channels weigh
// 0.3 R + 0.59 G + 0.11 B first (a fourth channel is ignored). lumaInput reads a video-range luma
// channel instead (channel 1 of four, channel 0 of three) and expands it by 255 / 219 around 16;
// addAlpha adds 0.3 times the alpha of four-channel sources. Sources it cannot convert are
// refused with PLErr 5 after a message on standard error, dst untouched: a float source whose
// maximum value is not 1 (the range message), two channels or half float.
void PLImageCopy1FloatFromChans(PLImage* dst, PLImage* src, bool lumaInput, bool addAlpha);
void PLImageCopy1FloatFromChansCPU(PLImage* dst, PLImage* src, bool lumaInput, bool addAlpha);

// The first halving of a pyramid on the CPU in one pass: level (one-channel float, half of
// image's width and height, truncated) receives the bits of PLImageCopy1FloatFromChansCPU into a
// float image of image's size, PLSubSampleFilterCPU on it with kPLEdgeBounded and
// PLReSampleAndScaleCPU from it with kPLEdgeBounded, without the full-size image: each worker
// streams its rows of level, the grey rule and the row filter feeding a ring of five rows, the
// column filter making only the rows the resample reads. Sources are refused as the grey
// conversion refuses them; a level of another size with PLErr 5.
void PLGreyFilterAndHalveCPU(PLImage* level, PLImage* image, bool lumaInput, bool addAlpha);

// Values below 0.95 become 0, all others 1 (a one-channel float image, on the calling thread).
void PLImageClampCoverage(PLImage* image);
void PLImageClampCoverageCPU(PLImage* image);

// One band-pass step: scratch = binomial low-pass of level (kPLEdgeBounded or kPLEdgeLatLong), then
// level = level - scratch. Both one-channel float of one size.
void PLSubSampleFilterAndDecrement(PLImage* scratch, PLImage* level, int32_t edgeMode);
void PLSubSampleFilterAndDecrementCPU(PLImage* scratch, PLImage* level, int32_t edgeMode);

// One band-pass step and the next level in one pass on the CPU, with bounded edges: detail
// receives the bits PLSubSampleFilterAndDecrementCPU leaves in level, and next (optional, any
// size) those of PLReSampleAndScaleCPU from the low-pass it leaves in its scratch; level itself
// is only read. Each worker streams its rows of level through the binomial filter, subtracting
// and resampling while the filtered rows are in cache. One-channel float images; detail of
// level's size in memory of its own, level top-down, else PLErr 5.
void PLBandPassAndHalveCPU(PLImage* detail, PLImage* level, PLImage* next);

// v = 255 * (max(v, 0) / 255)^(1 / gamma) on a one-channel float image.
void PLImageEnhanceGamma(PLImage* image, float gamma);
void PLImageEnhanceGammaCPU(PLImage* image, float gamma);

// Blurs image (radius 2), takes its gradients into work (two-channel, zeroed next to pixels the
// optional edgeMask excludes) and mixes the clipped gradient magnitude into the image:
// v = (255 * min(|g| / 20, 1) + v) / 2.
void PLImageEnhanceEdges(PLImage* image, PLImage* work, PLImage* edgeMask, int32_t edgeMode);
void PLImageEnhanceEdgesCPU(PLImage* image, PLImage* work, PLImage* edgeMask, int32_t edgeMode);

// ---- Terms of the solver ----------------------------------------------------------------

// Central differences (one-sided at the first and last column and row) of grey into grad.
// kPLEdgeLatLong wraps columns and continues rows across the poles.
void PLImageCalcGrad(PLImage* grad, PLImage* grey, int32_t edgeMode);
void PLImageCalcGradCPU(PLImage* grad, PLImage* grey, int32_t edgeMode);

// aTerms = (gx^2, gx*gy, gy^2) of grad.
void PLImageCalcA(PLImage* aTerms, PLImage* grad);
void PLImageCalcACPU(PLImage* aTerms, PLImage* grad);

// PLImageCalcGrad followed by PLImageCalcA, in one pass on the CPU.
void PLImageCalcGradAndA(PLImage* grad, PLImage* aTerms, PLImage* grey, int32_t edgeMode);
void PLImageCalcGradAndACPU(PLImage* grad, PLImage* aTerms, PLImage* grey, int32_t edgeMode);

// Zeroes the gradient of every pixel whose own mask value, or that of a 4-neighbour inside the
// image, is below 0.95.
void PLImageUserCAdjust(PLImage* grad, PLImage* mask);
void PLImageUserCAdjustCPU(PLImage* grad, PLImage* mask);

// Mismatch terms: m = B(x - d) - A(x) sampled bilinearly; bTerms = (m gx, m gy); (0, 0) where
// x - d leaves the image or, with maskFlag, where mask B sampled there is below 0.999.
// maskA is not read (it acts through the gradients).
void PLImageCalcB(PLImage* bTerms, PLImage* greyA, PLImage* greyB, PLImage* grad, PLImage* disp,
                  int32_t maskFlag, PLImage* maskB, PLImage* maskA, int32_t edgeMode);
void PLImageCalcBCPU(PLImage* bTerms, PLImage* greyA, PLImage* greyB, PLImage* grad, PLImage* disp,
                     int32_t maskFlag, PLImage* maskB, PLImage* maskA, int32_t edgeMode);

// Gauss-Newton step d += T^-1 b where the tensor is well conditioned (|det| > 40).
// level, greyA and greyB are not read.
void PLImageCalcNewDisp(int32_t level, PLImage* disp, PLImage* aTerms, PLImage* bTerms,
                        PLImage* greyA, PLImage* greyB);
void PLImageCalcNewDispCPU(int32_t level, PLImage* disp, PLImage* aTerms, PLImage* bTerms,
                           PLImage* greyA, PLImage* greyB);

// Upsamples the coarse displacement into the finer level and scales the vectors to its pixels.
// kPLEdgeBounded aligns corners, kPLEdgeLatLong maps by the size ratio with lat-long wrap; other
// modes write nothing. Float images of one channel count, else PLErr 5. level is not read.
void PLReSampleAndScaleVectors(int32_t level, PLImage* fine, PLImage* coarse, int32_t edgeMode);
void PLReSampleAndScaleVectorsCPU(int32_t level, PLImage* fine, PLImage* coarse, int32_t edgeMode);

// Where the weight is not 0 (NaN counts as not 0) the displacement becomes vector / weight.
void PLImageUserAdjustD(PLImage* disp, PLImage* constraintVectors, PLImage* constraintWeights);
void PLImageUserAdjustDCPU(PLImage* disp, PLImage* constraintVectors, PLImage* constraintWeights);

// True when x + d lies outside the image for every pixel (an image without pixels: true).
bool AllVectorsOutside(PLImage* disp);
// False without levels; else true when a value of level i is not 0 (or is NaN).
bool AnyNonZero(PLImage** levels, int32_t i);

// ---- OpenCL forms (GPU back end; OCLFlowForms.cpp) ----------------------------------------

void PLImageCopy1FloatFromChansOCL(PLImage* dst, PLImage* src, bool lumaInput, bool addAlpha);
void PLImageClampCoverageOCL(PLImage* image);
void PLSubSampleFilterAndDecrementOCL(PLImage* scratch, PLImage* level, int32_t edgeMode);
void PLImageEnhanceGammaOCL(PLImage* image, float gamma);
void PLImageEnhanceEdgesOCL(PLImage* image, PLImage* work, int32_t edgeMode);
void PLImageCalcGradOCL(PLImage* grad, PLImage* grey, int32_t edgeMode);
void PLImageCalcAOCL(PLImage* aTerms, PLImage* grad);
void PLImageCalcGradAndAOCL(PLImage* grad, PLImage* aTerms, PLImage* grey, int32_t edgeMode);
void PLImageUserCAdjustOCL(PLImage* grad, PLImage* mask);
void PLImageCalcBOCL(PLImage* bTerms, PLImage* greyA, PLImage* greyB, PLImage* grad, PLImage* disp,
                     int32_t maskFlag, PLImage* maskB, PLImage* maskA, int32_t edgeMode);
void PLImageCalcNewDispOCL(int32_t level, PLImage* disp, PLImage* aTerms, PLImage* bTerms);
void PLReSampleAndScaleVectorsOCL(int32_t level, PLImage* fine, PLImage* coarse, int32_t edgeMode);
void PLImageUserAdjustDOCL(PLImage* disp, PLImage* constraintVectors, PLImage* constraintWeights);
void AdjustVectorsOCL(PLImage* greyA, PLImage* greyB, PLImage* disp, PLImage* maskA, PLImage* maskB,
                      bool latLong, QVIdleAndProgressClass* progress);
