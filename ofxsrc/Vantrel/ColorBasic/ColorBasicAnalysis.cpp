// Store Analysis and the apply of a stored analysis in VantrelColorBasic: the statistics of the
// chosen transfer method are measured once between the Source and the reference clip, in the
// gamma space the colour process uses, kept in the instance's record (which the stored text
// mirrors) and applied later to any frame without the reference clip
// (Common/StoredAnalysis.h). The colour space does not enter the analysis.
#include <memory>
#include <new>
#include <utility>

#include "ColorBasicParamNames.h"
#include "VantrelColorBasicPlugin.h"
#include "framework/EffectParams.h"
#include "image/core/PLErr.h"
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
  try {
    VantrelColorBasicInstanceData* data = instanceData(effect);
    if (!data) PLThrow(kPLErrInvalid);
    const qvofx::EffectParams params(hostContext, effect);
    const vantrel::ColourChoices choices = vantrel::ReadColourChoices(*hostContext, params, time);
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
    // An analysis measured on nothing would be stored as a match; the one kept stays.
    for (const auto& [image, name] : {std::pair{source.get(), sourceClip(effect)},
                                      std::pair{reference.get(), referenceClip(effect)}}) {
      if (!vantrel::HasMeasuredPixels(*image)) {
        errorHandler->postErrorMessage(effect, kOfxStatErrValue, kStatsFunction,
                                       vantrel::kNothingToStoreFormat, name);
        return 1;
      }
    }
    try {
      vantrel::MeasureStoredAnalysis(*data, source.get(), reference.get(), choices.method, depth);
    } catch (PLErr code) {
      // Memory is told below; any other failure of the measure is the pictures', and is told.
      if (code != kPLErrMemory && code != kPLErrAborted) {
        errorHandler->postErrorMessage(effect, kOfxStatErrValue, kStatsFunction, "%s",
                                       vantrel::kAnalysisNotMeasured);
      }
      throw;
    }
  } catch (PLErr code) {
    // Memory the host refused is told as a render tells it, not left as a silent failure.
    if (code == kPLErrMemory) {
      errorHandler->postErrorMessage(effect, kOfxStatErrMemory, kStatsFunction, "%s",
                                     "Out of memory.");
    }
    return 1;
  } catch (const std::bad_alloc&) {
    errorHandler->postErrorMessage(effect, kOfxStatErrMemory, kStatsFunction, "%s",
                                   "Out of memory.");
    return 1;
  }
  return 0;
}

PLErr VantrelColorBasicPlugin::applyStoredAnalysis(OfxImageEffectHandle effect,
                                                   PLImage* destination, PLImage* source,
                                                   PLImage* sourceCopy, double amount) {
  VantrelColorBasicInstanceData* data = instanceData(effect);
  if (!data) return kPLErrInvalid;
  return vantrel::ApplyStoredAnalysis(*data, destination, source, sourceCopy,
                                      static_cast<float>(amount));
}
