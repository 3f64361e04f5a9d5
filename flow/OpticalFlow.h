#pragma once
// Dense optical flow between two images.
//
// QVOpticalFlow computes one vector per pixel of image A at the proxy resolution (the input size
// divided by 1, 2, 4 or 8): the vector f at pixel x says that A(x) corresponds to B(x + f), in
// pixels of that resolution, x in increasing column and y in increasing row index. Both images
// become pyramids of band-pass grey levels; a gradient solver runs from a coarse level down to
// level 0, each level refining the upsampled estimate of the level above by three Gauss-Newton
// iterations on smoothed structure and mismatch terms, and block-matching propagation
// (VectorAdjust.h) repairs the field between them. Optional 8-bit masks (at least 243 takes part)
// keep excluded pixels out of the terms.
//
// Inside the solver the displacement d pairs A(x) with B(x - d); the result is -d.
#include <cstdint>

#include "image/core/PLImage.h"
#include "image/core/Progress.h"
#include "image/core/QVMem.h"
#include "image/filtering/EdgeModes.h"

// Result: 0, 5 for unusable arguments (nothing computed, flowOut untouched), or the PLErr that
// stopped the computation (1 out of memory, 6 aborted through progress; flowOut untouched).
// flowOut: two-channel float image of the proxy size. imageA, imageB: one size, pixel type and
// channel count (8-bit, 16-bit or float with maximum 1; one, three or four channels).
// maskA, maskB: optional one-channel 8-bit images of the input size. scale (finite) sets the
// coarsest level used: 1 starts at the top level, each halving starts two levels lower.
// Never throws.
int32_t QVOpticalFlow(PLImage* flowOut, PLImage* imageA, PLImage* imageB, int32_t proxyLevel,
                      QVIdleAndProgressClass* progress, PLImage* maskA, PLImage* maskB,
                      float scale);

// Whether QVOpticalFlow measures images of width x height at the proxy level: its level 0 (the
// size divided by 1, 2, 4 or 8) must be at least 2 pixels each way, so a half-size flow needs 4.
// A caller whose images are smaller has no flow to ask for.
bool QVOpticalFlowMeasures(int64_t width, int64_t height, int32_t proxyLevel);

// The working memory that the level images of QVOpticalFlow on images of width x height take
// from a memory lent to its thread (the QVWorkingStretchBytes of each that the memory serves),
// all made before it reads the images: what a caller reserves (QVWorkingMemory::Reserve) so that
// they share one chunk. With masks, the levels of the masks too. 0 for a size the flow refuses.
uint64_t QVOpticalFlowWorkingBytes(int64_t width, int64_t height, int32_t proxyLevel, bool masks);

// Frees the flow object that QVOpticalFlow keeps between calls with its level images (the next
// call allocates them anew), for a caller whose later steps need the memory more than the next
// flow needs warm pages. A flow running meanwhile on another thread holds its object outside the
// keeper and keeps it.
void PLReleaseKeptOpticalFlow();

// One flow computation: the pyramids of both images and the solver working on them.
class PLOpticalFlowUChar : public QVMem {
public:
  PLOpticalFlowUChar() = default;
  virtual ~PLOpticalFlowUChar() { release(); }
  PLOpticalFlowUChar(const PLOpticalFlowUChar&) = delete;
  PLOpticalFlowUChar& operator=(const PLOpticalFlowUChar&) = delete;

  // Sizes the levels for an input of width x height and allocates every level image. Proxy
  // levels outside 0..3 and a level 0 narrower or lower than 2 pixels are refused (5). A
  // failure frees everything, is kept in error and is thrown when throwOnFail is 1.
  void init(int32_t throwOnFail, int32_t width, int32_t height, int32_t proxyLevel,
            int32_t constraintFlag, int32_t maskFlag, int32_t minLevelSize);
  void release();

  // Band-pass grey pyramid of image into levels (grey A or grey B).
  void buildImagePyramid(PLImage** levels, PLImage* image, bool enhanceEdges, bool gamma,
                         PLImage* edgeMask, bool latLong, bool addAlpha);
  // 0/1 pyramid of an 8-bit one-channel mask into levels (mask A or mask B).
  void buildMaskPyramid(PLImage** levels, PLImage* mask, bool latLong);

  void computeFlow(PLImage* flowOut, PLImage* imageA, PLImage* imageB, bool skipAdjust,
                   QVIdleAndProgressClass* progress, bool enhanceEdges, bool gamma, bool latLong,
                   bool addAlpha);
  void solveCoarseToFine(PLImage* flowOut, bool skipAdjust, QVIdleAndProgressClass* progress,
                         bool latLong);

  // Fields, in the order of the data model. Arrays hold one image per level.
  int32_t proxyLevel = 0;
  PLImage** aTerms = nullptr;            // 3 channels: gx^2, gx gy, gy^2 of grey A, smoothed
  PLImage** bTerms = nullptr;            // 2 channels: mismatch terms, smoothed
  PLImage** greyB = nullptr;             // 1 channel: band-pass grey of image B
  PLImage** greyA = nullptr;             // 1 channel: band-pass grey of image A
  PLImage** displacement = nullptr;      // 2 channels: d of the level
  PLImage** constraintVectors = nullptr; // 2 channels, with the constraint flag
  PLImage** constraintWeights = nullptr; // 1 channel, with the constraint flag
  PLImage** maskA = nullptr;             // 1 channel 0/1, with the mask flag
  PLImage** maskB = nullptr;
  PLImage** gradients = nullptr; // 2 channels: gx, gy of grey A
  PLImage** scratch = nullptr;   // 1 channel: low-pass while the pyramids are built
  int32_t error = 0;
  int32_t levelCount = 0;
  int32_t constraintFlag = 0;
  int32_t maskFlag = 0;
  int32_t width0 = 0;
  int32_t height0 = 0;
  int32_t lastX0 = 0;
  int32_t lastY0 = 0;
  int32_t startLevel = 0;
  int32_t minLevelSize = 2;
  float scale = 1.0f;
  int32_t fullWidth = 0;
  int32_t fullHeight = 0;
  uint8_t lumaInput = 0;

private:
  int32_t EdgeMode(bool latLong) const { return latLong ? kPLEdgeLatLong : kPLEdgeBounded; }
  // One-channel float image k (0 full size, 1 half, 2 quarter) of the halving steps in front of
  // level 0, width x height, kept with the object for the next pyramid.
  PLImage* ProxyStep(int32_t k, int64_t width, int64_t height);
  PLImage* proxySteps[3] = {nullptr, nullptr, nullptr};
  void ReportSizeMismatch(const PLImage* image) const;
};

// The level-0 size for a proxy level: each side divided by 2, 4 or 8 for 1, 2, 3 (truncating).
void FlowLevelZeroSize(int32_t width, int32_t height, int32_t proxyLevel, int32_t* w0, int32_t* h0);

// The solver's start level and the share of its estimate that is kept, from the scale:
// c = log2(scale^2) + levelCount; below 0: level 0 with nothing kept; from levelCount on: the
// top level, all kept; else floor(c) keeping c - floor(c). False when c is NaN.
bool FlowStartLevel(float scale, int32_t levelCount, int32_t* startLevel, float* factor);
