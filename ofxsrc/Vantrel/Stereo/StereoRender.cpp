// VantrelStereo's render: the match of the Target view to the MatchTo view written straight into
// the host's output, or one input shown alone.
//
// Failures end in the output: a signal colour for bad inputs (red), images that cannot be matched
// together (blue, alpha 0) and an abort (orange), with the render reporting success so that the
// host keeps going; running out of memory reports "Out of memory." and the out-of-memory status.
// A render without an output image to colour reports a failure. Every host image fetched is
// released on every path, after the output has been written.
#include <cmath>
#include <cstdint>
#include <memory>

#include "Match/StereoMatch.h"
#include "StereoParamNames.h"
#include "VantrelStereoPlugin.h"
#include "framework/EffectParams.h"
#include "image/ImageAPI.h"
#include "image/core/PLErr.h"
#include "image/core/PLImage.h"
#include "image/core/WorkingMemory.h"
#include "image/pixels/BlendGamma.h"
#include "image/pixels/ImageLayout.h"
#include "image/pixels/PixelOps.h"
#include "ofxsrc/Vantrel/Common/ColourFinish.h"
#include "ofxsrc/Vantrel/Common/ColourRender.h"

using namespace stereo;

// A host image held for the render: released when the holder goes, or earlier on request.
class StereoHostImage {
public:
  explicit StereoHostImage(const OfxImageEffectSuiteV1* suite) : suite_(suite) {}
  ~StereoHostImage() { release(); }
  StereoHostImage(const StereoHostImage&) = delete;
  StereoHostImage& operator=(const StereoHostImage&) = delete;

  OfxPropertySetHandle* slot() { return &handle_; }
  OfxPropertySetHandle get() const { return handle_; }
  void release() {
    if (handle_ && suite_) suite_->clipReleaseImage(handle_);
    handle_ = nullptr;
  }

private:
  const OfxImageEffectSuiteV1* suite_;
  OfxPropertySetHandle handle_ = nullptr;
};

namespace {

constexpr const char* kMatchFunction = "VantrelStereoPlugin::renderVantrelStereo()";
constexpr const char* kCopyFunction = "VantrelStereoPlugin::renderCopy()";

// The status of a clip without an image at the render time, and of an input that does not fit
// the output.
constexpr OfxStatus kImageFailureStatus = kOfxStatErrUnknown;

struct SignalColour {
  float r, g, b, a;
};
constexpr SignalColour kInvalidInputs{1.0f, 0.0f, 0.0f, 1.0f};
constexpr SignalColour kIncompatibleImages{0.0f, 0.0f, 1.0f, 0.0f};
constexpr SignalColour kAborted{0.9f, 0.6f, 0.0f, 1.0f};
constexpr SignalColour kCopyFailed{0.5f, 0.0f, 0.0f, 0.5f};

void Check(int32_t code) {
  if (code != 0) PLThrow(code);
}

bool HasPixels(const PLImage& image) { return image.pixels && image.width > 0 && image.height > 0; }

// A float RGBA image of an image's size and alpha state, with its values scaled to 0..1 where
// copied.
std::unique_ptr<PLImage> FloatImageOf(PLImage& image, bool copied) {
  auto f = std::make_unique<PLImage>(image.width, image.height, 4, kPLPixelFloat, 0);
  Check(f->status);
  if (copied) Check(QVCopy(f.get(), &image));
  f->alphaState = image.alphaState;
  return f;
}

} // namespace

// What the match render reads of the parameters, once at the render time; reads that fail keep
// the parameters' defaults.
struct StereoRenderSettings {
  int globalMode = kGlobalModeDefault;
  int localMatchMode = kLocalMatchModeDefault;
  int localModeFunction = kLocalModeFunctionDefault;
  int exclusionMatteMode = kExclusionMatteModeDefault;
  int gammaSpace = kGammaIgnore;
  int useExclusionMatte = kUseExclusionMatteDefault;
  int exclusionChannel = kExclusionChannelDefault;
  double mismatchThreshold = kMismatchThresholdDefault;
  double localBlockRadius = kLocalBlockRadiusDefault;
  double reincludeThreshold = kReincludeThresholdDefault;
};

namespace {

StereoRenderSettings ReadSettings(const qvofx::EffectParams& params, double time,
                                  int gammaDefault) {
  StereoRenderSettings s;
  s.gammaSpace = gammaDefault;
  s.globalMode = params.intAt(kGlobalMode, time, s.globalMode);
  s.localMatchMode = params.intAt(kLocalMatchMode, time, s.localMatchMode);
  s.localModeFunction = params.intAt(kLocalModeFunction, time, s.localModeFunction);
  s.exclusionMatteMode = params.intAt(kExclusionMatteMode, time, s.exclusionMatteMode);
  s.gammaSpace = params.intAt(kGammaSpace, time, s.gammaSpace);
  s.useExclusionMatte = params.intValue(kUseExclusionMatte, s.useExclusionMatte);
  s.exclusionChannel = params.intValue(kExclusionChannel, s.exclusionChannel);
  s.mismatchThreshold = params.doubleAt(kMismatchThreshold, time, s.mismatchThreshold);
  s.localBlockRadius = params.doubleAt(kLocalBlockRadius, time, s.localBlockRadius);
  s.reincludeThreshold = params.doubleAt(kReincludeThreshold, time, s.reincludeThreshold);
  // Without a local refinement there is nothing for a matte to act on.
  if (s.localMatchMode == kLocalOff || s.localMatchMode == kLocalRefinementOnly) {
    s.useExclusionMatte = 0;
  }
  return s;
}

// Each choice of the effect maps to the library's values, or the match's own codes where the
// library has none (StereoMatch.h), in one function; a value of no option maps as the comment of
// each says.

// The global stage's kind (a PLTransferKind, or a WiderBaselineKind) and colour space for
// "globalMode" (a copy in RGB for no option).
struct GlobalStage {
  int32_t kind;
  PLTransferSpace space;
};
GlobalStage GlobalStageOf(int globalMode) {
  static constexpr GlobalStage kStages[] = {
      {kPLTransferCopy, kPLSpaceRGB},       {kPLTransferMeanShift, kPLSpaceRGB},
      {kPLTransferGainOffset, kPLSpaceRGB}, {kGlobalWiderBaseline, kPLSpaceRGB},
      {kPLTransferHistogram, kPLSpaceRGB},  {kGlobalWiderBaseline, kPLSpaceLab},
      {kPLTransferHistogram, kPLSpaceLab},
  };
  return globalMode >= kGlobalNone && globalMode <= kGlobalLABHistogram ? kStages[globalMode]
                                                                        : kStages[0];
}

// The local stage's level, working-scale power and the part of the block radius it uses for
// "localMatchMode" (off for no option).
struct LocalStage {
  int32_t level;
  int32_t power;
  double radiusFactor;
};
LocalStage LocalStageOf(int localMatchMode) {
  switch (localMatchMode) {
  case kLocalRefinementOnly: return {kLocalLevelTransfer, 1, 0.5};
  case kLocalLessDetailed: return {kLocalLevelRefine, 1, 0.5};
  case kLocalMoreDetailed: return {kLocalLevelRefine, 0, 1.0};
  default: return {kLocalLevelOff, 1, 1.0};
  }
}

// The function code and whether the Target's alpha is kept for "localModeFunction" (normal for
// no option).
struct LocalFunctionCodes {
  int32_t code;
  uint8_t keepTargetAlpha;
};
LocalFunctionCodes LocalFunctionOf(int localModeFunction) {
  switch (localModeFunction) {
  case kLocalNoEdgeFill: return {kFunctionNoEdgeFill, 0};
  case kLocalKeepAlpha: return {kFunctionNormal, 1};
  case kLocalShowMismatch: return {kFunctionMismatchToRed, 0};
  case kLocalShowMatch: return {kFunctionMatchToAlpha, 0};
  default: return {kFunctionNormal, 0};
  }
}

// The stages the matte acts on for "exclusionMatteMode" (none for no option).
int32_t MatteCodeOf(int exclusionMatteMode) {
  switch (exclusionMatteMode) {
  case kMatteForDisparity: return kMatteFlowOnly;
  case kMatteForColourRefinement: return kMatteRefinementOnly;
  case kMatteForBoth: return kMatteBoth;
  default: return kMatteNone;
  }
}

// The matte channel for "exclusionChannel" (red for no option).
int32_t MatteChannelOf(int exclusionChannel) {
  switch (exclusionChannel) {
  case kExcludeGreen: return kMatteGreen;
  case kExcludeBlue: return kMatteBlue;
  case kExcludeAlpha: return kMatteAlpha;
  case kExcludeInvertAlpha: return kMatteInvertedAlpha;
  default: return kMatteRed;
  }
}

// The match's options from the settings (all but the premultiplication state, which the views
// decide).
StereoMatchOptions MatchOptions(const StereoRenderSettings& s, double renderScaleX) {
  StereoMatchOptions o;
  o.useExclusionMask = s.useExclusionMatte ? 1 : 0;
  // The matte acts only on the refining local modes.
  o.matteCode = s.localMatchMode >= kLocalLessDetailed && o.useExclusionMask
                    ? MatteCodeOf(s.exclusionMatteMode)
                    : kMatteNone;
  const GlobalStage global = GlobalStageOf(s.globalMode);
  o.globalKind = global.kind;
  o.colourSpace = global.space;
  const LocalStage local = LocalStageOf(s.localMatchMode);
  o.localLevel = local.level;
  o.power = local.power;
  double radius = s.localBlockRadius * renderScaleX;
  if (local.radiusFactor != 1.0) radius *= local.radiusFactor;
  o.blockRadius = static_cast<float>(radius);
  o.mismatchThreshold = ThresholdFraction(s.mismatchThreshold);
  o.reincludeThreshold = ThresholdFraction(s.reincludeThreshold);
  const LocalFunctionCodes function = LocalFunctionOf(s.localModeFunction);
  o.functionCode = function.code;
  o.keepTargetAlpha = function.keepTargetAlpha;
  o.channelCode = MatteChannelOf(s.exclusionChannel);
  return o;
}

} // namespace

OfxStatus VantrelStereoPlugin::actionRender(OfxImageEffectHandle effect, Args inArgs, Args) {
  const double time = snappedActionTime(inArgs);
  double scale[2] = {1.0, 1.0};
  for (int i = 0; i < 2; ++i) {
    double v = 1.0;
    if (propertySuite()->propGetDouble(inArgs, kOfxImageEffectPropRenderScale, i, &v) ==
        kOfxStatOK) {
      scale[i] = v;
    }
  }
  const qvofx::EffectParams params(hostContext, effect);
  // Every working image of the render comes from a memory the effect's renders share.
  const QVRenderWorkingMemory workingMemory;
  // Where the effect has no parameters (DaVinci Resolve's Edit page) it shows the Target.
  if (!params.has(kDisplayMode)) return renderCopy(effect, targetClipName, time);
  switch (params.intValue(kDisplayMode, kDisplayModeDefault)) {
  case kDisplayResult: return renderVantrelStereo(effect, time, scale[0], scale[1]);
  case kDisplayTarget: return renderCopy(effect, targetClipName, time);
  default: return renderCopy(effect, matchToClipName, time);
  }
}

OfxStatus VantrelStereoPlugin::fetchClipImage(OfxImageEffectHandle effect, const char* clipName,
                                              double time, OfxPropertySetHandle* image) const {
  if (!helper->isClipConnected(effect, clipName)) return kOfxStatFailed;
  OfxImageClipHandle clip = nullptr;
  OfxStatus status = imageEffectSuite()->clipGetHandle(effect, clipName, &clip, nullptr);
  if (status != kOfxStatOK) return status;
  status = imageEffectSuite()->clipGetImage(clip, time, nullptr, image);
  if (status != kOfxStatOK) return status;
  return *image ? kOfxStatOK : kImageFailureStatus;
}

OfxStatus VantrelStereoPlugin::wrapHostImage(PLImage* wrapper, OfxPropertySetHandle image,
                                             bool input) const {
  int width = 0, height = 0, depth = 0;
  bool hasColour = false, premultiplied = false, missing = false;
  return helper->getQVImage(wrapper, image, &width, &height, &depth, &hasColour, &premultiplied,
                            &missing, input);
}

OfxStatus VantrelStereoPlugin::renderCopy(OfxImageEffectHandle effect, const char* clipName,
                                          double time) {
  StereoHostImage outputImage(imageEffectSuite());
  StereoHostImage inputImage(imageEffectSuite());
  PLImage output;
  PLImage input;
  int32_t code = 0;
  try {
    OfxStatus status =
        fetchClipImage(effect, kOfxImageEffectOutputClipName, time, outputImage.slot());
    if (status == kOfxStatOK) status = wrapHostImage(&output, outputImage.get(), false);
    if (status != kOfxStatOK) {
      outputImage.release();
      errorHandler->postInfoMessage(effect, status, kCopyFunction, "%s", "Empty Output image");
      PLThrow(kPLErrInvalid);
    }
    status = fetchClipImage(effect, clipName, time, inputImage.slot());
    if (status == kOfxStatOK) status = wrapHostImage(&input, inputImage.get(), true);
    if (status != kOfxStatOK) {
      inputImage.release();
      errorHandler->postErrorMessage(effect, status, kCopyFunction, "getQVImage failed for %s.",
                                     clipName);
      PLThrow(helper->ofxStatusToPLErr(status));
    }
    if (input.width != output.width || input.height != output.height) {
      errorHandler->postErrorMessage(
          effect, kImageFailureStatus, kCopyFunction,
          "%s dimensions (%d,%d) do not match output image dimensions (%d, %d).", clipName,
          static_cast<int>(input.width), static_cast<int>(input.height),
          static_cast<int>(output.width), static_cast<int>(output.height));
      PLThrow(kPLErrInvalid);
    }
    Check(QVCopy(&output, &input));
  } catch (PLErr e) {
    code = e;
  }
  // The output is coloured while its host image is still held.
  if (code == kPLErrNone || code == kPLErrAborted) return helper->plErrToOfxStatus(code);
  if (code == kPLErrMemory) {
    errorHandler->postErrorMessage(effect, kOfxStatErrMemory, kCopyFunction, "%s",
                                   "Out of memory.");
    return kOfxStatErrMemory;
  }
  if (HasPixels(output)) {
    QVFillColor(&output, kCopyFailed.r, kCopyFailed.g, kCopyFailed.b, kCopyFailed.a);
    return kOfxStatOK;
  }
  const OfxStatus status = helper->plErrToOfxStatus(code);
  return status == kOfxStatOK ? kOfxStatFailed : status;
}

OfxStatus VantrelStereoPlugin::renderVantrelStereo(OfxImageEffectHandle effect, double time,
                                                   double renderScaleX, double renderScaleY) {
  (void)renderScaleY; // the block radius follows the horizontal scale
  VantrelStereoOFXIdleProgress progress(imageEffectSuite(), effect);
  StereoHostImage outputImage(imageEffectSuite());
  StereoHostImage matteImage(imageEffectSuite());
  StereoHostImage targetImage(imageEffectSuite());
  StereoHostImage matchToImage(imageEffectSuite());
  PLImage output;
  PLImage matteWrapper;
  // The view copies live for this render only: kept past it for the next frame, they stayed
  // resident while the host went on with this one (writing or caching it), two full-size images
  // on top of whatever the host then holds.
  std::unique_ptr<PLImage> target, matchTo, paddedMatte;
  // What reading the views in place read of them, which the match takes instead of reading it
  // again.
  StereoViewScan scans[2];
  int32_t code = 0;
  try {
    fetchMatchOutput(effect, time, outputImage, &output);
    if (!helper->isClipConnected(effect, targetClipName)) PLThrow(kPLErrInvalid);
    if (!helper->isClipConnected(effect, matchToClipName)) {
      // Nothing to match to: the Target is shown as it is.
      target = copyView(effect, targetClipName, time, "Failed to get Source image.");
      Check(QVCopy(&output, target.get()));
      return kOfxStatOK;
    }
    const StereoRenderSettings settings =
        ReadSettings(qvofx::EffectParams(hostContext, effect), time,
                     vantrel::GammaSpaceDefault(hostContext->isNuke()));
    if (!viewsInPlace(effect, time, renderScaleX, settings, output, targetImage, matchToImage,
                      &target, &matchTo, scans)) {
      target = copyView(effect, targetClipName, time, "Failed to get Source image.");
      matchTo = copyView(effect, matchToClipName, time, "Failed to get MatchTo image.");
    }
    requireViewsOfOneSize(effect, *target, *matchTo);
    matchViews(effect, time, renderScaleX, settings, output, *target, *matchTo,
               {matteImage, matteWrapper, paddedMatte}, scans,
               vantrel::OutputWantsPremultiplied(*hostContext, outputImage.get()), progress);
  } catch (PLErr e) {
    code = e;
  }
  // The output is coloured while its host image is still held.
  return answerMatch(effect, code, output);
}

bool VantrelStereoPlugin::viewsInPlace(OfxImageEffectHandle effect, double time,
                                       double renderScaleX, const StereoRenderSettings& settings,
                                       const PLImage& output, StereoHostImage& targetImage,
                                       StereoHostImage& matchToImage,
                                       std::unique_ptr<PLImage>* target,
                                       std::unique_ptr<PLImage>* matchTo,
                                       StereoViewScan scans[2]) const {
  // The gamma space is entered on the views themselves.
  if (vantrel::EntersGammaSpace(settings.gammaSpace)) return false;
  const StereoMatchOptions options = MatchOptions(settings, renderScaleX);
  // The views are of the output's size, or the match refuses them whichever way they come:
  // where it would write them, they are not fetched here at all.
  if (!StereoMatchOnlyReadsOpaqueViews(output, options)) return false;
  // The host's image of a clip, wrapped; null (the image released) where it cannot be read in
  // place: a failure here is told by the copy made instead.
  auto wrapped = [&](const char* clipName, StereoHostImage& image) {
    auto view = std::make_unique<PLImage>();
    if (fetchClipImage(effect, clipName, time, image.slot()) != kOfxStatOK ||
        wrapHostImage(view.get(), image.get(), true) != kOfxStatOK || view->channels != 4 ||
        !HasPixels(*view) || PLImagesShareMemory(view.get(), &output)) {
      view.reset();
      image.release();
    }
    return view;
  };
  std::unique_ptr<PLImage> t, m;
  try {
    t = wrapped(targetClipName, targetImage);
    if (t) m = wrapped(matchToClipName, matchToImage);
    if (t && m && t->width == m->width && t->height == m->height &&
        StereoMatchOnlyReadsOpaqueViews(*t, options) && StereoViewOpaqueAndUsable(*t, &scans[0]) &&
        StereoViewOpaqueAndUsable(*m, &scans[1])) {
      *target = std::move(t);
      *matchTo = std::move(m);
      return true;
    }
  } catch (PLErr) {
    // Memory short for the check: the copies' road meets the same and tells it.
  }
  t.reset();
  m.reset();
  targetImage.release();
  matchToImage.release();
  scans[0] = scans[1] = StereoViewScan();
  return false;
}

void VantrelStereoPlugin::fetchMatchOutput(OfxImageEffectHandle effect, double time,
                                           StereoHostImage& outputImage, PLImage* output) const {
  OfxStatus status =
      fetchClipImage(effect, kOfxImageEffectOutputClipName, time, outputImage.slot());
  if (status == kOfxStatOK) {
    status = wrapHostImage(output, outputImage.get(), false);
    if (status != kOfxStatOK) outputImage.release();
  }
  if (status == kOfxStatOK) return;
  errorHandler->postErrorMessage(effect, status, kMatchFunction, "%s",
                                 "Failed to get Output image.");
  PLThrow(helper->ofxStatusToPLErr(status));
}

void VantrelStereoPlugin::requireViewsOfOneSize(OfxImageEffectHandle effect, const PLImage& target,
                                                const PLImage& matchTo) const {
  if (target.width == matchTo.width && target.height == matchTo.height) return;
  // Shown in red like other inputs that cannot be matched, and said in words.
  errorHandler->postErrorMessage(
      effect, kImageFailureStatus, kMatchFunction,
      "The %s view (%d x %d) and the %s view (%d x %d) differ in size; views of one size "
      "are needed.",
      targetClipName, static_cast<int>(target.width), static_cast<int>(target.height),
      matchToClipName, static_cast<int>(matchTo.width), static_cast<int>(matchTo.height));
  PLThrow(kPLErrInvalid);
}

void VantrelStereoPlugin::matchViews(OfxImageEffectHandle effect, double time, double renderScaleX,
                                     const StereoRenderSettings& settings, PLImage& output,
                                     PLImage& target, PLImage& matchTo, StereoMatteHolders matte,
                                     const StereoViewScan knownScans[2], bool premultipliedOutput,
                                     VantrelStereoOFXIdleProgress& progress) {
  PLImage* matteImage = nullptr;
  if (settings.useExclusionMatte && exclusionMatteAllowed() &&
      helper->isClipConnected(effect, kExclusionMatteClip)) {
    int targetOrigin[2] = {0, 0};
    clipImageOrigin(effect, targetClipName, time, targetOrigin);
    matteImage = exclusionMatte(effect, time, target, targetOrigin, matte.image, &matte.wrapper,
                                &matte.padded);
  }

  StereoMatchOptions options = MatchOptions(settings, renderScaleX);
  // An alpha of unknown meaning is straight on Toxik, premultiplied elsewhere.
  const int32_t hostAlphaMode =
      hostContext->isToxik() ? kHostAlphaStraight : kHostAlphaPremultiplied;
  int32_t premultiplication = 1;
  StereoViewScan scans[2] = {knownScans[0], knownScans[1]};
  PrepareStereoPremultiplication(&target, &matchTo, &output, hostAlphaMode, &premultiplication,
                                 scans);
  const bool gamma = vantrel::EntersGammaSpace(settings.gammaSpace);
  // 8-bit and 16-bit views would merge their darkest levels in a gamma space (linearized, the
  // darkest 8-bit levels all become 0, and nothing brings them back): there the match runs on
  // float copies of the views, and its output goes into the host's once it has left the space.
  std::unique_ptr<PLImage> floatTarget, floatMatchTo, floatOutput;
  PLImage* t = &target;
  PLImage* m = &matchTo;
  PLImage* out = &output;
  if (gamma && target.pixelType != kPLPixelFloat && target.channels == 4 &&
      matchTo.pixelType == target.pixelType && matchTo.channels == 4 &&
      output.pixelType == target.pixelType && output.channels == 4 &&
      output.width == target.width && output.height == target.height) {
    floatTarget = FloatImageOf(target, true);
    floatMatchTo = FloatImageOf(matchTo, true);
    floatOutput = FloatImageOf(output, false);
    t = floatTarget.get();
    m = floatMatchTo.get();
    out = floatOutput.get();
  }
  if (gamma) {
    // A gamma space is one of colour: straight colour enters it, and what the scans read of the
    // views is gone with it.
    Check(PLEnsureStraightAlpha(t));
    Check(PLEnsureStraightAlpha(m));
    ApplyGammaSpace(settings.gammaSpace, false, t, m);
    scans[0] = scans[1] = StereoViewScan();
  }
  options.premultiplication = premultiplication;
  options.scans = scans;
  options.withinHigh = vantrel::SpanTopInGammaSpace(settings.gammaSpace);
  options.fillTransparent = premultiplication != 0 && options.localLevel != kLocalLevelOff;
  // The MatchTo view is this render's copy or the host's image read in place (whose pixels the
  // release only lets go), and nothing here reads it after the match.
  options.releaseMatchTo = 1;

  StereoMatchReport report;
  const int32_t result = QVVantrelStereo(out, t, m, matteImage, options, &progress, &report);
  floatTarget.reset();
  floatMatchTo.reset();
  if (report.exclusionMaskUnused || report.exclusionMaskUnusedByFlow)
    tellExclusionMaskUnused(effect, report.exclusionMaskUnused != 0);
  if (result == kPLErrMemory && progress.imageEffectSuite && progress.imageEffectSuite->abort &&
      progress.imageEffectSuite->abort(effect)) {
    progress.SetAbort(true);
    progress.QVIdleAndProgressClass::SetProgress(99.0f);
    PLThrow(kPLErrAborted);
  }
  if (result == kPLErrAborted) PLThrow(kPLErrAborted);
  if (result != 0) {
    errorHandler->postErrorMessage(effect, helper->plErrToOfxStatus(result), kMatchFunction, "%s",
                                   "QVVantrelStereo() failed.");
    PLThrow(result);
  }
  // The output holds the colour its alpha state says; the host reads it as it reads its views
  // (straight on Toxik) where it wants premultiplied colour.
  if (gamma) {
    Check(PLEnsureStraightAlpha(out));
    ApplyGammaSpace(settings.gammaSpace, true, out);
  }
  Check(premultipliedOutput && hostAlphaMode == kHostAlphaPremultiplied
            ? PLEnsurePremultipliedAlpha(out)
            : PLEnsureStraightAlpha(out));
  if (out != &output) {
    Check(QVCopy(&output, out));
    output.alphaState = out->alphaState;
  }
}

OfxStatus VantrelStereoPlugin::answerMatch(OfxImageEffectHandle effect, int32_t code,
                                           PLImage& output) const {
  switch (code) {
  case kPLErrNone: return kOfxStatOK;
  case kPLErrMemory:
    errorHandler->postErrorMessage(effect, kOfxStatErrMemory, kMatchFunction, "%s",
                                   "Out of memory.");
    return kOfxStatErrMemory;
  case kPLErrInvalid:
  case kPLErrAborted:
  case kPLErrIncompatible: {
    if (!HasPixels(output)) return kOfxStatFailed;
    const SignalColour& c = code == kPLErrInvalid   ? kInvalidInputs
                            : code == kPLErrAborted ? kAborted
                                                    : kIncompatibleImages;
    QVFillColor(&output, c.r, c.g, c.b, c.a);
    return kOfxStatOK;
  }
  default: return helper->plErrToOfxStatus(code);
  }
}

std::unique_ptr<PLImage> VantrelStereoPlugin::copyView(OfxImageEffectHandle effect,
                                                       const char* clipName, double time,
                                                       const char* failure, PLImage* reuse) const {
  PLImage* copy = nullptr;
  int width = 0, height = 0, field = 0;
  bool hasColour = false, premultiplied = false, connected = false, missing = false;
  const OfxStatus status =
      helper->getClipImageCopy(&copy, effect, clipName, time, 0, false, false, 0, &width, &height,
                               &field, &hasColour, &premultiplied, &connected, &missing, reuse);
  std::unique_ptr<PLImage> view(copy);
  if (status != kOfxStatOK) {
    errorHandler->postErrorMessage(effect, status, kMatchFunction, "%s", failure);
    PLThrow(helper->ofxStatusToPLErr(status));
  }
  return view;
}

void VantrelStereoPlugin::clipImageOrigin(OfxImageEffectHandle effect, const char* clipName,
                                          double time, int origin[2]) const {
  origin[0] = origin[1] = 0;
  StereoHostImage image(imageEffectSuite());
  if (fetchClipImage(effect, clipName, time, image.slot()) != kOfxStatOK) return;
  int bounds[4] = {0, 0, 0, 0};
  if (propertySuite()->propGetIntN(image.get(), kOfxImagePropBounds, 4, bounds) != kOfxStatOK)
    return;
  origin[0] = bounds[0];
  origin[1] = bounds[1];
}

VantrelStereoInstanceData* VantrelStereoPlugin::instanceData(OfxImageEffectHandle effect) const {
  OfxPropertySetHandle properties = nullptr;
  void* data = nullptr;
  if (imageEffectSuite()->getPropertySet(effect, &properties) != kOfxStatOK || !properties ||
      propertySuite()->propGetPointer(properties, kOfxPropInstanceData, 0, &data) != kOfxStatOK ||
      !data) {
    return nullptr;
  }
  return static_cast<VantrelStereoInstanceData*>(static_cast<qvofx::QVOfxInstanceData*>(data));
}

void VantrelStereoPlugin::tellExclusionMaskUnused(OfxImageEffectHandle effect,
                                                  bool byEveryStage) const {
  VantrelStereoInstanceData* instance = instanceData(effect);
  if (!instance) return;
  std::atomic<bool>& told =
      byEveryStage ? instance->toldExclusionMaskUnused : instance->toldExclusionMaskUnusedByFlow;
  if (told.exchange(true)) return;
  errorHandler->postUserMessage(effect, kOfxStatOK, true, kMatchFunction, "%s",
                                byEveryStage
                                    ? "\"Use Exclusion Matte\": the exclusion mask excludes "
                                      "every pixel, which leaves nothing to match; the views are "
                                      "matched without it."
                                    : "\"Use Exclusion Matte\": the exclusion mask excludes "
                                      "every pixel from the disparity estimation, which leaves it "
                                      "nothing to measure; the views are aligned without it and "
                                      "the colour match refinement uses it.");
}

PLImage* VantrelStereoPlugin::exclusionMatte(OfxImageEffectHandle effect, double time,
                                             const PLImage& target, const int targetOrigin[2],
                                             StereoHostImage& matteImage, PLImage* wrapper,
                                             std::unique_ptr<PLImage>* padded) const {
  OfxStatus status = fetchClipImage(effect, kExclusionMatteClip, time, matteImage.slot());
  int bounds[4] = {0, 0, 0, 0};
  if (status == kOfxStatOK) {
    propertySuite()->propGetIntN(matteImage.get(), kOfxImagePropBounds, 4, bounds);
    // A matte without pixels is not used.
    if (bounds[2] <= bounds[0] || bounds[3] <= bounds[1]) return nullptr;
    status = wrapHostImage(wrapper, matteImage.get(), true);
    if (status != kOfxStatOK) matteImage.release();
  }
  if (status != kOfxStatOK) {
    errorHandler->postErrorMessage(effect, status, kMatchFunction, "%s",
                                   "Failed to get ExclusionMatte image.");
    PLThrow(helper->ofxStatusToPLErr(status));
  }
  const int64_t width = target.width, height = target.height;
  // The matte's bounds in the Target's pixel frame, in 64 bits so that no shift overflows.
  const int64_t x1 = static_cast<int64_t>(bounds[0]) - targetOrigin[0];
  const int64_t y1 = static_cast<int64_t>(bounds[1]) - targetOrigin[1];
  const int64_t x2 = static_cast<int64_t>(bounds[2]) - targetOrigin[0];
  const int64_t y2 = static_cast<int64_t>(bounds[3]) - targetOrigin[1];
  if (x1 == 0 && y1 == 0 && wrapper->width == width && wrapper->height == height) {
    return wrapper;
  }
  // A matte entirely beside the Target is not used either.
  if (x1 >= width || y1 >= height || x2 <= 0 || y2 <= 0) return nullptr;
  // Elsewhere the matte lies where its bounds place it over the Target, and the Target's pixels
  // it does not cover are 0.
  padded->reset(new PLImage(width, height, wrapper->channels, wrapper->pixelType, 0));
  Check(QVFillColor(padded->get(), 0.0f, 0.0f, 0.0f, 0.0f));
  // Within int32: x1 < width, and x2 > 0 with x2 - x1 the matte's own width (y alike).
  Check(QVRegionCopy(padded->get(), wrapper, static_cast<int32_t>(x1), static_cast<int32_t>(y1),
                     static_cast<int32_t>(x2 - 1), static_cast<int32_t>(y2 - 1)));
  matteImage.release();
  return padded->get();
}
