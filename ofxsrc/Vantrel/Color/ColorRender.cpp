// VantrelColor render: a plain copy of one input for "None", "Show image used to get color from"
// and Catalyst Edit's disabled every-frame mode; otherwise the matching render, which prepares
// clip 1 and the colour frame (or two, for a dissolve) as float RGBA with straight colour, runs
// the colour pipeline once or twice and writes the result into the host's output.
//
// Every host image is held by a WrappedClipImage and goes back to the host on every path. A
// failure inside a render is raised as PLErr and turned into the render's answer at its end: the
// output takes the signal colour of the failure and the render answers 0, so that the host keeps
// running; running out of memory posts "Out of memory." and answers kOfxStatErrMemory.
#include <cmath>
#include <memory>
#include <new>

#include "ColorImageOps.h"
#include "ColorParamNames.h"
#include "VantrelColorPlugin.h"
#include "framework/EffectParams.h"
#include "image/ImageAPI.h"
#include "image/core/PLErr.h"
#include "image/filtering/Resize.h"
#include "image/statistics/GlobalTransfer.h"
#include "ofxsrc/Vantrel/Common/ColourAnalysis.h"
#include "ofxsrc/Vantrel/Common/ColourCodes.h"
#include "ofxsrc/Vantrel/Common/ColourFinish.h"
#include "ofxsrc/Vantrel/Common/ColourRender.h"
#include "ofxsrc/Vantrel/Common/HistogramLevelRoad.h"
#include "ofxsrc/Vantrel/Common/PointwiseMatch.h"
#include "ofxsrc/Vantrel/Common/ShorterRoads.h"

using namespace color;
using vantrel::Check;
using vantrel::Guarded;
using vantrel::WrappedClipImage;

namespace {

constexpr const char* kRenderFunction = "VantrelColorPlugin::renderVantrelColor()";
constexpr const char* kCopyFunction = "VantrelColorPlugin::renderCopy()";
constexpr const char* kActionFunction = "VantrelColorPlugin::actionRender()";
// The names the effect's messages have always carried.
constexpr const char* kAlphaCheckFunction = "VantrelColorOFX::renderVantrelColor()";
constexpr const char* kProcessFunction = "VantrelColorOFX::process()";

// Signal colours of a failed matching render: invalid input, a failed estimate, an abort; and
// of a failed copy.
constexpr float kInvalidColour[4] = {1.0f, 0.0f, 0.0f, 1.0f};
constexpr float kEstimateColour[4] = {0.0f, 0.0f, 1.0f, 0.0f};
constexpr float kAbortColour[4] = {0.9f, 0.6f, 0.0f, 1.0f};
constexpr float kCopyFailureColour[4] = {0.5f, 0.0f, 0.0f, 0.5f};

bool IsFloatRGBA(const PLImage& image) {
  return image.channels == 4 && image.pixelType == kPLPixelFloat;
}

// The weight of the first match at t in a dissolve from t0 to t1: 1 at t0, 0 at t1.
float DissolveWeight(double t, double t0, double t1) {
  if (t1 == t0) return 1.0f;
  const float num = static_cast<float>(t - t0);
  const float den = static_cast<float>(t1 - t0);
  return 1.0f - num / den;
}

// Whether a "frameToMatch" value matches to a still whose time was never set.
bool StillUnset(const VantrelColorData& data, int frameToMatch) {
  const int still = StillOf(frameToMatch);
  return still >= 0 && !data.stillTimeSet(still);
}

} // namespace

ColorRenderSettings VantrelColorPlugin::readRenderSettings(OfxImageEffectHandle effect,
                                                           double time) const {
  const qvofx::EffectParams params(hostContext, effect);
  ColorRenderSettings s;
  static_cast<vantrel::ColourChoices&>(s) = vantrel::ReadColourChoices(*hostContext, params, time);
  s.colorSpace = static_cast<ColorSpace>(params.intAt(kColorSpace, time));
  s.preAdjustment = static_cast<PreAdjustmentMode>(params.intAt(kPreAdjustmentMode, time));
  s.frameToMatch = static_cast<FrameToMatch>(params.intAt(kFrameToMatch, time));
  s.imageOrigin = params.intAt(kImageOrigin, time);
  s.amount = AdjustmentAmountAt(params, time);
  s.blend = BlendWithOriginalAt(params, time);
  s.limit = LimitAmountAt(params, time);
  s.windows = params.intAt(kWindowMatch, time) > 0;
  if (s.windows) {
    s.invertWindows = params.intAt(kInvertWindows, time) != 0;
    s.drawOverlay = hostContext->isVegas() && params.intAt(kDrawOverlay, time) > 0;
    s.placement = windowPlacement(
        effect, time,
        normalizedPositions ? 0 : vantrel::ImageOriginOf(*hostContext, s.imageOrigin));
  }
  matchTimes(effect, time, s.method, s.frameToMatch, s.referenceTimes, s.dissolveTimes);
  return s;
}

// ---- Action -------------------------------------------------------------------------------------

OfxStatus VantrelColorPlugin::actionRender(OfxImageEffectHandle effect, Args inArgs, Args) {
  const double time = snappedActionTime(inArgs);
  double scale[2];
  vantrel::ReadRenderScale(*hostContext, inArgs, scale);
  // Windows are placed at the render scale; a scale a host cannot mean counts as full scale.
  for (double& s : scale) {
    if (!(s > 0.0) || !std::isfinite(s)) s = 1.0;
  }
  VantrelColorData* data = instanceData(effect);
  if (!data) return kOfxStatFailed;
  // Every working image of the render comes from a memory the effect's renders share.
  const QVRenderWorkingMemory workingMemory;
  // Every setting once, at the render time, for every step below.
  const ColorRenderSettings settings = readRenderSettings(effect, time);
  // Vegas hands the stored text over only once the project is open: the first render reads it.
  if (hostContext->isVegas() && !data->storedDataLoaded) {
    if (readStoredTransferData(effect) != kOfxStatOK) return kOfxStatFailed;
    data->storedDataLoaded = true;
    updateParamEnabling(effect, data, settings.method,
                        settings.method != kMethodStoredAnalysis && settings.windows);
  }
  // A stored choice that stands for no option would render nothing and pass for a result.
  OfxStatus refused = kOfxStatOK;
  if (vantrel::RefuseChoiceOutsideOptions(*hostContext, *helper, *errorHandler, effect, time,
                                          {{kTransferMethod, settings.method},
                                           {kColorSpace, settings.colorSpace},
                                           {kGammaSpace, settings.gammaSpace},
                                           {kFrameToMatch, settings.frameToMatch},
                                           {kPreAdjustmentMode, settings.preAdjustment},
                                           {kImageOrigin, settings.imageOrigin}},
                                          kActionFunction, kInvalidColour, &refused)) {
    return refused;
  }
  const char* clip1 = clip1Name(effect);
  const bool sourceWindow = settings.method == kMethodShowColorSource;
  if (hostContext->isCatalystEdit() && settings.frameToMatch == kMatchEveryFrame) {
    return renderCopy(effect, clip1, time, time, false, sourceWindow, scale, settings);
  }
  if (settings.method == kMethodNone) {
    return renderCopy(effect, clip1, time, time, false, false, scale, settings);
  }
  if (sourceWindow) {
    const char* clip = helper->isClipConnected(effect, clipName2) ? clipName2 : clip1;
    return renderCopy(effect, clip, time, settings.referenceTimes[0], true, true, scale, settings);
  }
  return renderVantrelColor(effect, time, scale, settings);
}

void VantrelColorPlugin::drawWindowOutline(const ColorRenderSettings& settings, PLImage& image,
                                           const double renderScale[2], bool sourceWindow) const {
  if (!settings.drawOverlay || image.channels != 4) return;
  WindowCorners corners;
  placeWindows(settings.placement, static_cast<int>(image.width), static_cast<int>(image.height),
               renderScale, &corners);
  const WindowRect& w = sourceWindow ? corners.source : corners.target;
  const float xa = static_cast<float>(w.x0), ya = static_cast<float>(w.y0);
  const float xb = static_cast<float>(w.x1), yb = static_cast<float>(w.y1);
  const float line[4][4] = {{xa, ya, xa, yb}, {xa, yb, xb, yb}, {xb, yb, xb, ya}, {xb, ya, xa, ya}};
  for (const auto& l : line)
    PLDrawLine(&image, l[0], l[1], l[2], l[3], 1.0f, 1.0f, 1.0f, 0.0f, 1.0f);
}

// ---- Copy road ----------------------------------------------------------------------------------

OfxStatus VantrelColorPlugin::renderCopy(OfxImageEffectHandle effect, const char* clipName,
                                         double renderTime, double fetchTime, bool resize,
                                         bool sourceWindow, const double renderScale[2],
                                         const ColorRenderSettings& settings) {
  WrappedClipImage output;
  const int code = Guarded([&] {
    copySteps(effect, clipName, renderTime, fetchTime, resize, sourceWindow, renderScale, settings,
              output);
  });
  switch (code) {
  case kPLErrNone:
  case kPLErrAborted: return kOfxStatOK;
  case kPLErrMemory:
    errorHandler->postErrorMessage(effect, kOfxStatErrMemory, kCopyFunction, "Out of memory.");
    return kOfxStatErrMemory;
  default:
    if (vantrel::PaintSignalColour(output.get(), kCopyFailureColour)) return kOfxStatOK;
    // Nothing to paint: the host learns of the failure.
    const OfxStatus status = helper->plErrToOfxStatus(code);
    return status == kOfxStatOK ? kOfxStatFailed : status;
  }
}

void VantrelColorPlugin::copySteps(OfxImageEffectHandle effect, const char* clipName,
                                   double renderTime, double fetchTime, bool resize,
                                   bool sourceWindow, const double renderScale[2],
                                   const ColorRenderSettings& settings, WrappedClipImage& output) {
  if (!helper->isClipConnected(effect, clipName)) PLThrow(kPLErrInvalid);
  OfxStatus status =
      output.fetch(*hostContext, *helper, effect, kOfxImageEffectOutputClipName, renderTime);
  if (status != kOfxStatOK) {
    errorHandler->postInfoMessage(effect, status, kCopyFunction, "Empty Output image");
    PLThrow(kPLErrInvalid);
  }
  WrappedClipImage input;
  status = input.fetch(*hostContext, *helper, effect, clipName, fetchTime);
  if (status != kOfxStatOK) {
    errorHandler->postErrorMessage(effect, status, kCopyFunction, "getQVImage failed for %s.",
                                   clipName);
    vantrel::ThrowFetchStatus(status);
  }
  // An empty render window: nothing to write. A window to fill from an image without pixels is an
  // input error, told and painted as one.
  if (!input.hasPixels()) {
    if (!output.hasPixels()) return;
    errorHandler->postErrorMessage(effect, kOfxStatErrValue, kCopyFunction,
                                   vantrel::kEmptyImageFormat, clipName);
    PLThrow(kPLErrInvalid);
  }
  PLImage& out = output.image();
  PLImage& in = input.image();
  if (in.width == out.width && in.height == out.height) {
    Check(QVCopy(&out, &in));
  } else if (!resize) {
    errorHandler->postErrorMessage(
        effect, kOfxStatErrUnknown, kCopyFunction,
        "%s dimensions (%d,%d) do not match output image dimensions (%d, %d).", clipName,
        input.width, input.height, output.width, output.height);
    PLThrow(kPLErrInvalid);
  } else {
    Check(PLResize(in, out, in.width < out.width ? 0 : 1, 1.0f));
  }
  drawWindowOutline(settings, out, renderScale, sourceWindow);
}

// ---- Matching render ----------------------------------------------------------------------------

OfxStatus VantrelColorPlugin::renderVantrelColor(OfxImageEffectHandle effect, double time,
                                                 const double renderScale[2],
                                                 const ColorRenderSettings& settings) {
  WrappedClipImage output;
  const int code = Guarded([&] { matchSteps(effect, time, renderScale, settings, output); });
  if (code == kPLErrNone) return kOfxStatOK;
  if (code == kPLErrMemory) {
    errorHandler->postErrorMessage(effect, kOfxStatErrMemory, kRenderFunction, "Out of memory.");
    return kOfxStatErrMemory;
  }
  // Any failure but a failed estimate or an abort is the input's: it is shown, not passed off as
  // a picture.
  const float* colour = code == kPLErrAborted        ? kAbortColour
                        : code == kPLErrIncompatible ? kEstimateColour
                                                     : kInvalidColour;
  if (vantrel::PaintSignalColour(output.get(), colour) || code == kPLErrAborted) return kOfxStatOK;
  // No output to show it in: the host learns of the failure.
  return kOfxStatFailed;
}

void VantrelColorPlugin::matchSteps(OfxImageEffectHandle effect, double time,
                                    const double renderScale[2],
                                    const ColorRenderSettings& settings, WrappedClipImage& output) {
  qvofx::QVOfxIdleProgress progress(imageEffectSuite(), effect);
  progress.SetProgress(0.0f);
  VantrelColorData* data = instanceData(effect);
  if (!data) PLThrow(kPLErrInvalid);

  OfxStatus status =
      output.fetch(*hostContext, *helper, effect, kOfxImageEffectOutputClipName, time);
  if (status != kOfxStatOK) {
    if (imageEffectSuite()->abort(effect)) PLThrow(kPLErrAborted);
    errorHandler->postErrorMessage(effect, status, kRenderFunction, "Failed to get Output image.");
    vantrel::ThrowFetchStatus(status);
  }
  const bool premultiplyOutput =
      vantrel::OutputWantsPremultiplied(*hostContext, output.hostImage());

  const char* clip1 = clip1Name(effect);
  if (!helper->isClipConnected(effect, clip1)) PLThrow(kPLErrInvalid);
  WrappedClipImage source;
  status = source.fetch(*hostContext, *helper, effect, clip1, time);
  if (status != kOfxStatOK) {
    errorHandler->postErrorMessage(effect, status, kRenderFunction, "Failed to get Source image.");
    vantrel::ThrowFetchStatus(status);
  }
  // An empty render window: nothing to write. A window to fill from a Source without pixels is an
  // input error, told and painted as one.
  if (!output.hasPixels()) return;
  if (!source.hasPixels()) {
    errorHandler->postErrorMessage(effect, kOfxStatErrValue, kProcessFunction,
                                   vantrel::kEmptyImageFormat, clip1);
    PLThrow(kPLErrInvalid);
  }

  const Road road(hostContext, effect, source, output);
  if (road && (matchPointwise(effect, time, renderScale, road, settings, source, output) ||
               matchHistogramLevels(effect, time, renderScale, road, settings, source) ||
               matchHistogramFloat(effect, time, renderScale, road, settings, source, output))) {
    progress.SetProgress(0.99f);
    return;
  }

  // The straight-colour float images the pipeline works in: the Source at the Output's size.
  bool sourceOpaque = false;
  vantrel::WorkingImage prepared = prepareSource(effect, *data, source, output, &sourceOpaque);
  PLImage& out = output.image();
  vantrel::WorkingImage held;
  PLImage* destination = nullptr;
  if (settings.method == kMethodStoredAnalysis) {
    destination = matchStoredAnalysis(effect, renderScale, settings, *data, output.depth, *prepared,
                                      out, held);
    progress.SetProgress(0.78f);
  } else {
    destination = matchColourFrames(effect, time, renderScale, *data, settings, prepared, out, held,
                                    progress);
  }

  // Full alpha everywhere leaves premultiplied colour as it is.
  if (premultiplyOutput && !(sourceOpaque && vantrel::AlphaFullEverywhere(*destination))) {
    if (const int32_t code = QVMultAlpha(destination, kQVAlphaToPremultiplied)) {
      errorHandler->postErrorMessage(effect, helper->plErrToOfxStatus(code), kProcessFunction, "%s",
                                     "QVMultAlpha df failed.");
      PLThrow(code);
    }
  }
  if (destination != &out) Check(QVCopy(&out, destination));
  drawWindowOutline(settings, out, renderScale, false);
  progress.SetProgress(0.99f);
}

void VantrelColorPlugin::straighten(OfxImageEffectHandle effect, PLImage& image,
                                    const char* failure) const {
  if (const int32_t code = QVMultAlpha(&image, kQVAlphaToStraight)) {
    errorHandler->postErrorMessage(effect, helper->plErrToOfxStatus(code), kProcessFunction, "%s",
                                   failure);
    PLThrow(code);
  }
}

vantrel::WorkingImage VantrelColorPlugin::prepareSource(OfxImageEffectHandle effect,
                                                        VantrelColorData& data,
                                                        WrappedClipImage& source,
                                                        const WrappedClipImage& output,
                                                        bool* opaque) {
  vantrel::WorkingImage prepared = vantrel::FloatRGBACopy(
      source.image(), output.width, output.height, vantrel::RenderWorkingImages());
  // Colour under full alpha everywhere is the same straight or premultiplied.
  const bool sourceOpaque = vantrel::AlphaFullEverywhere(source.image());
  *opaque = sourceOpaque;
  // Full alpha hides no colour: the once-per-instance check has nothing to find.
  if (source.premultiplied && sourceOpaque) vantrel::TakeFlag(data.alphaCheckPending);
  if (source.premultiplied) {
    vantrel::CheckColourUnderZeroAlpha(*errorHandler, *helper, effect, *prepared,
                                       data.alphaCheckPending, kAlphaCheckFunction);
  }
  const bool straightenSource = (source.premultiplied || hostContext->isNuke()) && !sourceOpaque;
  source.release();
  if (straightenSource) straighten(effect, *prepared, "QVMultAlpha sf failed.");
  return prepared;
}

vantrel::WorkingImage VantrelColorPlugin::prepareColourFrame(OfxImageEffectHandle effect, double at,
                                                             const char* straightenFailure) {
  WrappedClipImage frame;
  fetchColourFrame(effect, at, frame);
  vantrel::WorkingImage colour = vantrel::FloatRGBACopy(frame.image(), frame.width, frame.height,
                                                        vantrel::RenderWorkingImages());
  const bool premultiplied = frame.premultiplied && !vantrel::AlphaFullEverywhere(frame.image());
  frame.release();
  if (premultiplied) straighten(effect, *colour, straightenFailure);
  return colour;
}

void VantrelColorPlugin::runProcess(OfxImageEffectHandle effect, PLImage* target, PLImage* source,
                                    PLImage* colour, const ColorRenderSettings& settings,
                                    const double renderScale[2], vantrel::MatchInputs inputs) {
  const OfxStatus status = process(effect, target, source, colour, settings, renderScale, inputs);
  if (status == kOfxStatOK) return;
  if (imageEffectSuite()->abort(effect)) PLThrow(kPLErrAborted);
  vantrel::RaiseFailedStatus(status);
}

PLImage* VantrelColorPlugin::matchStoredAnalysis(OfxImageEffectHandle effect,
                                                 const double renderScale[2],
                                                 const ColorRenderSettings& settings,
                                                 VantrelColorData& data, int depth, PLImage& source,
                                                 PLImage& out, vantrel::WorkingImage& held) {
  int storedDepth = 0;
  {
    const auto lock = data.storedLock();
    storedDepth = data.transfer.bitDepth;
  }
  if (storedDepth != depth && vantrel::TakeFlag(data.depthWarningPending)) {
    errorHandler->postUserMessage(effect, kOfxStatOK, true, kActionFunction, "%s",
                                  "Data Saved at Different Bit Depth");
  }
  // The pipeline writes straight into a float RGBA output.
  PLImage* destination = &out;
  if (!IsFloatRGBA(out)) {
    held = vantrel::WorkingFloatRGBA(vantrel::RenderWorkingImages(), out.width, out.height);
    destination = held.get();
  }
  runProcess(effect, destination, &source, nullptr, settings, renderScale,
             vantrel::MatchInputs::kSpent);
  return destination;
}

PLImage* VantrelColorPlugin::matchColourFrames(OfxImageEffectHandle effect, double time,
                                               const double renderScale[2],
                                               const VantrelColorData& data,
                                               const ColorRenderSettings& settings,
                                               vantrel::WorkingImage& prepared, PLImage& out,
                                               vantrel::WorkingImage& held,
                                               QVIdleAndProgressClass& progress) {
  if (StillUnset(data, settings.frameToMatch)) PLThrow(kPLErrInvalid);
  const double* reference = settings.referenceTimes;
  const double* dissolve = settings.dissolveTimes;
  vantrel::WorkingImagePool* pool = vantrel::RenderWorkingImages();
  // The histogram methods build their result in the colour frame's copy.
  const bool histogram =
      settings.method == kMethodHistogram1 || settings.method == kMethodHistogram2;
  vantrel::WorkingImage colour = prepareColourFrame(effect, reference[0], "QVMultAlpha mf failed.");
  const bool dissolves = reference[0] != reference[1];
  // The second match sees the source as the first one did: the pipeline changes it.
  vantrel::WorkingImage sourceBefore;
  if (dissolves) {
    sourceBefore = vantrel::FloatRGBACopy(*prepared, prepared->width, prepared->height, pool);
  }
  // The pipeline writes straight into a float RGBA output.
  PLImage* destination = &out;
  if (!IsFloatRGBA(out)) {
    destination =
        vantrel::MatchResultImage(histogram, colour.get(), out.width, out.height, pool, held);
  }
  runProcess(effect, destination, prepared.get(), colour.get(), settings, renderScale,
             vantrel::MatchInputs::kSpent);
  progress.SetProgress(0.78f);
  if (destination == colour.get()) held = std::move(colour);
  if (!dissolves) return destination;

  // What the first match spent goes before the second one's images are made.
  prepared.reset();
  colour.reset();
  vantrel::WorkingImage colour2 =
      prepareColourFrame(effect, reference[1], "QVMultAlpha mf2 failed.");
  vantrel::WorkingImage own2;
  PLImage* result2 = vantrel::MatchResultImage(histogram, colour2.get(), sourceBefore->width,
                                               sourceBefore->height, pool, own2);
  runProcess(effect, result2, sourceBefore.get(), colour2.get(), settings, renderScale,
             vantrel::MatchInputs::kSpent);
  progress.SetProgress(0.98f);
  Check(QVBlend(destination, result2, DissolveWeight(time, dissolve[0], dissolve[1])));
  return destination;
}

namespace {

// The settings that keep a match per channel: no pre-adjustment, no limit (as the limit step
// decides it); a live match in RGB without windows, a stored analysis in its own colour space
// without the Luminance recombination.
bool PointwiseSettings(const ColorRenderSettings& s, bool stored) {
  return !((stored ? s.colorSpace == kSpaceLuminance : s.colorSpace != kSpaceRGB) ||
           s.preAdjustment != kPreAdjustNone || (!stored && s.windows) ||
           ChangeLimitApplies(s.limit));
}

} // namespace

bool VantrelColorPlugin::matchPointwise(OfxImageEffectHandle effect, double time,
                                        const double renderScale[2], const Road& road,
                                        const ColorRenderSettings& settings,
                                        WrappedClipImage& sourceImage, WrappedClipImage& output) {
  const auto& [data, in, out] = road;
  const TransferMethod method = settings.method;
  const bool stored = method == kMethodStoredAnalysis;
  if (!stored && method != kMethodMeanShift && method != kMethodGainOffset) return false;
  if (!PointwiseSettings(settings, stored)) return false;
  vantrel::PointwiseTransfer storedTransfer;
  if (stored &&
      !vantrel::TakeStoredPointwise(*data, out.pixelType == kPLPixelFloat, &storedTransfer)) {
    return false;
  }
  if (!vantrel::PointwiseImagesFit(in, out)) return false;
  const GammaSpace gammaSpace = settings.gammaSpace;
  const double blend = settings.blend;
  const bool matched = stored ? matchStoredPointwise(effect, *data, sourceImage, output,
                                                     storedTransfer, gammaSpace, blend)
                              : matchLivePointwise(effect, time, *data, settings, sourceImage,
                                                   output, method == kMethodGainOffset);
  if (!matched) return false;
  drawWindowOutline(settings, out, renderScale, false);
  return true;
}

bool VantrelColorPlugin::matchStoredPointwise(OfxImageEffectHandle effect, VantrelColorData& data,
                                              WrappedClipImage& sourceImage,
                                              WrappedClipImage& output,
                                              const vantrel::PointwiseTransfer& transfer,
                                              int gammaSpace, double blend) {
  PLImage& in = sourceImage.image();
  if (!vantrel::TestOpaqueSource(in, gammaSpace, vantrel::Moments::kMeans, false).opaque) {
    return false;
  }
  // Full alpha hides no colour: the once-per-instance check has nothing to find.
  if (sourceImage.premultiplied) vantrel::TakeFlag(data.alphaCheckPending);
  int storedDepth = 0;
  {
    const auto lock = data.storedLock();
    storedDepth = data.transfer.bitDepth;
  }
  if (storedDepth != output.depth && vantrel::TakeFlag(data.depthWarningPending)) {
    errorHandler->postUserMessage(effect, kOfxStatOK, true, kActionFunction, "%s",
                                  "Data Saved at Different Bit Depth");
  }
  return vantrel::WriteStoredPointwise(
      in, output.image(), transfer, gammaSpace, blend, vantrel::RenderWorkingImages(),
      vantrel::OutputWantsPremultiplied(*hostContext, output.hostImage()),
      [&](int32_t code) {
        errorHandler->postErrorMessage(effect, helper->plErrToOfxStatus(code), kProcessFunction,
                                       "%s", "QVMultAlpha df failed.");
      },
      [&](PLImage& result, PLImage& levels, PLImage* copy) {
        if (const PLErr code = applyStoredAnalysis(effect, &result, &levels, copy, blend)) {
          if (imageEffectSuite()->abort(effect)) PLThrow(kPLErrAborted);
          vantrel::RaiseFailedStep(code);
        }
      });
}

bool VantrelColorPlugin::matchLivePointwise(OfxImageEffectHandle effect, double time,
                                            VantrelColorData& data,
                                            const ColorRenderSettings& settings,
                                            WrappedClipImage& sourceImage, WrappedClipImage& output,
                                            bool gainOffset) {
  PLImage& in = sourceImage.image();
  const GammaSpace gammaSpace = settings.gammaSpace;
  const bool stillUnset = StillUnset(data, settings.frameToMatch);
  double reference[2] = {time, time};
  if (!stillUnset) {
    reference[0] = settings.referenceTimes[0];
    reference[1] = settings.referenceTimes[1];
    // A dissolve between two matches is the general road's.
    if (reference[0] != reference[1]) return false;
  }
  // Measured in the pass that tests its alpha where it can be, once the match is known to stay
  // on this road.
  const vantrel::OpaqueSource opaque =
      vantrel::TestOpaqueSource(in, gammaSpace, vantrel::MomentsFor(gainOffset), true);
  if (!opaque.opaque) return false;

  // Full alpha hides no colour: the once-per-instance check has nothing to find.
  if (sourceImage.premultiplied) vantrel::TakeFlag(data.alphaCheckPending);
  // A still to match that was never set, refused as the general road refuses it.
  if (stillUnset) PLThrow(kPLErrInvalid);

  const char* clip1 = clip1Name(effect);
  const char* colourClip = helper->isClipConnected(effect, clipName2) ? clipName2 : clip1;
  return vantrel::MatchLivePointwise(*hostContext, *helper, *errorHandler, effect,
                                     {clip1,
                                      colourClip,
                                      reference[0],
                                      {kRenderFunction, "Failed to get getColorFrom image.",
                                       kProcessFunction, "QVMultAlpha mf failed."}},
                                     in, output, gammaSpace, gainOffset, settings.blend, opaque,
                                     vantrel::RenderWorkingImages(), kProcessFunction);
}

namespace {

// The settings both histogram roads share: a histogram method in RGB without a pre-adjustment,
// windows, the limit or a dissolve, its colour frame's time in *referenceTime.
bool HistogramRoadSettings(const VantrelColorData& data, const ColorRenderSettings& s,
                           double* referenceTime) {
  if (s.method != kMethodHistogram1 && s.method != kMethodHistogram2) return false;
  // In RGB, without a pre-adjustment, windows or the limit (as the limit step decides it).
  if (s.colorSpace != kSpaceRGB || s.preAdjustment != kPreAdjustNone || s.windows ||
      ChangeLimitApplies(s.limit)) {
    return false;
  }
  // A still never set and a dissolve between two matches are the general road's.
  if (StillUnset(data, s.frameToMatch)) return false;
  if (s.referenceTimes[0] != s.referenceTimes[1]) return false;
  *referenceTime = s.referenceTimes[0];
  return true;
}

} // namespace

void VantrelColorPlugin::fetchColourFrame(OfxImageEffectHandle effect, double at,
                                          WrappedClipImage& frame) const {
  const char* clip1 = clip1Name(effect);
  const char* colourClip = helper->isClipConnected(effect, clipName2) ? clipName2 : clip1;
  const OfxStatus fetched = frame.fetch(*hostContext, *helper, effect, colourClip, at);
  if (fetched != kOfxStatOK) {
    errorHandler->postErrorMessage(effect, fetched, kRenderFunction,
                                   "Failed to get getColorFrom image.");
    vantrel::ThrowFetchStatus(fetched);
  }
}

bool VantrelColorPlugin::matchHistogramLevels(OfxImageEffectHandle effect, double time,
                                              const double renderScale[2], const Road& road,
                                              const ColorRenderSettings& settings,
                                              WrappedClipImage& sourceImage) {
  const auto& [data, in, out] = road;
  double referenceTime = time;
  if (!HistogramRoadSettings(*data, settings, &referenceTime)) return false;
  vantrel::HistogramLevelRoad levelRoad;
  if (!levelRoad.countSource(in, out)) return false;

  // Full alpha hides no colour: the once-per-instance check, which the general road makes
  // before it fetches the colour frame, has nothing to find.
  if (sourceImage.premultiplied) vantrel::TakeFlag(data->alphaCheckPending);
  // The colour frame is held until the match is built.
  WrappedClipImage frame;
  fetchColourFrame(effect, referenceTime, frame);
  vantrel::HistogramLevelSteps steps;
  steps.kind = vantrel::TransferKindOf(settings.method);
  steps.gammaSpace = settings.gammaSpace;
  steps.amount = static_cast<float>(settings.blend);
  if (!levelRoad.match(frame.image(), steps, in, out)) return false;
  drawWindowOutline(settings, out, renderScale, false);
  return true;
}

bool VantrelColorPlugin::matchHistogramFloat(OfxImageEffectHandle effect, double time,
                                             const double renderScale[2], const Road& road,
                                             const ColorRenderSettings& settings,
                                             WrappedClipImage& sourceImage,
                                             WrappedClipImage& output) {
  const auto& [data, in, out] = road;
  double referenceTime = time;
  if (!HistogramRoadSettings(*data, settings, &referenceTime)) return false;
  // The gamma space would be entered in the Source and the colour frame themselves.
  if (vantrel::EntersGammaSpace(settings.gammaSpace)) return false;
  if (!vantrel::FloatMatchFrames(in, out)) return false;
  // Colour to straighten is straightened in a copy by the general road.
  const bool sourceOpaque = vantrel::AlphaFullEverywhere(in);
  if ((sourceImage.premultiplied || hostContext->isNuke()) && !sourceOpaque) return false;
  // Full alpha hides no colour: the once-per-instance check has nothing to find.
  if (sourceImage.premultiplied) vantrel::TakeFlag(data->alphaCheckPending);
  WrappedClipImage frame;
  fetchColourFrame(effect, referenceTime, frame);
  PLImage& colour = frame.image();
  if (!vantrel::FloatMatchReference(colour, out, frame.premultiplied)) return false;

  // Without a gamma space, a pre-adjustment, windows or a straightening, the histogram process
  // only reads its Source and colour frame.
  runProcess(effect, &out, &in, &colour, settings, renderScale, vantrel::MatchInputs::kRead);
  // An opaque Source gives an opaque result: both histogram kinds keep its alpha (the reflection
  // gives (1 - 1) x -1 + 1) and a mix by a finite blend gives (1 - 1) x blend + 1.
  const bool resultOpaque = sourceOpaque && std::isfinite(static_cast<float>(settings.blend));
  vantrel::PremultiplyUnlessOpaque(
      out, vantrel::OutputWantsPremultiplied(*hostContext, output.hostImage()), resultOpaque,
      [&](int32_t code) {
        errorHandler->postErrorMessage(effect, helper->plErrToOfxStatus(code), kProcessFunction,
                                       "%s", "QVMultAlpha df failed.");
      });
  drawWindowOutline(settings, out, renderScale, false);
  return true;
}
