// How VantrelStereo keeps its panel consistent: controls that the local match mode or the
// exclusion switch make meaningless are withdrawn (disabled, on Fusion also hidden), and on
// Resolve the effect warns where it cannot work (the Edit page) and does not offer the exclusion
// matte on the Color page.
//
// Host statuses of the parameter and property calls are not looked at: a control a host will
// not change stays as it is.
#include <cstring>

#include "StereoParamNames.h"
#include "VantrelStereoPlugin.h"
#include "framework/EffectParams.h"

using namespace stereo;

namespace {

bool Equal(const char* a, const char* b) { return a && b && std::strcmp(a, b) == 0; }

constexpr const char* kLocalControls[] = {kLocalBlockRadius, kMismatchThreshold};
constexpr const char* kExclusionControls[] = {kExclusionChannel, kReincludeThreshold,
                                              kExclusionMatteMode};

} // namespace

void VantrelStereoPlugin::applyLocalModeRule(OfxImageEffectHandle effect) {
  const qvofx::EffectParams params(hostContext, effect);
  const int mode = params.intValue(kLocalMatchMode);
  const bool local = mode != kLocalOff;
  // The exclusion matte steers the refinement of mismatched areas only.
  const bool refines = mode > kLocalRefinementOnly;
  for (const char* name : kLocalControls) helper->setParamUsable(effect, name, local);
  helper->setParamUsable(effect, kUseExclusionMatte, refines);
  // With the switch off the exclusion controls stay as the switch left them.
  if (refines && params.intValue(kUseExclusionMatte) == 0) return;
  for (const char* name : kExclusionControls) helper->setParamUsable(effect, name, refines);
}

void VantrelStereoPlugin::applyExclusionRule(OfxImageEffectHandle effect) {
  const qvofx::EffectParams params(hostContext, effect);
  const bool used = params.intValue(kUseExclusionMatte) != 0 &&
                    params.intValue(kLocalMatchMode) > kLocalRefinementOnly;
  for (const char* name : kExclusionControls) helper->setParamUsable(effect, name, used);
}

OfxStatus VantrelStereoPlugin::instanceChanged(OfxImageEffectHandle effect, bool initializing,
                                               double, const char*, const char*, const char* name) {
  if (initializing) {
    const char* context = effectContext(effect);
    if (withoutParameters(context)) {
      qvofx::ShowWarningBox("Vantrel Stereo plugin cannot be applied in DaVinci Resolve Edit "
                            "page. Please use it in the Fusion and Color pages.",
                            "Talvix Effects Warning");
      return kOfxStatOK;
    }
    if (hostContext->isResolve() && Equal(context, kOfxImageEffectContextGeneral) &&
        !hostContext->isResolveFusionPage(effect)) {
      // The rules below only enable and disable on this host: the controls stay hidden.
      helper->setParamSecret(effect, kUseExclusionMatte, true);
      for (const char* control : kExclusionControls) helper->setParamSecret(effect, control, true);
    }
    applyLocalModeRule(effect);
    applyExclusionRule(effect);
    return kOfxStatOK;
  }
  if (Equal(name, kLocalMatchMode)) {
    applyLocalModeRule(effect);
  } else if (Equal(name, kUseExclusionMatte)) {
    applyExclusionRule(effect);
  }
  return kOfxStatOK;
}
