// The pages of VantrelColor on hosts that lay parameters out in pages: "VantrelColor Main" with
// the main, still, analysis and adjustment controls, then "Window Match" (numbered after the
// pages before it) with window match and its controls, each filled column by column with
// forced column breaks between blocks (the framework's placement rule). Pages that overflow
// carry the main page's name and their number. Not placed: the gamma space, the groups and the
// stored text.
#include "ColorParamNames.h"
#include "VantrelColorPlugin.h"

using namespace color;

namespace {

constexpr const char* kMainPage = "VantrelColor Main";
constexpr const char* kWindowPage = "Window Match";
constexpr const char* kLayoutFunction = "VantrelColorPlugin::setParameterPageLayout()";

} // namespace

OfxStatus VantrelColorPlugin::setParameterPageLayout(OfxImageEffectHandle effect, const char*,
                                                     OfxParamSetHandle paramSet) {
  const HostContext& h = *hostContext;
  const char* button = h.supportsPushButtons() ? kOfxParamTypePushButton : kOfxParamTypeBoolean;
  const char* frameToMatchType =
      h.supportsChoiceAnimation() ? kOfxParamTypeChoice : kOfxParamTypeInteger;

  qvofx::QVOfxPageLayout layout;
  OfxStatus status = helper->startParamPage(paramSet, layout, kMainPage);
  if (status != kOfxStatOK) {
    errorHandler->postErrorMessage(effect, status, kLayoutFunction,
                                   "Failed creating new param page layout.");
    return kOfxStatFailed;
  }
  auto place = [&](const char* name, const char* type) {
    helper->addParamToPage(paramSet, layout, kMainPage, name, type);
  };
  auto columnBreak = [&] { helper->nextPageColumn(paramSet, layout, kMainPage); };

  place(kTransferMethod, kOfxParamTypeChoice);
  place(kColorSpace, kOfxParamTypeChoice);
  place(kFrameToMatch, frameToMatchType);
  if (!h.supportsChoiceAnimation()) place(kFrameToMatchSelector, kOfxParamTypeChoice);
  place(kSetStillTime, kOfxParamTypeChoice);
  for (const char* still : kStillTimes) place(still, kOfxParamTypeDouble);
  columnBreak();
  if (h.imageOriginType() == kOriginUnknown) place(kImageOrigin, kOfxParamTypeChoice);
  place(kStoreAnalysis, button);
  place(kStoredAnalysis, kOfxParamTypeBoolean);
  place(kPreAdjustmentMode, kOfxParamTypeChoice);
  for (const char* name : {kAdjustmentAmount, kBlendWithOriginal, kLimitAmount}) {
    place(name, kOfxParamTypeDouble);
  }

  if (layout.pages < h.pageLimit()) {
    status = helper->startParamPage(paramSet, layout, kWindowPage);
    if (status != kOfxStatOK) {
      errorHandler->postErrorMessage(effect, status, kLayoutFunction,
                                     "Failed creating new param page layout.");
      return kOfxStatFailed;
    }
  } else {
    // A host that allows no further page gets the window controls on the last one.
    columnBreak();
  }
  place(kWindowMatch, kOfxParamTypeBoolean);
  columnBreak();
  place(kDrawOverlay, kOfxParamTypeBoolean);
  columnBreak();
  for (const char* corner : kWindowCorners) place(corner, kOfxParamTypeDouble2D);
  place(kInvertWindows, kOfxParamTypeBoolean);
  return kOfxStatOK;
}
