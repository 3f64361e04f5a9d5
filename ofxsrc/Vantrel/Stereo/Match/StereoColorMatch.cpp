// The view colour-match pipeline: the local stage of the stereo match.
#include "StereoColorMatch.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>

#include "ApartValues.h"
#include "LocalColorTransfer.h"
#include "MatchImages.h"
#include "StereoMasks.h"
#include "flow/OpticalFlow.h"
#include "image/ImageAPI.h"
#include "image/core/Dispatch.h"
#include "image/core/QVMem.h"
#include "image/core/WorkingMemory.h"
#include "image/filtering/GaussianBlur.h"
#include "image/filtering/ResampleScale.h"
#include "image/filtering/Resize.h"
#include "image/pixels/ImageLayout.h"
#include "image/pixels/PixelRows.h"
#include "image/pixels/WholeImage.h"
#include "image/pyramids/AlphaFill.h"
#include "image/pyramids/TransferFill.h"
#include "warp/forward/ForwardWarp.h"
#include "warp/inverse/InverseWarp.h"

using namespace stereo;

namespace {

PLImage* NewFloatRGBA(int64_t width, int64_t height) {
  return NewImage(width, height, 4, kPLPixelFloat).release();
}

PLImage* NewByteMask(int64_t width, int64_t height) {
  return NewImage(width, height, 1, kPLPixel8).release();
}

template <class T> void DeleteImage(T*& image) {
  delete image;
  image = nullptr;
}

// A working image made when a step first needs it (and made again by a later run of the same
// matcher after an earlier run released it).
void EnsureFloatRGBA(PLImage*& image, int64_t width, int64_t height) {
  if (!image) image = NewFloatRGBA(width, height);
}

// A float view as its own full-size level: a header of a new level image over the view's pixels,
// where the level would be a plain copy of them (same layout, 0..1); null elsewhere. Only read.
std::unique_ptr<PLImage> ViewAsLevel(PLImage* view, int32_t scaleFactor, int64_t width,
                                     int64_t height) {
  if (scaleFactor != 1 || !view || view->pixelType != kPLPixelFloat || view->channels != 4 ||
      view->width != width || view->height != height || view->bottomUp != 0 ||
      view->rowBytes != width * 16 || !(view->maxValue == 1.0f) || !view->pixels ||
      view->CPUAccessStale())
    return nullptr;
  auto level =
      std::make_unique<PLImage>(view->pixels, width, height, view->rowBytes, 4, kPLPixelFloat, 0);
  if (level->status != 0) return nullptr;
  return level;
}

// Beyond this magnitude a value lies beyond the span of every picture within [-0.5, 1.5], in
// any gamma space the views enter.
constexpr float kFarMagnitude = 4.0f;

// The colour-transfer fill of the aligned view where the mask is set. The fill clamps what it
// fills to [0, 1], unless clampColour is clear (views with values beyond [0, 1], whose
// border the warp leaves uncovered wherever the flow moves it inward by any fraction of a pixel,
// as it does between a view and its own global match: clamped, a dark plate's negatives there
// became 0 and a plate exposed up became 1, and the local difference spread that over the
// picture). Where the guide (the level Target) holds a value beyond kFarMagnitude, a filled value
// is the guide's own instead, as the fill gives it on a guide of one value, so that a plate far
// beyond the bounds (a plateau of 1e4) keeps its values where the warp left the aligned view's
// border uncovered, where the clamp made them 1 and the local difference spread that over the
// plate.
void FillAligned(PLImage* aligned, PLImage* guide, PLImage* mask, int32_t iterations,
                 bool clampColour) {
  PLColorTransferFill(aligned, guide, mask, nullptr, 0, 1, iterations, clampColour);
  if (aligned->pixelType != kPLPixelFloat || guide->pixelType != kPLPixelFloat ||
      aligned->channels != 4 || guide->channels != 4 || mask->pixelType != kPLPixel8 ||
      mask->channels != 1 || mask->width != aligned->width || mask->height != aligned->height ||
      guide->width != aligned->width || guide->height != aligned->height)
    return;
  const int64_t w = aligned->width;
  plpix::ForRowBands(aligned->height, [&](int32_t first, int32_t last) {
    for (int32_t y = first; y <= last; ++y) {
      float* a = reinterpret_cast<float*>(aligned->RawPixelAddress(0, y));
      const float* g = reinterpret_cast<const float*>(guide->RawPixelAddress(0, y));
      const uint8_t* m = mask->RawPixelAddress(0, y);
      for (int64_t x = 0; x < w; ++x, a += 4, g += 4)
        if (m[x] > 128)
          for (int c = 0; c < 3; ++c)
            if (std::fabs(g[c]) > kFarMagnitude) a[c] = g[c];
    }
  });
}

// Exclusion masks enter the flow inverted (255 where the flow may look); the caller's masks are
// turned back however the flow ends.
class InvertedForFlow {
public:
  InvertedForFlow(PLImage* a, PLImage* b) : a_(a), b_(b) {
    if (a_) Check(a_->Invert1Channel());
    if (b_) {
      const int32_t code = b_->Invert1Channel();
      if (code != 0) {
        if (a_) a_->Invert1Channel();
        PLThrow(code);
      }
    }
  }
  ~InvertedForFlow() {
    if (a_) a_->Invert1Channel();
    if (b_) b_->Invert1Channel();
  }
  InvertedForFlow(const InvertedForFlow&) = delete;
  InvertedForFlow& operator=(const InvertedForFlow&) = delete;

private:
  PLImage* a_;
  PLImage* b_;
};

bool UsableFlowMask(const PLImage* mask) {
  return !mask || (mask->pixelType == kPLPixel8 && mask->channels == 1);
}

// A flow that moves no pixel by more than this share of a pixel moves nothing the eye or the
// local difference could tell.
constexpr float kStillFlow = 1.0f / 256.0f;

// Whether two views of one layout hold the same pixels.
bool SameViews(const PLImage& a, const PLImage& b) {
  if (!PLSameLayout(a, b) || !a.pixels || !b.pixels || a.CPUAccessStale() || b.CPUAccessStale())
    return false;
  const size_t row = size_t(a.width) * size_t(a.bytesPerPixel);
  for (int64_t y = 0; y < a.height; ++y)
    if (std::memcmp(a.RawPixelAddress(0, y), b.RawPixelAddress(0, y), row) != 0) return false;
  return true;
}

// FlowWarpView with a step of the caller's between the flow and the warp, which gives the image
// the warp writes (made there, once the flow's memory is free). stillAsCopy: a flow within
// kStillFlow (NaN counting as still, as the warp's own near-zero test counts it) gives a copy of
// A. Between a view and its own global match the flow is a few ten-thousandths of a pixel,
// where the forward warp's mesh, moved inward by them, leaves the first row and column
// uncovered: filled from their neighbours, they differed from the Target by the picture's own
// edges there, which a wide block radius spread over a small frame. Views that are one take no
// flow at all: on bars of light a thousand times brighter than their ground the flow between a
// view and itself reached 0.007 of a pixel, which moved a level value beside a bar by 0.19, and
// the local difference moved the Target's values of 0.5 there by 0.1.
template <class Between>
int32_t FlowThenWarp(PLImage* imageA, PLImage* maskA, PLImage* imageB, PLImage* maskB,
                     PLImage* flow, int32_t proxyLevel, uint8_t inverse, float flowScale,
                     QVIdleAndProgressClass* progress, Between&& between,
                     bool stillAsCopy = false) {
  if (!UsableFlowMask(maskA) || !UsableFlowMask(maskB)) return kPLErrInvalid;
  if (!imageA || !imageB) return kPLErrInvalid;
  try {
    QVIdleAndProgressClass steps(progress);
    if (stillAsCopy && SameViews(*imageA, *imageB)) {
      PLImage* output = between();
      Check(QVCopy(output, imageA));
      return 0;
    }
    if (!maskA && !maskB) {
      Check(inverse ? QVOpticalFlow(flow, imageB, imageA, proxyLevel, &steps, nullptr, nullptr,
                                    flowScale)
                    : QVOpticalFlow(flow, imageA, imageB, proxyLevel, &steps, nullptr, nullptr,
                                    flowScale));
    } else {
      const InvertedForFlow usable(maskA, maskB);
      std::unique_ptr<PLImage> levelA = NewImage(imageA->width, imageA->height, 1, kPLPixel8);
      std::unique_ptr<PLImage> levelB = NewImage(imageA->width, imageA->height, 1, kPLPixel8);
      if (maskA) PLReSampleAndScale(levelA.get(), maskA, 3);
      if (maskB) PLReSampleAndScale(levelB.get(), maskB, 3);
      PLImage* a = maskA ? levelA.get() : nullptr;
      PLImage* b = maskB ? levelB.get() : nullptr;
      Check(inverse ? QVOpticalFlow(flow, imageB, imageA, proxyLevel, &steps, b, a, flowScale)
                    : QVOpticalFlow(flow, imageA, imageB, proxyLevel, &steps, a, b, flowScale));
    }
    // The flow's level images would stay resident through the warp and every later step of the
    // local stage, the largest share of its peak; the next frame's flow makes them again.
    PLReleaseKeptOpticalFlow();
    PLImage* output = between();
    if (stillAsCopy && IsFlowWithin(flow, kStillFlow)) {
      Check(QVCopy(output, imageA));
      return 0;
    }
    return WarpImageByVectors(output, imageA, flow, 1.0f, inverse, &steps);
  } catch (PLErr e) {
    return e;
  }
}

// Makes sure the working memory holds one free stretch for FlowThenWarp's images on views of
// width x height (the flow's level images, and with masks the masks' levels made first) and for
// the image of minBytes that the step between makes once they went.
void ReserveFlowThenWarp(QVWorkingMemory& memory, int64_t width, int64_t height, int32_t proxyLevel,
                         bool masks, uint64_t minBytes) {
  uint64_t flowBytes = QVOpticalFlowWorkingBytes(width, height, proxyLevel, masks);
  if (masks && flowBytes != 0)
    flowBytes += 2 * QVWorkingStretchBytes(QVMemCheckedSize(width, height));
  if (flowBytes > minBytes) {
    try {
      memory.Reserve(flowBytes);
      return;
    } catch (PLErr) {
      // No chunk that large: the image's alone, the flow's images then taking chunks of their
      // own.
    }
  }
  memory.Reserve(minBytes);
}

// A resized level's rows, each value times the factor as the row is made (the float level's
// ScaleValues).
struct ScaledRows {
  PLImage* level;
  float factor;
};

void ScaleRow(void* context, int32_t y, const float* line, int64_t width) {
  const auto& job = *static_cast<const ScaledRows*>(context);
  float* p = reinterpret_cast<float*>(job.level->RawPixelAddress(0, y));
  const float f = job.factor;
  // A pixel a step: the row went out one value at a time, and its stores were the pass's wait.
  using Pixel = float __attribute__((vector_size(16), aligned(4)));
  for (int64_t x = 0; x < width; ++x)
    reinterpret_cast<Pixel*>(p)[x] = reinterpret_cast<const Pixel*>(line)[x] * f;
}

// Whether the resize into the level and the level's ScaleValues by factor both take their CPU
// forms and the scale changes the values, so that the rows may be scaled as they are resized.
bool ScalesRowsAsResized(const PLImage& level, float factor) {
  const double d = static_cast<double>(factor) - 1.0;
  return (d < 0 ? -d : d) >= 1e-6 && std::isfinite(factor) && level.pixelType == kPLPixelFloat &&
         level.channels == 4 && level.pixels && !level.CPUAccessStale() && level.width > 0 &&
         level.height > 0 && OCLDispatch(gOpenCLModeResize) == OCLPath::CPU &&
         OCLDispatch(gOpenCLModeScaleFloat) == OCLPath::CPU;
}

// The part of a value's magnitude within which two values are one value rounded apart.
constexpr float kRoundingFraction = 1.0f / 65536.0f;

// Each colour value of the aligned view beyond kFarMagnitude (or over a level Target's value
// there) that lies within the rounding of that magnitude of the level Target's becomes the
// level Target's. The warp averages a pixel's contributions a few units in the last place off,
// which on a value of a million is a difference of a tenth: blurred, it spread over the pixels
// around it as a colour the MatchTo view does not hold, and a view matched to itself did not
// come back. The blur of a reduced level does the same: the level Target, resized, holds an
// alpha a unit in the last place below 1 where the aligned view holds 1, and made straight
// after the blur, a plateau of 6.3e8 (1e4 in linear light) came out two units apart (128),
// which the local difference carried into the picture beside it. Values within the span are
// left as they are.
void ForgetRoundingOfFarValues(PLImage& aligned, const PLImage& level) {
  if (aligned.pixelType != kPLPixelFloat || level.pixelType != kPLPixelFloat ||
      aligned.channels != 4 || level.channels != 4 || aligned.width != level.width ||
      aligned.height != level.height)
    PLThrow(kPLErrInvalid);
  const int64_t w = aligned.width;
  plpix::ForRowBands(aligned.height, [&](int32_t first, int32_t last) {
    for (int32_t y = first; y <= last; ++y) {
      float* a = reinterpret_cast<float*>(aligned.RawPixelAddress(0, y));
      const float* t = reinterpret_cast<const float*>(level.RawPixelAddress(0, y));
      for (int64_t x = 0; x < w; ++x, a += 4, t += 4)
        for (int c = 0; c < 3; ++c) {
          const float m = std::max(std::fabs(a[c]), std::fabs(t[c]));
          if (m > kFarMagnitude && std::fabs(a[c] - t[c]) <= m * kRoundingFraction) a[c] = t[c];
        }
    }
  });
}

} // namespace

// ---- the matcher --------------------------------------------------------------------------------

void StereoColorMatcher::levelFor(int32_t width, int32_t height, int32_t power, int32_t* levelWidth,
                                  int32_t* levelHeight, int32_t* scaleFactor) {
  int32_t c = static_cast<int32_t>(std::pow(2.0, static_cast<double>(power)));
  int32_t w = width / c;
  int32_t h = height / c;
  if (w < 5 || h < 5) {
    c = 2;
    w = width / 2;
    h = height / 2;
  }
  *levelWidth = w;
  *levelHeight = h;
  *scaleFactor = c;
}

int32_t StereoColorMatcher::allocate(int32_t width, int32_t height, int32_t power,
                                     int32_t localLevel) {
  int32_t w = 0, h = 0, c = 1;
  levelFor(width, height, power, &w, &h, &c);
  // The mask lives as long as the allocation (the level Target goes where a view serves).
  if (allocated && localLevel != kLocalLevelOff && mask && w == levelWidth && h == levelHeight &&
      c == scaleFactor && width == fullWidth_ && height == fullHeight_)
    return 0;
  if (allocated) release();
  levelWidth = w;
  levelHeight = h;
  scaleFactor = c;
  fullWidth_ = width;
  fullHeight_ = height;
  try {
    // Without a local stage nothing is drawn: nothing to allocate. The level views and the
    // aligned view are made by the steps that first write them (a float view at full size serves
    // as its own level: no image is made for it), and every working image is released once no
    // later step reads it, so that the largest images never all live at once.
    if (localLevel != kLocalLevelOff) mask = NewByteMask(w, h);
  } catch (PLErr e) {
    release();
    return e;
  }
  allocated = 1;
  return 0;
}

void StereoColorMatcher::keepLevelImages() {
  DeleteImage(flow);
  DeleteImage(aligned);
  DeleteImage(levelMatchTo);
  DeleteImage(levelTargetCopy);
  DeleteImage(guide);
  DeleteImage(fullTarget);
  DeleteImage(fullResult);
}

void StereoColorMatcher::release() {
  DeleteImage(flow);
  DeleteImage(levelTarget);
  DeleteImage(levelMatchTo);
  DeleteImage(aligned);
  DeleteImage(levelTargetCopy);
  DeleteImage(guide);
  DeleteImage(mask);
  DeleteImage(fullTarget);
  DeleteImage(fullResult);
  allocated = 0;
}

int32_t StereoColorMatcher::run(PLImage* target, PLImage* exclusion, PLImage* matchTo,
                                PLImage* secondMask, PLImage* output, int32_t localLevel,
                                int32_t functionCode, int32_t matteCode, int32_t radius,
                                float mismatchThreshold, float reincludeThreshold,
                                int32_t filterKind, QVIdleAndProgressClass* progress) {
  if (!allocated) return kPLErrNotInitialised;
  if (localLevel == kLocalLevelOff) return 0;
  try {
    QVIdleAndProgressClass steps(progress);
    steps.SetProgress(0.0f);
    const bool aligning =
        functionCode != kFunctionNoAlignment && functionCode != kFunctionNoAlignNoFill;
    // What stands apart from either view's core (a sun, lamps, values far below) takes no part in
    // the local difference, as it takes none in the wider-baseline flow: blurred, one highlight
    // would spread over every pixel within the blur's reach. The Target keeps its own highlights.
    const ApartHold targetHold = ApartHoldOf(*target);
    const ApartHold matchToHold = ApartHoldOf(*matchTo);
    LevelViews views = takeViewsToLevel(target, matchTo, aligning);
    if (aligning) holdLevelViews(targetHold, matchToHold, views);
    steps.SetProgress(0.1f);

    const int32_t alignment =
        alignViews(target, exclusion, secondMask, matteCode, aligning, views, steps);
    if (alignment != 0) return alignment;
    // Nothing after the alignment reads the level MatchTo view, the flow or the MatchTo view.
    DeleteImage(levelMatchTo);
    DeleteImage(flow);
    if (releaseMatchTo && matchTo != target && !PLImagesShareMemory(matchTo, target) &&
        !PLImagesShareMemory(matchTo, output))
      matchTo->FreePixels();
    steps.SetProgress(0.5f);

    // A full-size level Target went once the flow had read it.
    const bool remake = !levelTarget;
    coverAndFillEdges(functionCode);
    const bool reduced = fullWidth_ > aligned->width;
    const float r = static_cast<float>(static_cast<double>(aligned->width) /
                                       static_cast<double>(fullWidth_) * radius);
    std::unique_ptr<PLImage> targetLevel;
    if (remake) targetLevel = takeLevelTargetAgain(target, functionCode, reduced, r);
    levelRead_ = targetLevel ? targetLevel.get() : levelTarget;
    holdApartValues(targetHold, matchToHold, targetLevel);
    ForgetRoundingOfFarValues(*aligned, *levelRead_);
    // The level Target is the fill's guide: only a reduced level's blur or matte refinement
    // changes it, and nothing reads it as it was once the guide changes (the flags are taken
    // first), so no guide image is made and no copy goes into one and back.
    steps.SetProgress(0.6f);

    const int32_t iterations = fillIterations != 0 ? fillIterations : reduced ? 75 : 100;
    if (localLevel == kLocalLevelRefine && mismatchThreshold < 1.0f) {
      refine(exclusion, functionCode, matteCode, r, iterations, mismatchThreshold,
             reincludeThreshold, reduced);
    } else {
      fillHoles(functionCode, r, iterations, reduced);
    }
    steps.SetProgress(0.8f);

    if (functionCode == kFunctionAlignedOnly) {
      alignedAtFullSize();
    } else {
      const bool marked = functionCode == kFunctionMatchToAlpha ||
                          functionCode == kFunctionMismatchToRed ||
                          functionCode == kFunctionMismatchToRed2;
      if (!marked && target->width == fullWidth_ && target->height == fullHeight_ &&
          LocalColorTransferWritesOutput(target, output)) {
        const int32_t transferred =
            transferIntoOutput(target, output, r, reduced, targetLevel, filterKind);
        if (transferred != 0) return transferred;
        steps.SetProgress(1.0f);
        return 0;
      }
      const int32_t transferred = transferIntoResult(target, r, reduced, targetLevel, filterKind);
      if (transferred != 0) return transferred;
      showMask(functionCode);
    }
    steps.SetProgress(0.95f);
    Check(output->RectCopyConvert(0, 0, fullResult, 0, 0, fullResult->width, fullResult->height));
    steps.SetProgress(1.0f);
  } catch (PLErr e) {
    return e;
  }
  return 0;
}

// The flow image and the views at the working level, 0..1. The level Target is read unchanged
// until the views are aligned, so it serves as its own copy there. Until then the flow and the
// warp only read the levels: a float view at full size is read in place of its copy (a 4K float
// copy is 140 MB of fresh pages). A full-size level Target, a plain converting copy of the Target,
// is read by the flow and again only after the aligned view's edge fill: it goes after the flow
// (alignViews) and is made again then (takeLevelTargetAgain), so that it is not resident with
// the warp's or the edge fill's working memory.
StereoColorMatcher::LevelViews StereoColorMatcher::takeViewsToLevel(PLImage* target,
                                                                    PLImage* matchTo,
                                                                    bool aligning) {
  if (aligning && !flow) {
    // At full size the flow runs at half size (proxy level 1).
    const bool full = levelHeight == target->height;
    flow = NewImage(full ? levelWidth / 2 : levelWidth, full ? levelHeight / 2 : levelHeight, 2,
                    kPLPixelFloat)
               .release();
  }
  LevelViews views;
  if (aligning) {
    views.matchTo = ViewAsLevel(matchTo, scaleFactor, levelWidth, levelHeight);
    if (scaleFactor == 1) views.target = ViewAsLevel(target, scaleFactor, levelWidth, levelHeight);
  }
  if (views.matchTo) {
    DeleteImage(levelMatchTo);
  } else {
    EnsureFloatRGBA(levelMatchTo, levelWidth, levelHeight);
  }
  if (views.target) {
    DeleteImage(levelTarget);
  } else {
    EnsureFloatRGBA(levelTarget, levelWidth, levelHeight);
  }
  if (!mask) mask = NewByteMask(levelWidth, levelHeight);
  if (!views.matchTo)
    Check(NormalizeViewToLevel(matchTo, levelMatchTo, scaleFactor, matchTo->pixelType, 1));
  if (!views.target)
    Check(NormalizeViewToLevel(target, levelTarget, scaleFactor, target->pixelType, 1));
  return views;
}

// The aligned view: the level Target itself without alignment, else the MatchTo view moved onto
// the Target by the flow and the forward warp. The warp writes every pixel of the aligned view
// (the pixels it reaches and 0 elsewhere), and on a failure the view is not read. A full-size
// level Target goes once the flow has read it. 0 or the flow's or the warp's code.
int32_t StereoColorMatcher::alignViews(PLImage* target, PLImage* exclusion, PLImage* secondMask,
                                       int32_t matteCode, bool aligning, LevelViews& views,
                                       QVIdleAndProgressClass& steps) {
  if (!aligning) {
    EnsureFloatRGBA(aligned, levelWidth, levelHeight);
    Check(QVCopy(aligned, levelTarget));
    return 0;
  }
  const int32_t proxy = levelWidth == target->width ? 1 : 0;
  const bool masked = exclusion && (matteCode == kMatteFlowOnly || matteCode == kMatteBoth);
  // One place in the working memory, made before the flow, for the flow's images and then the
  // aligned view: the flow's images take theirs within it and leave it whole for the view and
  // the steps after it. Without it the view found the flow's memory cut into many small chunks
  // and took a chunk of its own, and where the flow's images outgrow the view (a reduced level)
  // each made a small chunk of its own: a first render brought in more memory than it used, in
  // chunks too small to bring in on every processor.
  const uint64_t alignedBytes = QVMemCheckedSize(levelHeight, uint64_t(levelWidth) * 16);
  if (!aligned)
    if (QVWorkingMemory* memory = QVLentWorkingMemory(alignedBytes))
      ReserveFlowThenWarp(*memory, levelWidth, levelHeight, proxy, masked, alignedBytes);
  return FlowThenWarp(
      views.matchTo ? views.matchTo.get() : levelMatchTo, masked ? exclusion : nullptr,
      views.target ? views.target.get() : levelTarget, masked ? secondMask : nullptr, flow, proxy,
      0, flowScale, &steps,
      [&] {
        if (scaleFactor == 1) DeleteImage(levelTarget);
        views.target.reset();
        // Made once the flow's images and a full-size level Target went, so that it takes
        // their memory.
        EnsureFloatRGBA(aligned, levelWidth, levelHeight);
        return aligned;
      },
      true);
}

// The aligned view's coverage into the mask (255 where the warp drew) and, where the function
// code asks for it, its edges filled from the covered pixels.
void StereoColorMatcher::coverAndFillEdges(int32_t functionCode) {
  if (functionCode != kFunctionNoEdgeFill && functionCode != kFunctionNoAlignNoFill &&
      functionCode != kFunctionAlignedOnly) {
    if (!CoverageAndStraighten(*aligned, *mask)) {
      Check(QVCopyChannel(mask, 0, aligned, 3));
      Check(QVMultAlpha(aligned, kQVAlphaToStraight));
    }
    // The fill keeps aside only the pixels it rewrites (the API form would copy the whole view
    // first), and with bounded edges it needs no full-size working image: the level Target is
    // made again only after it.
    Check(PLFillNonFullAlpha(aligned, nullptr));
  } else {
    Check(QVCopyChannel(mask, 0, aligned, 3));
  }
}

// The level Target made again after the alignment released it. Where the level Target is blurred
// before the transfer, a float Target serves as the level until then (nothing writes it) and the
// blur makes the level Target from it: no copy first. That float Target is returned; null where
// the level Target was made.
std::unique_ptr<PLImage> StereoColorMatcher::takeLevelTargetAgain(PLImage* target,
                                                                  int32_t functionCode,
                                                                  bool reduced, float r) {
  std::unique_ptr<PLImage> targetLevel;
  if (!reduced && r > 0.0005f && functionCode != kFunctionAlignedOnly)
    targetLevel = ViewAsLevel(target, scaleFactor, levelWidth, levelHeight);
  if (!targetLevel) {
    EnsureFloatRGBA(levelTarget, levelWidth, levelHeight);
    Check(NormalizeViewToLevel(target, levelTarget, scaleFactor, target->pixelType, 1));
  }
  return targetLevel;
}

void StereoColorMatcher::refine(PLImage* exclusion, int32_t functionCode, int32_t matteCode,
                                float r, int32_t iterations, float mismatchThreshold,
                                float reincludeThreshold, bool reduced) {
  QVCalFlagImage(aligned, levelRead_, mask, mismatchThreshold);
  if (matteCode == kMatteRefinementOnly || matteCode == kMatteBoth) {
    // Inside the matte a flagged pixel stays flagged only where its distance stays within the
    // threshold raised by the reinclude threshold.
    std::unique_ptr<PLImage> raised = NewImage(mask->width, mask->height, 1, kPLPixel8);
    std::unique_ptr<PLImage> matte = NewImage(mask->width, mask->height, 1, kPLPixel8);
    Check(QVCopy(raised.get(), mask));
    if (reincludeThreshold > 0.00001f) {
      QVCalFlagImage(aligned, levelRead_, raised.get(), mismatchThreshold + reincludeThreshold);
    }
    if (!exclusion) {
      // Without a mask nothing is excluded.
      Check(matte->ZeroImage());
    } else if (exclusion->width == mask->width && exclusion->height == mask->height) {
      Check(QVCopyChannel(matte.get(), 0, exclusion, 0));
    } else {
      PLReSampleAndScale(matte.get(), exclusion, 3);
    }
    ExcludeMatteFromMask(mask, matte.get(), raised.get());
    if (reduced) {
      Check(QVMultAlpha(levelRead_, kQVAlphaToPremultiplied));
      PLGaussianBlur(aligned, r, 0, 3);
      PLGaussianBlur(levelRead_, r, 0, 3);
      Check(QVMultAlpha(aligned, kQVAlphaToStraight));
      Check(QVMultAlpha(levelRead_, kQVAlphaToStraight));
      ForgetRoundingOfFarValues(*aligned, *levelRead_);
    }
    FillAligned(aligned, levelRead_, mask, iterations, !viewsBeyondUnit);
    return;
  }
  if (functionCode == kFunctionNoAlignNoFill) return;
  if (reduced && r > 0.0005f) {
    PLBlur(aligned, r, 0);
    PLBlur(levelRead_, r, 0);
    Check(QVMultAlpha(aligned, kQVAlphaToStraight));
    Check(QVMultAlpha(levelRead_, kQVAlphaToStraight));
    ForgetRoundingOfFarValues(*aligned, *levelRead_);
  }
  FillAligned(aligned, levelRead_, mask, iterations, !viewsBeyondUnit);
}

void StereoColorMatcher::fillHoles(int32_t functionCode, float r, int32_t iterations,
                                   bool reduced) {
  // 255 now marks the holes the warp left.
  Check(QVInvert1Channel(mask));
  if (functionCode == kFunctionNoAlignNoFill) return;
  if (reduced && r > 0.0005f) {
    PLBlur(levelRead_, r, 0);
    PLBlur(aligned, r, 0);
    ForgetRoundingOfFarValues(*aligned, *levelRead_);
  }
  FillAligned(aligned, levelRead_, mask, iterations, !viewsBeyondUnit);
}

// The aligned view and the level Target held to the ranges of their views' values that do not
// stand apart (where any do). A float Target serving as the level is only read: the level Target
// is made from it, held.
void StereoColorMatcher::holdApartValues(const ApartHold& targetHold, const ApartHold& matchToHold,
                                         std::unique_ptr<PLImage>& targetLevel) {
  HoldApartValues(*aligned, matchToHold);
  if (!targetHold.apart) return;
  if (targetLevel) {
    EnsureFloatRGBA(levelTarget, levelWidth, levelHeight);
    Check(QVCopy(levelTarget, targetLevel.get()));
    targetLevel.reset();
    levelRead_ = levelTarget;
  }
  HoldApartValues(*levelRead_, targetHold);
}

// The level views the flow measures and the warp moves, held to the ranges of their views' values
// that do not stand apart (where any do): a view read in place is copied into its level image
// first. The warp blends each pixel with its neighbours by the flow's fractions, and a flow of a
// hundred-thousandth of a pixel gave a pixel beside values of -3.7e6 a value of -9, which the
// hold after the warp then took to the far end of the range (0.075 off the level Target where
// the views are one).
void StereoColorMatcher::holdLevelViews(const ApartHold& targetHold, const ApartHold& matchToHold,
                                        LevelViews& views) {
  auto hold = [this](std::unique_ptr<PLImage>& view, PLImage*& level, const ApartHold& h) {
    if (!h.apart) return;
    if (view) {
      EnsureFloatRGBA(level, levelWidth, levelHeight);
      Check(QVCopy(level, view.get()));
      view.reset();
    }
    HoldApartValues(*level, h);
  };
  hold(views.matchTo, levelMatchTo, matchToHold);
  hold(views.target, levelTarget, targetHold);
}

// The filled aligned view at full size in the full result, without local transfer.
void StereoColorMatcher::alignedAtFullSize() {
  EnsureFloatRGBA(fullResult, fullWidth_, fullHeight_);
  Check(PLResize(*aligned, *fullResult, 2, 1.0f));
}

// At full size, the aligned view and the level Target blurred by the local radius for the
// transfer (a reduced level's were blurred before the fill); a float Target serving as the level
// (targetLevel) is blurred into the level Target.
void StereoColorMatcher::blurForTransfer(float r, bool reduced,
                                         std::unique_ptr<PLImage>& targetLevel) {
  if (reduced || !(r > 0.0005f)) return;
  PLGaussianBlur(aligned, r, 0, 3);
  if (targetLevel) {
    EnsureFloatRGBA(levelTarget, levelWidth, levelHeight);
    PLGaussianBlurInto(targetLevel.get(), levelTarget, r, 0, 3);
    levelRead_ = levelTarget;
    targetLevel.reset();
  } else {
    PLGaussianBlur(levelTarget, r, 0, 3);
  }
}

// The local transfer straight into the output, where nothing is drawn over the result first: no
// full-size float Target or result, and no conversion pass after. At full size the two blurs
// stream into the transfer band by band: no blurred image is written and read back. 0 or the
// transfer's code.
int32_t StereoColorMatcher::transferIntoOutput(PLImage* target, PLImage* output, float r,
                                               bool reduced, std::unique_ptr<PLImage>& targetLevel,
                                               int32_t filterKind) {
  if (!reduced && r > 0.0005f &&
      LocalColorTransferBlurredToOutput(aligned, levelRead_, target, output, r)) {
    return 0;
  }
  blurForTransfer(r, reduced, targetLevel);
  return LocalColorTransferToOutput(aligned, levelTarget, target, output, filterKind);
}

// The local transfer into the full result, which the displays then draw over. 0 or the
// transfer's code.
int32_t StereoColorMatcher::transferIntoResult(PLImage* target, float r, bool reduced,
                                               std::unique_ptr<PLImage>& targetLevel,
                                               int32_t filterKind) {
  blurForTransfer(r, reduced, targetLevel);
  // A float Target is read as it is; any other is copied into a float image first.
  PLImage* full = target;
  if (target->pixelType != kPLPixelFloat || target->channels != 4 || !target->pixels ||
      target->width != fullWidth_ || target->height != fullHeight_) {
    EnsureFloatRGBA(fullTarget, fullWidth_, fullHeight_);
    Check(QVCopy(fullTarget, target));
    full = fullTarget;
  }
  EnsureFloatRGBA(fullResult, fullWidth_, fullHeight_);
  const int32_t transferred =
      LocalColorTransfer(aligned, levelTarget, full, fullResult, filterKind);
  if (transferred != 0) return transferred;
  DeleteImage(fullTarget);
  return 0;
}

void StereoColorMatcher::showMask(int32_t functionCode) {
  const bool inAlpha = functionCode == kFunctionMatchToAlpha;
  const bool inRed =
      functionCode == kFunctionMismatchToRed || functionCode == kFunctionMismatchToRed2;
  if (!inAlpha && !inRed) return;
  PLImage* full = mask;
  std::unique_ptr<PLImage> resampled;
  if (mask->width != fullResult->width || mask->height != fullResult->height) {
    resampled = NewImage(fullResult->width, fullResult->height, 1, kPLPixel8);
    PLReSampleAndScale(resampled.get(), mask, 3);
    full = resampled.get();
  }
  if (inAlpha) {
    Check(full->Invert1Channel());
    Check(QVCopyChannel(fullResult, 3, full, 0));
    return;
  }
  Check(QVCopyChannel(fullResult, 0, full, 0));
  PLMultiplyChannel(fullResult, 0.7f, 1);
  PLMultiplyChannel(fullResult, 0.7f, 2);
}

// ---- entries ------------------------------------------------------------------------------------

bool StereoColorMatchRuns(int64_t width, int64_t height, int32_t channels, int32_t power,
                          int32_t localLevel) {
  if (localLevel == kLocalLevelOff || channels != 4 || width > INT32_MAX || height > INT32_MAX ||
      power < 0 || power > 30)
    return false;
  int32_t w = 0, h = 0, c = 1;
  StereoColorMatcher::levelFor(static_cast<int32_t>(width), static_cast<int32_t>(height), power, &w,
                               &h, &c);
  return w >= kMinLocalLevelSize && h >= kMinLocalLevelSize;
}

int32_t StereoColorMatch(PLImage* target, PLImage* mask, PLImage* matchTo, PLImage* secondMask,
                         PLImage* output, int32_t localLevel, int32_t functionCode,
                         int32_t matteCode, int32_t power, int32_t radius, float mismatchThreshold,
                         float reincludeThreshold, int32_t filterKind,
                         QVIdleAndProgressClass* progress, bool releaseMatchTo,
                         bool viewsBeyondUnit) {
  if (!target || !matchTo || !output) return kPLErrInvalid;
  if (PLImagesIncompatible(target, matchTo) || PLSizesDiffer(output, target)) {
    return kPLErrIncompatible;
  }
  if (target->channels != 4 || target->width > INT32_MAX || target->height > INT32_MAX) {
    return kPLErrInvalid;
  }
  // The working level is full size divided by 2^power: beyond 2^30 no view has a level.
  if (power < 0 || power > 30) return kPLErrInvalid;
  if (!StereoColorMatchRuns(matchTo->width, matchTo->height, matchTo->channels, power, localLevel))
    return 0;
  const int32_t width = static_cast<int32_t>(matchTo->width);
  const int32_t height = static_cast<int32_t>(matchTo->height);

  static QVMemKeeper<StereoColorMatcher> kept;
  try {
    std::unique_ptr<StereoColorMatcher> matcher(kept.Take());
    if (!matcher) matcher.reset(new StereoColorMatcher);
    Check(matcher->allocate(width, height, power, localLevel));
    matcher->releaseMatchTo = releaseMatchTo;
    matcher->viewsBeyondUnit = viewsBeyondUnit;
    const int32_t result =
        matcher->run(target, mask, matchTo, secondMask, output, localLevel, functionCode, matteCode,
                     radius, mismatchThreshold, reincludeThreshold, filterKind, progress);
    if (result != 0) return result;
    // The full-size images and the aligned view would lift the peak of the next run's earlier
    // steps.
    matcher->keepLevelImages();
    kept.Keep(matcher.release());
    return 0;
  } catch (PLErr e) {
    return e;
  } catch (const std::bad_alloc&) {
    return kPLErrMemory;
  }
}

int32_t FlowWarpView(PLImage* imageA, PLImage* maskA, PLImage* imageB, PLImage* maskB,
                     PLImage* flow, PLImage* output, int32_t proxyLevel, uint8_t inverse,
                     float flowScale, QVIdleAndProgressClass* progress) {
  return FlowThenWarp(imageA, maskA, imageB, maskB, flow, proxyLevel, inverse, flowScale, progress,
                      [output] { return output; });
}

int32_t WarpImageByVectors(PLImage* destination, PLImage* source, PLImage* flow, float amount,
                           uint8_t inverse, QVIdleAndProgressClass* progress) {
  if (!destination || !source || destination->width == 0 || source->width == 0 ||
      destination->height == 0 || source->height == 0 || PLSizesDiffer(destination, source) ||
      !flow || flow->pixelType != kPLPixelFloat) {
    return kPLErrInvalid;
  }
  try {
    const int32_t warped =
        inverse ? ImageInvWarp(destination, source, flow, amount, false, nullptr, 1, false)
                : ImageForwardWarp(destination, source, flow, 1, 1, amount, 1, 1, 1, 1, 1, progress,
                                   nullptr, true, 1, nullptr, false);
    // Both warps answer 0 when they refuse their inputs, leaving the destination unwritten.
    return warped == 0 ? kPLErrInvalid : 0;
  } catch (PLErr e) {
    return e;
  }
}

int32_t NormalizeViewToLevel(PLImage* source, PLImage* level, int32_t scaleFactor,
                             int32_t sourcePixelType, int32_t filterKind) {
  if (scaleFactor == 1) return QVCopy(level, source);
  if (!source || !level) return kPLErrInvalid;
  const float maximum = PLNominalMax(sourcePixelType);
  if (ScalesRowsAsResized(*level, 1.0f / maximum)) {
    // Each resized row is scaled as it is made: the same values without a second pass.
    ScaledRows job{level, 1.0f / maximum};
    PLResizeRowSink sink;
    sink.row = &ScaleRow;
    sink.context = &job;
    return PLResizeRowsCPU(*source, *level, filterKind, 1.0f, sink);
  }
  const int32_t resized = PLResize(*source, *level, filterKind, 1.0f);
  if (resized != 0) return resized;
  if (maximum != 1.0f) return level->ScaleValues(1.0f / maximum);
  return 0;
}

// The aligned view's alpha into the coverage mask and its colour made straight, row by row in one
// pass: the values of the channel copy (alpha x 255 + 0.5, held to 0..255, truncated) and of the
// CPU unpremultiplication. False (nothing written) where either would not take its CPU form on
// these images.
bool CoverageAndStraighten(PLImage& aligned, PLImage& mask) {
  if (aligned.pixelType != kPLPixelFloat || aligned.channels != 4 || !(aligned.maxValue == 1.0f) ||
      mask.pixelType != kPLPixel8 || mask.channels != 1 || !(mask.maxValue == 255.0f) ||
      mask.width != aligned.width || mask.height != aligned.height || !aligned.pixels ||
      !mask.pixels || aligned.CPUAccessStale() || mask.CPUAccessStale() ||
      OCLDispatch(gOpenCLModeCopyCHannelIntoCHannel) != OCLPath::CPU ||
      OCLDispatchShort(gOpenCLModePreMultToNonPreMult))
    return false;
  const int64_t w = aligned.width;
  plpix::ForRowBands(aligned.height, [&](int32_t first, int32_t last) {
    for (int32_t y = first; y <= last; ++y) {
      const float* p = reinterpret_cast<const float*>(aligned.RawPixelAddress(0, y));
      uint8_t* m = mask.RawPixelAddress(0, y);
      for (int64_t x = 0; x < w; ++x, p += 4) {
        const float v = p[3] * 255.0f + 0.5f;
        m[x] = !(v >= 0.0f) ? 0 : v > 255.0f ? 255 : static_cast<uint8_t>(static_cast<int32_t>(v));
      }
      PLUnpremultiplyFloatRowsHere(aligned, y, y);
    }
  });
  return true;
}
