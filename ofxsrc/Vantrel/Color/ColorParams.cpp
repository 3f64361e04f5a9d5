// The parameters of VantrelColor, in the order the host shows them when it has no pages: the
// main controls, the still settings, the analysis and adjustment controls, then window match
// with its controls, and last the hidden stored text.
//
// Every parameter is secret on a background host and visible elsewhere, except that without
// groups the six window controls are always defined visible (enabling shows and hides them with
// window match). Groups exist only where the host has them; without them their members sit at
// the top level. Store Analysis is a boolean where the host has no push buttons. Where the host
// cannot animate choices, the frame to match is an integer keyed through a selector choice.
// Window corners are fractions 0..1 of the image where positions are kept that way, image
// pixels elsewhere (put on the image's edges when window match is first switched on).
#include <cstring>

#include "ColorParamNames.h"
#include "VantrelColorPlugin.h"

using namespace color;
using qvofx::BooleanParamDef;
using qvofx::ChoiceParamDef;
using qvofx::Double2;
using qvofx::Double2DParamDef;
using qvofx::DoubleParamDef;
using qvofx::GroupParamDef;
using qvofx::IntegerParamDef;
using qvofx::PushButtonParamDef;

namespace {

// What the definitions depend on, fixed for one describe.
struct Rules {
  const qvofx::QVOfxHelper& helper;
  OfxParamSetHandle params;
  bool secret; // background host
  bool groups;
  bool pushButtons;
  bool choicesAnimate;
  bool catalyst;
  bool normalized; // window corners as fractions of the image
  // The parents of the three blocks ("" without groups).
  const char* stills;
  const char* adjustments;
  const char* windows;
};

template <class Def> void Define(const Rules& r, Def d) {
  d.secret = d.secret || r.secret;
  r.helper.define(r.params, d);
}

void DefineGroup(const Rules& r, const GroupParamDef& d) {
  if (r.groups) Define(r, d);
}

// The frame to match's options; on Catalyst Edit every-frame matching is not offered.
void FrameToMatchOptions(const Rules& r, const char* (&options)[qvofx::kMaxChoiceOptions]) {
  const char* const names[6] = {r.catalyst ? "Match every frame (disabled)" : "Match every frame",
                                "Match to still 1",
                                "Match to still 2",
                                "Match to still 3",
                                "Match to still 4",
                                "Dissolve"};
  for (int i = 0; i < 6; ++i) options[i] = names[i];
}

void DefineMainControls(const Rules& r, bool nuke, int frameToMatchDefault) {
  Define(r, vantrel::StoredAnalysisTransferMethodChoice(kTransferMethod));
  Define(r, ChoiceParamDef{
                .name = kColorSpace,
                .label = "Color Space",
                .hint = "Specify color space.",
                .options = {"RGB", "LAB", "Luminance"},
                .defaultIndex = kSpaceRGB,
            });
  Define(r, vantrel::GammaSpaceChoice(kGammaSpace, nuke));
  if (r.choicesAnimate) {
    ChoiceParamDef frameToMatch{
        .name = kFrameToMatch,
        .label = "Frame to Match",
        .shortLabel = "Match Mode",
        .hint = "Specify frame to match.",
        .defaultIndex = frameToMatchDefault,
    };
    FrameToMatchOptions(r, frameToMatch.options);
    Define(r, frameToMatch);
    return;
  }
  Define(r, IntegerParamDef{
                .name = kFrameToMatch,
                .label = "Frame to Match",
                .shortLabel = "Match Mode",
                .hint = r.catalyst ? "0: Match every frame (disabled)\n1: Match to still 1\n"
                                     "2: Match to still 2\n3: Match to still 3\n"
                                     "4: Match to still 4\n5: Dissolve"
                                   : "0: Match every frame\n1: Match to still 1\n"
                                     "2: Match to still 2\n3: Match to still 3\n"
                                     "4: Match to still 4\n5: Dissolve",
                .defaultValue = frameToMatchDefault,
                .min = 0,
                .max = 5,
                .displayMin = 0,
                .displayMax = 5,
            });
  ChoiceParamDef selector{
      .name = kFrameToMatchSelector,
      .label = "Frame to Match Selector",
      .shortLabel = "Match Mode Select",
      .hint = "Use this parameter to set a keyframe in the Frame to Match parameter.",
      .defaultIndex = kSelectFrameToMatch,
      .animates = false,
  };
  FrameToMatchOptions(r, selector.options);
  selector.options[kSelectFrameToMatch] = "Select Frame to Match";
  Define(r, selector);
}

void DefineStillSettings(const Rules& r, bool toxik, bool stillsEnabled) {
  DefineGroup(r, GroupParamDef{
                     .name = kStillSettings,
                     .label = "Still Settings",
                     .shortLabel = "Set Stills",
                     .hint = "Specify still settings.",
                     .open = true,
                 });
  Define(r, ChoiceParamDef{
                .name = kSetStillTime,
                .parent = r.stills,
                .label = "Set Still Time",
                .shortLabel = "Match Stills",
                .hint = "Specify set still time.",
                .options = {"Select to set", "Store still 1 time", "Store still 2 time",
                            "Store still 3 time", "Store still 4 time"},
                .defaultIndex = 0,
                .animates = false,
            });
  const char* labels[4] = {"Still 1 time", "Still 2 time", "Still 3 time", "Still 4 time"};
  const char* hints[4] = {"Specify still 1 time.", "Specify still 2 time.", "Specify still 3 time.",
                          "Specify still 4 time."};
  for (int i = 0; i < 4; ++i) {
    Define(r, DoubleParamDef{
                  .name = kStillTimes[i],
                  .parent = r.stills,
                  .label = labels[i],
                  .hint = hints[i],
                  .defaultValue = 0.0,
                  .min = kStillTimeMin,
                  .max = kStillTimeMax,
                  .displayMin = -100.0,
                  .displayMax = toxik ? 300000.0 : 200.0,
                  .digits = 0,
                  .enabled = stillsEnabled,
                  .animates = false,
              });
  }
}

// The amounts of the adjustments, in percent (their parent is set where groups exist).
const DoubleParamDef kAdjustmentDoubles[] = {
    {.name = kAdjustmentAmount,
     .label = "Adjustment Amount %",
     .shortLabel = "Adjust Amount %",
     .hint = "Specify adjustment amount %.",
     .defaultValue = kAdjustmentAmountDefault,
     .min = -100.0,
     .max = 200.0,
     .digits = 3},
    {.name = kBlendWithOriginal,
     .label = "Blend with Original %",
     .shortLabel = "Blend %",
     .hint = "Specify blend with original %.",
     .defaultValue = kBlendWithOriginalDefault,
     .min = -100.0,
     .max = 200.0,
     .digits = 3},
    {.name = kLimitAmount,
     .label = "Limit Color Transfer %",
     .shortLabel = "Limit %",
     .hint = "Limits color transfer to reduce artifacts %.",
     .defaultValue = kLimitAmountDefault,
     .min = 0.0,
     .max = 200.0,
     .digits = 3},
};

void DefineAnalysisAndAdjustments(const Rules& r) {
  if (r.pushButtons) {
    Define(r, PushButtonParamDef{
                  .name = kStoreAnalysis,
                  .label = "Store Analysis",
                  .hint = "Store analysis",
              });
  } else {
    Define(r, BooleanParamDef{
                  .name = kStoreAnalysis,
                  .label = "Store Analysis",
                  .hint = "Store analysis.",
                  .defaultValue = false,
              });
  }
  // Shows whether an analysis is stored; only Store Analysis changes it.
  Define(r, BooleanParamDef{
                .name = kStoredAnalysis,
                .label = "Stored Analysis",
                .hint = "Specify stored analysis.",
                .defaultValue = false,
                .enabled = false,
            });
  DefineGroup(r, GroupParamDef{
                     .name = kAdjustmentControls,
                     .label = "Adjustment Controls",
                     .shortLabel = "Adjust Controls",
                     .hint = "Specify adjustment controls.",
                     .open = false,
                 });
  Define(r, ChoiceParamDef{
                .name = kPreAdjustmentMode,
                .parent = r.adjustments,
                .label = "Pre-Adjustment Mode",
                .shortLabel = "Adjust Mode",
                .hint = "Specify pre-adjustment mode.",
                .options = {"None", "Compress highlights", "Pre-equalize", "Gamma compensate"},
                .defaultIndex = kPreAdjustNone,
            });
  for (DoubleParamDef d : kAdjustmentDoubles) {
    d.parent = r.adjustments;
    Define(r, d);
  }
}

void DefineWindowControls(const Rules& r, bool fusion, bool originOffered) {
  Define(r, BooleanParamDef{
                .name = kWindowMatch,
                .label = "Window Match",
                .hint = "Specify window match.",
                .defaultValue = false,
            });
  DefineGroup(r, GroupParamDef{
                     .name = kWindowControls,
                     .label = "Window Controls",
                     .hint = "Specify window controls.",
                     .open = false,
                 });
  Define(r, BooleanParamDef{
                .name = kDrawOverlay,
                .parent = r.windows,
                .label = "Draw Overlay",
                .hint = "Specify draw overlay.",
                .defaultValue = true,
                .enabled = false,
            });
  struct Corner {
    const char* label;
    const char* pixelShortLabel;
    const char* hint;
    Double2 normalizedDefault;
  };
  const Corner corners[4] = {
      {"Target Top Left", "Pos 1 Target", "Specify target top left.", {0.995, 0.005}},
      {"Target Bottom Right", "Pos 2 Target", "Specify target bottom right.", {0.005, 0.995}},
      {"Source Bottom Left", "Pos 1 Source", "Specify source bottom left.", {0.005, 0.005}},
      {"Source Top Right", "Pos 2 Source", "Specify source top right.", {0.995, 0.995}},
  };
  for (int i = 0; i < 4; ++i) {
    const Corner& c = corners[i];
    Double2DParamDef d{
        .name = kWindowCorners[i],
        .parent = r.windows,
        .label = c.label,
        .shortLabel = r.normalized ? c.label : c.pixelShortLabel,
        .hint = c.hint,
        .defaultValue = r.normalized ? c.normalizedDefault : Double2{0.0, 0.0},
        .digits = r.normalized ? 3 : 0,
        .enabled = fusion,
    };
    if (r.normalized) {
      d.min = Double2{0.0, 0.0};
      d.max = Double2{1.0, 1.0};
    }
    Define(r, d);
  }
  if (originOffered) Define(r, vantrel::ImageOriginChoice());
  Define(r, BooleanParamDef{
                .name = kInvertWindows,
                .parent = r.windows,
                .label = "Invert Windows",
                .hint = "Specify invert windows.",
                .defaultValue = false,
                .enabled = false,
            });
}

} // namespace

OfxStatus VantrelColorPlugin::defineParameters(OfxImageEffectHandle, const char* context,
                                               OfxParamSetHandle paramSet) {
  const HostContext& h = *hostContext;
  const bool groups = h.supportsParamGroups();
  const bool catalyst = h.isCatalystEdit();
  const Rules rules{*helper,
                    paramSet,
                    h.isBackground != 0,
                    groups,
                    h.supportsPushButtons(),
                    h.supportsChoiceAnimation(),
                    catalyst,
                    normalizedPositions,
                    groups ? kStillSettings : "",
                    groups ? kAdjustmentControls : "",
                    groups ? kWindowControls : ""};
  // Vegas's filter context has one input: its own first frame is what it matches by default.
  const bool vegasFilter =
      h.isVegas() && context && std::strcmp(context, kOfxImageEffectContextFilter) == 0;
  DefineMainControls(rules, h.isNuke(), catalyst || vegasFilter ? kMatchStill1 : kMatchEveryFrame);
  DefineStillSettings(rules, h.isToxik(), isVegasOrFusion());
  DefineAnalysisAndAdjustments(rules);
  DefineWindowControls(rules, h.isFusion(), h.imageOriginType() == kOriginUnknown);
  if (!groups) {
    // Visible even on a background host: enabling hides and shows them with window match.
    for (const char* name : kWindowControlNames) {
      OfxParamHandle param = nullptr;
      OfxPropertySetHandle properties = nullptr;
      if (h.parameterSuite->paramGetHandle(paramSet, name, &param, &properties) == kOfxStatOK &&
          properties) {
        propertySuite()->propSetInt(properties, kOfxParamPropSecret, 0, 0);
      }
    }
  }
  defineStoredTransferDataParam(paramSet);
  return kOfxStatOK;
}
