// Store Analysis and the apply of a stored analysis in VantrelColorBasic: the statistics of the
// chosen transfer method are measured once between the Source and the reference clip, in the
// gamma space the colour process uses, kept in the instance's record (which the stored text
// mirrors) and applied later to any frame without the reference clip
// (Common/StoredAnalysis.h). The analysis is measured in the colour space the live match runs in:
// L*a*b* for L*a*b* and Chroma (whose render from the analysis puts the Source's a* back as the
// live one does), RGB for RGB and Luminance.
#include <memory>
#include <new>
#include <utility>

#include "ColorBasicParamNames.h"
#include "VantrelColorBasicPlugin.h"
#include "framework/EffectParams.h"
#include "image/core/PLErr.h"
#include "image/statistics/GlobalTransfer.h"
#include "ofxsrc/Vantrel/Common/ColourFinish.h"
#include "ofxsrc/Vantrel/Common/ColourRender.h"
#include "ofxsrc/Vantrel/Common/StoredAnalysis.h"

using namespace colorbasic;

namespace {

constexpr const char* kStatsFunction = "VantrelColorBasicOFX::computeStats()";
// The fetch failures are told under the render's name, as the effect always has.
constexpr const char* kFetchFunction = "VantrelColorBasicPlugin::renderVantrelColorBasic()";

} // namespace

int VantrelColorBasicPlugin::computeStats(OfxImageEffectHandle effect, double time) {
  return vantrel::RunStoreAnalysis(*errorHandler, effect, kStatsFunction, [&]() -> int {
    VantrelColorBasicInstanceData* data = instanceData(effect);
    if (!data) PLThrow(kPLErrInvalid);
    const qvofx::EffectParams params(hostContext, effect);
    const vantrel::ColourChoices choices = vantrel::ReadColourChoices(*hostContext, params, time);
    const int colorSpace = params.intAt(kColorSpace, time);
    const int32_t colourMode = colorSpace == kSpaceLab || colorSpace == kSpaceChroma
                                   ? vantrel::kAnalysisModeLab
                                   : vantrel::kAnalysisModeRGB;
    if (vantrel::RefuseMethodWithoutAnalysis(*errorHandler, effect, choices.method,
                                             kStatsFunction)) {
      return 1;
    }
    double referencePair[2], sourcePair[2];
    getReferenceFrameRange(effect, time, referencePair, sourcePair);
    // Both images as the render prepares them: float RGBA with straight colour, so that a stored
    // analysis sees exactly what a live match sees.
    vantrel::WorkingImage reference = vantrel::StraightFloatClipCopy(
        *hostContext, *helper, *errorHandler, effect, referenceClip(effect), referencePair[0],
        {kFetchFunction, "Failed to get getColorFrom image.", kStatsFunction,
         "QVMultAlpha mf failed.", vantrel::kNothingToStoreFormat});
    int depth = 0;
    vantrel::WorkingImage source = vantrel::StraightFloatClipCopy(
        *hostContext, *helper, *errorHandler, effect, sourceClip(effect), time,
        {kFetchFunction, "Failed to get source image.", kStatsFunction, "QVMultAlpha sf failed.",
         vantrel::kNothingToStoreFormat},
        &depth);
    ApplyGammaSpace(choices.gammaSpace, false, source.get(), reference.get());
    // The live match is handed the top of the gamma space's span in RGB, L*a*b* and Chroma
    // (whose hold judges its colours with the Source's a*); Luminance's in RGB keeps 1.5.
    const float spanTop =
        colorSpace == kSpaceRGB || colorSpace == kSpaceLab || colorSpace == kSpaceChroma
            ? vantrel::SpanTopInGammaSpace(choices.gammaSpace)
            : 1.5f;
    return vantrel::MeasureStoredAnalysisTold(
        *errorHandler, effect, kStatsFunction, *data, source.get(), sourceClip(effect),
        reference.get(), referenceClip(effect), choices.method, colourMode, depth, spanTop,
        vantrel::WayOutOfGammaSpace(choices.gammaSpace), colorSpace == kSpaceChroma);
  });
}

PLErr VantrelColorBasicPlugin::applyStoredAnalysis(OfxImageEffectHandle effect,
                                                   PLImage* destination, PLImage* source,
                                                   PLImage* sourceCopy, double amount,
                                                   bool sourceRedGreen) {
  VantrelColorBasicInstanceData* data = instanceData(effect);
  if (!data) return kPLErrInvalid;
  return vantrel::ApplyStoredAnalysis(*data, destination, source, sourceCopy,
                                      static_cast<float>(amount), sourceRedGreen);
}
