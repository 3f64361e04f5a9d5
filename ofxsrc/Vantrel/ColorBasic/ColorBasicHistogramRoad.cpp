// Shorter roads of the histogram methods of VantrelColorBasic: on the levels of an opaque 8-bit
// or 16-bit Source (HistogramLevelRoad.h), and on float frames read where they lie.
//
// A float Source and reference whose colour needs no straightening, without a gamma space, are
// only read by the histogram process: it reads them where they lie instead of float copies.
#include <cmath>
#include <cstdint>

#include "ColorBasicParamNames.h"
#include "VantrelColorBasicPlugin.h"
#include "image/ImageAPI.h"
#include "image/core/PLErr.h"
#include "ofxsrc/Vantrel/Common/ColourFinish.h"
#include "ofxsrc/Vantrel/Common/ColourRender.h"
#include "ofxsrc/Vantrel/Common/HistogramLevelRoad.h"
#include "ofxsrc/Vantrel/Common/PointwiseMatch.h"
#include "ofxsrc/Vantrel/Common/ShorterRoads.h"

using namespace colorbasic;

namespace {

constexpr const char* kProcessFunction = "VantrelColorBasicOFX::process()";

// The settings both histogram roads share: a histogram method in RGB without the limit.
bool HistogramSettings(const ColorBasicRenderSettings& s) {
  if (s.method != kMethodHistogram1 && s.method != kMethodHistogram2) return false;
  if (s.colorSpace != kSpaceRGB) return false;
  // The limit step as the general road decides it, in single precision.
  return !ChangeLimitApplies(static_cast<float>(s.limit));
}

} // namespace

bool VantrelColorBasicPlugin::matchHistogramFloat(OfxImageEffectHandle effect, const Road& road,
                                                  const ColorBasicRenderSettings& settings,
                                                  vantrel::WrappedClipImage& sourceImage,
                                                  vantrel::WrappedClipImage& output) {
  const auto& [data, in, out] = road;
  if (!HistogramSettings(settings)) return false;
  // The gamma space would be entered in the Source itself.
  if (vantrel::EntersGammaSpace(settings.gammaSpace)) return false;
  if (!vantrel::FloatMatchFrames(in, out)) return false;
  // Colour to straighten is straightened in a copy by the general road.
  const bool sourceOpaque = vantrel::AlphaFullEverywhere(in);
  const bool straighten = sourceImage.premultiplied || hostContext->isNukeByPrefix();
  if (straighten && !sourceOpaque) return false;
  // Full alpha hides no colour: the once-per-instance check has nothing to find.
  if (sourceImage.premultiplied) vantrel::TakeFlag(data->alphaCheckPending);

  const vantrel::MatchReference at = matchReference(effect, settings);
  vantrel::WrappedClipImage reference;
  vantrel::FetchClipWithPixels(*hostContext, *helper, *errorHandler, effect, at.referenceClip,
                               at.time, at.messages, reference);
  PLImage& ref = reference.image();
  if (!vantrel::FloatMatchReference(ref, out, reference.premultiplied)) return false;

  // Without a gamma space, a mask or a straightening, the histogram process only reads its
  // Source and reference.
  const int32_t code = process(effect, &out, &in, &ref, settings, vantrel::MatchInputs::kRead);
  if (code != kPLErrNone) {
    PLThrow(code == kPLErrMemory || code == kPLErrAborted ? code : kPLErrInvalid);
  }
  // An opaque Source gives an opaque result: the histogram kinds keep its alpha (the reflection
  // gives (1 - 1) x -1 + 1) and a mix by a finite amount gives (1 - 1) x amount + 1.
  const bool resultOpaque = sourceOpaque && std::isfinite(static_cast<float>(settings.amount));
  vantrel::PremultiplyUnlessOpaque(
      out, vantrel::OutputWantsPremultiplied(*hostContext, output.hostImage()), resultOpaque,
      [&](int32_t code) {
        errorHandler->postErrorMessage(effect, helper->plErrToOfxStatus(code), kProcessFunction,
                                       "%s", "QVMultAlpha df failed.");
      });
  return true;
}

bool VantrelColorBasicPlugin::matchHistogramLevels(OfxImageEffectHandle effect, const Road& road,
                                                   const ColorBasicRenderSettings& settings,
                                                   vantrel::WrappedClipImage& sourceImage) {
  const auto& [data, in, out] = road;
  if (!HistogramSettings(settings)) return false;
  vantrel::HistogramLevelRoad levelRoad;
  if (!levelRoad.countSource(in, out)) return false;

  // The reference is held until the match is built: where its pixels' order decides the
  // iterative table, its levels are walked in that order.
  const vantrel::MatchReference at = matchReference(effect, settings);
  vantrel::WrappedClipImage reference;
  vantrel::FetchClipWithPixels(*hostContext, *helper, *errorHandler, effect, at.referenceClip,
                               at.time, at.messages, reference);
  vantrel::HistogramLevelSteps steps;
  steps.kind = vantrel::TransferKindOf(settings.method);
  steps.gammaSpace = settings.gammaSpace;
  steps.amount = static_cast<float>(settings.amount);
  // Full alpha hides no colour: the once-per-instance check has nothing to find.
  if (sourceImage.premultiplied) vantrel::TakeFlag(data->alphaCheckPending);
  return levelRoad.match(reference.image(), steps, in, out);
}
