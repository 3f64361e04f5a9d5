// The parameters of VantrelColorPlus, in the order the host shows them when it has no pages:
// the main controls, the Source and Reference masking blocks, the image origin where the host's
// is unknown, the filter, adjustment and blend controls and the overlay controls.
//
// Every parameter is secret on a background host and visible elsewhere (the no-keyframe match
// mode is always secret; the parameter-changed handling shows it where it applies). Groups exist
// only where the host has them; without them their members sit at the top level. Push buttons
// become booleans of the same name where the host has no push buttons. Where the host cannot
// animate choices, each animated choice the user may want to key gets a selector beside it (the
// parameter-changed handling keys the choice from it).
#include <cstring>

#include "ColorPlusParamNames.h"
#include "VantrelColorPlusPlugin.h"

using namespace colorplus;
using qvofx::BooleanParamDef;
using qvofx::ChoiceParamDef;
using qvofx::Double2;
using qvofx::Double2DParamDef;
using qvofx::DoubleParamDef;
using qvofx::GroupParamDef;
using qvofx::PushButtonParamDef;
using qvofx::RGBParamDef;

namespace {

// What the definitions depend on, fixed for one describe.
struct Rules {
  const qvofx::QVOfxHelper& helper;
  OfxParamSetHandle params;
  bool secret;      // background host
  bool groups;      // the host has groups
  bool pushButtons; // the host has push buttons
  bool selectors;   // the host cannot animate choices
  bool vegas;       // positions kept as fractions
  bool resolve;
};

// Defines a parameter by the effect's rules: every parameter is secret on a background host.
template <class Def> void Define(const Rules& r, Def d) {
  d.secret = d.secret || r.secret;
  r.helper.define(r.params, d);
}

// A push button, or the boolean standing for it.
void DefineButton(const Rules& r, const PushButtonParamDef& d) {
  if (r.pushButtons) {
    Define(r, d);
    return;
  }
  Define(r, BooleanParamDef{.name = d.name,
                            .parent = d.parent,
                            .label = d.label,
                            .shortLabel = d.shortLabel,
                            .hint = d.hint,
                            .defaultValue = false,
                            .enabled = true,
                            .animates = true,
                            .secret = d.secret});
}

// The selector of a choice: the choice's options and one more that stands for nothing picked,
// which is also its value at rest.
void DefineSelector(const Rules& r, const ChoiceParamDef& choice, const char* name,
                    const char* label, const char* hint) {
  if (!r.selectors) return;
  ChoiceParamDef selector{
      .name = name, .parent = choice.parent, .label = label, .hint = hint, .animates = false};
  int count = 0;
  while (count < qvofx::kMaxChoiceOptions - 1 && choice.options[count]) {
    selector.options[count] = choice.options[count];
    ++count;
  }
  selector.options[count] = "-";
  selector.defaultIndex = count;
  Define(r, selector);
}

void DefineMainControls(const Rules& r, bool nuke) {
  Define(r, ChoiceParamDef{
                .name = kDisplay,
                .label = "Display",
                .hint = "Specify display.",
                .options = {"Result", "Source", "Reference"},
                .defaultIndex = kDisplayResult,
            });
  const ChoiceParamDef transferMethod{
      .name = kTransferMethod,
      .label = "Transfer Method",
      .hint = "Specify transfer method.",
      .options = {"Mean shift", "Gain + Offset", "Histogram LAB", "Histogram RGB",
                  "Estimate Color Matrix"},
      .defaultIndex = static_cast<int>(kColorPlusTransferMethodDefault),
  };
  Define(r, transferMethod);
  DefineSelector(r, transferMethod, kTransferMethodSelector, "Key Transfer Method",
                 "Sets the transfer method at the current frame.");
  Define(r, vantrel::GammaSpaceChoice(kGammaSpace, nuke));
  const ChoiceParamDef matchMode{
      .name = kMatchMode,
      .label = "Match Mode",
      .hint = "Specify match mode.",
      .options = {"Every Frame", "Bypass", "Keyframe"},
      .defaultIndex = kMatchModeDefault,
  };
  Define(r, matchMode);
  DefineSelector(r, matchMode, kMatchModeSelector, "Key Match Mode",
                 "Sets the match mode at the current frame.");
  Define(r, ChoiceParamDef{
                .name = kMatchModeNoKeyframeOption,
                .label = "Match Mode",
                .hint = "Specify match mode.",
                .options = {"Every Frame", "Bypass"},
                .defaultIndex = kMatchModeNoKeyframeDefault,
                .secret = true,
            });
  Define(r, DoubleParamDef{
                .name = kReferenceKeyframe,
                .label = "Reference Keyframe",
                .shortLabel = "Ref Keyframe",
                .hint = "Specify reference frame.",
                .defaultValue = 0.0,
                .min = -100.0,
                .max = 300000.0,
                .displayMin = -100.0,
                .displayMax = 30000.0,
                .digits = 0,
            });
  DefineButton(r, PushButtonParamDef{
                      .name = kAddKeyframe,
                      .label = "Add Keyframe",
                      .hint = "Add keyframe.",
                  });
  Define(r, BooleanParamDef{
                .name = kApplyMasking,
                .label = "Apply Masking",
                .hint = "Specify apply masking.",
                .defaultValue = kApplyMaskingDefault,
            });
}

// The texts that tell the Source block from the Reference block.
struct BlockTexts {
  const char* groupLabel;
  const char* groupShortLabel;
  const char* groupHint;
  const char* shapeLabel;
  const char* shapeShortLabel;
  bool shapeAnimates;
  const char* cornerLabels[4];
  const char* cornerShortLabels[4];
  const char* cornerHints[4];
  const char* resetHint;
};

constexpr BlockTexts kSourceTexts = {
    "Source Masking Controls",
    "Src Masking Controls",
    "Specify source reference masking controls.",
    "Source Shape",
    "Src Shape",
    false,
    {"Source Top Left", "Source Top Right", "Source Bottom Right", "Source Bottom Left"},
    {"Src Top Left", "Src Top Right", "Src Bottom Right", "Src Bottom Left"},
    {"Specify source top left.", "Specify source top right.", "Specify source bottom right.",
     "Specify source bottom left."},
    "Sets source position values to the full extent of the source image.",
};

constexpr BlockTexts kReferenceTexts = {
    "Reference Masking Controls",
    "Ref Masking Controls",
    "Specify reference masking controls.",
    "Reference Shape",
    "Ref Shape",
    true,
    {"Reference Top Left", "Reference Top Right", "Reference Bottom Right",
     "Reference Bottom Left"},
    {"Ref Top Left", "Ref Top Right", "Ref Bottom Right", "Ref Bottom Left"},
    {"Specify reference top left.", "Specify reference top right.",
     "Specify reference bottom right.", "Specify reference bottom left."},
    "Sets reference position values to the full extent of the source image.",
};

// Corner defaults in the order top left, top right, bottom right, bottom left: fractions of the
// image where positions are kept that way, else the corners of a 100 by 100 area, y upward.
constexpr Double2 kNormalizedCorners[4] = {{0, 1}, {1, 1}, {1, 0}, {0, 0}};
constexpr Double2 kPixelCorners[4] = {{0, 100}, {100, 100}, {100, 0}, {0, 0}};

void DefineMaskBlock(const Rules& r, const MaskBlockNames& n, const BlockTexts& t) {
  const char* parent = "";
  if (r.groups) {
    Define(r, GroupParamDef{
                  .name = n.group,
                  .label = t.groupLabel,
                  .shortLabel = t.groupShortLabel,
                  .hint = t.groupHint,
                  .open = false,
              });
    parent = n.group;
  }
  const ChoiceParamDef shape{
      .name = n.shape,
      .parent = parent,
      .label = t.shapeLabel,
      .shortLabel = t.shapeShortLabel,
      .hint = "Specify shape.",
      .options = {"Off: Use Whole Image", "Circle", "Window (rect)", "4-Point Region (quad)",
                  r.resolve ? "Matte (Fusion only)" : "Matte"},
      .defaultIndex = kShapeOff,
      .animates = t.shapeAnimates,
  };
  Define(r, shape);
  DefineSelector(r, shape, n.shapeSelector, "Key Shape", "Sets the shape at the current frame.");
  Define(r, BooleanParamDef{
                .name = n.invert,
                .parent = parent,
                .label = "Invert Mask",
                .hint = "Specify invert mask.",
                .defaultValue = false,
            });
  Define(r, DoubleParamDef{
                .name = n.radius,
                .parent = parent,
                .label = "Radius",
                .hint = "Specify radius.",
                .defaultValue = kRadiusDefault,
                .min = 0.0,
                .max = 5.0,
            });
  Define(r, DoubleParamDef{
                .name = n.centerX,
                .parent = parent,
                .label = "Center X",
                .hint = "Specify center X.",
                .defaultValue = kCenterDefault,
                .min = -1.0,
                .max = 2.0,
            });
  Define(r, DoubleParamDef{
                .name = n.centerY,
                .parent = parent,
                .label = "Center Y",
                .hint = "Specify center Y.",
                .defaultValue = kCenterDefault,
                .min = -1.0,
                .max = 2.0,
            });
  for (int i = 0; i < 4; ++i) {
    Double2DParamDef corner{
        .name = n.corners[i],
        .parent = parent,
        .label = t.cornerLabels[i],
        .shortLabel = t.cornerShortLabels[i],
        .hint = t.cornerHints[i],
        .defaultValue = r.vegas ? kNormalizedCorners[i] : kPixelCorners[i],
        .digits = r.vegas ? 3 : 0,
    };
    if (r.vegas) {
      corner.min = Double2{0.0, 0.0};
      corner.max = Double2{1.0, 1.0};
    }
    Define(r, corner);
  }
  DefineButton(r, PushButtonParamDef{
                      .name = n.reset,
                      .parent = parent,
                      .label = "Reset",
                      .hint = t.resetHint,
                  });
  Define(r, ChoiceParamDef{
                .name = n.matteChannel,
                .parent = parent,
                .label = "Matte Channel",
                .shortLabel = "Matte Chan",
                .hint = "Specify matte channel.",
                .options = {"Red", "Green", "Blue", "Alpha"},
                .defaultIndex = kMatteChannelDefault,
            });
}

// The darkest and lightest filter (its percentages enabled by "filter" when it is changed),
// the amount of the match and the adjustments after it. None of the doubles animates.
const DoubleParamDef kAdjustments[] = {
    {.name = kIgnoreDarkest,
     .label = "Ignore Darkest %",
     .hint = "Specify ignore darkest %.",
     .defaultValue = 0.0,
     .min = 0.0,
     .max = 50.0,
     .enabled = false,
     .animates = false},
    {.name = kIgnoreLightest,
     .label = "Ignore Lightest %",
     .hint = "Specify ignore lightest %.",
     .defaultValue = kIgnoreLightestDefault,
     .min = 50.0,
     .max = 100.0,
     .enabled = false,
     .animates = false},
    {.name = kApplyAmount,
     .label = "Apply Amount %",
     .shortLabel = "Apply Amt %",
     .hint = "Specify apply amount.",
     .defaultValue = kApplyAmountDefault,
     .min = -100.0,
     .max = 200.0,
     .animates = false},
    {.name = kShadowsLift,
     .label = "Shadows Lift",
     .hint = "Specify shadows lift.",
     .defaultValue = 0.0,
     .min = -1.0,
     .max = 1.0,
     .animates = false},
    {.name = kHighlightsGain,
     .label = "Highlights Gain",
     .hint = "Specify highlights gain.",
     .defaultValue = 0.0,
     .min = 0.0,
     .max = 2.0,
     .animates = false},
    {.name = kBlendSourceLuminance,
     .label = "Blend Source Luminance %",
     .shortLabel = "Blend Src Lum %",
     .hint = "Specify blend source luminance.",
     .defaultValue = 0.0,
     .min = 0.0,
     .max = 100.0,
     .animates = false},
    {.name = kBlendSourceHue,
     .label = "Blend Source Hue %",
     .shortLabel = "Blend Src Hue %",
     .hint = "Specify blend source hue.",
     .defaultValue = 0.0,
     .min = 0.0,
     .max = 100.0,
     .animates = false},
    {.name = kBlendSourceSaturation,
     .label = "Blend Source Saturation %",
     .shortLabel = "Blend Src Sat %",
     .hint = "Specify blend source saturation.",
     .defaultValue = 0.0,
     .min = -100.0,
     .max = 200.0,
     .animates = false},
};

void DefineAdjustments(const Rules& r) {
  Define(r, BooleanParamDef{
                .name = kFilter,
                .label = "Filter (ignore outside range)",
                .shortLabel = "Filter",
                .hint = "Specify filter.",
                .defaultValue = false,
            });
  for (const DoubleParamDef& d : kAdjustments) Define(r, d);
}

void DefineOverlayControls(const Rules& r) {
  const char* parent = "";
  if (r.groups) {
    Define(r, GroupParamDef{
                  .name = kOverlayControls,
                  .label = "Overlay Controls",
                  .hint = "Specify overlay controls.",
                  .open = false,
              });
    parent = kOverlayControls;
  }
  Define(r, BooleanParamDef{
                .name = kDisplayOverlays,
                .parent = parent,
                .label = "Display Overlays",
                .hint = "Specify display overlays.",
                .defaultValue = true,
            });
  Define(r, RGBParamDef{
                .name = kSourceOverlayColor,
                .parent = parent,
                .label = "Source Overlay Color",
                .shortLabel = "Src Overlay Color",
                .hint = "Specify source overlay color.",
                .defaultValue = {1.0, 0.0, 0.0},
                .animates = false,
            });
  Define(r, RGBParamDef{
                .name = kReferenceOverlayColor,
                .parent = parent,
                .label = "Reference Overlay Color",
                .shortLabel = "Ref Overlay Color",
                .hint = "Specify reference overlay color.",
                .defaultValue = {1.0, 1.0, 0.0},
                .animates = false,
            });
}

} // namespace

OfxStatus VantrelColorPlusPlugin::defineParameters(OfxImageEffectHandle, const char* context,
                                                   OfxParamSetHandle paramSet) {
  const HostContext& h = *hostContext;
  // Resolve's Edit page: the effect cannot work there and shows no controls (the
  // parameter-changed handling tells the user why).
  if (h.isResolve() && context && std::strcmp(context, kOfxImageEffectContextFilter) == 0) {
    return kOfxStatOK;
  }
  const Rules rules{*helper,
                    paramSet,
                    h.isBackground != 0,
                    h.supportsParamGroups(),
                    h.supportsPushButtons(),
                    !h.supportsChoiceAnimation(),
                    h.isVegas(),
                    h.isResolve()};
  DefineMainControls(rules, h.isNuke());
  DefineMaskBlock(rules, kSourceBlock, kSourceTexts);
  DefineMaskBlock(rules, kReferenceBlock, kReferenceTexts);
  if (h.imageOriginType() == kOriginUnknown) Define(rules, vantrel::ImageOriginChoice());
  DefineAdjustments(rules);
  DefineOverlayControls(rules);
  return kOfxStatOK;
}
