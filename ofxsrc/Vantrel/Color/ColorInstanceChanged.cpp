// How VantrelColor answers parameter and clip changes: it reads the stored text into a new
// instance, keeps the overlay's flags and the controls' states in step with the transfer method
// and window match, puts the window corners on the image when window match is first switched
// on or clip 1 changes, records still times, keys the frame to match from its selector, runs
// Store Analysis and writes the stored text when what it mirrors changed.
#include <cmath>
#include <cstring>
#include <string>

#include "ColorParamNames.h"
#include "VantrelColorPlugin.h"
#include "framework/EffectParams.h"
#include "image/core/PLErr.h"
#include "ofxsrc/Vantrel/Common/ColourOverlay.h"
#include "ofxsrc/Vantrel/Common/ColourPlugins.h"
#include "ofxsrc/Vantrel/Common/StoredAnalysis.h"

using namespace color;

namespace {

bool Equal(const char* a, const char* b) { return a && b && std::strcmp(a, b) == 0; }

} // namespace

void VantrelColorPlugin::updateOverlayFlags(OfxImageEffectHandle effect, double time,
                                            VantrelColorData* data) {
  const qvofx::EffectParams params(hostContext, effect);
  const int method = params.intAt(kTransferMethod, time);
  const bool on = params.intAt(kWindowMatch, time) != 0 && params.intAt(kDrawOverlay, time) != 0;
  data->overlayEnabled = on;
  data->overlayTargetWindow = on && method != kMethodShowColorSource;
  data->overlaySourceWindow = on && method == kMethodShowColorSource;
}

OfxStatus VantrelColorPlugin::handleWindowMatch(OfxImageEffectHandle effect, double time,
                                                VantrelColorData* data) {
  applyWindowMatch(effect, time, data);
  const qvofx::EffectParams params(hostContext, effect);
  if (params.intValue(kWindowMatch) == 0) return kOfxStatOK;
  if (windowCornersUnset(effect, time) && helper->isClipConnected(effect, clip1Name(effect))) {
    const int status = resetWindowCorners(effect, time);
    if (status != 0) return status;
  }
  // Fusion has no image to put the corners on before it renders: the switch waits for one.
  if (windowCornersUnset(effect, time) && hostContext->isFusion()) params.setInt(kWindowMatch, 0);
  return kOfxStatOK;
}

OfxStatus VantrelColorPlugin::handleClip1Change(OfxImageEffectHandle effect, double time,
                                                VantrelColorData* data) {
  const bool fusion = hostContext->isFusion();
  if (!fusion) {
    int w = 0, h = 0;
    setDefaultPositions(effect, time, &w, &h);
    bool changed = false;
    {
      const auto lock = data->storedLock();
      changed = w != data->transfer.projectWidth || h != data->transfer.projectHeight;
      if (changed) {
        data->transfer.projectWidth = w;
        data->transfer.projectHeight = h;
      }
    }
    if (!changed) return kOfxStatOK;
    if (!hostContext->syncsStoredDataLater()) writeStoredTransferData(effect, data);
  }
  if (normalizedPositions) return kOfxStatOK;
  if (!fusion && helper->isClipConnected(effect, clip1Name(effect))) {
    const int status = resetWindowCorners(effect, time);
    if (status != 0) return status;
  }
  if (!isVegasOrFusion()) resetStills(effect);
  return kOfxStatOK;
}

OfxStatus VantrelColorPlugin::handleStoreAnalysis(OfxImageEffectHandle effect, double time,
                                                  VantrelColorData* data) {
  if (!vantrel::ButtonPressed(*hostContext, effect, kStoreAnalysis)) return kOfxStatOK;
  const qvofx::EffectParams params(hostContext, effect);
  // A failed analysis leaves the stored one, and what the controls show of it, as they were.
  const std::string before = vantrel::StoredRecordText(*data, StoredTextForm::kWithStillTimes);
  if (computeStats(effect, time) != 0) return kOfxStatFailed;
  // Written before the controls show it, so that an analysis whose text the host has no memory
  // for is not kept.
  if (!vantrel::WriteOrPutBack(*data, before, StoredTextForm::kWithStillTimes,
                               [&] { writeStoredTransferData(effect, data); })) {
    errorHandler->postErrorMessage(effect, kOfxStatErrMemory,
                                   "VantrelColorPlugin::instanceChanged()", "%s", "Out of memory.");
    return kOfxStatFailed;
  }
  params.setInt(kTransferMethod, kMethodStoredAnalysis);
  // The state is shown to the user, who cannot change it.
  helper->setParamEnabled(effect, kStoredAnalysis, true);
  params.setInt(kStoredAnalysis, 1);
  helper->setParamEnabled(effect, kStoredAnalysis, false);
  updateParamEnabling(effect, time, data);
  return kOfxStatOK;
}

void VantrelColorPlugin::handleSetStillTime(OfxImageEffectHandle effect, double time,
                                            VantrelColorData* data) {
  const qvofx::EffectParams params(hostContext, effect);
  const int n = params.intValue(kSetStillTime);
  if (n == 0) return;
  // Catalyst Edit keys whole frames.
  if (hostContext->isCatalystEdit()) time = std::floor(time);
  if (n >= 1 && n <= 4) {
    if (!isVegasOrFusion()) helper->setParamEnabled(effect, kStillTimes[n - 1], true);
    params.setDouble(kStillTimes[n - 1], time);
    data->setStillTime(n - 1, time);
  }
  params.setInt(kSetStillTime, 0);
  if (!hostContext->syncsStoredDataLater()) writeStoredTransferData(effect, data);
}

void VantrelColorPlugin::handleFrameToMatchSelector(OfxImageEffectHandle effect) {
  const qvofx::EffectParams params(hostContext, effect);
  const int s = params.intValue(kFrameToMatchSelector, kSelectFrameToMatch);
  if (s == kSelectFrameToMatch) return;
  if (s >= kMatchEveryFrame && s <= kMatchDissolve) params.setInt(kFrameToMatch, s);
  params.setInt(kFrameToMatchSelector, kSelectFrameToMatch);
}

OfxStatus VantrelColorPlugin::instanceChanged(OfxImageEffectHandle effect, bool initializing,
                                              double time, const char*, const char* type,
                                              const char* name) {
  VantrelColorData* data = instanceData(effect);
  // Create-instance stores the record before any other instance action.
  if (!data) return kOfxStatFailed;
  try {
    if (initializing) {
      if (!isVegasOrFusion()) {
        for (int i = 0; i < 4; ++i) data->setStillTime(i, kStillTimeUnset);
      }
      if (readStoredTransferData(effect) != kOfxStatOK) return kOfxStatFailed;
      updateParamEnabling(effect, time, data);
    }
    if (vantrel::gColourOverlay && (initializing || Equal(name, kDrawOverlay) ||
                                    Equal(name, kTransferMethod) || Equal(name, kWindowMatch))) {
      updateOverlayFlags(effect, time, data);
    }
    if (initializing || Equal(name, kPreAdjustmentMode)) {
      const qvofx::EffectParams params(hostContext, effect);
      const OfxStatus status = helper->setParamEnabled(
          effect, kAdjustmentAmount, params.intAt(kPreAdjustmentMode, time) != kPreAdjustNone);
      if (status != kOfxStatOK) return status;
    }
    if (initializing) return kOfxStatOK;

    if (Equal(name, kWindowMatch)) {
      const OfxStatus status = handleWindowMatch(effect, time, data);
      if (status != kOfxStatOK) return status;
    }
    if (Equal(name, kTransferMethod)) updateParamEnabling(effect, time, data);
    const bool clipChange = Equal(type, kOfxTypeClip);
    if (clipChange && Equal(name, clip1Name(effect))) return handleClip1Change(effect, time, data);
    if (clipChange && Equal(name, clipName2) && !isVegasOrFusion()) resetStills(effect);
    if (Equal(name, kStoreAnalysis)) {
      const OfxStatus status = handleStoreAnalysis(effect, time, data);
      if (status != kOfxStatOK) return status;
    }
    if (Equal(name, kSetStillTime)) handleSetStillTime(effect, time, data);
    if (Equal(name, kFrameToMatchSelector)) handleFrameToMatchSelector(effect);
    if (Equal(name, kFrameToMatch) && hostContext->isCatalystEdit()) {
      const qvofx::EffectParams params(hostContext, effect);
      if (params.intValue(kFrameToMatch) == kMatchEveryFrame) {
        errorHandler->postUserMessage(effect, kOfxStatOK, true,
                                      "VantrelColorPlugin::instanceChanged()",
                                      "Match Every Frame not available.");
      }
    }
  } catch (PLErr code) {
    // A failed image fetch has told the user already; the host learns that the change failed.
    const OfxStatus status = helper->plErrToOfxStatus(code);
    return status == kOfxStatOK ? kOfxStatFailed : status;
  }
  return kOfxStatOK;
}
