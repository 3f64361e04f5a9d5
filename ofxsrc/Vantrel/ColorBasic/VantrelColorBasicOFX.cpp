// VantrelColorBasic: identity, the answers that shape the effect for the host (load, contexts,
// clips), instance creation and its record, private-data sync, the reference frame rule, frames
// needed and identity. The library's two entry points are written at the end.
#include <new>

#include "ColorBasicParamNames.h"
#include "VantrelColorBasicPlugin.h"
#include "framework/EffectParams.h"
#include "framework/QVOfxEntryPoints.h"
#include "image/core/PLErr.h"

using namespace colorbasic;
using vantrel::CopyName;

VantrelColorBasicPlugin::VantrelColorBasicPlugin(HostContext* context, qvofx::QVOfxHelper* helper,
                                                 qvofx::QVOfxErrorHandlerV2* errorHandler)
    : ColourEffectWith(context, helper, errorHandler, "VantrelColorBasic") {}

// Settles the clip names that the other methods use. Vegas knows the two inputs as Foreground and
// Background, so later code must go through these two fields: a literal "Source" would miss the
// clip there. The longest name, ten characters and a terminator, fits the 20-character buffers.
OfxStatus VantrelColorBasicPlugin::initialize() {
  const bool vegas = hostContext->isVegas();
  CopyName(sourceClipName, vegas ? "Foreground" : "Source");
  CopyName(referenceClipName, vegas ? "Background" : "Reference");
  return kOfxStatOK;
}

// True means refuse: actionLoad turns it into kOfxStatFailed. The tests run from hosts refused
// outright to those refused only below a version.
bool VantrelColorBasicPlugin::refusesHost() const {
  const HostContext& h = *hostContext;
  if (h.isNucoda()) return true;
#ifndef VANTREL_COLORBASIC_LOADS_ON_EVERY_HOST
  // The test build loads here too, so that these hosts' branches are reachable.
  if (h.isVegas()) return true;
#endif
  // Only versions below the bound are refused: 5.2.11674 fails the load, while 5.2.11675 itself
  // goes on to the last test and loads.
  if (h.isBaselight() && CompareVersions(h.hostVersion, "5.2.11675", kVersionLess)) return true;
  return h.isCatalystEdit() && CompareVersions(h.hostVersion, "2018.0", kVersionLess);
}

OfxStatus VantrelColorBasicPlugin::actionLoad(OfxImageEffectHandle, Args, Args) {
  return refusesHost() ? kOfxStatFailed : kOfxStatOK;
}

OfxStatus VantrelColorBasicPlugin::getInputClips(OfxImageEffectHandle effect, const char* context,
                                                 int* count, qvofx::QVOfxClipList& clips) {
  return getSourceAndReferenceClips(effect, context, count, clips, sourceClipName,
                                    referenceClipName, "VantrelColorBasicPlugin::getInputClips()");
}

VantrelColorBasicInstanceData*
VantrelColorBasicPlugin::instanceData(OfxImageEffectHandle effect) const {
  return vantrel::InstanceData<VantrelColorBasicInstanceData>(*hostContext, effect);
}

// Builds the record first and hands it to the shared creation step together with the effect. If
// building it throws, that step is not reached, and the new expression has already released its
// own storage.
OfxStatus VantrelColorBasicPlugin::actionCreateInstance(OfxImageEffectHandle effect, Args, Args) {
  VantrelColorBasicInstanceData* data = nullptr;
  try {
    data = new VantrelColorBasicInstanceData;
  } catch (PLErr code) {
    // Both kinds of failure become a status here, because the host calls through a C interface
    // that a C++ exception must not cross.
    return helper->plErrToOfxStatus(code);
  } catch (const std::bad_alloc&) {
    return kOfxStatErrMemory;
  }
  return actionCreateInstanceWithData(effect, data);
}

// The text form has to stay the one ColorBasicStoredData.cpp reads and writes with, or a synced
// text would not match what the reader expects.
OfxStatus VantrelColorBasicPlugin::actionSyncPrivateData(OfxImageEffectHandle effect, Args, Args) {
  return vantrel::SyncStoredTransferData(*hostContext, *helper, effect, instanceData(effect),
                                         StoredTextForm::kWithoutStillTimes);
}

// ---- Reference frame, frames needed and identity ------------------------------------------------

int VantrelColorBasicPlugin::getReferenceFrameRange(OfxImageEffectHandle effect, double t,
                                                    double referencePair[2],
                                                    double sourcePair[2]) const {
  // Read at t, as the render that uses the pair reads everything else: a host rendering frames
  // away from its current time gets the mode of the frame it renders.
  const qvofx::EffectParams params(hostContext, effect);
  return referenceFrameRange(effect, t, params.intAt(kTransferMethod, t),
                             params.intAt(kMatchMode, t), referencePair, sourcePair);
}

// Both pairs start at t, and only the reference pair can move. At t = 10 with a fixed reference
// frame of 3.5, the source pair is (10, 10) and the reference pair (3.5, 3.5).
int VantrelColorBasicPlugin::referenceFrameRange(OfxImageEffectHandle effect, double t, int method,
                                                 int matchMode, double referencePair[2],
                                                 double sourcePair[2]) const {
  sourcePair[0] = sourcePair[1] = t;
  referencePair[0] = referencePair[1] = t;
  // Tested before the match mode, so a Single Frame setting left over from before the analysis was
  // stored does not pull in another frame.
  if (method == kMethodStoredAnalysis) return 0;
  if (matchMode == kMatchEveryFrame) return 0;
  const qvofx::EffectParams params(hostContext, effect);
  const double r = params.doubleAt(kReferenceFrame, t, t);
  referencePair[0] = referencePair[1] = r;
  return 0;
}

const char* VantrelColorBasicPlugin::referenceClip(OfxImageEffectHandle effect) const {
  return helper->isClipConnected(effect, referenceClipName) ? referenceClipName
                                                            : sourceClip(effect);
}

OfxStatus VantrelColorBasicPlugin::actionGetFramesNeeded(OfxImageEffectHandle effect, Args inArgs,
                                                         Args outArgs) {
  const double t = snappedActionTime(inArgs);
  double reference[2], source[2];
  getReferenceFrameRange(effect, t, reference, source);
  // Either element would do, since both ends of the pair are set to the same time.
  const double r = reference[0];
  // Without a Reference the Source also serves as reference, at its own frame.
  if (helper->isClipConnected(effect, referenceClipName) || r == t) {
    setFramesNeeded(outArgs, sourceClip(effect), t, t);
  } else {
    // One clip now plays both parts, so the request spans both times: with t = 10 and r = 25 the
    // Source is asked for with 10 and 25.
    setFramesNeeded(outArgs, sourceClip(effect), t, r);
  }
  setFramesNeeded(outArgs, referenceClipName, r, r);
  return kOfxStatOK;
}

OfxStatus VantrelColorBasicPlugin::actionIsIdentity(OfxImageEffectHandle effect, Args inArgs,
                                                    Args outArgs) {
  // Comes before the base class's answer, so on these Nuke versions no frame is reported as
  // identity and each one is rendered.
  if (hostContext->isNukeAtMost("6.1.2")) return kOfxStatReplyDefault;
  const double t = snappedActionTime(inArgs);
  const OfxStatus base = QVOfxPlugin::actionIsIdentity(effect, inArgs, outArgs);
  // Any answer but the default one is final, an error included; the effect's own rule below
  // applies only when the base has none.
  if (base != kOfxStatReplyDefault) return base;
  const qvofx::EffectParams params(hostContext, effect);
  const int method = params.intAt(kTransferMethod, t);
  // "None" is copied by the render itself.
  if (method == kMethodShowColorSource && helper->isClipConnected(effect, referenceClipName) &&
      params.intAt(kMatchMode, t) == kMatchEveryFrame) {
    // Only the clip's name is answered, no time. That suits Every Frame mode, where the reference
    // is read at t itself; a fixed reference frame is left to the render.
    propertySuite()->propSetString(outArgs, kOfxPropName, 0, referenceClipName);
    return kOfxStatOK;
  }
  return kOfxStatReplyDefault;
}

// Hosts find an effect again by this identifier when they open a saved project, so changing it
// would cut existing projects off from the effect.
QVOFX_EFFECT_ENTRY_POINTS(VantrelColorBasicPlugin, qvofx::QVOfxErrorHandlerV2,
                          "org.vantrel.VantrelColorBasic");
