// The colour pipeline of one VantrelColor transfer: gamma space, pre-adjustment, windows, the
// transfer (or the stored analysis), then the pre-steps undone, the change limited and, in the
// Luminance colour space, the source's colours put back under the new luminance.
#include <memory>
#include <new>

#include "ColorImageOps.h"
#include "ColorParamNames.h"
#include "VantrelColorPlugin.h"
#include "colour/ColourOps.h"
#include "colour/ColourTransferEntry.h"
#include "framework/EffectParams.h"
#include "image/ImageAPI.h"
#include "image/core/PLErr.h"
#include "image/filtering/Resize.h"
#include "image/statistics/GlobalTransfer.h"
#include "ofxsrc/Vantrel/Common/ColourCodes.h"
#include "ofxsrc/Vantrel/Common/ColourFinish.h"
#include "ofxsrc/Vantrel/Common/ColourRender.h"
#include "ofxsrc/Vantrel/Common/PointwiseMatch.h"

using namespace color;

using vantrel::Check;

namespace {

// The colour mode of the colour transfer (colour/ColourTransferEntry.h) a colour space runs in:
// RGB, L*a*b*, or RGB with the luminance recombined afterwards; RGB for a value of no option.
int32_t ColourModeOf(int colorSpace) {
  switch (colorSpace) {
  case kSpaceLab: return kPLSpaceLab;
  case kSpaceLuminance: return kQVColourModeLuminance;
  default: return kPLSpaceRGB;
  }
}

// A failure status that is never 0, also for codes the status table maps to 0.
OfxStatus FailureStatus(const qvofx::QVOfxHelper& helper, int code) {
  const OfxStatus status = helper.plErrToOfxStatus(code);
  return status == kOfxStatOK ? kOfxStatFailed : status;
}

} // namespace

double color::BlendWithOriginalAt(const qvofx::EffectParams& params, double time) {
  return params.doubleAt(kBlendWithOriginal, time, kBlendWithOriginalDefault) * 0.01;
}

double color::LimitAmountAt(const qvofx::EffectParams& params, double time) {
  return params.doubleAt(kLimitAmount, time, kLimitAmountDefault) * 0.01;
}

float color::AdjustmentAmountAt(const qvofx::EffectParams& params, double time) {
  return static_cast<float>(params.doubleAt(kAdjustmentAmount, time, kAdjustmentAmountDefault) *
                            0.01);
}

OfxStatus VantrelColorPlugin::process(OfxImageEffectHandle effect, PLImage* destination,
                                      PLImage* source, PLImage* colour,
                                      const ColorRenderSettings& settings,
                                      const double renderScale[2], vantrel::MatchInputs inputs) {
  try {
    processSteps(effect, destination, source, colour, settings, renderScale, inputs);
  } catch (PLErr code) {
    return FailureStatus(*helper, code);
  } catch (const std::bad_alloc&) {
    return kOfxStatErrMemory;
  }
  return kOfxStatOK;
}

void VantrelColorPlugin::requireMeasuredPixels(OfxImageEffectHandle effect, const PLImage& image,
                                               const char* clipName) const {
  if (vantrel::HasMeasuredPixels(image)) return;
  errorHandler->postErrorMessage(effect, kOfxStatErrValue, "VantrelColorOFX::process()",
                                 vantrel::kNothingToMeasureFormat, clipName);
  PLThrow(kPLErrInvalid);
}

void VantrelColorPlugin::maskWindows(OfxImageEffectHandle effect, double time, PLImage& image,
                                     PLImage& reference, const double renderScale[2],
                                     bool invert) const {
  const WindowPlacement placement =
      windowPlacement(effect, time, normalizedPositions ? 0 : imageOriginMode(effect, time));
  maskWindows(placement, image, reference, renderScale, invert);
}

void VantrelColorPlugin::maskWindows(const WindowPlacement& placement, PLImage& image,
                                     PLImage& reference, const double renderScale[2],
                                     bool invert) const {
  WindowCorners c;
  placeWindows(placement, static_cast<int>(image.width), static_cast<int>(image.height),
               renderScale, &c);
  // The source window is placed on the reference by the ratio of the two images' sizes.
  const double sx = static_cast<double>(reference.width) / static_cast<double>(image.width);
  const double sy = static_cast<double>(reference.height) / static_cast<double>(image.height);
  Check(QVWindowMask(&image, c.target.x0, c.target.x1, c.target.y0, c.target.y1, invert, 1));
  Check(QVWindowMask(&reference, c.source.x0 * sx, c.source.x1 * sx, c.source.y0 * sy,
                     c.source.y1 * sy, invert, 1));
}

void VantrelColorPlugin::processSteps(OfxImageEffectHandle effect, PLImage* destination,
                                      PLImage* source, PLImage* colour,
                                      const ColorRenderSettings& s, const double renderScale[2],
                                      vantrel::MatchInputs inputs) {
  const TransferMethod method = s.method;
  if (!destination || !source || (!colour && method != kMethodStoredAnalysis))
    PLThrow(kPLErrInvalid);
  const int32_t kind = vantrel::TransferKindOf(method);
  const int32_t colourMode = ColourModeOf(s.colorSpace);
  const GammaSpace gammaSpace = s.gammaSpace;

  if (method == kMethodShowColorSource && s.windows) {
    const int filter = destination->width > colour->width ? 0 : 1;
    Check(PLResize(*colour, *destination, filter, 1.0f));
  }
  ApplyGammaSpace(gammaSpace, false, source, colour);

  // The source as it is before its pre-adjustment, for the blend, the limit and the Luminance
  // space.
  vantrel::WorkingImage sourceCopy;
  if (vantrel::AmountMixes(static_cast<float>(s.blend)) || ChangeLimitApplies(s.limit) ||
      colourMode == kQVColourModeLuminance) {
    vantrel::WorkingImagePool* pool = vantrel::RenderWorkingImages();
    sourceCopy = pool ? vantrel::TakeWorkingImage(*pool, source->width, source->height,
                                                  source->channels, source->pixelType)
                      : vantrel::WorkingImage(vantrel::NewImage(
                            source->width, source->height, source->channels, source->pixelType));
    Check(QVCopy(sourceCopy.get(), source));
  }
  // The undo of Compress highlights maps back on the range the source was compressed on (for the
  // stored analysis, the range it would have been compressed on): the result's own range has
  // shrunk with the compression, and the inverse on it would not bring values above 1 back.
  CompressionRange compression;
  if (s.preAdjustment == kPreAdjustCompressHighlights) {
    Check(MeasureCompressionRange(source, &compression));
  }
  // The stored analysis was measured on a compressed source; here only its inverse applies.
  ApplyPreAdjustment(s.preAdjustment, s.amount, method != kMethodStoredAnalysis, source, colour,
                     &compression);

  if (method == kMethodStoredAnalysis) {
    vantrel::RaiseFailedStep(
        applyStoredAnalysis(effect, destination, source, sourceCopy.get(), s.blend));
    if (s.preAdjustment == kPreAdjustCompressHighlights) {
      Check(CompressHighlights(destination, -s.amount, 1024, compression));
    }
  } else {
    std::unique_ptr<PLImage> mask;
    if (s.windows) {
      // The source's own alpha comes back into the result through the mask.
      mask = vantrel::NewImage(source->width, source->height, 1, source->pixelType);
      Check(mask->CopyCHannelIntoCHannel(0, source, 3));
      maskWindows(s.placement, *source, *colour, renderScale, s.invertWindows);
    }
    if (method >= kMethodMeanShift && method <= kMethodHistogram2) {
      const char* clip1 = clip1Name(effect);
      requireMeasuredPixels(effect, *source, clip1);
      requireMeasuredPixels(effect, *colour,
                            helper->isClipConnected(effect, clipName2) ? clipName2 : clip1);
    }
    const int32_t code = vantrel::TransferColours(
        inputs, destination, source, colour, sourceCopy.get(), mask.get(),
        static_cast<float>(s.blend), kind, s.windows, colourMode, kQVBlendPremultiplied, false,
        0.0f, 1.0f, vantrel::SpanTopInGammaSpace(gammaSpace));
    if (code != 0) {
      QVFillColor(destination, 1.0f, 0.0f, 0.0f, 1.0f);
      vantrel::RaiseFailedStatus(code);
    }
    if (s.preAdjustment == kPreAdjustCompressHighlights && method != kMethodNone &&
        method != kMethodShowColorSource)
      Check(CompressHighlights(destination, -s.amount, 1024, compression));
  }
  // The copy leaves the gamma space with the result, so that the limit and the Luminance space
  // compare the two in one space.
  ApplyGammaSpace(gammaSpace, true, destination, sourceCopy.get());
  vantrel::WorkingImagePool* pool = vantrel::RenderWorkingImages();
  ApplyChangeLimit(destination, sourceCopy.get(), s.limit, pool);
  if (colourMode == kQVColourModeLuminance) {
    Check(RecombineLuminance(destination, sourceCopy.get(), pool));
  }
}
