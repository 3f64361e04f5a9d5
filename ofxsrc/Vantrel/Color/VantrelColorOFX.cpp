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

// ---- Instance record ----------------------------------------------------------------------------

double VantrelColorData::stillTime(int i) const {
  // The lock lasts until the value has been copied out, so a read here cannot overlap a write by
  // setStillTime(). The index is not checked: the caller must pass one that lies within the
  // record's still times.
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
  normalizedPositions = context && (context->isVegas() || context->isCatalystEdit());
}

// The clip names have to be in place before any action that looks up a clip. Frames needed,
// identity and the clip list all use clipName1 and clipName2 rather than fixed strings. A failed
// overlay installation is returned as the result of this call.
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
  // A host without overlays still gets a working plug-in; only the on-screen corner handles are
  // left out.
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

// Goes through sourceClipOf() for each effect, so code that needs the image clip should call this
// and not read clipName1 directly. Only the clip list takes the plain name.
const char* VantrelColorPlugin::clip1Name(OfxImageEffectHandle effect) const {
  return sourceClipOf(effect, clipName1);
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
  // Refusing here keeps the plug-in out of hosts that loadsOnHost() rejects, which in a normal
  // build is everything but Vegas and Fusion. Fusion from 8.0 on, 8.0 itself included, is answered
  // with the default reply instead of OK.
  if (!loadsOnHost()) return kOfxStatFailed;
  if (hostContext->isFusion() &&
      CompareVersions(hostContext->hostVersion, "8.0", kVersionGreaterEqual)) {
    return kOfxStatReplyDefault;
  }
  return kOfxStatOK;
}

OfxStatus VantrelColorPlugin::actionDescribe(OfxImageEffectHandle effect, Args inArgs,
                                             Args outArgs) {
  // Resolve and Fusion are described without the overlay step; OK is returned before
  // describeWithOverlay() is reached.
  if (hostContext->isResolve() || hostContext->isFusion()) return kOfxStatOK;
  return describeWithOverlay(effect, inArgs, outArgs, "VantrelColorPlugin::actionDescribe()");
}

OfxStatus VantrelColorPlugin::getInputClips(OfxImageEffectHandle effect, const char* context,
                                            int* count, qvofx::QVOfxClipList& clips) {
  return getSourceAndReferenceClips(effect, context, count, clips, clipName1, clipName2,
                                    "VantrelColorPlugin::getInputClips()");
}

OfxStatus VantrelColorPlugin::actionCreateInstance(OfxImageEffectHandle effect, Args, Args) {
  VantrelColorData* data = nullptr;
  // A PLErr thrown while the record is being built is turned into a status here, so it does not
  // leave the action as an exception.
  try {
    data = new VantrelColorData;
  } catch (PLErr code) {
    return helper->plErrToOfxStatus(code);
  }
  // On these hosts the still times start at 0 rather than at the record's own initial value.
  // resetStills() returns early on the same hosts, so it never marks a still as unset there. No
  // lock is taken because nothing else can reach the record before it is handed over below.
  if (isVegasOrFusion()) {
    for (double& t : data->transfer.stillTime) t = 0.0;
  }
  return actionCreateInstanceWithData(effect, data);
}

OfxStatus VantrelColorPlugin::actionSyncPrivateData(OfxImageEffectHandle effect, Args, Args) {
  // Uses the same text form, with still times, as writeStoredTransferData() and
  // readStoredTransferData(). The three must agree, or the saved text would not match what is read
  // back.
  return vantrel::SyncStoredTransferData(*hostContext, *helper, effect, instanceData(effect),
                                         StoredTextForm::kWithStillTimes);
}

// ---- Frames needed and identity -----------------------------------------------------------------

OfxStatus VantrelColorPlugin::actionGetFramesNeeded(OfxImageEffectHandle effect, Args inArgs,
                                                    Args outArgs) {
  const double t = snappedActionTime(inArgs);
  const char* clip1 = clip1Name(effect);
  double reference[2], dissolve[2];
  // Both arrays are always filled, because matchTimes() presets them to t. Only the reference
  // times matter here: the dissolve times are the positions of keys, used for blending, and not
  // frames to fetch.
  getMatchTimes(effect, t, reference, dissolve);
  // Only the frames read are asked for, not the frames between a dissolve's two references.
  if (helper->isClipConnected(effect, clipName2)) {
    setFramesNeeded(outArgs, clipName2, reference[0], reference[1]);
    setFramesNeeded(outArgs, clip1, t, t);
  } else {
    // The stills come from clip 1 itself: its own frame and theirs, each once, in order.
    double frames[3] = {t, reference[0], reference[1]};
    // Sorting puts equal times side by side, so comparing with the last stored end is enough to
    // drop repeats. With t = 10 and references 50 and 10, the sorted list 10, 10, 50 gives the
    // ranges 10-10 and 50-50. Three different times fill all six slots.
    std::sort(frames, frames + 3);
    double ranges[6];
    int n = 0;
    for (double f : frames) {
      if (n > 0 && ranges[n - 1] == f) continue;
      ranges[n++] = f;
      ranges[n++] = f;
    }
    char property[qvofx::kOfxNameLength];
    // The host looks for the ranges under a property named after the clip. The count n passed
    // below is the number of doubles, not of ranges: 4 for two frames.
    std::snprintf(property, sizeof property, "%s%s", kOfxImageClipPropFrameRange_, clip1);
    propertySuite()->propSetDoubleN(outArgs, property, n, ranges);
  }
  return kOfxStatOK;
}

OfxStatus VantrelColorPlugin::actionIsIdentity(OfxImageEffectHandle effect, Args inArgs,
                                               Args outArgs) {
  // Nuke up to and including 6.1.2 is always told to render; not even the base class's identity
  // answer is asked for.
  if (hostContext->isNuke() &&
      CompareVersions(hostContext->hostVersion, "6.1.2", kVersionLessEqual)) {
    return kOfxStatReplyDefault;
  }
  const double t = snappedActionTime(inArgs);
  // The base class decides first. The tests below run only if it found no identity and reported no
  // error.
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
  // The clip is named without a time, so it can stand in for the output only when each frame
  // matches its own time. With a still or a dissolve, the colour source shown at t may come from
  // another frame, and the image has to be rendered.
  if (method == kMethodShowColorSource && helper->isClipConnected(effect, clipName2) &&
      params.intAt(kFrameToMatch, t) == kMatchEveryFrame) {
    propertySuite()->propSetString(outArgs, kOfxPropName, 0, clipName2);
    return kOfxStatOK;
  }
  return kOfxStatReplyDefault;
}

// Hosts store this identifier in saved projects to find the effect again, so changing it would cut
// existing projects off from the plug-in.
QVOFX_EFFECT_ENTRY_POINTS(VantrelColorPlugin, qvofx::QVOfxErrorHandler, "org.vantrel.VantrelColor");
