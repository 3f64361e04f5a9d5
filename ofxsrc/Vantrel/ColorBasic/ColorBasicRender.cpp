// VantrelColorBasic render: the transfer method chooses between a copy of the Source ("None"),
// a copy of the reference clip at the reference time ("Show image used to get color from") and
// the matching render, which matches the Source to the reference clip (or to the stored
// analysis) in straight-alpha float and writes the result into the Output.
//
// Every host image is held by a WrappedClipImage and goes back to the host on every path. A
// failure inside a render is raised as PLErr and turned into the render's answer at its end:
// running out of memory posts "Out of memory." and answers kOfxStatErrMemory; the other failures
// paint the Output with a signal colour where it can be painted and answer 0, so that the host
// keeps running. The matching render's colours: red (1, 0, 0, 1) for bad or missing input and a
// failed colour process, orange (0.9, 0.6, 0, 1) for a host abort, transparent blue (0, 0, 1, 0)
// for failed statistics; the copy's (0.5, 0, 0, 0.5).
#include <memory>

#include "ColorBasicParamNames.h"
#include "VantrelColorBasicPlugin.h"
#include "colour/ColourOps.h"
#include "framework/EffectParams.h"
#include "image/ImageAPI.h"
#include "image/core/PLErr.h"
#include "image/filtering/Resize.h"
#include "ofxsrc/Vantrel/Common/ColourAnalysis.h"
#include "ofxsrc/Vantrel/Common/ColourFinish.h"
#include "ofxsrc/Vantrel/Common/ColourRender.h"
#include "ofxsrc/Vantrel/Common/PointwiseMatch.h"
#include "ofxsrc/Vantrel/Common/ShorterRoads.h"

using namespace colorbasic;
using vantrel::Guarded;
using vantrel::WrappedClipImage;

namespace {

constexpr float kCopyFailureColour[4] = {0.5f, 0.0f, 0.0f, 0.5f};
constexpr float kBadInputColour[4] = {1.0f, 0.0f, 0.0f, 1.0f};
constexpr float kAbortColour[4] = {0.9f, 0.6f, 0.0f, 1.0f};
constexpr float kStatisticsColour[4] = {0.0f, 0.0f, 1.0f, 0.0f};

constexpr const char* kCopyFunction = "VantrelColorBasicPlugin::renderCopy()";
constexpr const char* kMatchFunction = "VantrelColorBasicPlugin::renderVantrelColorBasic()";
constexpr const char* kAlphaCheckFunction = "VantrelColorBasicOFX::renderVantrelColorBasic()";
constexpr const char* kProcessFunction = "VantrelColorBasicOFX::process()";

bool HasPixels(const PLImage& image) { return image.width > 0 && image.height > 0; }

} // namespace

ColorBasicRenderSettings VantrelColorBasicPlugin::readRenderSettings(OfxImageEffectHandle effect,
                                                                     double time) const {
  const qvofx::EffectParams params(hostContext, effect);
  ColorBasicRenderSettings s;
  static_cast<vantrel::ColourChoices&>(s) = vantrel::ReadColourChoices(*hostContext, params, time);
  s.amount = ApplyAmountAt(params, time);
  s.limit = LimitChangeAt(params, time);
  s.colorSpace = static_cast<ColorSpace>(params.intAt(kColorSpace, time));
  s.matchMode = static_cast<MatchMode>(params.intAt(kMatchMode, time));
  double referencePair[2], sourcePair[2];
  referenceFrameRange(effect, time, s.method, s.matchMode, referencePair, sourcePair);
  s.referenceTime = referencePair[0];
  return s;
}

// ---- Action --------------------------------------------------------------------------------------

OfxStatus VantrelColorBasicPlugin::actionRender(OfxImageEffectHandle effect, Args inArgs, Args) {
  const double time = snappedActionTime(inArgs);
  VantrelColorBasicInstanceData* data = instanceData(effect);
  if (!data) return kOfxStatFailed;
  // Every working image of the render comes from a memory the effect's renders share.
  const QVRenderWorkingMemory workingMemory;
  // Every setting once, at the render time, for every step below.
  const ColorBasicRenderSettings settings = readRenderSettings(effect, time);
  // Catalyst Edit (and Vegas) may give an instance its project's values only after creating it:
  // the stored analysis is read at the first render.
  if ((hostContext->isVegas() || hostContext->isCatalystEdit()) && !data->storedDataLoaded) {
    if (readStoredTransferData(effect) != kOfxStatOK) return kOfxStatFailed;
    data->storedDataLoaded = true;
    updateParamStates(effect, settings.method, settings.matchMode);
  }
  // A stored choice that stands for no option would render nothing and pass for a result.
  OfxStatus refused = kOfxStatOK;
  if (vantrel::RefuseChoiceOutsideOptions(*hostContext, *helper, *errorHandler, effect, time,
                                          {{kTransferMethod, settings.method},
                                           {kColorSpace, settings.colorSpace},
                                           {kGammaSpace, settings.gammaSpace},
                                           {kMatchMode, settings.matchMode}},
                                          kMatchFunction, kBadInputColour, &refused)) {
    return refused;
  }
  if (settings.method == kMethodNone) {
    return renderCopy(effect, sourceClip(effect), time, time, false);
  }
  if (settings.method == kMethodShowColorSource) {
    return renderCopy(effect, referenceClip(effect), time, settings.referenceTime, true);
  }
  return renderVantrelColorBasic(effect, time, settings);
}

// ---- Copy ---------------------------------------------------------------------------------------

OfxStatus VantrelColorBasicPlugin::renderCopy(OfxImageEffectHandle effect, const char* clipName,
                                              double outputTime, double inputTime,
                                              bool allowResize) {
  WrappedClipImage output;
  int32_t code = Guarded(
      [&] { renderCopySteps(effect, clipName, outputTime, inputTime, allowResize, output); });
  if (code == kPLErrMemory) {
    errorHandler->postErrorMessage(effect, kOfxStatErrMemory, kCopyFunction, "%s",
                                   "Out of memory.");
    return kOfxStatErrMemory;
  }
  if (code != kPLErrNone && code != kPLErrAborted &&
      vantrel::PaintSignalColour(output.get(), kCopyFailureColour)) {
    code = kPLErrNone;
  }
  return helper->plErrToOfxStatus(code);
}

void VantrelColorBasicPlugin::renderCopySteps(OfxImageEffectHandle effect, const char* clipName,
                                              double outputTime, double inputTime, bool allowResize,
                                              WrappedClipImage& output) {
  if (!helper->isClipConnected(effect, clipName)) PLThrow(kPLErrInvalid);
  if (output.fetch(*hostContext, *helper, effect, kOfxImageEffectOutputClipName, outputTime) !=
      kOfxStatOK) {
    errorHandler->postInfoMessage(effect, kOfxStatFailed, kCopyFunction, "%s",
                                  "Empty Output image");
    PLThrow(kPLErrInvalid);
  }
  WrappedClipImage input;
  const OfxStatus status = input.fetch(*hostContext, *helper, effect, clipName, inputTime);
  if (status != kOfxStatOK) {
    errorHandler->postErrorMessage(effect, status, kCopyFunction, "getQVImage failed for %s.",
                                   clipName);
    vantrel::ThrowFetchStatus(status);
  }
  PLImage& out = output.image();
  PLImage& in = input.image();
  // An empty render window, or an input without pixels: nothing to write.
  if (!HasPixels(out) || !HasPixels(in)) return;
  if (in.width == out.width && in.height == out.height) {
    if (const int32_t code = QVCopy(&out, &in)) {
      errorHandler->postErrorMessage(effect, helper->plErrToOfxStatus(code), kCopyFunction, "%s",
                                     "QVCopy src to dst failed.");
      PLThrow(code);
    }
    return;
  }
  if (!allowResize) {
    errorHandler->postErrorMessage(
        effect, kOfxStatErrUnknown, kCopyFunction,
        "%s dimensions (%d,%d) do not match output image dimensions (%d, %d).", clipName,
        input.width, input.height, output.width, output.height);
    PLThrow(kPLErrInvalid);
  }
  // Reduced with the triangle filter, enlarged with the box filter. The resize keeps the
  // input's values as they are, so an input of another depth is resized in its own pixel type
  // and then converted into the Output.
  const int32_t filter = out.width <= in.width ? kPLFilterTriangle : kPLFilterBox;
  if (in.pixelType == out.pixelType && in.channels == out.channels) {
    if (const int32_t code = PLResize(in, out, filter, 1.0f)) PLThrow(code);
    return;
  }
  std::unique_ptr<PLImage> resized =
      vantrel::NewImage(out.width, out.height, in.channels, in.pixelType);
  if (const int32_t code = PLResize(in, *resized, filter, 1.0f)) PLThrow(code);
  if (const int32_t code = QVCopy(&out, resized.get())) PLThrow(code);
}

// ---- Matching render ----------------------------------------------------------------------------

OfxStatus VantrelColorBasicPlugin::renderVantrelColorBasic(
    OfxImageEffectHandle effect, double time, const ColorBasicRenderSettings& settings) {
  WrappedClipImage output;
  const int32_t code = Guarded([&] { matchSteps(effect, time, settings, output); });
  switch (code) {
  case kPLErrNone: return kOfxStatOK;
  case kPLErrMemory:
    errorHandler->postErrorMessage(effect, kOfxStatErrMemory, kMatchFunction, "%s",
                                   "Out of memory.");
    return kOfxStatErrMemory;
  case kPLErrInvalid: vantrel::PaintSignalColour(output.get(), kBadInputColour); return kOfxStatOK;
  case kPLErrAborted: vantrel::PaintSignalColour(output.get(), kAbortColour); return kOfxStatOK;
  case kPLErrIncompatible:
    vantrel::PaintSignalColour(output.get(), kStatisticsColour);
    return kOfxStatOK;
  default: return helper->plErrToOfxStatus(code);
  }
}

void VantrelColorBasicPlugin::matchSteps(OfxImageEffectHandle effect, double time,
                                         const ColorBasicRenderSettings& settings,
                                         WrappedClipImage& output) {
  qvofx::QVOfxIdleProgress progress(imageEffectSuite(), effect);
  progress.SetProgress(0.0f);
  VantrelColorBasicInstanceData* data = instanceData(effect);
  if (!data) PLThrow(kPLErrInvalid);

  const OfxStatus status =
      output.fetch(*hostContext, *helper, effect, kOfxImageEffectOutputClipName, time);
  if (status != kOfxStatOK) {
    if (imageEffectSuite()->abort(effect)) PLThrow(kPLErrAborted);
    errorHandler->postErrorMessage(effect, status, kMatchFunction, "%s",
                                   "Failed to get Output image.");
    vantrel::ThrowFetchStatus(status);
  }
  PLImage& out = output.image();
  // An empty render window: nothing to write.
  if (!HasPixels(out)) return;

  PreparedSource source;
  if (!prepareSource(effect, time, settings, *data, output, source)) {
    progress.SetProgress(1.0f);
    return;
  }
  const TransferMethod method = settings.method;
  vantrel::WorkingImagePool* pool = vantrel::RenderWorkingImages();
  vantrel::WorkingImage reference;
  if (method != kMethodStoredAnalysis) {
    const vantrel::MatchReference at = matchReference(effect, settings);
    // Released as soon as it is copied; colours cannot be taken from an image without pixels.
    reference =
        vantrel::StraightFloatClipCopy(*hostContext, *helper, *errorHandler, effect,
                                       at.referenceClip, at.time, at.messages, nullptr, pool);
  }

  // The match runs in float RGBA: in the Output itself when it is that; the histogram methods
  // build their result in the reference's copy.
  vantrel::WorkingImage ownResult;
  PLImage* result = &out;
  if (out.pixelType != kPLPixelFloat || out.channels != 4) {
    result = vantrel::MatchResultImage(method == kMethodHistogram1 || method == kMethodHistogram2,
                                       reference.get(), out.width, out.height, pool, ownResult);
  }
  const int32_t code = process(effect, result, source.image.get(), reference.get(), settings,
                               vantrel::MatchInputs::kSpent);
  // A failed process is bad input to the user, except when memory ran out or the host asked to
  // stop.
  if (code != kPLErrNone) {
    PLThrow(code == kPLErrMemory || code == kPLErrAborted ? code : kPLErrInvalid);
  }
  progress.SetProgress(1.0f);
  finishMatch(effect, *result, source.opaque, output);
  progress.SetProgress(1.0f);
}

bool VantrelColorBasicPlugin::prepareSource(OfxImageEffectHandle effect, double time,
                                            const ColorBasicRenderSettings& settings,
                                            VantrelColorBasicInstanceData& data,
                                            WrappedClipImage& output, PreparedSource& prepared) {
  const char* sourceName = sourceClip(effect);
  if (!helper->isClipConnected(effect, sourceName)) PLThrow(kPLErrInvalid);
  PLImage& out = output.image();
  bool straighten = false;
  {
    WrappedClipImage host;
    const OfxStatus status = host.fetch(*hostContext, *helper, effect, sourceName, time);
    if (status != kOfxStatOK) {
      errorHandler->postErrorMessage(effect, status, kMatchFunction, "%s",
                                     "Failed to get Source image.");
      vantrel::ThrowFetchStatus(status);
    }
    // The Output has pixels to fill and nothing to fill them from: told, and painted as failed.
    if (!HasPixels(host.image())) {
      errorHandler->postErrorMessage(effect, kOfxStatErrValue, kProcessFunction,
                                     vantrel::kEmptyImageFormat, sourceName);
      PLThrow(kPLErrInvalid);
    }
    const Road road(hostContext, effect, host, output);
    if (road && (matchPointwise(effect, road, settings, host, output) ||
                 matchHistogramLevels(effect, road, settings, host) ||
                 matchHistogramFloat(effect, road, settings, host, output))) {
      return false;
    }
    // At the Output's size: the Source's centred overlap on transparent black.
    prepared.image =
        vantrel::FloatRGBACopy(host.image(), out.width, out.height, vantrel::RenderWorkingImages());
    // Colour under full alpha everywhere is the same straight or premultiplied.
    prepared.opaque = vantrel::AlphaFullEverywhere(host.image());
    if (host.premultiplied) {
      // Full alpha hides no colour: the once-per-instance check has nothing to find.
      if (prepared.opaque) vantrel::TakeFlag(data.alphaCheckPending);
      vantrel::CheckColourUnderZeroAlpha(*errorHandler, *helper, effect, *prepared.image,
                                         data.alphaCheckPending, kAlphaCheckFunction, false);
      straighten = true;
    } else {
      straighten = hostContext->isNukeByPrefix();
    }
  }
  if (straighten && !prepared.opaque) {
    if (const int32_t code = vantrel::StraightenColour(*prepared.image)) {
      errorHandler->postErrorMessage(effect, helper->plErrToOfxStatus(code), kProcessFunction, "%s",
                                     "QVMultAlpha sf failed.");
      PLThrow(code);
    }
  }
  return true;
}

void VantrelColorBasicPlugin::finishMatch(OfxImageEffectHandle effect, PLImage& result,
                                          bool sourceOpaque, WrappedClipImage& output) {
  // Full alpha everywhere leaves premultiplied colour as it is.
  if (vantrel::OutputWantsPremultiplied(*hostContext, output.hostImage()) &&
      !(sourceOpaque && vantrel::AlphaFullEverywhere(result))) {
    if (const int32_t multiplied = QVMultAlpha(&result, kQVAlphaToPremultiplied)) {
      errorHandler->postErrorMessage(effect, helper->plErrToOfxStatus(multiplied), kProcessFunction,
                                     "%s", "QVMultAlpha df failed.");
      PLThrow(multiplied);
    }
  }
  PLImage& out = output.image();
  if (&result != &out) {
    if (const int32_t copied = QVCopy(&out, &result)) PLThrow(copied);
  }
}

bool VantrelColorBasicPlugin::matchPointwise(OfxImageEffectHandle effect, const Road& road,
                                             const ColorBasicRenderSettings& settings,
                                             WrappedClipImage& sourceImage,
                                             WrappedClipImage& output) {
  const auto& [data, in, out] = road;
  const TransferMethod method = settings.method;
  const bool stored = method == kMethodStoredAnalysis;
  if (!stored && method != kMethodMeanShift && method != kMethodGainOffset) return false;
  // The stored analysis keeps to its own colour space and recombines luminance alone; a live
  // match keeps to RGB.
  const ColorSpace colorSpace = settings.colorSpace;
  if (stored ? colorSpace == kSpaceLuminance : colorSpace != kSpaceRGB) return false;
  vantrel::PointwiseTransfer storedTransfer;
  if (stored &&
      !vantrel::TakeStoredPointwise(*data, out.pixelType == kPLPixelFloat, &storedTransfer)) {
    return false;
  }
  // The limit step as LimitStep decides it, in single precision.
  if (ChangeLimitApplies(static_cast<float>(settings.limit))) return false;
  if (!vantrel::PointwiseImagesFit(in, out)) return false;
  const GammaSpace gammaSpace = settings.gammaSpace;
  const bool gainOffset = method == kMethodGainOffset;
  const vantrel::OpaqueSource opaque =
      vantrel::TestOpaqueSource(in, gammaSpace, vantrel::MomentsFor(gainOffset), !stored);
  if (!opaque.opaque) return false;

  const double amount = settings.amount;
  // Full alpha hides no colour: the once-per-instance check has nothing to find.
  if (sourceImage.premultiplied) vantrel::TakeFlag(data->alphaCheckPending);
  if (stored) {
    return vantrel::WriteStoredPointwise(
        in, out, storedTransfer, gammaSpace, amount, vantrel::RenderWorkingImages(),
        vantrel::OutputWantsPremultiplied(*hostContext, output.hostImage()),
        [&](int32_t code) {
          errorHandler->postErrorMessage(effect, helper->plErrToOfxStatus(code), kProcessFunction,
                                         "%s", "QVMultAlpha df failed.");
        },
        [&](PLImage& result, PLImage& levels, PLImage* copy) {
          vantrel::RaiseFailedStep(applyStoredAnalysis(effect, &result, &levels, copy, amount));
        });
  }
  return vantrel::MatchLivePointwise(
      *hostContext, *helper, *errorHandler, effect, matchReference(effect, settings), in, output,
      gammaSpace, gainOffset, amount, opaque, vantrel::RenderWorkingImages(), kProcessFunction);
}

vantrel::MatchReference VantrelColorBasicPlugin::matchReference(
    OfxImageEffectHandle effect, const ColorBasicRenderSettings& settings) const {
  return {sourceClip(effect),
          referenceClip(effect),
          settings.referenceTime,
          {kMatchFunction, "Failed to get getColorFrom image.", kProcessFunction,
           "QVMultAlpha mf failed."}};
}
