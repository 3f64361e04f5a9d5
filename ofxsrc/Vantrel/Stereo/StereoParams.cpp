// The parameters of VantrelStereo and its page.
//
// Every parameter sits at the top level and is secret on a background host, where nobody sees a
// panel. On hosts with pages the parameters fill the page "VantrelStereo Main" column by column
// (the framework's placement rule): the global and local controls, then, from a new column, the
// exclusion-matte controls. "gammaSpace" is on no page.
#include <cstring>

#include "StereoParamNames.h"
#include "VantrelStereoPlugin.h"
#include "ofxsrc/Vantrel/Common/ColourPlugins.h"

using namespace stereo;
using qvofx::BooleanParamDef;
using qvofx::ChoiceParamDef;
using qvofx::DoubleParamDef;

namespace {

constexpr const char* kPageName = "VantrelStereo Main";

// Each step defines its parameters through define, which applies the rules every parameter
// shares, in the order the host lists them.

// What is shown, and the global match with the gamma space it runs in.
template <class Define> void DefineGlobalControls(Define&& define, bool nuke) {
  define(ChoiceParamDef{
      .name = kDisplayMode,
      .label = "Display Mode",
      .hint = "Specify display mode.",
      .options = {"Result", "Target", "MatchTo"},
      .defaultIndex = kDisplayModeDefault,
  });
  define(ChoiceParamDef{
      .name = kGlobalMode,
      .label = "Global Mode",
      .hint = "Specify global mode.",
      .options = {"None", "Mean Shift", "Gain + Offset", "RGB Histogram Wider Baseline",
                  "RGB Histogram", "LAB Histogram Wider Baseline", "LAB Histogram"},
      .defaultIndex = kGlobalModeDefault,
  });
  define(vantrel::GammaSpaceChoice(kGammaSpace, nuke));
}

// The local refinement after the global match: its mode, what it shows, its block radius and
// the threshold above which a pixel counts as mismatched. Toxik shows the radius's slider over
// its whole range.
template <class Define> void DefineLocalControls(Define&& define, bool toxik) {
  define(ChoiceParamDef{
      .name = kLocalMatchMode,
      .label = "Local Match Mode",
      .shortLabel = "Local Mode",
      .hint = "Specify local match mode.",
      .options = {"Off", "Global Match Refinement Only", "Less Detailed - Refine Mismatched Areas",
                  "More Detailed - Refine Mismatched Areas"},
      .defaultIndex = kLocalMatchModeDefault,
  });
  define(ChoiceParamDef{
      .name = kLocalModeFunction,
      .label = "Local Mode Function",
      .shortLabel = "Local Mode Func",
      .hint = "Specify local mode function.",
      .options = {"Normal", "No Edge Fill", "Maintain Original Alpha",
                  "Display Mismatch (to Red ch)", "Display Match Only (To Alpha)"},
      .defaultIndex = kLocalModeFunctionDefault,
  });
  define(DoubleParamDef{
      .name = kLocalBlockRadius,
      .label = "Local Block Radius",
      .shortLabel = "Local Radius",
      .hint = "Specify local block radius.",
      .defaultValue = kLocalBlockRadiusDefault,
      .min = 0.0,
      .max = 200.0,
      .displayMin = 0.0,
      .displayMax = toxik ? 200.0 : 100.0,
      .digits = 3,
  });
  define(DoubleParamDef{
      .name = kMismatchThreshold,
      .label = "Mismatch Threshold %",
      .shortLabel = "Mismatch Thresh %",
      .hint = "Specify mismatch threshold %.",
      .defaultValue = kMismatchThresholdDefault,
      .min = 0.0,
      .max = 100.0,
      .displayMin = 0.0,
      .displayMax = 100.0,
      .digits = 3,
  });
}

// The exclusion matte: whether it is used, its channel, the threshold that takes pixels back
// and the stages it acts on.
template <class Define> void DefineExclusionControls(Define&& define) {
  define(BooleanParamDef{
      .name = kUseExclusionMatte,
      .label = "Use Exclusion Matte",
      .shortLabel = "Exclusion Matte",
      .hint = "Specify use exclusion matte.",
      .defaultValue = kUseExclusionMatteDefault,
  });
  define(ChoiceParamDef{
      .name = kExclusionChannel,
      .label = "Exclusion Channel",
      .shortLabel = "Exclu Channel",
      .hint = "Specify exclusion channel.",
      .options = {"Red", "Green", "Blue", "Alpha", "Invert Alpha"},
      .defaultIndex = kExclusionChannelDefault,
  });
  define(DoubleParamDef{
      .name = kReincludeThreshold,
      .label = "Reinclude Threshold %",
      .shortLabel = "Exclu Thresh %",
      .hint = "Specify reinclude threshold %.",
      .defaultValue = kReincludeThresholdDefault,
      .min = 0.0,
      .max = 100.0,
      .displayMin = 0.0,
      .displayMax = 100.0,
      .digits = 3,
  });
  define(ChoiceParamDef{
      .name = kExclusionMatteMode,
      .label = "Exclusion Matte Mode",
      .shortLabel = "Exclu Matte Mode",
      .hint = "Specify exclusion matte mode.",
      .options = {"For Disparity Estimation Only", "For Color Match Refinement Only", "Both"},
      .defaultIndex = kExclusionMatteModeDefault,
      .animates = false,
  });
}

} // namespace

bool VantrelStereoPlugin::withoutParameters(const char* context) const {
  return hostContext->isResolve() && context &&
         std::strcmp(context, kOfxImageEffectContextFilter) == 0;
}

OfxStatus VantrelStereoPlugin::defineParameters(OfxImageEffectHandle, const char* context,
                                                OfxParamSetHandle paramSet) {
  // The instance warns the user there instead (instanceChanged).
  if (withoutParameters(context)) return kOfxStatOK;
  const bool secret = hostContext->isBackground > 0;
  auto define = [&](auto d) {
    d.secret = secret;
    helper->define(paramSet, d);
  };
  DefineGlobalControls(define, hostContext->isNuke());
  DefineLocalControls(define, hostContext->isToxik());
  DefineExclusionControls(define);
  return kOfxStatOK;
}

OfxStatus VantrelStereoPlugin::setParameterPageLayout(OfxImageEffectHandle effect,
                                                      const char* context,
                                                      OfxParamSetHandle paramSet) {
  // A page of parameters the context does not have would list names the host cannot find.
  if (withoutParameters(context)) return kOfxStatOK;
  qvofx::QVOfxPageLayout layout;
  const OfxStatus status = helper->startParamPage(paramSet, layout, kPageName);
  if (status != kOfxStatOK) {
    errorHandler->postErrorMessage(effect, status, "VantrelStereoPlugin::setParameterPageLayout()",
                                   "Failed creating new param page layout.");
    return kOfxStatFailed;
  }
  auto place = [&](const char* name, const char* type) {
    helper->addParamToPage(paramSet, layout, kPageName, name, type);
  };
  place(kDisplayMode, kOfxParamTypeChoice);
  place(kGlobalMode, kOfxParamTypeChoice);
  place(kLocalMatchMode, kOfxParamTypeChoice);
  place(kLocalModeFunction, kOfxParamTypeChoice);
  place(kLocalBlockRadius, kOfxParamTypeDouble);
  place(kMismatchThreshold, kOfxParamTypeDouble);
  helper->nextPageColumn(paramSet, layout, kPageName);
  place(kUseExclusionMatte, kOfxParamTypeBoolean);
  place(kExclusionChannel, kOfxParamTypeChoice);
  place(kReincludeThreshold, kOfxParamTypeDouble);
  place(kExclusionMatteMode, kOfxParamTypeChoice);
  return kOfxStatOK;
}
