// VantrelColorPlus: identity, the answers that shape the effect for the host (load, describe,
// contexts, clips), instance creation, frames needed, identity and the Keyframe mode's
// reference times. The library's two entry points are written at the end.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "ColorPlusParamNames.h"
#include "VantrelColorPlusOverlay.h"
#include "VantrelColorPlusPlugin.h"
#include "framework/EffectParams.h"
#include "framework/QVOfxEntryPoints.h"
#include "image/core/PLErr.h"
#include "ofxsrc/Vantrel/Common/ColourPlugins.h"

using namespace colorplus;
using vantrel::CopyName;

namespace {

bool Equal(const char* a, const char* b) { return a && b && std::strcmp(a, b) == 0; }

// Key times closer than this count as one.
constexpr double kKeyTolerance = 1e-5;

} // namespace

VantrelColorPlusPlugin::VantrelColorPlusPlugin(HostContext* context, qvofx::QVOfxHelper* helper,
                                               qvofx::QVOfxErrorHandler* errorHandler)
    : ColourEffect(context, helper, errorHandler, "VantrelColorPlus") {
  vegasHost = context && context->isVegas();
}

OfxStatus VantrelColorPlusPlugin::initialize() {
  CopyName(sourceClipName, vegasHost ? "Foreground" : "Source");
  CopyName(referenceClipName, vegasHost ? "Background" : "Reference");
  CopyName(srcMatteClipName, "SrcMatte");
  CopyName(refMatteClipName, "RefMatte");
  if (!hostContext->overlaysSupported()) return kOfxStatOK;
  return vantrel::InstallOverlay(
      *helper, *errorHandler, "VantrelColorPlusPlugin::initialize()", [&] {
        return new VantrelColorPlusOverlay(kOverlayHandleSize, hostContext, helper, errorHandler);
      });
}

OfxStatus VantrelColorPlusPlugin::actionLoad(OfxImageEffectHandle, Args, Args) {
  const HostContext& h = *hostContext;
  if (h.isNucoda() || h.isVegas()) {
    return kOfxStatFailed;
  }
  if (h.isCatalystEdit() && CompareVersions(h.hostVersion, "2018.0", kVersionLess)) {
    return kOfxStatFailed;
  }
  return kOfxStatOK;
}

OfxStatus VantrelColorPlusPlugin::actionDescribe(OfxImageEffectHandle effect, Args inArgs,
                                                 Args outArgs) {
  if (hostContext->isResolve() &&
      CompareVersions(hostContext->hostVersion, "15.1.1", kVersionLess)) {
    return kOfxStatOK;
  }
  return describeWithOverlay(effect, inArgs, outArgs, "VantrelColorPlusPlugin::actionDescribe()");
}

OfxStatus VantrelColorPlusPlugin::getInputClips(OfxImageEffectHandle effect, const char* context,
                                                int* count, qvofx::QVOfxClipList& clips) {
  const OfxStatus status =
      getBaseInputClips(effect, context, count, clips, "VantrelColorPlusPlugin::getInputClips()");
  if (status != kOfxStatOK) return status;
  if (Equal(context, kOfxImageEffectContextGeneral))
    appendInputClip(count, clips, sourceClipName, true);
  if (Equal(context, kOfxImageEffectContextFilter) &&
      (hostContext->isVegas() || hostContext->isResolve())) {
    CopyName(sourceClipName, "Source");
    return kOfxStatOK;
  }
  appendInputClip(count, clips, referenceClipName, false);
  appendInputClip(count, clips, srcMatteClipName, false);
  appendInputClip(count, clips, refMatteClipName, false);
  return kOfxStatOK;
}

OfxStatus VantrelColorPlusPlugin::actionCreateInstance(OfxImageEffectHandle effect, Args, Args) {
  VantrelColorPlusInstanceData* data = nullptr;
  try {
    data = new VantrelColorPlusInstanceData;
  } catch (PLErr code) {
    return helper->plErrToOfxStatus(code);
  }
  CopyName(data->sourceClipName, sourceClipName);
  CopyName(data->referenceClipName, referenceClipName);
  const int origin = hostContext->imageOriginType();
  data->originKind = origin == kOriginUpperLeft || origin == kOriginCentre ? origin : 0;
  return actionCreateInstanceWithData(effect, data);
}

VantrelColorPlusInstanceData*
VantrelColorPlusPlugin::instanceData(OfxImageEffectHandle effect) const {
  return vantrel::InstanceData<VantrelColorPlusInstanceData>(*hostContext, effect);
}

bool VantrelColorPlusPlugin::instanceDataMissing(OfxImageEffectHandle effect) const {
  return vantrel::InstanceDataMissing(*hostContext, effect);
}

bool VantrelColorPlusPlugin::onResolveColorPage(OfxImageEffectHandle effect) const {
  return hostContext->isResolve() &&
         Equal(vantrel::EffectContext(*hostContext, effect), kOfxImageEffectContextGeneral) &&
         !hostContext->isResolveFusionPage(effect);
}

MatchMode VantrelColorPlusPlugin::matchModeAt(OfxImageEffectHandle effect, double time) const {
  const qvofx::EffectParams params(hostContext, effect);
  const int mode = onResolveColorPage(effect)
                       ? params.intAt(kMatchModeNoKeyframeOption, time, kMatchModeNoKeyframeDefault)
                       : params.intAt(kMatchMode, time, kMatchModeDefault);
  return static_cast<MatchMode>(mode);
}

// ---- Reference times ----------------------------------------------------------------------------

int VantrelColorPlusPlugin::getReferenceTimes(OfxImageEffectHandle effect, double t,
                                              double fetchTimes[2], double blendTimes[2]) const {
  fetchTimes[0] = fetchTimes[1] = t;
  blendTimes[0] = blendTimes[1] = t;
  const qvofx::EffectParams params(hostContext, effect);
  const unsigned int keys = params.keyCount(kReferenceKeyframe);
  if (keys < 2) {
    const double v = params.doubleAt(kReferenceKeyframe, t, t);
    fetchTimes[0] = fetchTimes[1] = v;
    return 0;
  }
  auto keyTime = [&](int index) {
    double k = t;
    params.keyTime(kReferenceKeyframe, static_cast<unsigned int>(index), &k);
    return k;
  };
  const int last = static_cast<int>(keys) - 1;
  // The earlier side starts at the key before t, the later side at the first key after it.
  int earlier = last;
  int later = last + 1;
  bool atKey = false;
  for (int i = 0; i <= last; ++i) {
    const double k = keyTime(i);
    if (std::fabs(k - t) < kKeyTolerance) {
      earlier = i - 1;
      later = i + 1;
      atKey = true;
      break;
    }
    if (k > t) {
      earlier = i - 1;
      later = i;
      break;
    }
  }
  if (later > last && !atKey) {
    // Past the last key the last key holds alone.
    earlier = later = last;
  }
  double first = t;
  double second = t;
  if (atKey && earlier >= 0 && later <= last) {
    // A key between two others is its own reference: one match at t.
  } else {
    if (earlier >= 0) first = keyTime(earlier);
    if (later <= last) second = keyTime(later);
  }
  fetchTimes[0] = blendTimes[0] = first;
  fetchTimes[1] = blendTimes[1] = second;
  return 0;
}

int VantrelColorPlusPlugin::getMatchTimes(OfxImageEffectHandle effect, double time, int mode,
                                          double matchTimes[2], double blendTimes[2]) const {
  matchTimes[0] = matchTimes[1] = time;
  blendTimes[0] = blendTimes[1] = time;
  if (mode == kMatchBypass) return 0;
  if (mode == kMatchEveryFrame) return 1;
  getReferenceTimes(effect, time, matchTimes, blendTimes);
  return matchTimes[0] != matchTimes[1] ? 2 : 1;
}

// ---- Frames needed and identity -----------------------------------------------------------------

OfxStatus VantrelColorPlusPlugin::actionGetFramesNeeded(OfxImageEffectHandle effect, Args inArgs,
                                                        Args outArgs) {
  const double t = snappedActionTime(inArgs);
  double fetch[2], blend[2];
  getReferenceTimes(effect, t, fetch, blend);
  const double f0 = fetch[0];
  const int mode = matchModeAt(effect, t);
  // The reference frames are the ones the render matches at, so that a host serving only the
  // frames asked for has every frame the render fetches.
  double matches[2], weights[2];
  const int matchCount = getMatchTimes(effect, t, mode, matches, weights);
  const double referenceFrames[2] = {matchCount > 0 ? matches[0] : t, matches[1]};
  const int referenceCount = matchCount == 2 ? 2 : 1;

  // Without a Reference the Source serves as reference as well; the reference frame is asked for
  // in every mode, as hosts have always been told.
  if (!helper->isClipConnected(effect, referenceClipName)) {
    const double frames[4] = {t, f0, referenceFrames[0], referenceFrames[1]};
    setFramesNeeded(outArgs, sourceClipName, frames, 2 + referenceCount);
  } else {
    setFramesNeeded(outArgs, sourceClipName, t, t);
  }
  setFramesNeeded(outArgs, referenceClipName, referenceFrames, referenceCount);
  const qvofx::EffectParams params(hostContext, effect);
  if (params.intAt(kSourceBlock.shape, t) == kShapeMatte) {
    setFramesNeeded(outArgs, srcMatteClipName, t, t);
  }
  // The render reads the Reference's shape at t; a single keyframe match has always also asked
  // for the matte by the shape at its own frame.
  const bool refMatte = params.intAt(kReferenceBlock.shape, t) == kShapeMatte ||
                        (mode == kMatchKeyframe && matchCount == 1 &&
                         params.intAt(kReferenceBlock.shape, f0) == kShapeMatte);
  if (refMatte) setFramesNeeded(outArgs, refMatteClipName, referenceFrames, referenceCount);
  return kOfxStatOK;
}

OfxStatus VantrelColorPlusPlugin::actionIsIdentity(OfxImageEffectHandle effect, Args inArgs,
                                                   Args outArgs) {
  if (hostContext->isNukeAtMost("6.1.2")) return kOfxStatReplyDefault;
  VantrelColorPlusInstanceData* data = instanceData(effect);
  // Create-instance stores the record before any other instance action.
  if (!data) return kOfxStatFailed;
  const qvofx::EffectParams params(hostContext, effect);
  const bool reference = params.intValue(kDisplay) == kDisplayReference;
  data->editingSource = !reference;
  data->editingReference = reference;
  return QVOfxPlugin::actionIsIdentity(effect, inArgs, outArgs);
}

QVOFX_EFFECT_ENTRY_POINTS(VantrelColorPlusPlugin, qvofx::QVOfxErrorHandler,
                          "org.vantrel.VantrelColorPlus");
