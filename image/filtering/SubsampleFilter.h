#pragma once
// Pre-filter before halving an image: the binomial kernel (1, 4, 6, 4, 1) / 16 in both
// directions, in place.
//
// PLSubSampleFilter takes one edge mode for both directions (EdgeModes.h): kPLEdgeBounded for
// ordinary images, kPLEdgeLatLong for lat-long images (kPLEdgeReplicate also works); the
// separable convolution runs it (Convolution.h) and refuses any other code with PLErr 7.
// PLSubSampleFilterCPU with two different codes runs PLSeparableFilterEdges, which has its own
// edge rules per direction (PLEdgeRule below):
//   zero         outside taps are left out, the sum is not renormalised
//   flip         s < 0 reads -s, s > n-1 reads 2(n-1) - s; renormalised
//   renormalise  outside taps are left out; the sum is divided by the weights used
//   wrap         s < 0 reads s + n, s >= n reads s - n; renormalised
//   mirror       s < 0 reads -s - 1, s >= n reads 2n - s - 1 (repeated); renormalised
// Under flip and wrap a position still outside after its reflection ends the taps of that output;
// an output left with no weight at all keeps its sample. Interior outputs are the plain weighted
// sum. Rows are filtered before columns, channel by channel, each pass written back into the
// image (8-bit and 16-bit rounded, not clamped).
#include <cstdint>

#include "EdgeModes.h"
#include "image/core/PLImage.h"

// Edge rules of PLSeparableFilterEdges; renormalise has kPLEdgeBounded's code.
enum PLEdgeRule : int32_t {
  kPLEdgeRuleZero = 1,
  kPLEdgeRuleFlip = 2,
  kPLEdgeRuleRenormalise = 3,
  kPLEdgeRuleWrap = 4,
  kPLEdgeRuleMirror = 5,
};

// Mode of the OpenCL variant (0 at load).
extern int32_t gOpenCLModeSubSampleFilter;

void PLSubSampleFilter(PLImage* image, int32_t code);
void PLSubSampleFilterCPU(PLImage* image, int32_t horizontalCode, int32_t verticalCode);
// OpenCL variant (GPU back end).
void PLSubSampleFilterOCL(PLImage* image, int32_t horizontalCode, int32_t verticalCode);

// The binomial kernel through the separable convolution, both passes, edge mode code. Returns 0;
// a failure is thrown as PLErr.
int32_t PLBinomialFilter5(PLImage* image, int32_t code);
// Its half kernel (centre tap first), for callers that filter from one image into another.
struct Kernel1D;
const Kernel1D& BinomialKernel5();

// kernel: tapCount weights in sample order, tapCount = 2 * trunc(radius) + 1. A radius below
// 0.001 does nothing. Returns 0; throws PLErr 5 for a missing image, a NaN radius or a tap count
// that does not match it, 7 for a rule that is not a PLEdgeRule, 1 when scratch memory runs out.
// Half-float images are left unchanged.
int32_t PLSeparableFilterEdges(PLImage* image, float radius, int32_t tapCount, const float* kernel,
                               int32_t horizontalRule, int32_t verticalRule);
