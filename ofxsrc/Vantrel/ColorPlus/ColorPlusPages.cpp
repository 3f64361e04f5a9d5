// The page of VantrelColorPlus on hosts that lay parameters out in pages: one page,
// "VantrelColorPlus Main", filled column by column in a fixed order and continued on further
// pages when the host's grid is full (the framework's placement rule). Groups are not page
// children. Where the host cannot animate choices the selectors follow their choices and the
// no-keyframe match mode is left off.
#include "ColorPlusParamNames.h"
#include "VantrelColorPlusPlugin.h"

using namespace colorplus;

namespace {

constexpr const char* kPageName = "VantrelColorPlus Main";

} // namespace

OfxStatus VantrelColorPlusPlugin::setParameterPageLayout(OfxImageEffectHandle effect, const char*,
                                                         OfxParamSetHandle paramSet) {
  const HostContext& h = *hostContext;
  const bool choicesAnimate = h.supportsChoiceAnimation();
  const char* button = h.supportsPushButtons() ? kOfxParamTypePushButton : kOfxParamTypeBoolean;
  const char* choice = kOfxParamTypeChoice;
  const char* dbl = kOfxParamTypeDouble;
  const char* dbl2 = kOfxParamTypeDouble2D;
  const char* boolean = kOfxParamTypeBoolean;

  qvofx::QVOfxPageLayout layout;
  const OfxStatus status = helper->startParamPage(paramSet, layout, kPageName);
  if (status != kOfxStatOK) {
    errorHandler->postErrorMessage(effect, status,
                                   "VantrelColorPlusPlugin::setParameterPageLayout()",
                                   "Failed creating new param page layout.");
    return kOfxStatFailed;
  }
  auto place = [&](const char* name, const char* type) {
    helper->addParamToPage(paramSet, layout, kPageName, name, type);
  };
  auto placeBlock = [&](const MaskBlockNames& n) {
    place(n.shape, choice);
    if (!choicesAnimate) place(n.shapeSelector, choice);
    place(n.invert, boolean);
    place(n.radius, dbl);
    place(n.centerX, dbl);
    place(n.centerY, dbl);
    for (const char* corner : n.corners) place(corner, dbl2);
    place(n.reset, button);
    place(n.matteChannel, choice);
  };

  place(kDisplay, choice);
  place(kTransferMethod, choice);
  if (!choicesAnimate) place(kTransferMethodSelector, choice);
  place(kGammaSpace, choice);
  place(kMatchMode, choice);
  if (choicesAnimate) {
    place(kMatchModeNoKeyframeOption, choice);
  } else {
    place(kMatchModeSelector, choice);
  }
  place(kReferenceKeyframe, dbl);
  place(kAddKeyframe, button);
  place(kApplyMasking, boolean);
  placeBlock(kSourceBlock);
  if (h.imageOriginType() == kOriginUnknown) place(kImageOrigin, choice);
  placeBlock(kReferenceBlock);
  place(kFilter, boolean);
  for (const char* name :
       {kIgnoreDarkest, kIgnoreLightest, kApplyAmount, kShadowsLift, kHighlightsGain,
        kBlendSourceLuminance, kBlendSourceHue, kBlendSourceSaturation}) {
    place(name, dbl);
  }
  place(kDisplayOverlays, boolean);
  place(kSourceOverlayColor, kOfxParamTypeRGB);
  place(kReferenceOverlayColor, kOfxParamTypeRGB);
  return kOfxStatOK;
}
