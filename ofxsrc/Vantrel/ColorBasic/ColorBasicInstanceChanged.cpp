// How VantrelColorBasic answers parameter and clip changes: it reads the stored text into a new
// instance, keeps the controls' states in step with the transfer method and match mode, records
// the Source's size in the stored text when it changes, retires the reference frame after a clip
// change, runs Store Analysis, and on DaVinci Resolve's Color and Edit pages, where it cannot
// work, tells the user so once per instance.
#include <cstring>
#include <string>

#include "ColorBasicParamNames.h"
#include "VantrelColorBasicPlugin.h"
#include "framework/EffectParams.h"
#include "image/core/PLErr.h"
#include "ofxsrc/Vantrel/Common/StoredAnalysis.h"

using namespace colorbasic;

namespace {

bool Equal(const char* a, const char* b) { return a && b && std::strcmp(a, b) == 0; }

constexpr const char* kWarningCaption = "Talvix Effects Warning";
constexpr const char* kColorPageNotice = "Vantrel Color Basic plugin cannot be applied in "
                                         "DaVinci Resolve Color page. Please use it in the "
                                         "Fusion page.";
constexpr const char* kEditPageNotice = "Vantrel Color Basic plugin cannot be applied in "
                                        "DaVinci Resolve Edit page. Please use it in the Fusion "
                                        "page.";

} // namespace

OfxStatus VantrelColorBasicPlugin::updateParamStates(OfxImageEffectHandle effect, double time) {
  const qvofx::EffectParams params(hostContext, effect);
  const int method = params.intAt(kTransferMethod, time);
  return updateParamStates(effect, method,
                           method == kMethodStoredAnalysis ? 0 : params.intAt(kMatchMode, time));
}

OfxStatus VantrelColorBasicPlugin::updateParamStates(OfxImageEffectHandle effect, int method,
                                                     int matchMode) {
  if (method == kMethodStoredAnalysis) {
    for (const char* name : {kColorSpace, kMatchMode, kReferenceFrame, kStoreAnalysis}) {
      helper->setParamUsable(effect, name, false);
    }
    return kOfxStatOK;
  }
  helper->setParamUsable(effect, kColorSpace, true);
  helper->setParamUsable(effect, kMatchMode, true);
  const bool singleFrame = matchMode == kMatchSingleFrame;
  helper->setParamUsable(effect, kReferenceFrame,
                         vantrel::UsesNormalizedPositions(*hostContext) || singleFrame);
  helper->setParamUsable(effect, kStoreAnalysis, true);
  return kOfxStatOK;
}

OfxStatus VantrelColorBasicPlugin::resetReferenceFrame(OfxImageEffectHandle effect) {
  const HostContext& h = *hostContext;
  if (h.isVegas() || h.isFusion() || h.isCatalystEdit()) {
    return kOfxStatOK;
  }
  // Only a reference frame in use is retired; where the host keeps no enabled state there is no
  // telling, and the user's frame is left as it is.
  if (!h.supportsParamEnabling()) return kOfxStatOK;
  const qvofx::EffectParams params(hostContext, effect);
  if (params.intProperty(kReferenceFrame, kOfxParamPropEnabled) <= 0) return kOfxStatOK;
  helper->setParamUsable(effect, kReferenceFrame, false);
  params.setDouble(kReferenceFrame, 0.0);
  return kOfxStatOK;
}

int VantrelColorBasicPlugin::getSourceDimensions(OfxImageEffectHandle effect, double time,
                                                 int* width, int* height) const {
  vantrel::ClipSizeAtFullScale(*hostContext, *helper, *errorHandler, effect, sourceClip(effect),
                               time, hostContext->isNuke(),
                               "VantrelColorBasicOFX::getSourceDimensions()", width, height);
  return 0;
}

OfxStatus VantrelColorBasicPlugin::handleSourceChange(OfxImageEffectHandle effect, double time,
                                                      VantrelColorBasicInstanceData* data) {
  const HostContext& h = *hostContext;
  if (!h.isFusion() && !h.isResolveFusionPage(effect)) {
    int width = 0, height = 0;
    getSourceDimensions(effect, time, &width, &height);
    {
      const auto lock = data->storedLock();
      if (width == data->transfer.projectWidth && height == data->transfer.projectHeight) {
        return kOfxStatOK;
      }
      data->transfer.projectWidth = width;
      data->transfer.projectHeight = height;
    }
    if (!h.syncsStoredDataLater()) writeStoredTransferData(effect, data);
  }
  if (!vantrel::UsesNormalizedPositions(h)) resetReferenceFrame(effect);
  return kOfxStatOK;
}

OfxStatus VantrelColorBasicPlugin::handleStoreAnalysis(OfxImageEffectHandle effect, double time,
                                                       VantrelColorBasicInstanceData* data) {
  if (!vantrel::ButtonPressed(*hostContext, effect, kStoreAnalysis)) return kOfxStatOK;
  const qvofx::EffectParams params(hostContext, effect);
  const std::string before = vantrel::StoredRecordText(*data, StoredTextForm::kWithoutStillTimes);
  if (computeStats(effect, time) != 0) {
    if (!hostContext->supportsPushButtons()) params.setInt(kStoredAnalysis, 0);
    return kOfxStatFailed;
  }
  // At once on every host, before the controls show it: the analysis is what the user asked to
  // keep.
  if (!vantrel::WriteOrPutBack(*data, before, StoredTextForm::kWithoutStillTimes,
                               [&] { writeStoredTransferData(effect, data); })) {
    errorHandler->postErrorMessage(effect, kOfxStatErrMemory,
                                   "VantrelColorBasicPlugin::instanceChanged()", "%s",
                                   "Out of memory.");
    if (!hostContext->supportsPushButtons()) params.setInt(kStoredAnalysis, 0);
    return kOfxStatFailed;
  }
  params.setInt(kTransferMethod, kMethodStoredAnalysis);
  // The state is shown to the user, who cannot change it.
  helper->setParamEnabled(effect, kStoredAnalysis, true);
  params.setInt(kStoredAnalysis, 1);
  helper->setParamEnabled(effect, kStoredAnalysis, false);
  updateParamStates(effect, time);
  return kOfxStatOK;
}

OfxStatus VantrelColorBasicPlugin::instanceChanged(OfxImageEffectHandle effect, bool initializing,
                                                   double time, const char*, const char* type,
                                                   const char* name) {
  VantrelColorBasicInstanceData* data = instanceData(effect);
  // Create-instance stores the record before any other instance action.
  if (!data) return kOfxStatFailed;
  const HostContext& h = *hostContext;
  const char* context = vantrel::EffectContext(h, effect);
  const bool resolve = h.isResolve();
  const bool colorPage =
      resolve && Equal(context, kOfxImageEffectContextGeneral) && !h.isResolveFusionPage(effect);
  const bool editPage = resolve && Equal(context, kOfxImageEffectContextFilter);
  try {
    if (initializing) {
      if (colorPage) {
        for (const char* param : kPageParams) helper->setParamSecret(effect, param, true);
        qvofx::ShowWarningBox(kColorPageNotice, kWarningCaption);
        return kOfxStatOK;
      }
      if (editPage) {
        qvofx::ShowWarningBox(kEditPageNotice, kWarningCaption);
        return kOfxStatOK;
      }
      if (readStoredTransferData(effect) != kOfxStatOK) return kOfxStatFailed;
      updateParamStates(effect, time);
      return kOfxStatOK;
    }

    if (Equal(name, kTransferMethod) || Equal(name, kMatchMode)) updateParamStates(effect, time);
    const bool clipChange = Equal(type, kOfxTypeClip);
    if (clipChange && Equal(name, sourceClip(effect))) {
      return handleSourceChange(effect, time, data);
    }
    if (clipChange && Equal(name, referenceClipName) && !vantrel::UsesNormalizedPositions(h)) {
      resetReferenceFrame(effect);
    }
    if (Equal(name, kStoreAnalysis)) {
      const OfxStatus status = handleStoreAnalysis(effect, time, data);
      if (status != kOfxStatOK) return status;
    }
    struct Selector {
      const char* selector;
      const char* choice;
      int optionCount;
    };
    for (const Selector& s :
         {Selector{kTransferMethodSelector, kTransferMethod, kTransferMethodCount},
          Selector{kColorSpaceSelector, kColorSpace, kColorSpaceCount},
          Selector{kGammaSpaceSelector, kGammaSpace, kGammaSpaceCount}}) {
      if (Equal(name, s.selector)) {
        vantrel::KeyChoiceFromSelector(h, effect, time, s.selector, s.choice, s.optionCount);
      }
    }
  } catch (PLErr code) {
    // A failed image fetch has told the user already; the host learns that the change failed.
    const OfxStatus status = helper->plErrToOfxStatus(code);
    return status == kOfxStatOK ? kOfxStatFailed : status;
  }
  return kOfxStatOK;
}
