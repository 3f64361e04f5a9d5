// Store Analysis and the apply of a stored analysis: the statistics of the chosen transfer method
// are measured once between clip 1 and the colour clip, kept in the instance's record (which the
// stored text mirrors) and applied later to any frame without a colour image.
//
// An analysis is measured into a record of its own and taken into the instance only when it is
// whole: a failed Store Analysis leaves the stored analysis as it was.
#include <cstring>
#include <memory>
#include <new>

#include "ColorImageOps.h"
#include "ColorParamNames.h"
#include "VantrelColorPlugin.h"
#include "framework/EffectParams.h"
#include "image/ImageAPI.h"
#include "image/core/PLErr.h"
#include "image/core/QVMem.h"
#include "ofxsrc/Vantrel/Common/ColourAnalysis.h"
#include "ofxsrc/Vantrel/Common/ColourRender.h"

using namespace color;
using vantrel::WrappedClipImage;

namespace {

constexpr const char* kStatsFunction = "VantrelColorOFX::computeStats()";

// The methods that have an analysis to store.
bool Analysable(int method) { return method >= kMethodMeanShift && method <= kMethodHistogram2; }

struct TableFree {
  void operator()(float* table) const { QVMemFree(table); }
};

} // namespace

int copyStatsFromInstanceData(const StoredTransfer& data, ColorTransferStats* stats) {
  if (!stats) return 1;
  stats->copyTable(data.lutBytes != 0 ? data.lut : nullptr, data.lutBytes);
  stats->version = data.formatVersion;
  stats->stored = data.analysisStored;
  stats->kind = data.analysisMethod + 1;
  std::memcpy(stats->gains, data.stats, sizeof stats->gains);
  std::memcpy(stats->offsets, data.stats + 3, sizeof stats->offsets);
  stats->lutLow = data.lutLow;
  stats->lutHigh = data.lutHigh;
  stats->colorMode = data.analysisColorMode;
  std::memcpy(stats->stillTime, data.stillTime, sizeof stats->stillTime);
  stats->lutLastIndex = data.lutLastIndex;
  stats->lutBytes = data.lutBytes;
  return 0;
}

int copyStatsToInstanceData(StoredTransfer& data, const ColorTransferStats* stats) {
  if (!stats) return 1;
  float* table = nullptr;
  if (stats->lutBytes != 0 && stats->lut) {
    table = static_cast<float*>(QVMemAlloc(static_cast<size_t>(stats->lutBytes)));
    std::memcpy(table, stats->lut, static_cast<size_t>(stats->lutBytes));
  }
  data.freeTable();
  data.lut = table;
  data.formatVersion = stats->version;
  data.analysisStored = stats->stored;
  data.analysisMethod = stats->kind - 1;
  std::memcpy(data.stats, stats->gains, sizeof stats->gains);
  std::memcpy(data.stats + 3, stats->offsets, sizeof stats->offsets);
  data.lutLow = stats->lutLow;
  data.lutHigh = stats->lutHigh;
  data.analysisColorMode = stats->colorMode;
  std::memcpy(data.stillTime, stats->stillTime, sizeof data.stillTime);
  data.lutLastIndex = stats->lutLastIndex;
  data.lutBytes = table ? stats->lutBytes : 0;
  return 0;
}

int VantrelColorPlugin::computeStats(OfxImageEffectHandle effect, double time) {
  try {
    VantrelColorData* data = instanceData(effect);
    if (!data) PLThrow(kPLErrInvalid);
    const qvofx::EffectParams params(hostContext, effect);
    const int frameToMatch = params.intAt(kFrameToMatch, time);
    const int method = params.intAt(kTransferMethod, time);
    const int preAdjustment = params.intAt(kPreAdjustmentMode, time);
    const float amount = static_cast<float>(params.doubleAt(kAdjustmentAmount, time, 100.0) * 0.01);
    const bool invertWindows = params.intAt(kInvertWindows, time) != 0;
    const bool windows = params.intAt(kWindowMatch, time) > 0;
    const int gammaSpace = params.intAt(kGammaSpace, time);
    // Analysing "None", the stored analysis itself or the colour image would replace the stored
    // analysis with one that changes nothing.
    if (!Analysable(method)) {
      errorHandler->postErrorMessage(effect, kOfxStatErrValue, kStatsFunction, "%s",
                                     "Store Analysis needs one of the transfer methods Mean "
                                     "shift, GainOffset, Histogram 1 or Histogram 2.");
      return 1;
    }

    double referenceTime = time;
    if (frameToMatch >= kMatchStill1 && frameToMatch <= kMatchStill1 + 3 &&
        data->stillTimeSet(frameToMatch - kMatchStill1)) {
      referenceTime = data->stillTime(frameToMatch - kMatchStill1);
    }
    const char* clip1 = clip1Name(effect);
    const char* colourClip = helper->isClipConnected(effect, clipName2) ? clipName2 : clip1;

    // Both images as the render prepares them: float RGBA with straight colour, so that a stored
    // analysis sees exactly what a live match sees.
    auto prepare = [&](const char* clip, double at, const char* fetchFailure,
                       const char* straightenFailure, int* depth) {
      WrappedClipImage image;
      const OfxStatus status = image.fetch(*hostContext, *helper, effect, clip, at);
      if (status != kOfxStatOK) {
        errorHandler->postErrorMessage(effect, status, kStatsFunction, "%s", fetchFailure);
        vantrel::ThrowFetchStatus(status);
      }
      std::unique_ptr<PLImage> copy =
          vantrel::FloatRGBACopy(image.image(), image.width, image.height);
      if (depth) *depth = image.depth;
      if (image.premultiplied) {
        if (const int32_t code = QVMultAlpha(copy.get(), 1)) {
          errorHandler->postErrorMessage(effect, helper->plErrToOfxStatus(code), kStatsFunction,
                                         "%s", straightenFailure);
          PLThrow(code);
        }
      }
      return copy;
    };
    std::unique_ptr<PLImage> reference =
        prepare(colourClip, referenceTime, "Failed to get getColorFrom image.",
                "QVMultAlpha mf failed.", nullptr);
    int depth = 0;
    std::unique_ptr<PLImage> image =
        prepare(clip1, time, "Failed to get target image.", "QVMultAlpha sf failed.", &depth);

    ApplyGammaSpace(gammaSpace, false, image.get(), reference.get());
    ApplyPreAdjustment(preAdjustment, amount, true, image.get(), reference.get());
    if (windows) maskWindows(effect, time, *image, *reference, nullptr, invertWindows);

    ColorTransferStats stats;
    {
      const auto lock = data->storedLock();
      if (copyStatsFromInstanceData(data->transfer, &stats) != 0) PLThrow(kPLErrIncompatible);
    }
    // A table of another method has no meaning for this one.
    if (stats.kind != method + 1) {
      stats.freeTable();
      stats.lutLastIndex = 0;
      stats.lutBytes = 0;
      stats.kind = method + 1;
    }
    stats.stored = 1;
    QVHistogramParameter histogram;
    SetAnalysisHistogramParameters(&histogram);
    int32_t status = 0;
    const std::unique_ptr<float, TableFree> table(
        ComputeColorTransferStats(image.get(), reference.get(), &stats, &histogram, &status));
    if (status != 0) PLThrow(kPLErrIncompatible);
    if (table) storeTransferTable(&stats, table.get(), &histogram);

    const auto lock = data->storedLock();
    if (copyStatsToInstanceData(data->transfer, &stats) != 0) PLThrow(kPLErrIncompatible);
    data->transfer.bitDepth = depth;
  } catch (PLErr) {
    return 1;
  } catch (const std::bad_alloc&) {
    return 1;
  }
  return 0;
}

int VantrelColorPlugin::applyStoredAnalysis(OfxImageEffectHandle effect, PLImage* destination,
                                            PLImage* source, PLImage* sourceCopy, double blend) {
  VantrelColorData* data = instanceData(effect);
  if (!data) return 1;
  try {
    ColorTransferStats stats;
    {
      const auto lock = data->storedLock();
      copyStatsFromInstanceData(data->transfer, &stats);
    }
    return ApplyColorTransferStats(destination, source, sourceCopy, static_cast<float>(blend),
                                   &stats) != 0
               ? 1
               : 0;
  } catch (PLErr) {
    return 1;
  }
}
