// The flow object: level sizes, allocation, pyramids, the entry and the coarse-to-fine solver.
#include "OpticalFlow.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "FlowDispatch.h"
#include "FlowImages.h"
#include "FlowOps.h"
#include "VectorAdjust.h"
#include "image/core/WorkingMemory.h"
#include "image/filtering/GaussianBlur.h"
#include "image/filtering/ResampleScale.h"
#include "image/filtering/SubsampleFilter.h"

namespace {

using ImagePtr = std::unique_ptr<PLImage>;

// A one-channel float temporary; allocation failures are thrown.
ImagePtr NewFloatImage(int64_t width, int64_t height) {
  ImagePtr image(new PLImage(0, width, height, 1, kPLPixelFloat, 0));
  image->ThrowIfFailed();
  return image;
}

PLImage** NewLevelArray(int32_t count) {
  void* p = QVMemAlloc(QVMemCheckedSize(static_cast<uint64_t>(count), sizeof(PLImage*)));
  std::memset(p, 0, static_cast<size_t>(count) * sizeof(PLImage*));
  return static_cast<PLImage**>(p);
}

void FreeLevelArray(PLImage**& levels, int32_t count) {
  if (!levels) return;
  for (int32_t i = 0; i < count; ++i) delete levels[i];
  QVMemFree(levels);
  levels = nullptr;
}

// True where every step of a pyramid build runs its CPU form (no device is bound) with bounded
// edges: the streamed forms of its steps then stand in for them.
bool OnCPUWithBoundedEdges(int32_t edgeMode) {
  return edgeMode == kPLEdgeBounded && !(gDeviceManager && DeviceManager::CurrentDevice());
}

// The count of levels of a level 0 of w0 x h0: halvings while both sides stay at least 3 and
// minLevelSize.
int32_t LevelCount(int32_t w0, int32_t h0, int32_t minLevelSize) {
  int32_t count = 1;
  for (int32_t f = w0 / 2, g = h0 / 2; f >= minLevelSize && g >= minLevelSize && f >= 3 && g >= 3;
       f /= 2, g /= 2)
    ++count;
  return count;
}

// The size of the level after one of w x h.
void NextLevelSize(int64_t& w, int64_t& h) {
  w = w / 2 > 2 ? w / 2 : 2;
  h = h / 2 > 2 ? h / 2 : 2;
}

// The channels of the level images init makes at each level, in its order: grey B, grey A,
// gradients, scratch, A terms, B terms, displacement; with the mask flag, the two masks.
constexpr int32_t kLevelImageChannels[] = {1, 1, 2, 1, 3, 2, 2};
constexpr int32_t kMaskImageChannels[] = {1, 1};

// Mask values 0..255 to 0..1.
constexpr float kMaskScale = 0.003921569f;

} // namespace

void FlowLevelZeroSize(int32_t width, int32_t height, int32_t proxyLevel, int32_t* w0,
                       int32_t* h0) {
  int32_t divisor = 1;
  if (proxyLevel == 1)
    divisor = 2;
  else if (proxyLevel == 2)
    divisor = 4;
  else if (proxyLevel == 3)
    divisor = 8;
  *w0 = width / divisor;
  *h0 = height / divisor;
}

bool FlowStartLevel(float scale, int32_t levelCount, int32_t* startLevel, float* factor) {
  const float c = std::log(scale * scale) / std::log(2.0f) + static_cast<float>(levelCount);
  if (std::isnan(c)) return false;
  if (c < 0.0f) {
    *startLevel = 0;
    *factor = 0.0f;
  } else if (c >= static_cast<float>(levelCount)) {
    *startLevel = levelCount - 1;
    *factor = 1.0f;
  } else {
    const float whole = std::floor(c);
    *startLevel = static_cast<int32_t>(whole);
    *factor = c - whole;
  }
  return true;
}

// ---- Object ---------------------------------------------------------------------------------

void PLOpticalFlowUChar::init(int32_t throwOnFail, int32_t width, int32_t height, int32_t proxy,
                              int32_t constraints, int32_t masks, int32_t minimumLevelSize) {
  // The same sizes again (the next frame of a clip): the level images stay. Every level is
  // written before it is read, so what the last computation left in them does not matter.
  if (aTerms && error == 0 && width == fullWidth && height == fullHeight && proxy == proxyLevel &&
      constraints == constraintFlag && masks == maskFlag && minimumLevelSize == minLevelSize) {
    lumaInput = 0;
    scale = 1.0f;
    startLevel = levelCount - 1;
    return;
  }
  release();
  error = 0;
  lumaInput = 0;
  proxyLevel = proxy;
  fullWidth = width;
  fullHeight = height;
  scale = 1.0f;
  try {
    // Other proxy levels would leave level 0 unwritten; a level 0 below 2 pixels has no
    // neighbour for its gradients or its upsampling.
    if (proxy < 0 || proxy > 3) PLThrow(kPLErrInvalid);
    FlowLevelZeroSize(width, height, proxy, &width0, &height0);
    if (width0 < 2 || height0 < 2) PLThrow(kPLErrInvalid);
    lastX0 = width0 - 1;
    lastY0 = height0 - 1;
    minLevelSize = minimumLevelSize;

    levelCount = LevelCount(width0, height0, minimumLevelSize);
    startLevel = levelCount - 1;
    constraintFlag = constraints;
    maskFlag = masks;

    aTerms = NewLevelArray(levelCount);
    bTerms = NewLevelArray(levelCount);
    greyB = NewLevelArray(levelCount);
    greyA = NewLevelArray(levelCount);
    gradients = NewLevelArray(levelCount);
    scratch = NewLevelArray(levelCount);
    displacement = NewLevelArray(levelCount);
    if (constraintFlag) {
      constraintVectors = NewLevelArray(levelCount);
      constraintWeights = NewLevelArray(levelCount);
    }
    if (maskFlag) {
      maskA = NewLevelArray(levelCount);
      maskB = NewLevelArray(levelCount);
    }

    int64_t w = width0, h = height0;
    auto allocate = [&](PLImage** levels, int32_t i, int32_t channels) {
      levels[i] = new PLImage(0, w, h, channels, kPLPixelFloat, 0);
      levels[i]->ThrowIfFailed();
    };
    for (int32_t i = 0; i < levelCount; ++i) {
      allocate(greyB, i, 1);
      allocate(greyA, i, 1);
      allocate(gradients, i, 2);
      allocate(scratch, i, 1);
      allocate(aTerms, i, 3);
      allocate(bTerms, i, 2);
      allocate(displacement, i, 2);
      if (constraintFlag) {
        allocate(constraintVectors, i, 2);
        allocate(constraintWeights, i, 1);
      }
      if (maskFlag) {
        allocate(maskA, i, 1);
        allocate(maskB, i, 1);
      }
      NextLevelSize(w, h);
    }
  } catch (PLErr e) {
    release();
    error = e;
    if (throwOnFail == 1) throw;
  }
}

bool QVOpticalFlowMeasures(int64_t width, int64_t height, int32_t proxyLevel) {
  if (width < 0 || height < 0 || width > INT32_MAX || height > INT32_MAX || proxyLevel < 0 ||
      proxyLevel > 3)
    return false;
  int32_t w0 = 0, h0 = 0;
  FlowLevelZeroSize(static_cast<int32_t>(width), static_cast<int32_t>(height), proxyLevel, &w0,
                    &h0);
  return w0 >= 2 && h0 >= 2;
}

uint64_t QVOpticalFlowWorkingBytes(int64_t width, int64_t height, int32_t proxyLevel, bool masks) {
  if (!QVOpticalFlowMeasures(width, height, proxyLevel)) return 0;
  int32_t w0 = 0, h0 = 0;
  FlowLevelZeroSize(static_cast<int32_t>(width), static_cast<int32_t>(height), proxyLevel, &w0,
                    &h0);
  uint64_t total = 0;
  int64_t w = w0, h = h0;
  // As QVOpticalFlow makes them: no constraints, levels down to 2 pixels.
  for (int32_t i = LevelCount(w0, h0, 2); i > 0; --i, NextLevelSize(w, h)) {
    // A level whose A terms (three channels, its largest image) no allocation holds: the flow
    // fails before it reads anything.
    const uint64_t pixels = uint64_t(w) * uint64_t(h);
    if (pixels > kQVMemMaxAlloc / (3 * sizeof(float))) return 0;
    auto add = [&](const auto& images) {
      for (const int32_t channels : images)
        if (const uint64_t bytes = pixels * sizeof(float) * uint64_t(channels);
            bytes >= kQVWorkingMemoryMinBytes)
          total += QVWorkingStretchBytes(bytes);
    };
    add(kLevelImageChannels);
    if (masks) add(kMaskImageChannels);
  }
  return total;
}

void PLOpticalFlowUChar::release() {
  for (PLImage*** levels : {&aTerms, &bTerms, &greyB, &greyA, &displacement, &constraintVectors,
                            &constraintWeights, &maskA, &maskB, &gradients, &scratch})
    FreeLevelArray(*levels, levelCount);
  for (PLImage*& step : proxySteps) {
    delete step;
    step = nullptr;
  }
}

PLImage* PLOpticalFlowUChar::ProxyStep(int32_t k, int64_t width, int64_t height) {
  PLImage*& step = proxySteps[k];
  if (step && (step->width != width || step->height != height)) {
    delete step;
    step = nullptr;
  }
  if (!step) step = NewFloatImage(width, height).release();
  return step;
}

void PLOpticalFlowUChar::ReportSizeMismatch(const PLImage* image) const {
  int32_t w0, h0;
  FlowLevelZeroSize(static_cast<int32_t>(image->width), static_cast<int32_t>(image->height),
                    proxyLevel, &w0, &h0);
  if (w0 != width0 || h0 != height0) std::fputs(kFlowSizeMessage, stderr);
}

// ---- Pyramids -------------------------------------------------------------------------------

void PLOpticalFlowUChar::buildImagePyramid(PLImage** levels, PLImage* image, bool enhanceEdges,
                                           bool gamma, PLImage* edgeMask, bool latLong,
                                           bool addAlpha) {
  if (!levels || !image || levelCount < 1) PLThrow(kPLErrInvalid);
  const int32_t e = EdgeMode(latLong);
  ReportSizeMismatch(image);
  const bool luma = lumaInput != 0;
  if (proxyLevel == 0) {
    PLImageCopy1FloatFromChans(levels[0], image, luma, addAlpha);
  } else {
    // Halve step by step: low-pass, then resample into the next smaller image. On the CPU with
    // bounded edges the first step streams from the image itself, without its full-size grey.
    const bool streamed = OnCPUWithBoundedEdges(e);
    PLImage* chain[4] = {nullptr, nullptr, nullptr, nullptr};
    for (int32_t k = streamed ? 1 : 0; k < proxyLevel; ++k)
      chain[k] = ProxyStep(k, image->width >> k, image->height >> k);
    chain[proxyLevel] = levels[0];
    if (streamed) {
      PLGreyFilterAndHalveCPU(chain[1], image, luma, addAlpha);
    } else {
      PLImageCopy1FloatFromChans(chain[0], image, luma, addAlpha);
      PLSubSampleFilter(chain[0], e);
      PLReSampleAndScale(chain[1], chain[0], e);
    }
    for (int32_t k = 1; k < proxyLevel; ++k) {
      PLSubSampleFilter(chain[k], e);
      PLReSampleAndScale(chain[k + 1], chain[k], e);
    }
  }
  if (gamma) PLImageEnhanceGamma(levels[0], 2.2f);
  if (enhanceEdges) PLImageEnhanceEdges(levels[0], gradients[0], edgeMask, e);

  // Each level keeps its detail G - L(G); the low-pass L(G) resampled is the next level's G.
  if (OnCPUWithBoundedEdges(e)) {
    // In one pass per level, the detail into the level's scratch image, which then trades
    // places with it (both are the object's, of one size, top-down).
    for (int32_t i = 0; i < levelCount; ++i) {
      PLBandPassAndHalveCPU(scratch[i], levels[i], i + 1 < levelCount ? levels[i + 1] : nullptr);
      std::swap(levels[i], scratch[i]);
    }
    return;
  }
  for (int32_t i = 1; i < levelCount; ++i) {
    PLSubSampleFilterAndDecrement(scratch[i - 1], levels[i - 1], e);
    PLReSampleAndScale(levels[i], scratch[i - 1], e);
  }
  PLSubSampleFilterAndDecrement(scratch[levelCount - 1], levels[levelCount - 1], e);
}

void PLOpticalFlowUChar::buildMaskPyramid(PLImage** levels, PLImage* mask, bool latLong) {
  if (!levels || !mask || levelCount < 1) PLThrow(kPLErrInvalid);
  const int32_t e = EdgeMode(latLong);
  ReportSizeMismatch(mask);
  {
    PLImage* chain[4] = {nullptr, nullptr, nullptr, nullptr};
    for (int32_t k = 0; k < proxyLevel; ++k)
      chain[k] = ProxyStep(k, mask->width >> k, mask->height >> k);
    chain[proxyLevel] = levels[0];
    PLImageCopy1FloatFromChans(chain[0], mask, false, false);
    flowimg::ThrowIfCode(chain[0]->ScaleValues(kMaskScale));
    PLImageClampCoverage(chain[0]);
    for (int32_t k = 0; k < proxyLevel; ++k) {
      PLSubSampleFilter(chain[k], e);
      PLReSampleAndScale(chain[k + 1], chain[k], e);
      PLImageClampCoverage(chain[k + 1]);
    }
  }
  // Coarser levels keep 1 only where the low-passed finer level is at least 0.95, so excluded
  // areas grow by about a pixel per level. The level's scratch image serves as the temporary.
  for (int32_t i = 1; i < levelCount; ++i) {
    PLImage* previous = levels[i - 1];
    PLImage* temporary = scratch[i - 1];
    flowimg::ThrowIfCode(
        temporary->RectCopy(0, 0, previous, 0, 0, previous->width, previous->height));
    PLSubSampleFilter(temporary, e);
    PLReSampleAndScale(levels[i], temporary, e);
    PLImageClampCoverage(levels[i]);
  }
}

// ---- Driver ---------------------------------------------------------------------------------

void PLOpticalFlowUChar::computeFlow(PLImage* flowOut, PLImage* imageA, PLImage* imageB,
                                     bool skipAdjust, QVIdleAndProgressClass* progress,
                                     bool enhanceEdges, bool gamma, bool latLong, bool addAlpha) {
  if (!imageA || !imageB || imageA->width != imageB->width || imageA->height != imageB->height ||
      imageA->channels != imageB->channels || imageA->pixelType != imageB->pixelType ||
      imageA->pixelType < kPLPixel8 || imageA->pixelType > kPLPixelHalf) {
    std::fputs(kFlowIncompatibleMessage, stderr);
    PLThrow(kPLErrInvalid);
  }
  // The result is copied over the level-0 size at the end: an output of another size or layout
  // is refused before any work rather than written out of its bounds.
  if (flowOut && (flowOut->width != width0 || flowOut->height != height0 ||
                  flowOut->channels != 2 || flowOut->pixelType != kPLPixelFloat)) {
    std::fputs(kFlowIncompatibleMessage, stderr);
    PLThrow(kPLErrInvalid);
  }
  ReportSizeMismatch(imageA);
  buildImagePyramid(greyB, imageB, enhanceEdges, gamma, nullptr, latLong, addAlpha);
  buildImagePyramid(greyA, imageA, enhanceEdges, gamma, nullptr, latLong, addAlpha);
  solveCoarseToFine(flowOut, skipAdjust, progress, latLong);
}

// ---- Solver ---------------------------------------------------------------------------------

void PLOpticalFlowUChar::solveCoarseToFine(PLImage* flowOut, bool skipAdjust,
                                           QVIdleAndProgressClass* progress, bool latLong) {
  if (levelCount < 1 || !greyA || !displacement) PLThrow(kPLErrInvalid);
  QVIdleAndProgressClass prog(progress);
  const int32_t e = EdgeMode(latLong);

  double total = 0.0;
  for (int32_t i = 0; i < levelCount; ++i)
    total += 3.0 * static_cast<double>(greyA[i]->width) * static_cast<double>(greyA[i]->height);

  float factor;
  if (!FlowStartLevel(scale, levelCount, &startLevel, &factor)) PLThrow(kPLErrInvalid);

  flowimg::ThrowIfCode(displacement[startLevel]->ZeroImage());
  bool clearing = true;
  double done = 0.0;

  auto constrain = [&](int32_t f) {
    if (constraintFlag)
      PLImageUserAdjustD(displacement[f], constraintVectors[f], constraintWeights[f]);
  };
  auto adjust = [&](int32_t f) {
    // The level's scratch image is free once the pyramids exist; the passes keep costs in it.
    OCLAdjustVectors(greyA[f], greyB[f], displacement[f], maskFlag ? maskA[f] : nullptr,
                     maskFlag ? maskB[f] : nullptr, latLong, &prog, scratch[f]);
  };

  for (int32_t f = startLevel; f >= 0; --f) {
    PLImage* disp = displacement[f];
    constrain(f);
    if (maskFlag) {
      PLImageCalcGrad(gradients[f], greyA[f], e);
      prog.Idle();
      PLImageUserCAdjust(gradients[f], maskA[f]);
      PLImageCalcA(aTerms[f], gradients[f]);
      prog.Idle();
    } else {
      PLImageCalcGradAndA(gradients[f], aTerms[f], greyA[f], e);
    }
    PLBlurWithEdgeMode(aTerms[f], 7.0f, kBlurBoth, e);
    prog.Idle();
    prog.Idle();

    for (int32_t k = 0; k < 3; ++k) {
      PLImageCalcB(bTerms[f], greyA[f], greyB[f], gradients[f], disp, maskFlag,
                   maskFlag ? maskB[f] : nullptr, maskFlag ? maskA[f] : nullptr, e);
      prog.Idle();
      PLBlurWithEdgeMode(bTerms[f], 7.0f, kBlurBoth, e);
      prog.Idle();
      PLImageCalcNewDisp(f, disp, aTerms[f], bTerms[f], greyA[f], greyB[f]);
      prog.Idle();
      PLBlurWithEdgeMode(disp, 5.0f, kBlurBoth, e);
      prog.Idle();
      if (k == 1 && f == 0) {
        if (!skipAdjust) adjust(0);
        constrain(0);
      }
    }
    if (f != 0 && !skipAdjust) adjust(f);
    constrain(f);

    if (clearing && (!constraintFlag || !AnyNonZero(constraintWeights, f))) {
      if (AllVectorsOutside(disp))
        flowimg::ThrowIfCode(disp->ZeroImage());
      else
        clearing = false;
    }
    if (constraintFlag && (disp->width < 4 || disp->height <= 3) &&
        !AnyNonZero(constraintWeights, f))
      flowimg::ThrowIfCode(disp->ZeroImage());
    if (f == startLevel) flowimg::ThrowIfCode(disp->ScaleValues(factor));
    if (f >= 1) PLReSampleAndScaleVectors(f, displacement[f - 1], disp, e);

    done += static_cast<double>(greyA[f]->width) * static_cast<double>(greyA[f]->height);
    prog.SetProgress(static_cast<float>(done / total));
  }

  flowimg::ThrowIfCode(displacement[0]->ScaleFloat(-1.0f));
  if (flowOut && flowOut != displacement[0])
    flowimg::ThrowIfCode(flowOut->RectCopy(0, 0, displacement[0], 0, 0, width0, height0));
}

// ---- Entry ----------------------------------------------------------------------------------

namespace {

bool UsableMask(const PLImage* mask, const PLImage* image) {
  return mask->pixelType == kPLPixel8 && mask->width == image->width &&
         mask->height == image->height && mask->channels == 1;
}

bool HasPixels(const PLImage* image) {
  return image->pixels || image->width == 0 || image->height == 0;
}

// The flow object of the last call, with its level images, serves the next call of the same
// size; a concurrent call builds its own.
QVMemKeeper<PLOpticalFlowUChar> gKeptFlow;

} // namespace

void PLReleaseKeptOpticalFlow() { gKeptFlow.Release(); }

int32_t QVOpticalFlow(PLImage* flowOut, PLImage* imageA, PLImage* imageB, int32_t proxyLevel,
                      QVIdleAndProgressClass* progress, PLImage* maskA, PLImage* maskB,
                      float scale) {
  QVIdleAndProgressClass prog(progress);
  if (!imageA || !imageB || !flowOut) return kPLErrInvalid;
  if (imageA->pixelType != imageB->pixelType || imageA->channels != imageB->channels ||
      imageA->width != imageB->width || imageA->height != imageB->height)
    return kPLErrInvalid;
  if (maskA && !UsableMask(maskA, imageA)) return kPLErrInvalid;
  if (maskB && !UsableMask(maskB, imageB)) return kPLErrInvalid;
  if (flowOut->pixelType != kPLPixelFloat || flowOut->channels != 2) return kPLErrInvalid;
  // Inputs without a grey rule would leave the grey levels unwritten.
  if (imageA->pixelType == kPLPixelFloat &&
      (imageA->maxValue != 1.0f || imageB->maxValue != 1.0f)) {
    std::fputs(kFlowFloatRangeMessage, stderr);
    return kPLErrInvalid;
  }
  if (imageA->pixelType < kPLPixel8 || imageA->pixelType > kPLPixelFloat || imageA->channels < 1 ||
      imageA->channels > 4 || imageA->channels == 2) {
    std::fputs(kFlowIncompatibleMessage, stderr);
    return kPLErrInvalid;
  }
  if (imageA->width > INT32_MAX || imageA->height > INT32_MAX || std::isnan(scale) ||
      !HasPixels(imageA) || !HasPixels(imageB) || !HasPixels(flowOut) ||
      (maskA && !HasPixels(maskA)) || (maskB && !HasPixels(maskB)))
    return kPLErrInvalid;

  QVMemKeeper<PLOpticalFlowUChar>& kept = gKeptFlow;
  std::unique_ptr<PLOpticalFlowUChar> object(kept.Take());
  try {
    if (!object) object.reset(new PLOpticalFlowUChar);
    PLOpticalFlowUChar& flow = *object;
    const int32_t masks = maskA || maskB ? 1 : 0;
    flow.init(1, static_cast<int32_t>(imageA->width), static_cast<int32_t>(imageA->height),
              proxyLevel, 0, masks, 2);
    flow.scale = scale;
    if (flow.displacement[0]->width != flowOut->width ||
        flow.displacement[0]->height != flowOut->height) {
      kept.Keep(object.release());
      return kPLErrInvalid;
    }
    if (masks) {
      const float one = 1.0f;
      for (auto [levels, mask] : {std::pair{flow.maskA, maskA}, std::pair{flow.maskB, maskB}}) {
        if (mask)
          flow.buildMaskPyramid(levels, mask, false);
        else
          for (int32_t i = 0; i < flow.levelCount; ++i) flowimg::ThrowIfCode(levels[i]->Fill(&one));
      }
    }
    flow.computeFlow(flowOut, imageA, imageB, false, &prog, false, false, false, false);
  } catch (PLErr e) {
    return e;
  } catch (const std::bad_alloc&) {
    return kPLErrMemory;
  }
  kept.Keep(object.release());
  return 0;
}
