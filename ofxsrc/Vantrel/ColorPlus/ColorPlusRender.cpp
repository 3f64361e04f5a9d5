// VantrelColorPlus render: the display choice between the matched Source (Every Frame, Bypass or
// Keyframe), the Source with its shape shown and the Reference fitted to the output frame with
// its shape shown; the host images, premultiplication and gamma around the match; and the
// signal colour and messages of a failed render.
//
// Every host image is held by a WrappedClipImage and goes back to the host on every path. A
// failure inside a render is raised as PLErr and turned into the render's answer at its end:
// running out of memory posts "Out of memory." and answers kOfxStatErrMemory; an abort answers 0,
// and paints a held output of the match (0.9, 0.6, 0, 1) as the family's other effects do; any
// other failure paints the output (0.5, 0, 0, 0.5) when one is held and answers 0, so that the
// host keeps running.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include "ColorPlusMatchSteps.h"
#include "ColorPlusParamNames.h"
#include "VantrelColorPlusPlugin.h"
#include "colour/ColourOps.h"
#include "framework/EffectParams.h"
#include "image/ImageAPI.h"
#include "image/core/PLErr.h"
#include "image/filtering/Resize.h"
#include "image/pixels/ChannelImages.h"
#include "image/statistics/GlobalTransfer.h"
#include "ofxsrc/Vantrel/Common/ColourCodes.h"
#include "ofxsrc/Vantrel/Common/ColourFinish.h"
#include "ofxsrc/Vantrel/Common/ColourRender.h"
#include "ofxsrc/Vantrel/Common/HistogramLevelRoad.h"
#include "ofxsrc/Vantrel/Common/PointwiseMatch.h"
#include "ofxsrc/Vantrel/Common/ShorterRoads.h"

using namespace colorplus;
using colorplus_match::ApplyAmountAt;
using colorplus_match::ApplySideMask;
using colorplus_match::Check;
using colorplus_match::IgnoreLightestAt;
using colorplus_match::MaskingAt;
using colorplus_match::ProgressSteps;
using vantrel::Guarded;
using vantrel::WrappedClipImage;

namespace {

constexpr float kFailureColour[4] = {0.5f, 0.0f, 0.0f, 0.5f};
constexpr float kAbortColour[4] = {0.9f, 0.6f, 0.0f, 1.0f};
// Where a view has no pixels of the fitted image.
constexpr float kViewMargin[4] = {0.0f, 0.0f, 0.0f, 0.0f};
// The background of the filtered Source or Reference without a shape.
constexpr float kFilterBackground = 0.25f;

// The function names the messages carry; some are those of the effect family's shared code.
constexpr const char* kRenderFunction = "VantrelColorPlusPlugin::render()";
constexpr const char* kRenderCopyFunction = "VantrelColorPlusPlugin::renderCopy()";
constexpr const char* kAlphaCheckFunction = "VantrelColorBasicOFX::renderVantrelColorBasic()";
constexpr const char* kProcessFunction = "VantrelColorBasicOFX::process()";
constexpr const char* kReferenceFunction = "VantrelColorBasicPlugin::renderVantrelColorPlus()";

// A blend or grade control below this size is off.
constexpr double kActive = 0.001;
bool Active(double v) { return v > kActive || v < -kActive; }

bool SameSize(const PLImage& a, const PLImage& b) {
  return a.width == b.width && a.height == b.height;
}

// Puts an image into the output fitted: scaled by one factor to fit, centred, the margins
// cleared; an image of the output's size is copied as it is.
void PlaceFitted(PLImage& output, PLImage& image) {
  if (image.width <= 0 || image.height <= 0) return;
  if (SameSize(output, image)) {
    Check(QVCopy(&output, &image));
    return;
  }
  const double ow = static_cast<double>(output.width), oh = static_cast<double>(output.height);
  const double iw = static_cast<double>(image.width), ih = static_cast<double>(image.height);
  const float s = std::min(static_cast<float>(ow / iw), static_cast<float>(oh / ih));
  const int64_t fw = std::clamp<int64_t>(std::llround(s * iw), 1, output.width);
  const int64_t fh = std::clamp<int64_t>(std::llround(s * ih), 1, output.height);
  std::unique_ptr<PLImage> fitted = vantrel::NewImage(fw, fh, 4, image.pixelType);
  Check(PLResize(image, *fitted, 1, 1.0f));
  Check(QVFillColor(&output, kViewMargin[0], kViewMargin[1], kViewMargin[2], kViewMargin[3]));
  Check(QVCopy(&output, fitted.get()));
}

// Whether the match beside its transfer leaves the Source and the reference as they are and the
// result per channel: one match (no blend of two keyframes), no shapes, no filter, no blends or
// grades after it. The match's time goes to *matchTime.
bool OnlyTransferSteps(const RenderChoices& choices, double* matchTime) {
  if (choices.matches != 1) return false;
  if (choices.laidShape(true) != kShapeOff || choices.laidShape(false) != kShapeOff) {
    return false;
  }
  if (choices.filter) return false;
  if (Active(choices.hue) || Active(choices.saturation) || choices.saturation < 0.0 ||
      Active(choices.luminance) || Active(choices.lift) || Active(choices.gain)) {
    return false;
  }
  *matchTime = choices.matchTimes[0];
  return true;
}

// Whether the match by the choices leaves its reference as it is: no gamma space is entered and
// no shape or filter is laid into it.
bool ReferenceOnlyRead(const RenderChoices& choices) {
  return choices.gammaSpace == kGammaIgnore && choices.laidShape(false) == kShapeOff &&
         !choices.filter;
}

// Whether the colour matrix's estimate reads the image as it reads its float RGBA copy: an
// 8-bit, 16-bit or float RGBA image at its type's nominal maximum. The estimate scales integer
// values by 1 / maximum as the copy does, and its 8-bit working copy of the copy holds the
// integer image's values again.
bool ReadsAsFloatCopy(const PLImage& image) {
  return image.channels == 4 &&
         (image.pixelType == kPLPixel8 || image.pixelType == kPLPixel16 ||
          image.pixelType == kPLPixelFloat) &&
         image.maxValue == PLNominalMax(image.pixelType);
}

} // namespace

// ---- Action --------------------------------------------------------------------------------------

OfxStatus VantrelColorPlusPlugin::actionRender(OfxImageEffectHandle effect, Args inArgs, Args) {
  const double time = snappedActionTime(inArgs);
  double scale[2];
  vantrel::ReadRenderScale(*hostContext, inArgs, scale);
  VantrelColorPlusInstanceData* data = instanceData(effect);
  if (data) {
    data->lastRenderScale[0] = scale[0];
    data->lastRenderScale[1] = scale[1];
  }
  // Every working image of the render comes from a memory the effect's renders share.
  const QVRenderWorkingMemory workingMemory;
  // Shapes are placed at the render scale; a scale a host cannot mean counts as full scale.
  for (double& s : scale) {
    if (!(s > 0.0) || !std::isfinite(s)) s = 1.0;
  }
  // Every setting once, at the render time, for every step below.
  const RenderChoices choices = renderChoicesAt(effect, time);
  // A stored choice that stands for no option would render nothing and pass for a result.
  OfxStatus refused = kOfxStatOK;
  if (vantrel::RefuseChoiceOutsideOptions(
          *hostContext, *helper, *errorHandler, effect, time,
          {{kDisplay, choices.display},
           {kTransferMethod, static_cast<int>(choices.method)},
           {kGammaSpace, choices.gammaSpace},
           {kMatchMode, choices.matchModeRead},
           {kMatchModeNoKeyframeOption, choices.noKeyframeModeRead},
           {kSourceBlock.shape, choices.source.shape},
           {kSourceBlock.matteChannel, choices.source.matteChannel},
           {kReferenceBlock.shape, choices.reference.shape},
           {kReferenceBlock.matteChannel, choices.reference.matteChannel},
           {kImageOrigin, choices.imageOriginRead}},
          kRenderFunction, kFailureColour, &refused)) {
    return refused;
  }
  if (choices.display == kDisplayResult) {
    return renderVantrelColorPlus(effect, time, scale, choices);
  }
  if (choices.display == kDisplaySource) return renderSourceView(effect, time, scale, choices);
  // In Keyframe mode the reference at the first of the match's times.
  const double referenceTime = choices.matchMode == kMatchKeyframe ? choices.matchTimes[0] : time;
  return renderReferenceView(effect, time, referenceTime, scale, choices);
}

RenderChoices VantrelColorPlusPlugin::renderChoicesAt(OfxImageEffectHandle effect,
                                                      double time) const {
  const qvofx::EffectParams params(hostContext, effect);
  RenderChoices c;
  c.display = static_cast<Display>(params.intAt(kDisplay, time, kDisplayResult));
  c.method = static_cast<TransferMethod>(
      params.intAt(kTransferMethod, time, static_cast<int>(kColorPlusTransferMethodDefault)));
  c.gammaSpace = vantrel::GammaSpaceAt(*hostContext, params, time);
  c.matchModeRead = params.intAt(kMatchMode, time, kMatchModeDefault);
  c.noKeyframeModeRead =
      params.intAt(kMatchModeNoKeyframeOption, time, kMatchModeNoKeyframeDefault);
  c.matchMode =
      static_cast<MatchMode>(onResolveColorPage(effect) ? c.noKeyframeModeRead : c.matchModeRead);
  c.masking = MaskingAt(params, time);
  c.filter = params.intAt(kFilter, time) != 0;
  c.imageOriginRead = params.intAt(kImageOrigin, time);
  c.origin = vantrel::ImageOriginOf(*hostContext, c.imageOriginRead);
  for (bool sourceSide : {true, false}) {
    const MaskBlockNames& n = BlockNames(sourceSide);
    SideChoices& side = sourceSide ? c.source : c.reference;
    side.shape = static_cast<Shape>(params.intAt(n.shape, time, kShapeOff));
    side.invert = params.intAt(n.invert, time) != 0;
    side.matteChannel =
        static_cast<MatteChannel>(params.intAt(n.matteChannel, time, kMatteChannelDefault));
    // The shapes' places, where a mask is laid or shown.
    if (!c.masking) continue;
    side.radius = params.doubleAt(n.radius, time, kRadiusDefault);
    side.centerX = params.doubleAt(n.centerX, time, kCenterDefault);
    side.centerY = params.doubleAt(n.centerY, time, kCenterDefault);
    for (int i = 0; i < 4; ++i) params.doublesAt(n.corners[i], time, 2, side.corners[i]);
  }
  c.amount = ApplyAmountAt(params, time);
  c.hue = params.doubleAt(kBlendSourceHue, time) * 0.01;
  c.saturation = params.doubleAt(kBlendSourceSaturation, time) * 0.01;
  c.luminance = params.doubleAt(kBlendSourceLuminance, time) * 0.01;
  c.darkest = params.doubleAt(kIgnoreDarkest, time) * 0.01;
  c.lightest = IgnoreLightestAt(params, time);
  c.lift = params.doubleAt(kShadowsLift, time);
  c.gain = params.doubleAt(kHighlightsGain, time);
  c.matches = getMatchTimes(effect, time, c.matchMode, c.matchTimes, c.blendTimes);
  return c;
}

OfxStatus VantrelColorPlusPlugin::renderVantrelColorPlus(OfxImageEffectHandle effect, double time,
                                                         const double renderScale[2],
                                                         const RenderChoices& choices) {
  WrappedClipImage output;
  const int code = Guarded([&] { renderResultSteps(effect, time, renderScale, choices, output); });
  // A match the host stopped is never left unwritten behind a success.
  if (code == kPLErrAborted) {
    vantrel::PaintSignalColour(output.get(), kAbortColour);
    return kOfxStatOK;
  }
  return finishRender(effect, code, output);
}

OfxStatus VantrelColorPlusPlugin::renderSourceView(OfxImageEffectHandle effect, double time,
                                                   const double renderScale[2],
                                                   const RenderChoices& choices) {
  WrappedClipImage output;
  const int code =
      Guarded([&] { renderSourceViewSteps(effect, time, renderScale, choices, output); });
  return finishRender(effect, code, output);
}

OfxStatus VantrelColorPlusPlugin::renderReferenceView(OfxImageEffectHandle effect, double time,
                                                      double referenceTime,
                                                      const double renderScale[2],
                                                      const RenderChoices& choices) {
  WrappedClipImage output;
  const int code = Guarded(
      [&] { renderReferenceViewSteps(effect, time, referenceTime, renderScale, choices, output); });
  return finishRender(effect, code, output);
}

OfxStatus VantrelColorPlusPlugin::finishRender(OfxImageEffectHandle effect, int code,
                                               const WrappedClipImage& output) const {
  if (code == kPLErrMemory) {
    errorHandler->postErrorMessage(effect, kOfxStatErrMemory, kRenderFunction, "Out of memory.");
    return kOfxStatErrMemory;
  }
  if (code != kPLErrNone && code != kPLErrAborted &&
      vantrel::PaintSignalColour(output.get(), kFailureColour)) {
    code = kPLErrNone;
  }
  return helper->plErrToOfxStatus(code);
}

void VantrelColorPlusPlugin::fetchOutput(OfxImageEffectHandle effect, double time,
                                         WrappedClipImage& output, const char* functionName) const {
  const OfxStatus status =
      output.fetch(*hostContext, *helper, effect, kOfxImageEffectOutputClipName, time);
  if (status == kOfxStatOK) return;
  errorHandler->postInfoMessage(effect, status, functionName, "Empty Output image");
  PLThrow(kPLErrInvalid);
}

void VantrelColorPlusPlugin::requireSourcePixels(OfxImageEffectHandle effect,
                                                 const WrappedClipImage& source) const {
  // A frame to fill from a Source without pixels is an input error, told and shown as one.
  if (source.hasPixels()) return;
  errorHandler->postErrorMessage(effect, kOfxStatErrValue, kRenderFunction,
                                 vantrel::kEmptyImageFormat, sourceClipName);
  PLThrow(kPLErrInvalid);
}

void VantrelColorPlusPlugin::fetchInput(OfxImageEffectHandle effect, double time,
                                        const char* clipName, WrappedClipImage& image,
                                        const char* functionName, const char* format) const {
  const OfxStatus status = image.fetch(*hostContext, *helper, effect, clipName, time);
  if (status == kOfxStatOK) return;
  errorHandler->postErrorMessage(effect, status, functionName, format, clipName);
  vantrel::ThrowFetchStatus(status);
}

// ---- Result -------------------------------------------------------------------------------------

void VantrelColorPlusPlugin::renderResultSteps(OfxImageEffectHandle effect, double time,
                                               const double renderScale[2],
                                               const RenderChoices& choices,
                                               WrappedClipImage& output) {
  qvofx::QVOfxIdleProgress progress(imageEffectSuite(), effect);
  if (!helper->isClipConnected(effect, sourceClipName)) PLThrow(kPLErrInvalid);
  progress.SetProgress(0.0f);
  VantrelColorPlusInstanceData* data = instanceData(effect);
  if (!data) PLThrow(kPLErrInvalid);
  fetchOutput(effect, time, output, kRenderCopyFunction);
  // An empty render window: nothing to write.
  if (!output.hasPixels()) return;
  WrappedClipImage source;
  fetchInput(effect, time, sourceClipName, source, kRenderFunction, "getQVImage failed for %s.");
  requireSourcePixels(effect, source);
  PLImage& out = output.image();
  // A Source of another size than the output is matched at its own size, where its shapes are
  // placed, and put centred into the output on transparent black.
  const bool placed = !SameSize(out, source.image());
  if (choices.matchMode == kMatchBypass) {
    if (placed) Check(QVFillColor(&out, 0.0f, 0.0f, 0.0f, 0.0f));
    Check(QVCopy(&out, &source.image()));
    return;
  }

  const Road road(hostContext, effect, source, output);
  if (!placed && road &&
      (matchPointwise(effect, time, road, choices, source, output) ||
       matchHistogramLevels(effect, time, road, choices, source) ||
       matchHistogramFloat(effect, time, renderScale, road, choices, source, output))) {
    return;
  }

  bool sourceOpaque = false;
  const int32_t sourceType = source.image().pixelType;
  const bool integerSource = sourceType == kPLPixel8 || sourceType == kPLPixel16;
  vantrel::WorkingImage prepared = prepareSource(effect, *data, source, &sourceOpaque);
  // The match runs in float RGBA with straight colour: in the output itself when it is that.
  PLImage* floatOut =
      out.pixelType == kPLPixelFloat && out.channels == 4 && !placed ? &out : nullptr;
  vantrel::WorkingImage held;
  PLImage* result = matchPrepared(effect, time, renderScale, choices, prepared, floatOut, held,
                                  progress, integerSource);
  finishResult(effect, choices, *result, sourceOpaque, placed, output);
}

vantrel::WorkingImage VantrelColorPlusPlugin::prepareSource(OfxImageEffectHandle effect,
                                                            VantrelColorPlusInstanceData& data,
                                                            WrappedClipImage& source,
                                                            bool* opaque) {
  vantrel::WorkingImage sourceFloat = vantrel::FloatRGBACopy(
      source.image(), source.width, source.height, vantrel::RenderWorkingImages());
  // Colour under full alpha everywhere is the same straight or premultiplied.
  const bool sourceOpaque = vantrel::AlphaFullEverywhere(source.image());
  *opaque = sourceOpaque;
  const bool straightenSource =
      (source.premultiplied || hostContext->isNukeByPrefix()) && !sourceOpaque;
  // Full alpha hides no colour: the once-per-instance check has nothing to find.
  if (source.premultiplied && sourceOpaque) vantrel::TakeFlag(data.alphaCheckPending);
  if (source.premultiplied) {
    vantrel::CheckColourUnderZeroAlpha(*errorHandler, *helper, effect, *sourceFloat,
                                       data.alphaCheckPending, kAlphaCheckFunction);
  }
  source.release();
  if (straightenSource) {
    if (const int32_t code = QVMultAlpha(sourceFloat.get(), kQVAlphaToStraight)) {
      errorHandler->postErrorMessage(effect, helper->plErrToOfxStatus(code), kProcessFunction,
                                     "QVMultAlpha source failed.");
      PLThrow(code);
    }
  }
  return sourceFloat;
}

PLImage* VantrelColorPlusPlugin::matchPrepared(
    OfxImageEffectHandle effect, double time, const double renderScale[2],
    const RenderChoices& choices, vantrel::WorkingImage& prepared, PLImage* floatOut,
    vantrel::WorkingImage& held, QVIdleAndProgressClass& progress, bool integerSource) {
  // Frames needed asks for these frames: a fetch at another time must go through them.
  const int matches = choices.matches;
  const double* matchTimes = choices.matchTimes;
  const double* blendTimes = choices.blendTimes;
  WrappedClipImage sourceMatte;
  if (choices.source.shape == kShapeMatte) {
    fetchMatte(effect, srcMatteClipName, time, sourceMatte, progress);
  }
  // The match changes its Source: the second match starts from the Source as prepared.
  vantrel::WorkingImage secondSource;
  if (matches == 2) {
    secondSource = vantrel::WorkingFloatRGBA(vantrel::RenderWorkingImages(), prepared->width,
                                             prepared->height);
    Check(secondSource->Copy(prepared.get()));
  }
  PLImage* result = matchOnce(effect, matchTimes[0], renderScale, choices, floatOut, prepared.get(),
                              sourceMatte.get(), held, progress, integerSource);
  if (matches == 2) {
    // The first match's result may live in the prepared Source.
    if (result != prepared.get()) prepared.reset();
    vantrel::WorkingImage secondHeld;
    PLImage* second =
        matchOnce(effect, matchTimes[1], renderScale, choices, nullptr, secondSource.get(),
                  sourceMatte.get(), secondHeld, progress, integerSource);
    const float w = static_cast<float>(time - blendTimes[0]) /
                    static_cast<float>(blendTimes[1] - blendTimes[0]);
    Check(QVBlend(result, second, 1.0f - w));
  }
  return result;
}

void VantrelColorPlusPlugin::fetchMatte(OfxImageEffectHandle effect, const char* clipName,
                                        double at, WrappedClipImage& matte,
                                        QVIdleAndProgressClass& progress) const {
  // A matte that cannot be had leaves its side unmasked.
  progress.SetProgress(0.0f);
  matte.fetch(*hostContext, *helper, effect, clipName, at);
  progress.SetProgress(0.0f);
}

PLImage* VantrelColorPlusPlugin::matchOnce(OfxImageEffectHandle effect, double referenceTime,
                                           const double renderScale[2],
                                           const RenderChoices& choices, PLImage* target,
                                           PLImage* source, PLImage* sourceMatte,
                                           vantrel::WorkingImage& held,
                                           QVIdleAndProgressClass& progress, bool integerSource) {
  // Without a Reference the Source is its own reference.
  const char* referenceClip =
      helper->isClipConnected(effect, referenceClipName) ? referenceClipName : sourceClipName;
  WrappedClipImage reference;
  fetchReference(effect, referenceTime, referenceClip, reference);
  vantrel::WorkingImagePool* pool = vantrel::RenderWorkingImages();
  const TransferMethod method = choices.method;
  PLImage& given = reference.image();
  const bool premultiplied = reference.premultiplied || hostContext->isNukeByPrefix();
  // The colour matrix only reads its reference where no gamma, shape or filter is laid into it:
  // it then reads the host's image, which its estimate reads value for value as the float copy
  // (ReadsAsFloatCopy), instead of a whole float copy. An integer image must be opaque, so that
  // its straight colour and the pixels it has to measure are the copy's too.
  bool straighten = false, asGiven = false;
  if (method == TransferMethod::kColorMatrix && ReferenceOnlyRead(choices) &&
      ReadsAsFloatCopy(given)) {
    const bool integer = given.pixelType != kPLPixelFloat;
    const bool opaque = (premultiplied || integer) && vantrel::AlphaFullEverywhere(given);
    straighten = premultiplied && !opaque;
    asGiven = !straighten && (opaque || !integer);
  } else {
    straighten = premultiplied && !vantrel::AlphaFullEverywhere(given);
  }
  vantrel::WorkingImage referenceFloat;
  PLImage* referenceImage = &given;
  if (!asGiven) {
    referenceFloat = vantrel::FloatRGBACopy(given, reference.width, reference.height, pool);
    reference.release();
    if (straighten) Check(QVMultAlpha(referenceFloat.get(), kQVAlphaToStraight));
    referenceImage = referenceFloat.get();
  }
  WrappedClipImage referenceMatte;
  if (choices.reference.shape == kShapeMatte) {
    fetchMatte(effect, refMatteClipName, referenceTime, referenceMatte, progress);
  }
  // The histogram methods build their result in the reference's copy, the colour matrix in the
  // Source's: the match reads neither after its transfer.
  if (!target && method == TransferMethod::kColorMatrix) target = source;
  if (!target) {
    target = vantrel::MatchResultImage(
        method == TransferMethod::kHistogramLab || method == TransferMethod::kHistogramRgb,
        referenceFloat.get(), source->width, source->height, pool, held);
  }
  const OfxStatus status = processMatch(effect, choices, target, source, referenceImage,
                                        sourceMatte, referenceMatte.get(), renderScale[0],
                                        &progress, vantrel::MatchInputs::kSpent, integerSource);
  reference.release();
  if (referenceFloat && target == referenceFloat.get()) held = std::move(referenceFloat);
  // The match answers 0 for an abort: the host's request is asked again here.
  if (imageEffectSuite()->abort(effect)) PLThrow(kPLErrAborted);
  vantrel::RaiseFailedStatus(status);
  progress.SetProgress(0.0f);
  return target;
}

void VantrelColorPlusPlugin::finishResult(OfxImageEffectHandle effect, const RenderChoices& choices,
                                          PLImage& result, bool sourceOpaque, bool placed,
                                          WrappedClipImage& output) {
  // The match's gamma is undone on straight colour, before the colour is premultiplied again.
  ApplyGammaSpace(choices.gammaSpace, true, &result);
  // Full alpha everywhere leaves premultiplied colour as it is.
  if (vantrel::OutputWantsPremultiplied(*hostContext, output.hostImage()) &&
      !(sourceOpaque && vantrel::AlphaFullEverywhere(result))) {
    if (const int32_t code = QVMultAlpha(&result, kQVAlphaToPremultiplied)) {
      errorHandler->postErrorMessage(effect, helper->plErrToOfxStatus(code), kProcessFunction,
                                     "QVMultAlpha df failed.");
      PLThrow(code);
    }
  }
  PLImage& out = output.image();
  if (placed) Check(QVFillColor(&out, 0.0f, 0.0f, 0.0f, 0.0f));
  if (&result != &out) Check(QVCopy(&out, &result));
}

bool VantrelColorPlusPlugin::matchPointwise(OfxImageEffectHandle effect, double time,
                                            const Road& road, const RenderChoices& choices,
                                            WrappedClipImage& sourceImage,
                                            WrappedClipImage& output) {
  const auto& [data, in, out] = road;
  const TransferMethod method = choices.method;
  if (method != TransferMethod::kMeanShift && method != TransferMethod::kGainOffset) return false;
  double matchTime = time;
  if (!OnlyTransferSteps(choices, &matchTime)) return false;
  if (!vantrel::PointwiseImagesFit(in, out)) return false;
  const GammaSpace gammaSpace = choices.gammaSpace;
  const bool gainOffset = method == TransferMethod::kGainOffset;
  const vantrel::OpaqueSource opaque =
      vantrel::TestOpaqueSource(in, gammaSpace, vantrel::MomentsFor(gainOffset), true);
  if (!opaque.opaque) return false;

  const double amount = choices.amount;
  // Full alpha hides no colour: the once-per-instance check has nothing to find.
  if (sourceImage.premultiplied) vantrel::TakeFlag(data->alphaCheckPending);
  // Without a Reference the Source is its own reference. Nuke's colour is premultiplied
  // whatever the image says.
  const char* referenceClip =
      helper->isClipConnected(effect, referenceClipName) ? referenceClipName : sourceClipName;
  return vantrel::MatchLivePointwise(
      *hostContext, *helper, *errorHandler, effect,
      {sourceClipName,
       referenceClip,
       matchTime,
       {kReferenceFunction, "Failed to get getColorFrom image.", kRenderFunction, nullptr},
       hostContext->isNukeByPrefix()},
      in, output, gammaSpace, gainOffset, amount, opaque, vantrel::RenderWorkingImages(),
      kProcessFunction, [&] {
        // The host's request to stop, asked where the match asks it.
        if (imageEffectSuite()->abort(effect)) PLThrow(kPLErrAborted);
      });
}

void VantrelColorPlusPlugin::fetchReference(OfxImageEffectHandle effect, double at,
                                            const char* clipName,
                                            WrappedClipImage& reference) const {
  fetchInput(effect, at, clipName, reference, kReferenceFunction,
             "Failed to get getColorFrom image.");
  if (!reference.hasPixels()) {
    errorHandler->postErrorMessage(effect, kOfxStatErrValue, kRenderFunction,
                                   vantrel::kEmptyImageFormat, clipName);
    PLThrow(kPLErrInvalid);
  }
}

bool VantrelColorPlusPlugin::matchHistogramLevels(OfxImageEffectHandle effect, double time,
                                                  const Road& road, const RenderChoices& choices,
                                                  WrappedClipImage& sourceImage) {
  const auto& [data, in, out] = road;
  if (choices.method != TransferMethod::kHistogramRgb) return false;
  double matchTime = time;
  if (!OnlyTransferSteps(choices, &matchTime)) return false;
  const float amountF = static_cast<float>(choices.amount);
  vantrel::HistogramLevelRoad levelRoad;
  if (!levelRoad.countSource(in, out)) return false;

  // Without a Reference the Source is its own reference. The reference is held until the match
  // is built.
  const char* referenceClip =
      helper->isClipConnected(effect, referenceClipName) ? referenceClipName : sourceClipName;
  // Full alpha hides no colour: the once-per-instance check, which the general road makes
  // before it fetches the reference, has nothing to find.
  if (sourceImage.premultiplied) vantrel::TakeFlag(data->alphaCheckPending);
  WrappedClipImage reference;
  fetchReference(effect, matchTime, referenceClip, reference);
  // The host's request to stop, asked where the match asks it.
  if (imageEffectSuite()->abort(effect)) PLThrow(kPLErrAborted);
  vantrel::HistogramLevelSteps steps;
  steps.kind = colorplus_match::LibraryTransferOf(choices.method).kind;
  steps.gammaSpace = choices.gammaSpace;
  steps.amount = amountF;
  return levelRoad.match(reference.image(), steps, in, out);
}

bool VantrelColorPlusPlugin::matchHistogramFloat(OfxImageEffectHandle effect, double time,
                                                 const double renderScale[2], const Road& road,
                                                 const RenderChoices& choices,
                                                 WrappedClipImage& sourceImage,
                                                 WrappedClipImage& output) {
  const auto& [data, in, out] = road;
  const TransferMethod method = choices.method;
  if (method != TransferMethod::kHistogramLab && method != TransferMethod::kHistogramRgb) {
    return false;
  }
  // The gamma space would be entered in the Source and the reference themselves.
  if (choices.gammaSpace != kGammaIgnore) return false;
  double matchTime = time;
  if (!OnlyTransferSteps(choices, &matchTime)) return false;
  if (!vantrel::FloatMatchFrames(in, out)) return false;
  // Colour to straighten is straightened in a copy by the general road.
  const bool nuke = hostContext->isNukeByPrefix();
  const bool sourceOpaque = vantrel::AlphaFullEverywhere(in);
  if ((sourceImage.premultiplied || nuke) && !sourceOpaque) return false;
  // Full alpha hides no colour: the once-per-instance check has nothing to find.
  if (sourceImage.premultiplied) vantrel::TakeFlag(data->alphaCheckPending);
  const char* referenceClip =
      helper->isClipConnected(effect, referenceClipName) ? referenceClipName : sourceClipName;
  WrappedClipImage reference;
  fetchReference(effect, matchTime, referenceClip, reference);
  PLImage& ref = reference.image();
  if (!vantrel::FloatMatchReference(ref, out, reference.premultiplied || nuke)) return false;

  // Without a gamma space, shapes or a filter, the match only reads its Source and reference.
  qvofx::QVOfxIdleProgress progress(imageEffectSuite(), effect);
  const OfxStatus status = processMatch(effect, choices, &out, &in, &ref, nullptr, nullptr,
                                        renderScale[0], &progress, vantrel::MatchInputs::kRead);
  // The match answers 0 for an abort: the host's request is asked again here.
  if (imageEffectSuite()->abort(effect)) PLThrow(kPLErrAborted);
  vantrel::RaiseFailedStatus(status);
  // An opaque Source gives an opaque result: the mask lays its alpha back into the result (RGB
  // keeps it without one too), and a mix by a finite amount gives (1 - 1) x amount + 1.
  const bool resultOpaque = sourceOpaque &&
                            (choices.masking || method == TransferMethod::kHistogramRgb) &&
                            std::isfinite(static_cast<float>(choices.amount));
  vantrel::PremultiplyUnlessOpaque(
      out, vantrel::OutputWantsPremultiplied(*hostContext, output.hostImage()), resultOpaque,
      [&](int32_t code) {
        errorHandler->postErrorMessage(effect, helper->plErrToOfxStatus(code), kProcessFunction,
                                       "QVMultAlpha df failed.");
      });
  return true;
}

// ---- Views --------------------------------------------------------------------------------------

void VantrelColorPlusPlugin::composeShapeView(const RenderChoices& choices, PLImage& image,
                                              PLImage& display, const SideMask& mask) {
  const bool filter = choices.filter;
  const float darkest = static_cast<float>(choices.darkest);
  const float lightest = static_cast<float>(choices.lightest);
  if (mask.shape == kShapeOff) {
    if (!filter) {
      Check(QVCopy(&display, &image));
      return;
    }
    // The pixels the filter keeps over a dark grey: the cut ones show the grey.
    Check(ClipDarkestLightest(&image, darkest, lightest, true));
    Check(QVFillColor(&display, kFilterBackground, kFilterBackground, kFilterBackground, 1.0f));
    Check(QVCompositeOver(&display, &image, false));
    return;
  }
  if (mask.shape < kShapeCircle || mask.shape > kShapeMatte) {
    Check(QVCopy(&display, &image));
    return;
  }
  // Inside the mask the image, outside it a half-bright grey picture of it.
  std::unique_ptr<PLImage> grey = vantrel::NewImage(image.width, image.height, 1, kPLPixelFloat);
  Check(MakeFloatFromChannel(grey.get(), &image, 2, 1.0f));
  Check(grey->ScaleValues(0.5f));
  Check(QVCopy(&display, &image));
  ProgressSteps none;
  ApplySideMask(image, mask, none);
  if (filter) Check(ClipDarkestLightest(&image, darkest, lightest, true));
  for (int channel = 0; channel < 3; ++channel) {
    Check(QVCopyChannel(&display, channel, grey.get(), 0));
  }
  Check(QVCompositeOver(&display, &image, false));
}

void VantrelColorPlusPlugin::renderSourceViewSteps(OfxImageEffectHandle effect, double time,
                                                   const double renderScale[2],
                                                   const RenderChoices& choices,
                                                   WrappedClipImage& output) {
  qvofx::QVOfxIdleProgress progress(imageEffectSuite(), effect);
  if (!helper->isClipConnected(effect, sourceClipName)) PLThrow(kPLErrInvalid);
  fetchOutput(effect, time, output, kRenderFunction);
  WrappedClipImage source;
  fetchInput(effect, time, sourceClipName, source, kRenderFunction, "getQVImage failed for %s.");
  if (!output.hasPixels()) return;
  requireSourcePixels(effect, source);
  PLImage& out = output.image();
  // The view works in the output's pixel type, so that it can be laid over it.
  std::unique_ptr<PLImage> view = vantrel::NewImage(source.width, source.height, 4, out.pixelType);
  Check(QVCopy(view.get(), &source.image()));
  source.release();

  SideMask mask = sideMask(choices, true, static_cast<double>(view->width),
                           static_cast<double>(view->height), renderScale[0]);
  WrappedClipImage matte;
  if (mask.shape == kShapeMatte) {
    progress.SetProgress(0.0f);
    if (matte.fetch(*hostContext, *helper, effect, srcMatteClipName, time) != kOfxStatOK) {
      Check(QVCopy(&out, view.get()));
      return;
    }
    progress.SetProgress(0.0f);
    mask.matte = matte.get();
  }
  std::unique_ptr<PLImage> display = vantrel::NewImage(view->width, view->height, 4, out.pixelType);
  composeShapeView(choices, *view, *display, mask);
  Check(QVCopy(&out, display.get()));
}

void VantrelColorPlusPlugin::renderReferenceViewSteps(OfxImageEffectHandle effect, double time,
                                                      double referenceTime,
                                                      const double renderScale[2],
                                                      const RenderChoices& choices,
                                                      WrappedClipImage& output) {
  qvofx::QVOfxIdleProgress progress(imageEffectSuite(), effect);
  if (!helper->isClipConnected(effect, sourceClipName)) PLThrow(kPLErrInvalid);
  if (!instanceData(effect)) PLThrow(kPLErrInvalid);
  fetchOutput(effect, time, output, kRenderCopyFunction);
  WrappedClipImage source;
  fetchInput(effect, time, sourceClipName, source, kRenderFunction, "getQVImage failed for %s.");
  if (!output.hasPixels()) return;
  requireSourcePixels(effect, source);
  // The Reference at the reference time; without one (or without its pixels), the Source at
  // that time; failing that, the Source at the time.
  WrappedClipImage reference;
  reference.fetch(*hostContext, *helper, effect, referenceClipName, referenceTime);
  if (!reference.hasPixels()) {
    reference.fetch(*hostContext, *helper, effect, sourceClipName, referenceTime);
  }
  progress.SetProgress(0.0f);
  PLImage& out = output.image();
  PLImage& shown = reference.hasPixels() ? reference.image() : source.image();
  std::unique_ptr<PLImage> view = vantrel::NewImage(shown.width, shown.height, 4, out.pixelType);
  Check(QVCopy(view.get(), &shown));
  if (!reference.hasPixels()) {
    PlaceFitted(out, *view);
    return;
  }
  reference.release();
  source.release();

  // The shape as the match lays it on the Reference: corners drawn in the output frame, carried
  // into the Reference through the fitted mapping this view shows.
  SideMask mask = sideMask(choices, false, static_cast<double>(out.width),
                           static_cast<double>(out.height), renderScale[0]);
  colorplus_match::MapCornersToInput(
      mask.corners, static_cast<double>(view->width), static_cast<double>(view->height),
      static_cast<double>(out.width), static_cast<double>(out.height));
  WrappedClipImage matte;
  if (mask.shape == kShapeMatte) {
    if (matte.fetch(*hostContext, *helper, effect, refMatteClipName, referenceTime) != kOfxStatOK) {
      PlaceFitted(out, *view);
      return;
    }
    progress.SetProgress(0.0f);
    mask.matte = matte.get();
  }
  std::unique_ptr<PLImage> display = vantrel::NewImage(view->width, view->height, 4, out.pixelType);
  composeShapeView(choices, *view, *display, mask);
  PlaceFitted(out, *display);
}
