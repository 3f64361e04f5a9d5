// Which controls of VantrelColor are enabled and which are shown: "Use stored analysis"
// disables every control that feeds a new analysis; a still time is enabled once it has been
// set (always on Vegas and Fusion); the window controls follow window match, only the corners
// of the window being looked at enabled. Where the host has no groups to fold them away, the
// window controls are hidden while window match is off.
#include <initializer_list>

#include "ColorParamNames.h"
#include "VantrelColorPlugin.h"
#include "framework/EffectParams.h"

using namespace color;

namespace {

// Sets one state on each named parameter in turn, stopping at the first failure.
template <class Set> OfxStatus ForEach(std::initializer_list<const char*> names, Set set) {
  // Names before the failing one keep the state just set; nothing is rolled back.
  for (const char* name : names) {
    const OfxStatus status = set(name);
    if (status != kOfxStatOK) return status;
  }
  return kOfxStatOK;
}

} // namespace

OfxStatus VantrelColorPlugin::updateParamEnabling(OfxImageEffectHandle effect, double time,
                                                  VantrelColorData* data) {
  const qvofx::EffectParams params(hostContext, effect);
  const int method = params.intAt(kTransferMethod, time);
  // With a stored analysis the window switch is passed as false without being read, since that
  // branch of the overload does not use it.
  return updateParamEnabling(effect, data, method,
                             method != kMethodStoredAnalysis && params.intValue(kWindowMatch) != 0);
}

OfxStatus VantrelColorPlugin::updateParamEnabling(OfxImageEffectHandle effect,
                                                  VantrelColorData* data, int method,
                                                  bool windowMatch) {
  // Makes the setter that ForEach calls for each name. The inner lambda copies effect and on,
  // because on no longer exists once enable has returned.
  auto enable = [&](bool on) {
    return
        [this, effect, on](const char* name) { return helper->setParamEnabled(effect, name, on); };
  };
  // This list and the ones enabled further down name the same controls. A control added here must
  // be added there too, or it would stay disabled after the user leaves the stored analysis.
  if (method == kMethodStoredAnalysis) {
    const OfxStatus status =
        ForEach({kColorSpace, kFrameToMatch, kFrameToMatchSelector, kSetStillTime, kStillTimes[0],
                 kStillTimes[1], kStillTimes[2], kStillTimes[3], kStoreAnalysis, kWindowMatch},
                enable(false));
    if (status != kOfxStatOK) return status;
    // windowParamsHidden is kept by applyWindowMatch. Hidden window controls need no disabling;
    // visible ones are greyed out but stay shown.
    return data->windowParamsHidden ? kOfxStatOK : disableWindowParams(effect);
  }
  OfxStatus status =
      ForEach({kColorSpace, kFrameToMatch, kFrameToMatchSelector, kSetStillTime}, enable(true));
  if (status != kOfxStatOK) return status;
  const bool allStills = isVegasOrFusion();
  for (int i = 0; i < 4; ++i) {
    // Each still has its own state, so these cannot share a ForEach list: with only the second
    // still set, kStillTimes[1] is enabled and the other three are disabled, unless allStills
    // holds.
    helper->setParamEnabled(effect, kStillTimes[i], allStills || data->stillTimeSet(i));
  }
  status = ForEach({kStoreAnalysis, kWindowMatch}, enable(true));
  if (status != kOfxStatOK) return status;
  return applyWindowMatch(effect, data, method, windowMatch);
}

OfxStatus VantrelColorPlugin::applyWindowMatch(OfxImageEffectHandle effect, double time,
                                               VantrelColorData* data) {
  const qvofx::EffectParams params(hostContext, effect);
  const bool windowMatch = params.intValue(kWindowMatch) != 0;
  // The method matters only while window match is on, where it picks the corners to enable;
  // otherwise kMethodNone is passed and not used.
  return applyWindowMatch(
      effect, data, windowMatch ? params.intAt(kTransferMethod, time) : kMethodNone, windowMatch);
}

OfxStatus VantrelColorPlugin::applyWindowMatch(OfxImageEffectHandle effect, VantrelColorData* data,
                                               int method, bool windowMatch) {
  const bool groups = hostContext->supportsParamGroups();
  if (windowMatch) {
    // The flag is changed together with the visibility, because updateParamEnabling relies on it
    // to decide whether the window controls must be disabled. Hosts with groups never get here, so
    // their controls are neither shown nor hidden by this method.
    if (!groups) {
      showWindowParams(effect);
      data->windowParamsHidden = false;
    }
    return enableWindowParams(effect, method);
  }
  if (!groups) {
    hideWindowParams(effect);
    data->windowParamsHidden = true;
  }
  return kOfxStatOK;
}

OfxStatus VantrelColorPlugin::disableWindowParams(OfxImageEffectHandle effect) {
  const qvofx::EffectParams params(hostContext, effect);
  // The overlay switch is set through its property and not through the helper, so the host's
  // support for enabling is asked first.
  if (hostContext->supportsParamEnabling()) {
    params.setIntProperty(kDrawOverlay, kOfxParamPropEnabled, 0);
  }
  return ForEach(
      {kTargetTopLeft, kTargetBottomRight, kSourceBottomLeft, kSourceTopRight, kInvertWindows},
      [&](const char* name) { return helper->setParamEnabled(effect, name, false); });
}

OfxStatus VantrelColorPlugin::enableWindowParams(OfxImageEffectHandle effect, int method) {
  const qvofx::EffectParams params(hostContext, effect);
  if (hostContext->supportsParamEnabling()) {
    params.setIntProperty(kDrawOverlay, kOfxParamPropEnabled, 1);
  }
  // Inverting concerns both windows, so this control is enabled whichever image is on screen.
  OfxStatus status = helper->setParamEnabled(effect, kInvertWindows, true);
  if (status != kOfxStatOK) return status;
  bool target = true;
  bool source = true;
  // On Fusion both pairs of corners stay enabled. Elsewhere exactly one pair is:
  // kMethodShowColorSource gives the source corners, any other method the target corners.
  if (!hostContext->isFusion()) {
    // Only the window of the image on screen is edited.
    source = method == kMethodShowColorSource;
    target = !source;
  }
  struct Corner {
    const char* name;
    bool enabled;
  };
  // The corners that are off are written as well, since a change of method has to disable the pair
  // that was enabled before.
  for (const Corner& c : {Corner{kTargetTopLeft, target}, Corner{kTargetBottomRight, target},
                          Corner{kSourceBottomLeft, source}, Corner{kSourceTopRight, source}}) {
    status = helper->setParamEnabled(effect, c.name, c.enabled);
    if (status != kOfxStatOK) return status;
  }
  return kOfxStatOK;
}

OfxStatus VantrelColorPlugin::showWindowParams(OfxImageEffectHandle effect) {
  const qvofx::EffectParams params(hostContext, effect);
  // A failure here returns before the second list, so the remaining controls keep their
  // visibility.
  OfxStatus status = ForEach({kDrawOverlay, kTargetTopLeft}, [&](const char* name) {
    return params.setIntProperty(name, kOfxParamPropSecret, 0);
  });
  if (status != kOfxStatOK) return status;
  return ForEach({kTargetBottomRight, kSourceBottomLeft, kSourceTopRight, kInvertWindows},
                 [&](const char* name) { return helper->setParamSecret(effect, name, false); });
}

OfxStatus VantrelColorPlugin::hideWindowParams(OfxImageEffectHandle effect) {
  const qvofx::EffectParams params(hostContext, effect);
  // showWindowParams spells out its names instead of using kWindowControlNames. A control added to
  // that array must be added there as well, or it would stay hidden when window match is switched
  // on again.
  for (const char* name : kWindowControlNames) {
    const OfxStatus status = params.setIntProperty(name, kOfxParamPropSecret, 1);
    if (status != kOfxStatOK) return status;
  }
  return kOfxStatOK;
}
