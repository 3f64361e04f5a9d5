// VantrelColorPlus match: the Source moved towards the Reference by the chosen transfer method,
// inside the masks of both sides, with the darkest and lightest filter, the blends of the
// Source's hue, saturation and luminance and the shadows and highlights adjustments. Also the
// shape readers and the mask routine that the two views share with the match, so that a view
// shows exactly the mask the match uses.
#include <algorithm>
#include <cmath>
#include <memory>

#include "ColorPlusMatchSteps.h"
#include "ColorPlusParamNames.h"
#include "VantrelColorPlusPlugin.h"
#include "colour/ColourCorrection.h"
#include "colour/ColourOps.h"
#include "colour/ColourTransferEntry.h"
#include "framework/EffectParams.h"
#include "image/ImageAPI.h"
#include "image/core/PLErr.h"
#include "image/core/Progress.h"
#include "image/pixels/PixelOps.h"
#include "image/statistics/GlobalTransfer.h"
#include "ofxsrc/Vantrel/Common/ColourFinish.h"
#include "ofxsrc/Vantrel/Common/ColourOverlay.h"
#include "ofxsrc/Vantrel/Common/ColourPlugins.h"
#include "ofxsrc/Vantrel/Common/ColourRender.h"
#include "ofxsrc/Vantrel/Common/PointwiseMatch.h"

using namespace colorplus;

namespace {

// Controls below this magnitude are off.
constexpr double kActive = 0.001;
bool Active(double v) { return v > kActive || v < -kActive; }

} // namespace

namespace colorplus_match {

LibraryTransfer LibraryTransferOf(TransferMethod method) {
  switch (method) {
  case TransferMethod::kMeanShift: return {kQVTransferMeanShift, kPLSpaceRGB};
  case TransferMethod::kGainOffset: return {kQVTransferGainOffset, kPLSpaceRGB};
  case TransferMethod::kHistogramLab: return {kQVTransferHistogram, kPLSpaceLab};
  case TransferMethod::kHistogramRgb: return {kQVTransferHistogram, kPLSpaceRGB};
  default: return {kQVTransferNone, kPLSpaceRGB};
  }
}

void ProgressSteps::add(float step) {
  if (!progress) return;
  value += step;
  progress->SetProgress(value);
}

void ApplySideMask(PLImage& image, const SideMask& mask, ProgressSteps& progress) {
  const ShapeCorners& c = mask.corners;
  switch (mask.shape) {
  case kShapeCircle: {
    // The library's radius is a fraction of half the diagonal: the circle's radius becomes the
    // chosen fraction of the larger side.
    const float w = static_cast<float>(image.width);
    const float h = static_cast<float>(image.height);
    const float diagonal = std::sqrt(w * w + h * h);
    const double larger = static_cast<double>(std::max(image.width, image.height));
    const double radius = mask.radius * 2.0 * (larger * 0.5 / (diagonal * 0.5));
    Check(DrawCircularRingsAlpha(&image, static_cast<float>(radius), 0.0f,
                                 static_cast<float>(mask.centerX),
                                 static_cast<float>(mask.centerY)));
    progress.add(0.02f);
    if (mask.invert) Check(InvertAlpha(&image));
    progress.add(0.02f);
    break;
  }
  case kShapeWindow:
    Check(QVWindowMask(&image, c.topLeft[0], c.bottomRight[0], c.topLeft[1], c.bottomRight[1],
                       mask.invert, 1));
    progress.add(0.02f);
    break;
  case kShapeQuad: {
    std::unique_ptr<PLImage> region =
        vantrel::NewImage(image.width, image.height, 1, image.pixelType);
    Check(region->ZeroImage());
    Check(QVQuadMask(region.get(), c.topRight[0], c.bottomRight[0], c.bottomLeft[0], c.topLeft[0],
                     c.topRight[1], c.bottomRight[1], c.bottomLeft[1], c.topLeft[1], mask.invert));
    Check(QVCopyChannel(&image, 3, region.get(), 0));
    break;
  }
  case kShapeMatte: {
    PLImage* matte = mask.matte;
    // A matte of another size, or none, leaves the alpha as it is. An alpha-only matte holds its
    // matte in its only channel, whichever channel was chosen.
    if (matte && matte->pixels && matte->width == image.width && matte->height == image.height) {
      const int channel = std::clamp(static_cast<int>(mask.matteChannel), 0, matte->channels - 1);
      Check(QVCopyChannel(&image, 3, matte, channel));
      if (mask.invert) Check(InvertAlpha(&image));
    }
    progress.add(0.02f);
    break;
  }
  default: break;
  }
}

void MapCornersToInput(ShapeCorners& corners, double inputWidth, double inputHeight,
                       double outputWidth, double outputHeight) {
  for (double* p : {corners.topLeft, corners.bottomRight, corners.bottomLeft, corners.topRight}) {
    mapOutputPointToInput(inputWidth, inputHeight, outputWidth, outputHeight, &p[0], &p[1]);
  }
}

} // namespace colorplus_match

using colorplus_match::ApplySideMask;
using colorplus_match::ProgressSteps;
using namespace colorplus_match;

void mapOutputPointToInput(double inputWidth, double inputHeight, double outputWidth,
                           double outputHeight, double* x, double* y) {
  const float s = std::min(static_cast<float>(outputWidth / inputWidth),
                           static_cast<float>(outputHeight / inputHeight));
  // The margins are applied whatever the scale: an input of the output's width but another
  // height still sits centred with a margin above and below.
  *x = (*x - (outputWidth - s * inputWidth) / 2.0) / s;
  *y = (*y - (outputHeight - s * inputHeight) / 2.0) / s;
}

// ---- Shapes ------------------------------------------------------------------------------------

int VantrelColorPlusPlugin::originKindAt(OfxImageEffectHandle effect, double time) const {
  return vantrel::ImageOriginAt(*hostContext, effect, time);
}

int VantrelColorPlusPlugin::placeCorners(const SideChoices& side, int origin, double width,
                                         double height, ShapeCorners* corners, double scale) const {
  double* points[4] = {corners->topLeft, corners->bottomRight, corners->bottomLeft,
                       corners->topRight};
  const int read[4] = {0, 2, 3, 1}; // the points' places in the side's corners
  for (int i = 0; i < 4; ++i) {
    points[i][0] = side.corners[read[i]][0];
    points[i][1] = side.corners[read[i]][1];
  }
  if (vegasHost) {
    for (double* p : points) {
      p[0] *= width;
      p[1] *= height;
    }
    return 0;
  }
  // The corners are kept in the host's convention at full scale, as the overlay draws them.
  const double fullWidth = scale > 0.0 ? width / scale : width;
  const double fullHeight = scale > 0.0 ? height / scale : height;
  const double fullSize[2] = {fullWidth, fullHeight};
  for (double* p : points) {
    vantrel::CornerToImage(origin, fullSize, &p[0], &p[1]);
    if (scale != 1.0) {
      p[0] *= scale;
      p[1] *= scale;
    }
    p[0] = std::clamp(p[0], 0.0, width);
    p[1] = std::clamp(p[1], 0.0, height);
  }
  return 0;
}

SideMask VantrelColorPlusPlugin::sideMask(const RenderChoices& choices, bool sourceSide,
                                          double width, double height, double scale) const {
  SideMask m;
  if (!choices.masking) return m;
  const SideChoices& side = choices.side(sourceSide);
  m.shape = side.shape;
  m.invert = side.invert;
  m.radius = side.radius;
  m.centerX = side.centerX;
  m.centerY = side.centerY;
  m.matteChannel = side.matteChannel;
  placeCorners(side, choices.origin, width, height, &m.corners, scale);
  return m;
}

// ---- The match ---------------------------------------------------------------------------------

OfxStatus VantrelColorPlusPlugin::processMatch(OfxImageEffectHandle effect,
                                               const RenderChoices& choices, PLImage* result,
                                               PLImage* source, PLImage* reference,
                                               PLImage* sourceMatte, PLImage* referenceMatte,
                                               double renderScaleX, QVIdleAndProgressClass* parent,
                                               vantrel::MatchInputs inputs, bool integerSource) {
  try {
    QVIdleAndProgressClass progress(parent);
    processMatchSteps(effect, choices, result, source, reference, sourceMatte, referenceMatte,
                      renderScaleX, &progress, inputs, integerSource);
  } catch (PLErr code) {
    return helper->plErrToOfxStatus(code);
  } catch (const std::bad_alloc&) {
    return helper->plErrToOfxStatus(kPLErrMemory);
  }
  return kOfxStatOK;
}

namespace {

// The match's settings at a time.
struct MatchSettings {
  GammaSpace gamma = kGammaIgnore;
  TransferMethod method = TransferMethod::kMeanShift; // a value of no option transfers nothing
  double amount = 0.0;
  double hue = 0.0, saturation = 0.0, luminance = 0.0; // the blends with the Source
  bool filter = false;
  double darkest = 0.0, lightest = 0.0;
  bool masking = false;
  double lift = 0.0, gain = 0.0; // shadows and highlights

  bool transfers() const {
    return method >= TransferMethod::kMeanShift && method <= TransferMethod::kColorMatrix;
  }
  // No amount of a transfer gives the Source as it came: nothing is measured, so nothing need be
  // measurable (a filter whose cut leaves one level, a mask that leaves no pixel). The colour
  // matrix takes its amount in its own apply.
  bool mixesNothing() const {
    return amount == 0.0 && transfers() && method != TransferMethod::kColorMatrix;
  }
  // The unmasked Source is kept for the amount's mix, the blends and the filter.
  bool keepsSource() const {
    return vantrel::AmountMixes(static_cast<float>(amount)) || hue > kActive ||
           Active(saturation) || luminance > kActive || filter;
  }
};

// The match's part of the render's settings.
MatchSettings ReadMatchSettings(const RenderChoices& choices) {
  MatchSettings s;
  s.gamma = choices.gammaSpace;
  s.method = choices.method;
  s.amount = choices.amount;
  s.hue = choices.hue;
  s.saturation = choices.saturation;
  s.luminance = choices.luminance;
  s.filter = choices.filter;
  s.darkest = choices.darkest;
  s.lightest = choices.lightest;
  s.masking = choices.masking;
  s.lift = choices.lift;
  s.gain = choices.gain;
  return s;
}

// What the match keeps of the Source as it came: its alpha (the transfer's mask and the alpha
// the result keeps; none where the result keeps it anyway) and, where the settings need it, the
// unmasked Source.
struct KeptSource {
  vantrel::WorkingImage alpha;
  vantrel::WorkingImage copy;
};

// The histogram match in L*a*b* gives its result, bit for bit, the alpha its source holds when it
// is matched (carried through the tables, and scaled by 1 by the conversions to L*a*b* and back):
// the alpha the Source came with unless a shape or the filter was laid into it. A signalling
// not-a-number would come back quieted, which an integer Source's copy cannot hold. The colour
// matrix's result holds the Source's alpha as it is, and the mask puts the kept one back (scaled
// by 1 twice): where none was laid, the same alpha scaled by 1 where it lies (Transfer). Then
// the result needs no copy of the alpha: a whole plane of working memory a frame.
bool ResultKeepsSourceAlpha(const MatchSettings& s, const SideMask& sourceMask,
                            bool integerSource) {
  const bool unchanged = sourceMask.shape == kShapeOff && !s.filter;
  switch (s.method) {
  case TransferMethod::kHistogramLab: return unchanged && integerSource;
  // Unmasked, the colour matrix never reads the kept alpha.
  case TransferMethod::kColorMatrix: return unchanged || !(s.masking || s.filter);
  default: return false;
  }
}

KeptSource KeepSource(PLImage& source, const MatchSettings& s, bool keepAlpha,
                      vantrel::WorkingImagePool* pool, ProgressSteps& progress) {
  auto working = [pool](int64_t w, int64_t h, int32_t channels, int32_t type) {
    return pool ? vantrel::TakeWorkingImage(*pool, w, h, channels, type)
                : vantrel::WorkingImage(vantrel::NewImage(w, h, channels, type));
  };
  KeptSource kept;
  if (keepAlpha) {
    kept.alpha = working(source.width, source.height, 1, source.pixelType);
    Check(QVCopyChannel(kept.alpha.get(), 0, &source, 3));
  }
  progress.set(0.12f);
  if (s.keepsSource()) {
    kept.copy = working(source.width, source.height, source.channels, source.pixelType);
    Check(kept.copy->Copy(&source));
    progress.set(0.14f);
  }
  return kept;
}

// The sides' masks laid into their alphas. The result starts as the Source: every transfer
// writes the whole result itself (and the colour matrix copies the masked Source in again), so
// the copy is made here only where none runs.
void LayMasks(PLImage& result, PLImage& source, PLImage& reference, const SideMask& sourceMask,
              const SideMask& referenceMask, bool transfers, ProgressSteps& progress) {
  if (!transfers) Check(PLCopyCentered(&result, &source));
  ApplySideMask(source, sourceMask, progress);
  ProgressSteps silent{nullptr, 0.0f};
  ApplySideMask(reference, referenceMask, silent);
}

// The levels the transfer measures and matches: with a filter that cuts, the darkest and
// lightest levels of both sides are cut away (the Source's cut levels kept, since they bound what
// the transfer measures), and the transfer masks. A filter that cuts no pixel of either side
// leaves the match as it is without the filter.
struct LevelCut {
  bool mask = false;
  bool cut = false;
  float cutLow = 0.0f;
  float cutHigh = 1.0f;
};

LevelCut FilterLevels(PLImage& source, PLImage& reference, const MatchSettings& s,
                      ProgressSteps& progress) {
  LevelCut levels;
  levels.mask = s.masking;
  if (!s.filter) return levels;
  int64_t sourceCut = 0, referenceCut = 0;
  float cutLow = 0.0f, cutHigh = 1.0f, referenceLow = 0.0f, referenceHigh = 1.0f;
  Check(ClipDarkestLightestLevels(&source, static_cast<float>(s.darkest),
                                  static_cast<float>(s.lightest), cutLow, cutHigh, false,
                                  &sourceCut));
  progress.add(0.02f);
  Check(ClipDarkestLightestLevels(&reference, static_cast<float>(s.darkest),
                                  static_cast<float>(s.lightest), referenceLow, referenceHigh,
                                  false, &referenceCut));
  progress.add(0.02f);
  if (sourceCut == 0 && referenceCut == 0) return levels;
  // A float picture's levels lie beyond [0, 1] where its luminances do. The match then spans the
  // levels of both sides: the Source's alone left a Reference exposed otherwise unmeasured (a
  // photograph matched to a plate exposed x64 stayed within [0, 1]).
  const bool beyondUnit =
      cutLow < 0.0f || cutHigh > 1.0f || referenceLow < 0.0f || referenceHigh > 1.0f;
  if (beyondUnit) {
    cutLow = std::min(cutLow, referenceLow);
    cutHigh = std::max(cutHigh, referenceHigh);
  }
  levels.mask = true;
  levels.cut = true;
  levels.cutLow = cutLow;
  levels.cutHigh = cutHigh;
  return levels;
}

// The transfer library answers a status: its out-of-memory answer as the library's allocation
// failure, every other failure as bad input. Its status 1, any other failure, is no PLErr: taken
// for one, it answered a failed match as memory that ran out.
int32_t TransferCode(int32_t status) {
  if (status == 0) return 0;
  return status == kQVTransferOutOfMemory ? int32_t{kPLErrMemory} : int32_t{kPLErrInvalid};
}

// The chosen transfer from the Source towards the Reference into the result. A failed
// histogram match in L*a*b* is answered (the result is still adjusted before it is painted as
// failed), unless memory ran out; every other failure is raised.
int32_t Transfer(const MatchSettings& s, const LevelCut& levels, PLImage& result, PLImage& source,
                 PLImage& reference, const KeptSource& kept, vantrel::MatchInputs inputs,
                 bool integerSource, ProgressSteps& progress) {
  const float amount = static_cast<float>(s.amount);
  const LibraryTransfer transfer = LibraryTransferOf(s.method);
  switch (s.method) {
  case TransferMethod::kHistogramLab: {
    // The filter chooses the pixels that are measured, not the range of the result.
    const int32_t status = TransferCode(vantrel::TransferColours(
        inputs, &result, &source, &reference, kept.copy.get(), kept.alpha.get(), amount,
        transfer.kind, levels.mask, transfer.colourMode, kQVBlendPremultiplied, levels.cut,
        levels.cutLow, levels.cutHigh, vantrel::SpanTopInGammaSpace(s.gamma)));
    if (status == kPLErrMemory) PLThrow(status);
    progress.add(0.02f);
    return status;
  }
  case TransferMethod::kMeanShift:
  case TransferMethod::kGainOffset:
  case TransferMethod::kHistogramRgb: {
    // Without the filter the levels stay 0 and 1, as QVColorTransfer hands them on.
    const int32_t status = vantrel::TransferColours(
        inputs, &result, &source, &reference, kept.copy.get(), kept.alpha.get(), amount,
        transfer.kind, levels.mask, transfer.colourMode, kQVBlendPremultiplied, levels.cut,
        levels.cutLow, levels.cutHigh, vantrel::SpanTopInGammaSpace(s.gamma));
    progress.add(0.02f);
    Check(TransferCode(status));
    return 0;
  }
  case TransferMethod::kColorMatrix: {
    ColorMatrixTransform transform;
    transform.kind = kColorMatrixMatrixTone;
    QVColorCorrection::estimateColorTransform(kColorEstimateCountedPixels, &reference, &source,
                                              transform, nullptr);
    progress.add(0.02f);
    // The result may be built in the Source's own copy, which nothing reads after the estimate.
    if (&result != &source) Check(PLCopyCentered(&result, &source));
    progress.add(0.02f);
    if (levels.mask && kept.alpha) {
      Check(QVCopyChannel(&result, 3, kept.alpha.get(), 0));
      progress.add(0.02f);
    } else if (levels.mask) {
      // The alpha the copies through a kept plane would give, scaled by 1 where it lies: a
      // signalling not-a-number quieted, which an integer Source cannot hold.
      if (!integerSource) Check(QVCopyChannel(&result, 3, &result, 3));
      progress.add(0.02f);
    }
    QVColorCorrection::applyColorMatrix(&result, transform, amount);
    progress.add(0.02f);
    return 0;
  }
  default: return 0;
  }
}

// The result's hue, saturation and luminance blended with the Source's (kept unmasked); a
// negative saturation blend desaturates instead.
void BlendWithSource(const MatchSettings& s, PLImage* source, PLImage& result) {
  if (!source) return;
  const float hue = static_cast<float>(s.hue);
  const float luminance = static_cast<float>(s.luminance);
  if (s.saturation < 0.0) {
    QVColorCorrection::blendSourceHSL(source, &result, &result, hue, 0.0f, luminance);
    ColorAdjustParams adjust;
    adjust.saturation = static_cast<float>(1.0 - s.saturation);
    QVColorCorrection::applyAdjust(&result, adjust, 1.0f);
  } else if (Active(s.hue) || Active(s.saturation) || Active(s.luminance)) {
    // With every blend off the blend would only clamp the result to [0, 1].
    QVColorCorrection::blendSourceHSL(source, &result, &result, hue,
                                      static_cast<float>(s.saturation), luminance);
  }
}

// The shadows lift, and the highlights gain as a lift of the inverted image.
void LiftShadowsAndHighlights(const MatchSettings& s, PLImage& result, ProgressSteps& progress) {
  if (Active(s.lift)) {
    ColorAdjustParams adjust;
    adjust.master.lift = static_cast<float>(1.0 + s.lift);
    QVColorCorrection::applyAdjust(&result, adjust, 1.0f);
    progress.add(0.02f);
  }
  if (Active(s.gain)) {
    ColorAdjustParams adjust;
    adjust.master.lift = static_cast<float>(1.0 - s.gain);
    Check(InvertRGB(&result));
    progress.add(0.02f);
    QVColorCorrection::applyAdjust(&result, adjust, 1.0f);
    progress.add(0.02f);
    Check(InvertRGB(&result));
    progress.add(0.02f);
  }
}

} // namespace

void VantrelColorPlusPlugin::processMatchSteps(
    OfxImageEffectHandle effect, const RenderChoices& choices, PLImage* result, PLImage* source,
    PLImage* reference, PLImage* sourceMatte, PLImage* referenceMatte, double renderScaleX,
    QVIdleAndProgressClass* progressObject, vantrel::MatchInputs inputs, bool integerSource) {
  if (!result || !vantrel::CanPaint(result) || !vantrel::CanPaint(source)) {
    PLThrow(kPLErrIncompatible);
  }
  if (!vantrel::CanPaint(reference)) {
    if (result != source) Check(PLCopyCentered(result, source));
    PLThrow(kPLErrIncompatible);
  }
  const MatchSettings settings = ReadMatchSettings(choices);
  ProgressSteps progress{progressObject, 0.0f};

  ApplyGammaSpace(settings.gamma, false, source, reference);
  SideMask sourceMask = sideMask(choices, true, static_cast<double>(source->width),
                                 static_cast<double>(source->height), renderScaleX);
  const KeptSource kept =
      KeepSource(*source, settings, !ResultKeepsSourceAlpha(settings, sourceMask, integerSource),
                 vantrel::RenderWorkingImages(), progress);

  // The Reference's corners live in the output frame; they are carried into the Reference
  // through the same fitted mapping the Reference view shows.
  SideMask referenceMask = sideMask(choices, false, static_cast<double>(result->width),
                                    static_cast<double>(result->height), renderScaleX);
  MapCornersToInput(referenceMask.corners, static_cast<double>(reference->width),
                    static_cast<double>(reference->height), static_cast<double>(result->width),
                    static_cast<double>(result->height));
  sourceMask.matte = sourceMatte;
  referenceMask.matte = referenceMatte;
  LayMasks(*result, *source, *reference, sourceMask, referenceMask, settings.transfers(), progress);
  if (settings.mixesNothing()) {
    // The transfer's mix at amount 0 copies the kept Source whole, alpha and all.
    Check(PLCopyCentered(result, kept.copy.get()));
    // The steps the filter and the transfer report.
    for (int step = settings.filter ? 3 : 1; step > 0; --step) progress.add(0.02f);
    BlendWithSource(settings, kept.copy.get(), *result);
    LiftShadowsAndHighlights(settings, *result, progress);
    return;
  }
  const LevelCut levels = FilterLevels(*source, *reference, settings, progress);

  if (settings.transfers()) {
    // A cut whose levels hold no range leaves the histogram nothing to measure between them.
    const bool noRange = settings.method == TransferMethod::kHistogramRgb && levels.cut &&
                         !(levels.cutLow < levels.cutHigh);
    refuseNothingToMeasure(effect, *source, *reference, noRange);
  }
  const int32_t labStatus = Transfer(settings, levels, *result, *source, *reference, kept, inputs,
                                     integerSource, progress);
  BlendWithSource(settings, kept.copy.get(), *result);
  LiftShadowsAndHighlights(settings, *result, progress);

  if (labStatus != 0) {
    QVFillColor(result, 1.0f, 0.0f, 0.0f, 1.0f);
    PLThrow(labStatus);
  }
}

void VantrelColorPlusPlugin::refuseNothingToMeasure(OfxImageEffectHandle effect,
                                                    const PLImage& source, const PLImage& reference,
                                                    bool sourceLevelsEmpty) const {
  const char* referenceName =
      helper->isClipConnected(effect, referenceClipName) ? referenceClipName : sourceClipName;
  const char* empty = sourceLevelsEmpty || !vantrel::HasMeasuredPixels(source) ? sourceClipName
                      : !vantrel::HasMeasuredPixels(reference)                 ? referenceName
                                                                               : nullptr;
  if (!empty) return;
  errorHandler->postErrorMessage(effect, kOfxStatErrValue, "VantrelColorPlusPlugin::render()",
                                 vantrel::kNothingToMeasureFormat, empty);
  PLThrow(kPLErrInvalid);
}
