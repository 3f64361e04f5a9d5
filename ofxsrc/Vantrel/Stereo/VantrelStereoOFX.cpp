// VantrelStereo: identity, the answers that shape the effect for the host (load, contexts,
// clips), instance creation, frames needed and identity. The library's two entry points are
// written at the end.
#include <cstdio>

#include "StereoParamNames.h"
#include "VantrelStereoPlugin.h"
#include "framework/EffectParams.h"
#include "framework/QVOfxEntryPoints.h"
#include "image/core/PLErr.h"
#include "image/core/QVMem.h"

using namespace stereo;

namespace {

// N is deduced from the array, so snprintf gets the field's real size: a longer name is cut to N -
// 1 characters and stays terminated, and a null name becomes an empty one.
template <int N> void CopyName(char (&field)[N], const char* name) {
  std::snprintf(field, N, "%s", name ? name : "");
}

constexpr const char* kVegasStereoscopicSuite = "OfxVegasStereoscopicImageEffectSuite";

} // namespace

VantrelStereoPlugin::VantrelStereoPlugin(HostContext* context, qvofx::QVOfxHelper* helper,
                                         qvofx::QVOfxErrorHandler* errorHandler)
    : QVOfxPlugin(context, helper, errorHandler) {
  // The name and version are set before setVersionLabel(); the host then sees the label
  // "VantrelStereo 2.1" for version 20100.
  setText(name, "VantrelStereo");
  setText(grouping, "Talvix Effects");
  version = 20100;
  setVersionLabel();
  fieldRenderTwiceAlways = 0;
  multipleClipDepths = 1;
  // With multi-resolution and tiles both declined, an OFX host is told to deliver whole images,
  // which suits a match that compares two complete views.
  supportsMultiResolution = 0;
  supportsTiles = 0;
  hostFrameThreading = 0;
  sequentialRender = 0;
  temporalClipAccess = 0;
}

// Pairs with the QVMemAllocTagged in initialize(). The record's own pointers are borrowed, so what
// they point to is left alone.
VantrelStereoPlugin::~VantrelStereoPlugin() { QVMemFree(vegasStereoscopicContext); }

bool VantrelStereoPlugin::vegasHost() const { return hostContext && hostContext->isVegas(); }

// getInputClips() and actionGetFramesNeeded() both ask this, so that frames are requested only for
// a matte clip that was declared. Change the rule here and not in one of them.
bool VantrelStereoPlugin::exclusionMatteAllowed() const { return !vegasHost(); }

// Settles the clip names that the clip list, region of definition, frames needed and identity
// answers all read from the members, so it has to run before any of them.
OfxStatus VantrelStereoPlugin::initialize() {
  CopyName(targetClipName, "Target");
  CopyName(matchToClipName, "MatchTo");
  if (!vegasHost()) return kOfxStatOK;
  OfxHost* host = hostContext->host;
  // The suite pointer stays null where the host offers no fetchSuite, and the record is then built
  // with that null.
  if (host && host->fetchSuite) {
    vegasStereoscopicSuite = host->fetchSuite(host->host, kVegasStereoscopicSuite, 1);
  }
  try {
    auto* record = static_cast<VantrelStereoScopicContext*>(
        QVMemAllocTagged(sizeof(VantrelStereoScopicContext), __LINE__));
    *record = {hostContext, helper, vegasStereoscopicSuite};
    vegasStereoscopicContext = record;
  } catch (PLErr) {
    // The record serves nothing the effect does yet: the effect loads without it.
    vegasStereoscopicContext = nullptr;
  }
  // Done outside the try block so that Vegas gets its clip names even when the record could not be
  // allocated. "SourceMatchTo" is 13 characters and fills the 14-byte field exactly.
  CopyName(targetClipName, "SourceTarget");
  CopyName(matchToClipName, "SourceMatchTo");
  return kOfxStatOK;
}

// Failing the load is how Nucoda is turned away: nothing gets described there.
OfxStatus VantrelStereoPlugin::actionLoad(OfxImageEffectHandle, Args, Args) {
  return hostContext->isNucoda() ? kOfxStatFailed : kOfxStatOK;
}

OfxStatus VantrelStereoPlugin::getSupportedContexts(OfxImageEffectHandle, int* count,
                                                    qvofx::QVOfxNameList& names) {
  if (!count) return kOfxStatFailed;
  *count = 0;
  // Filter is added ahead of General, and the host's descriptor lists the contexts in that order.
  if (hostContext->isResolve() || hostContext->isCatalystEdit()) {
    qvofx::AddOfxName(names, count, kOfxImageEffectContextFilter);
  }
  qvofx::AddOfxName(names, count, kOfxImageEffectContextGeneral);
  return kOfxStatOK;
}

OfxStatus VantrelStereoPlugin::getInputClips(OfxImageEffectHandle effect, const char* context,
                                             int* count, qvofx::QVOfxClipList& clips) {
  const OfxStatus status =
      getBaseInputClips(effect, context, count, clips, "VantrelStereoPlugin::getInputClips()");
  // The base clips come first and the views are appended after them, so the filter context lists
  // Source, Target, MatchTo. The last argument of appendInputClip is true for a required clip and
  // false for an optional one.
  if (status != kOfxStatOK) return status;
  appendInputClip(count, clips, targetClipName, true);
  appendInputClip(count, clips, matchToClipName, true);
  if (exclusionMatteAllowed()) appendInputClip(count, clips, kExclusionMatteClip, false);
  return kOfxStatOK;
}

OfxStatus VantrelStereoPlugin::actionCreateInstance(OfxImageEffectHandle effect, Args, Args) {
  try {
    // The new record goes to the framework's create step; actionDestroyInstance is its
    // counterpart. A PLErr raised on the way becomes a status and does not reach the host as an
    // exception.
    return actionCreateInstanceWithData(effect, new VantrelStereoInstanceData);
  } catch (PLErr code) {
    return helper->plErrToOfxStatus(code);
  }
}

OfxStatus VantrelStereoPlugin::actionGetFramesNeeded(OfxImageEffectHandle, Args inArgs,
                                                     Args outArgs) {
  // Every input at the frame itself: the views are matched frame by frame.
  const double t = snappedActionTime(inArgs);
  // First and last frame are the same value, so one frame is requested per clip: a render at 7.3
  // snaps to 7.0 and asks for 7.0 to 7.0.
  setFramesNeeded(outArgs, targetClipName, t, t);
  setFramesNeeded(outArgs, matchToClipName, t, t);
  if (exclusionMatteAllowed()) setFramesNeeded(outArgs, kExclusionMatteClip, t, t);
  return kOfxStatOK;
}

OfxStatus VantrelStereoPlugin::actionIsIdentity(OfxImageEffectHandle effect, Args inArgs,
                                                Args outArgs) {
  // Comes before the base check, so these Nuke versions render even a narrow window that the base
  // would pass through.
  if (hostContext->isNukeAtMost("6.1.2")) return kOfxStatReplyDefault;
  const OfxStatus base = QVOfxPlugin::actionIsIdentity(effect, inArgs, outArgs);
  if (base != kOfxStatReplyDefault) return base;
  // Showing one input alone passes that input through.
  const qvofx::EffectParams params(hostContext, effect);
  const int display = params.intValue(kDisplayMode);
  // Any other display mode leaves shown null and the effect renders.
  const char* shown = display == kDisplayTarget    ? targetClipName
                      : display == kDisplayMatchTo ? matchToClipName
                                                   : nullptr;
  // An unconnected clip cannot be passed through, so the render has to answer for it.
  if (!shown || !helper->isClipConnected(effect, shown)) return kOfxStatReplyDefault;
  // Only the clip name is written; the identity time stays as the host set it.
  propertySuite()->propSetString(outArgs, kOfxPropName, 0, shown);
  return kOfxStatOK;
}

QVOFX_EFFECT_ENTRY_POINTS(VantrelStereoPlugin, qvofx::QVOfxErrorHandler,
                          "org.vantrel.VantrelStereo");
