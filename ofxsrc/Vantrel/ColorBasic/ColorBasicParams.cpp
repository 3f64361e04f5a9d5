// The parameters of VantrelColorBasic and its page. Every parameter is secret on a background
// host; the stored transfer text is secret everywhere and on no page. On Resolve's Edit page (the
// filter context there) the effect cannot work and defines no parameter (the parameter-changed
// handling tells the user why). The page, "VantrelColorBasic Main", is filled column by column by
// the framework's placement rule and continued on further pages when the host's grid is full.
#include <cstring>
#include <iterator>

#include "ColorBasicParamNames.h"
#include "VantrelColorBasicPlugin.h"

using namespace colorbasic;
using qvofx::BooleanParamDef;
using qvofx::ChoiceParamDef;
using qvofx::DoubleParamDef;
using qvofx::PushButtonParamDef;

namespace {

constexpr const char* kPageName = "VantrelColorBasic Main";

} // namespace

OfxStatus VantrelColorBasicPlugin::defineParameters(OfxImageEffectHandle, const char* context,
                                                    OfxParamSetHandle paramSet) {
  const HostContext& h = *hostContext;
  if (h.isResolve() && context && std::strcmp(context, kOfxImageEffectContextFilter) == 0) {
    return kOfxStatOK;
  }
  const bool secret = h.isBackground != 0;
  auto define = [&](auto d) {
    d.secret = d.secret || secret;
    helper->define(paramSet, d);
  };
  define(vantrel::StoredAnalysisTransferMethodChoice(kTransferMethod));
  define(ChoiceParamDef{
      .name = kColorSpace,
      .label = "Color Space",
      .hint = "Specify color space.",
      .options = {"RGB", "LAB", "Luminance", "Chroma"},
      .defaultIndex = kSpaceRGB,
  });
  define(vantrel::GammaSpaceChoice(kGammaSpace, h.isNuke()));
  define(ChoiceParamDef{
      .name = kMatchMode,
      .label = "Match Mode",
      .hint = "Specify match mode.",
      .options = {"Every Frame", "Single Frame"},
      .defaultIndex = kMatchEveryFrame,
  });
  // Enabled by choosing Single Frame, except where it is always in use.
  define(DoubleParamDef{
      .name = kReferenceFrame,
      .label = "Reference Frame",
      .shortLabel = "Ref Frame",
      .hint = "Specify reference frame.",
      .defaultValue = 0.0,
      .min = -100.0,
      .max = 300000.0,
      .displayMin = -100.0,
      .displayMax = 2000.0,
      .digits = 0,
      .enabled = vantrel::UsesNormalizedPositions(h),
      .animates = false,
  });
  if (h.supportsPushButtons()) {
    define(PushButtonParamDef{
        .name = kStoreAnalysis,
        .label = "Store Analysis",
        .hint = "Store analysis",
    });
  } else {
    // A check box that acts as a button: ticking it runs the analysis once.
    define(BooleanParamDef{
        .name = kStoreAnalysis,
        .label = "Store Analysis",
        .hint = "Store analysis.",
        .defaultValue = false,
    });
  }
  // Shows whether an analysis is stored; only Store Analysis changes it.
  define(BooleanParamDef{
      .name = kStoredAnalysis,
      .label = "Stored Analysis",
      .hint = "Specify stored analysis.",
      .defaultValue = false,
      .enabled = false,
  });
  define(DoubleParamDef{
      .name = kApplyAmount,
      .label = "Apply Amount %",
      .hint = "Specify apply amount %.",
      .defaultValue = kApplyAmountDefault,
      .min = -100.0,
      .max = 200.0,
      .displayMin = -100.0,
      .displayMax = 200.0,
      .digits = 3,
  });
  define(DoubleParamDef{
      .name = kLimitChange,
      .label = "Limit Change %",
      .hint = "Specify limit change %.",
      .defaultValue = kLimitChangeDefault,
      .min = 0.0,
      .max = 200.0,
      .displayMin = 0.0,
      .displayMax = 200.0,
      .digits = 3,
  });
  vantrel::DefineStoredTransferDataParam(h, paramSet);
  return kOfxStatOK;
}

OfxStatus VantrelColorBasicPlugin::setParameterPageLayout(OfxImageEffectHandle effect, const char*,
                                                          OfxParamSetHandle paramSet) {
  qvofx::QVOfxPageLayout layout;
  const OfxStatus status = helper->startParamPage(paramSet, layout, kPageName);
  if (status != kOfxStatOK) {
    errorHandler->postErrorMessage(effect, status,
                                   "VantrelColorBasicPlugin::setParameterPageLayout()", "%s",
                                   "Failed creating new param page layout.");
    return kOfxStatFailed;
  }
  const char* button =
      hostContext->supportsPushButtons() ? kOfxParamTypePushButton : kOfxParamTypeBoolean;
  const char* const types[] = {kOfxParamTypeChoice,  kOfxParamTypeChoice, kOfxParamTypeChoice,
                               kOfxParamTypeChoice,  kOfxParamTypeDouble, button,
                               kOfxParamTypeBoolean, kOfxParamTypeDouble, kOfxParamTypeDouble};
  static_assert(std::size(types) == std::size(kPageParams));
  for (size_t i = 0; i < std::size(kPageParams); ++i) {
    helper->addParamToPage(paramSet, layout, kPageName, kPageParams[i], types[i]);
  }
  return kOfxStatOK;
}
