// Store Analysis and the apply of a stored analysis: the statistics of the chosen transfer method
// are measured once between clip 1 and the colour clip, kept in the instance's record (which the
// stored text mirrors) and applied later to any frame without a colour image. The analysis is
// measured in the colour space the live match runs in: L*a*b* for L*a*b*, RGB for RGB and
// Luminance.
//
// An analysis is measured into a record of its own and taken into the instance only when it is
// whole: a failed Store Analysis leaves the stored analysis as it was.
#include <memory>
#include <new>
#include <utility>

#include "ColorImageOps.h"
#include "ColorParamNames.h"
#include "VantrelColorPlugin.h"
#include "framework/EffectParams.h"
#include "image/core/PLErr.h"
#include "ofxsrc/Vantrel/Common/ColourFinish.h"
#include "ofxsrc/Vantrel/Common/ColourRender.h"
#include "ofxsrc/Vantrel/Common/StoredAnalysis.h"

using namespace color;

namespace {

constexpr const char* kStatsFunction = "VantrelColorOFX::computeStats()";

} // namespace

int VantrelColorPlugin::computeStats(OfxImageEffectHandle effect, double time) {
  return vantrel::RunStoreAnalysis(*errorHandler, effect, kStatsFunction, [&]() -> int {
    VantrelColorData* data = instanceData(effect);
    if (!data) PLThrow(kPLErrInvalid);
    const qvofx::EffectParams params(hostContext, effect);
    const int frameToMatch = params.intAt(kFrameToMatch, time);
    const vantrel::ColourChoices choices = vantrel::ReadColourChoices(*hostContext, params, time);
    const int colorSpace = params.intAt(kColorSpace, time);
    const int32_t colourMode =
        colorSpace == kSpaceLab ? vantrel::kAnalysisModeLab : vantrel::kAnalysisModeRGB;
    const int preAdjustment = params.intAt(kPreAdjustmentMode, time);
    const float amount = AdjustmentAmountAt(params, time);
    const bool invertWindows = params.intAt(kInvertWindows, time) != 0;
    const bool windows = params.intAt(kWindowMatch, time) > 0;
    if (vantrel::RefuseMethodWithoutAnalysis(*errorHandler, effect, choices.method,
                                             kStatsFunction)) {
      return 1;
    }

    double referenceTime = time;
    const int still = StillOf(frameToMatch);
    if (still >= 0 && data->stillTimeSet(still)) referenceTime = data->stillTime(still);
    const char* clip1 = clip1Name(effect);
    const char* colourClip = helper->isClipConnected(effect, clipName2) ? clipName2 : clip1;

    // Both images as the render prepares them: float RGBA with straight colour, so that a stored
    // analysis sees exactly what a live match sees.
    vantrel::WorkingImage reference = vantrel::StraightFloatClipCopy(
        *hostContext, *helper, *errorHandler, effect, colourClip, referenceTime,
        {kStatsFunction, "Failed to get getColorFrom image.", kStatsFunction,
         "QVMultAlpha mf failed.", vantrel::kNothingToStoreFormat});
    int depth = 0;
    vantrel::WorkingImage image = vantrel::StraightFloatClipCopy(
        *hostContext, *helper, *errorHandler, effect, clip1, time,
        {kStatsFunction, "Failed to get target image.", kStatsFunction, "QVMultAlpha sf failed.",
         vantrel::kNothingToStoreFormat},
        &depth);

    ApplyGammaSpace(choices.gammaSpace, false, image.get(), reference.get());
    ApplyPreAdjustment(preAdjustment, amount, true, image.get(), reference.get());
    if (windows) maskWindows(effect, time, *image, *reference, nullptr, invertWindows);
    // The live match is handed the top of the gamma space's span in RGB and L*a*b*.
    const float spanTop = colorSpace == kSpaceRGB || colorSpace == kSpaceLab
                              ? vantrel::SpanTopInGammaSpace(choices.gammaSpace)
                              : 1.5f;
    return vantrel::MeasureStoredAnalysisTold(*errorHandler, effect, kStatsFunction, *data,
                                              image.get(), clip1, reference.get(), colourClip,
                                              choices.method, colourMode, depth, spanTop,
                                              vantrel::WayOutOfGammaSpace(choices.gammaSpace));
  });
}

PLErr VantrelColorPlugin::applyStoredAnalysis(OfxImageEffectHandle effect, PLImage* destination,
                                              PLImage* source, PLImage* sourceCopy, double blend) {
  VantrelColorData* data = instanceData(effect);
  if (!data) return kPLErrInvalid;
  return vantrel::ApplyStoredAnalysis(*data, destination, source, sourceCopy,
                                      static_cast<float>(blend));
}
