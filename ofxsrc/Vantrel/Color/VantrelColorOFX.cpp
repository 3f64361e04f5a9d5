// VantrelColor: identity, the answers that shape the effect for the host (load, describe,
// contexts, clips), instance creation and its record, private-data sync, frames needed and
// identity. The library's two entry points are written at the end.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "ColorParamNames.h"
#include "VantrelColorOverlay.h"
#include "VantrelColorPlugin.h"
#include "framework/EffectParams.h"
#include "framework/QVOfxEntryPoints.h"
#include "image/core/PLErr.h"
#include "ofxsrc/Vantrel/Common/ColourPlugins.h"

using namespace color;
using vantrel::CopyName;

namespace {

bool Equal(const char* a, const char* b) { return a && b && std::strcmp(a, b) == 0; }

// The render time of an action's arguments, snapped to half a frame; 0 when they carry none.
double SnappedTime(const OfxPropertySuiteV1* props, OfxPropertySetHandle args) {
  double t = 0.0;
  if (!args || props->propGetDouble(args, kOfxPropTime, 0, &t) != kOfxStatOK) return 0.0;
  return SnapTimeToHalfFrame(t);
}

} // namespace

// ---- Instance record ----------------------------------------------------------------------------

double VantrelColorData::stillTime(int i) const {
  const auto lock = storedLock();
  return transfer.stillTime[i];
}

void VantrelColorData::setStillTime(int i, double time) {
  const auto lock = storedLock();
  transfer.stillTime[i] = time;
}

// ---- The plug-in object -------------------------------------------------------------------------

VantrelColorPlugin::VantrelColorPlugin(HostContext* context, qvofx::QVOfxHelper* helper,
                                       qvofx::QVOfxErrorHandler* errorHandler)
    : ColourEffect(context, helper, errorHandler, "VantrelColor") {
  // One rule for defining, reading and resetting corners, Movie Studio included.
  normalizedPositions = context && (context->hostNameStartsWith("com.sonycreativesoftware.vegas") ||
                                    context->hostNameIs("com.sony.Catalyst.Edit"));
}

OfxStatus VantrelColorPlugin::initialize() {
  if (hostContext->isVegas()) {
    CopyName(clipName1, "Foreground");
    CopyName(clipName2, "Background");
  } else if (hostContext->isToxik()) {
    CopyName(clipName1, "Source");
    CopyName(clipName2, "GetColorFrom");
  } else {
    CopyName(clipName1, "Target");
    CopyName(clipName2, "GetColorFrom");
  }
  if (!hostContext->overlaysSupported()) return kOfxStatOK;
  return vantrel::InstallOverlay(*helper, *errorHandler, "VantrelColorPlugin::initialize()", [&] {
    return new VantrelColorOverlay(kColorHandleSize, hostContext, helper, errorHandler, this);
  });
}

bool VantrelColorPlugin::isVegasOrFusion() const {
  return hostContext->isVegas() || hostContext->isFusion();
}

VantrelColorData* VantrelColorPlugin::instanceData(OfxImageEffectHandle effect) const {
  return vantrel::InstanceData<VantrelColorData>(*hostContext, effect);
}

const char* VantrelColorPlugin::clip1Name(OfxImageEffectHandle effect) const {
  // Per instance, from its context: one library serves instances of both contexts.
  if ((hostContext->isVegas() || hostContext->isResolve()) &&
      Equal(vantrel::EffectContext(*hostContext, effect), kOfxImageEffectContextFilter)) {
    return "Source";
  }
  return clipName1;
}

bool VantrelColorPlugin::loadsOnHost() const {
#ifdef VANTREL_COLOR_LOADS_ON_EVERY_HOST
  // The test build: every host's branches are reachable through the bundle.
  return true;
#else
  return isVegasOrFusion();
#endif
}

OfxStatus VantrelColorPlugin::actionLoad(OfxImageEffectHandle, Args, Args) {
  if (!loadsOnHost()) return kOfxStatFailed;
  if (hostContext->isFusion() &&
      CompareVersions(hostContext->hostVersion, "8.0", kVersionGreaterEqual)) {
    return kOfxStatReplyDefault;
  }
  return kOfxStatOK;
}

OfxStatus VantrelColorPlugin::actionDescribe(OfxImageEffectHandle effect, Args inArgs,
                                             Args outArgs) {
  if (hostContext->isResolve() || hostContext->isFusion()) return kOfxStatOK;
  return describeWithOverlay(effect, inArgs, outArgs, "VantrelColorPlugin::actionDescribe()");
}

OfxStatus VantrelColorPlugin::getInputClips(OfxImageEffectHandle effect, const char* context,
                                            int* count, qvofx::QVOfxClipList& clips) {
  const OfxStatus status = baseInputClips(effect, context, count, clips,
                                          "VantrelColorPlugin::getInputClips()", clipName1);
  if (status != kOfxStatOK) return status;
  // The filter context of these hosts has the base Source as its only input (clip1Name).
  if (Equal(context, kOfxImageEffectContextFilter) &&
      (hostContext->isVegas() || hostContext->isResolve())) {
    return kOfxStatOK;
  }
  vantrel::AppendInputClip(count, clips, clipName2, false);
  return kOfxStatOK;
}

OfxStatus VantrelColorPlugin::actionCreateInstance(OfxImageEffectHandle effect, Args, Args) {
  VantrelColorData* data = nullptr;
  try {
    data = new VantrelColorData;
  } catch (PLErr code) {
    return helper->plErrToOfxStatus(code);
  }
  if (isVegasOrFusion()) {
    for (double& t : data->transfer.stillTime) t = 0.0;
  }
  return vantrel::AttachInstanceData(*hostContext, effect, data, [&] {
    return instanceChanged(effect, true, 0.0, nullptr, nullptr, nullptr);
  });
}

OfxStatus VantrelColorPlugin::actionSyncPrivateData(OfxImageEffectHandle effect, Args, Args) {
  VantrelColorData* data = instanceData(effect);
  if (!data) return kOfxStatFailed;
  try {
    writeStoredTransferData(effect, data);
  } catch (PLErr code) {
    return helper->plErrToOfxStatus(code);
  }
  return kOfxStatOK;
}

// ---- Frames needed and identity -----------------------------------------------------------------

OfxStatus VantrelColorPlugin::actionGetFramesNeeded(OfxImageEffectHandle effect, Args inArgs,
                                                    Args outArgs) {
  const double t = SnappedTime(propertySuite(), inArgs);
  const char* clip1 = clip1Name(effect);
  double reference[2], dissolve[2];
  getMatchTimes(effect, t, reference, dissolve);
  auto setRange = [&](const char* clipName, double from, double to) {
    char property[64];
    std::snprintf(property, sizeof property, "%s%s", kOfxImageClipPropFrameRange_, clipName);
    const double range[2] = {from, to};
    propertySuite()->propSetDoubleN(outArgs, property, 2, range);
  };
  // A range runs upward whichever still comes first.
  const double r0 = std::min(reference[0], reference[1]);
  const double r1 = std::max(reference[0], reference[1]);
  if (helper->isClipConnected(effect, clipName2)) {
    setRange(clipName2, r0, r1);
    setRange(clip1, t, t);
  } else {
    // The stills come from clip 1 itself.
    setRange(clip1, std::min(t, r0), std::max(t, r1));
  }
  return kOfxStatOK;
}

OfxStatus VantrelColorPlugin::actionIsIdentity(OfxImageEffectHandle effect, Args inArgs,
                                               Args outArgs) {
  if (hostContext->hostNameStartsWith("uk.co.thefoundry.nuke") &&
      CompareVersions(hostContext->hostVersion, "6.1.2", kVersionLessEqual)) {
    return kOfxStatReplyDefault;
  }
  const double t = SnappedTime(propertySuite(), inArgs);
  const OfxStatus base = QVOfxPlugin::actionIsIdentity(effect, inArgs, outArgs);
  if (base != kOfxStatReplyDefault) return base;
  const qvofx::EffectParams params(hostContext, effect);
  // Vegas draws the window outline into the image, so the image is always rendered then.
  if (hostContext->isVegas() && params.intAt(kWindowMatch, t) > 0 &&
      params.intAt(kDrawOverlay, t) > 0) {
    return kOfxStatReplyDefault;
  }
  const int method = params.intAt(kTransferMethod, t);
  if (method == kMethodNone && helper->isClipConnected(effect, clip1Name(effect))) {
    propertySuite()->propSetString(outArgs, kOfxPropName, 0, clip1Name(effect));
    return kOfxStatReplyDefault;
  }
  if (method == kMethodShowColorSource && helper->isClipConnected(effect, clipName2) &&
      params.intAt(kFrameToMatch, t) == kMatchEveryFrame) {
    propertySuite()->propSetString(outArgs, kOfxPropName, 0, clipName2);
    return kOfxStatOK;
  }
  return kOfxStatReplyDefault;
}

// ---- Render -------------------------------------------------------------------------------------

OfxStatus VantrelColorPlugin::actionRender(OfxImageEffectHandle, Args, Args) {
  // The matching render is not part of this library yet: the host is told so.
  return kOfxStatErrUnsupported;
}

QVOFX_EFFECT_ENTRY_POINTS(VantrelColorPlugin, qvofx::QVOfxErrorHandler, "org.vantrel.VantrelColor");
