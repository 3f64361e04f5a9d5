// The colour process of one VantrelColorBasic match, on straight-alpha float RGBA images: the
// gamma space around one colour transfer (or the stored analysis), the apply amount, the change
// limit and the Luminance or Chroma step.
//
// The source copy (the Source after the gamma step, before any transfer; it leaves the gamma
// space with the result) is made only where a step needs it; the caller's images are the only
// ones the process writes besides its own.
#include <cmath>
#include <cstring>
#include <memory>

#include "ColorBasicParamNames.h"
#include "VantrelColorBasicPlugin.h"
#include "colour/ColourTransferEntry.h"
#include "framework/EffectParams.h"
#include "image/ImageAPI.h"
#include "image/core/PLErr.h"
#include "image/pixels/ColourSpaces.h"
#include "image/pixels/MeasuredValues.h"
#include "image/statistics/GlobalTransfer.h"
#include "ofxsrc/Vantrel/Common/ColourCodes.h"
#include "ofxsrc/Vantrel/Common/ColourFinish.h"
#include "ofxsrc/Vantrel/Common/ColourRender.h"
#include "ofxsrc/Vantrel/Common/StoredAnalysis.h"

using namespace colorbasic;
using vantrel::Check;

namespace {

// The colour mode of each colour space: RGB, L*a*b*, RGB with the luminance recombined
// afterwards, and L*a*b* with the source's a* put back afterwards (the Chroma step). The Chroma
// transfer itself runs in kPLSpaceLabSourceRedGreen: a result of a colour far beyond RGB's range
// takes the source's a* in L*a*b* already, where its L* and b* are still to be had.
constexpr int32_t kChromaMode = 6;
constexpr int32_t kColourModes[kColorSpaceCount] = {kPLSpaceRGB, kPLSpaceLab,
                                                    kQVColourModeLuminance, kChromaMode};

// The "Limit Change %" step with limit = percent / 100, compared in single precision as the
// control holds it: up to 0.001 nothing, below 1 the result mixed with its limited copy by the
// limit, from 1 on the limit at strength 2 - limit.
void LimitStep(PLImage* image, PLImage* sourceCopy, double limit, vantrel::WorkingImagePool* pool) {
  const float l = static_cast<float>(limit);
  if (l >= 1.0f) {
    LimitColorChange(image, sourceCopy, static_cast<float>(2.0 - limit));
    return;
  }
  ApplyChangeLimit(image, sourceCopy, static_cast<double>(l), pool);
}

// Whether every colour value of a float RGBA pixel is one L*a*b* carries: a number within the
// measured magnitude (beyond it, the conversion takes it as infinite).
bool CarriedInLab(const float* p) {
  return std::fabs(p[0]) <= kPLLargestMeasuredValue && std::fabs(p[1]) <= kPLLargestMeasuredValue &&
         std::fabs(p[2]) <= kPLLargestMeasuredValue;
}

// The Chroma step: the result keeps its own L* and b* and takes the a* of the source copy. A
// pixel either image holds a value of that L*a*b* cannot carry keeps the result's colour: the
// conversion back gave it no number (a far-out Source value moved a mean shift's result beyond
// the measured magnitude, and every pixel came back not a number).
void PutBackSourceRedGreen(PLImage& destination, PLImage& sourceCopy,
                           vantrel::WorkingImagePool* pool) {
  vantrel::WorkingImage source =
      vantrel::WorkingFloatRGBA(pool, destination.width, destination.height);
  vantrel::WorkingImage result =
      vantrel::WorkingFloatRGBA(pool, destination.width, destination.height);
  PLConvertRGBToLab(sourceCopy, *source);
  PLConvertRGBToLab(destination, *result);
  Check(QVCopyChannel(result.get(), 1, source.get(), 1));
  PLConvertLabToRGB(*result, *result);
  // An integer source copy holds levels, which L*a*b* carries.
  const bool floatCopy = sourceCopy.pixelType == kPLPixelFloat;
  for (int64_t y = 0; y < destination.height; ++y) {
    float* d = reinterpret_cast<float*>(destination.PixelAddress(0, y));
    const float* s =
        floatCopy ? reinterpret_cast<const float*>(sourceCopy.PixelAddress(0, y)) : nullptr;
    const float* r = reinterpret_cast<const float*>(result->PixelAddress(0, y));
    for (int64_t x = 0; x < destination.width; ++x, d += 4, r += 4) {
      const bool carried = CarriedInLab(d) && (!s || CarriedInLab(s + 4 * x));
      if (!carried) continue;
      // A result that is the Source's own colour has its a* already; the way through L*a*b* and
      // back moves colours whose channels lie far apart (a Source given back by an amount of 0,
      // a red of 7.68e4, came out at -2.32e8).
      if (s && d[0] == s[4 * x] && d[1] == s[4 * x + 1] && d[2] == s[4 * x + 2]) continue;
      std::memcpy(d, r, 4 * sizeof(float));
    }
  }
}

} // namespace

double colorbasic::ApplyAmountAt(const qvofx::EffectParams& params, double time) {
  return params.doubleAt(kApplyAmount, time, kApplyAmountDefault) * 0.01;
}

double colorbasic::LimitChangeAt(const qvofx::EffectParams& params, double time) {
  return params.doubleAt(kLimitChange, time, kLimitChangeDefault) * 0.01;
}

int32_t VantrelColorBasicPlugin::process(OfxImageEffectHandle effect, PLImage* destination,
                                         PLImage* source, PLImage* reference,
                                         const ColorBasicRenderSettings& settings,
                                         vantrel::MatchInputs inputs) {
  return vantrel::Guarded(
      [&] { processSteps(effect, destination, source, reference, settings, inputs); });
}

void VantrelColorBasicPlugin::processSteps(OfxImageEffectHandle effect, PLImage* destination,
                                           PLImage* source, PLImage* reference,
                                           const ColorBasicRenderSettings& settings,
                                           vantrel::MatchInputs inputs) {
  const TransferMethod method = settings.method;
  const GammaSpace gammaSpace = settings.gammaSpace;
  if (!destination || !source || (!reference && method != kMethodStoredAnalysis)) {
    PLThrow(kPLErrInvalid);
  }
  const int colorSpace = settings.colorSpace;
  const double amount = settings.amount;
  const double limit = settings.limit;
  const int32_t mode =
      colorSpace >= 0 && colorSpace < kColorSpaceCount ? kColourModes[colorSpace] : 0;

  ApplyGammaSpace(gammaSpace, false, source, reference);

  // The amount and the limit as the transfer's mix and the limit step compare them.
  const double a = static_cast<float>(amount);
  const double l = static_cast<float>(limit);
  vantrel::WorkingImagePool* pool = vantrel::RenderWorkingImages();
  vantrel::WorkingImage sourceCopy;
  if (a < 0.999 || a > 1.0001 || ChangeLimitApplies(l) || mode == kQVColourModeLuminance ||
      mode == kChromaMode) {
    sourceCopy = pool ? vantrel::TakeWorkingImage(*pool, source->width, source->height,
                                                  source->channels, source->pixelType)
                      : vantrel::WorkingImage(vantrel::NewImage(
                            source->width, source->height, source->channels, source->pixelType));
    Check(QVCopy(sourceCopy.get(), source));
  }

  if (method == kMethodStoredAnalysis) {
    // An analysis measured in L*a*b* is the live Chroma match's own, and takes its Chroma step;
    // one measured in RGB never had it, and renders as it always has.
    const VantrelColorBasicInstanceData* data = instanceData(effect);
    const bool chroma = mode == kChromaMode && data && vantrel::StoredAnalysisInLab(*data);
    vantrel::RaiseFailedStep(
        applyStoredAnalysis(effect, destination, source, sourceCopy.get(), amount, chroma));
    ApplyGammaSpace(gammaSpace, true, destination, sourceCopy.get());
    LimitStep(destination, sourceCopy.get(), limit, pool);
    if (mode == kQVColourModeLuminance)
      Check(RecombineLuminance(destination, sourceCopy.get(), pool));
    if (chroma) PutBackSourceRedGreen(*destination, *sourceCopy, pool);
    return;
  }

  if (method >= kMethodMeanShift && method <= kMethodHistogram2) {
    // A match measured on nothing is no match: the user is told which side has nothing.
    const char* empty = !vantrel::HasMeasuredPixels(*source)      ? sourceClip(effect)
                        : !vantrel::HasMeasuredPixels(*reference) ? referenceClip(effect)
                                                                  : nullptr;
    if (empty) {
      errorHandler->postErrorMessage(effect, kOfxStatErrValue, "VantrelColorBasicOFX::process()",
                                     vantrel::kNothingToMeasureFormat, empty);
      PLThrow(kPLErrInvalid);
    }
  }
  const int32_t transfer = vantrel::TransferColours(
      inputs, destination, source, reference, sourceCopy.get(), nullptr, static_cast<float>(amount),
      vantrel::TransferKindOf(method), false,
      mode == kChromaMode ? kPLSpaceLabSourceRedGreen : mode, kQVBlendPremultiplied, false, 0.0f,
      1.0f, vantrel::SpanTopInGammaSpace(gammaSpace));
  if (transfer != kPLErrNone) {
    QVFillColor(destination, 1.0f, 0.0f, 0.0f, 1.0f);
    vantrel::RaiseFailedStatus(transfer);
  }
  // The copy leaves the gamma space with the result, so that the limit, the Luminance and the
  // Chroma steps compare the two in one space.
  ApplyGammaSpace(gammaSpace, true, destination, sourceCopy.get());
  LimitStep(destination, sourceCopy.get(), limit, pool);
  if (mode == kQVColourModeLuminance)
    Check(RecombineLuminance(destination, sourceCopy.get(), pool));
  if (mode == kChromaMode) PutBackSourceRedGreen(*destination, *sourceCopy, pool);
}
