#pragma once
// Script names of the VantrelColorPlus parameters, the values of its choices and the defaults its
// renders fall back on. Hosts store values under these names, and choices by option index, in
// their projects: they never change.
#include "ofxsrc/Vantrel/Common/ColourChoices.h"

namespace colorplus {

inline constexpr const char* kDisplay = "display";
inline constexpr const char* kTransferMethod = "transferMethod";
inline constexpr const char* kTransferMethodSelector = "transferMethodSelector";
using vantrel::kGammaSpace;
inline constexpr const char* kMatchMode = "matchMode";
inline constexpr const char* kMatchModeSelector = "matchModeSelector";
inline constexpr const char* kMatchModeNoKeyframeOption = "matchModeNoKeyframeOption";
inline constexpr const char* kReferenceKeyframe = "referenceKeyframe";
inline constexpr const char* kAddKeyframe = "addKeyframe";
inline constexpr const char* kApplyMasking = "applyMasking";
using vantrel::kImageOrigin;
inline constexpr const char* kFilter = "filter";
inline constexpr const char* kIgnoreDarkest = "ignoreDarkest";
inline constexpr const char* kIgnoreLightest = "ignoreLightest";
inline constexpr const char* kApplyAmount = "applyAmount";
inline constexpr const char* kShadowsLift = "shadowsLift";
inline constexpr const char* kHighlightsGain = "highlightsGain";
inline constexpr const char* kBlendSourceLuminance = "blendSourceLuminance";
inline constexpr const char* kBlendSourceHue = "blendSourceHue";
inline constexpr const char* kBlendSourceSaturation = "blendSourceSaturation";
inline constexpr const char* kOverlayControls = "overlayControls";
inline constexpr const char* kDisplayOverlays = "displayOverlays";
inline constexpr const char* kSourceOverlayColor = "sourceOverlayColor";
inline constexpr const char* kReferenceOverlayColor = "referenceOverlayColor";

// The masking block of one side: the Source block and the Reference block are twins.
struct MaskBlockNames {
  const char* group;
  const char* shape;
  const char* shapeSelector;
  const char* invert;
  const char* radius;
  const char* centerX;
  const char* centerY;
  const char* corners[4]; // top left, top right, bottom right, bottom left
  const char* reset;
  const char* matteChannel;
};

inline constexpr MaskBlockNames kSourceBlock = {
    .group = "srcMaskingControls",
    .shape = "srcShape",
    .shapeSelector = "srcShapeSelector",
    .invert = "srcInvertMask",
    .radius = "srcRadius",
    .centerX = "srcCenterX",
    .centerY = "srcCenterY",
    .corners = {"srcTopLeft", "srcTopRight", "srcBottomRight", "srcBottomLeft"},
    .reset = "srcResetPos",
    .matteChannel = "srcMatteChannel",
};

inline constexpr MaskBlockNames kReferenceBlock = {
    .group = "refMaskingControls",
    .shape = "refShape",
    .shapeSelector = "refShapeSelector",
    .invert = "refInvertMask",
    .radius = "refRadius",
    .centerX = "refCenterX",
    .centerY = "refCenterY",
    .corners = {"refTopLeft", "refTopRight", "refBottomRight", "refBottomLeft"},
    .reset = "refResetPos",
    .matteChannel = "refMatteChannel",
};

inline const MaskBlockNames& BlockNames(bool sourceSide) {
  return sourceSide ? kSourceBlock : kReferenceBlock;
}

enum Display : int { kDisplayResult = 0, kDisplaySource = 1, kDisplayReference = 2 };
// "transferMethod" of this effect: its own options, numbered apart from the choice of the same
// name that VantrelColor and VantrelColorBasic share (vantrel::TransferMethod).
enum class TransferMethod : int {
  kMeanShift = 0,
  kGainOffset = 1,
  kHistogramLab = 2,
  kHistogramRgb = 3,
  kColorMatrix = 4,
};
inline constexpr int kColorPlusTransferMethodCount = 5;
inline constexpr TransferMethod kColorPlusTransferMethodDefault = TransferMethod::kMeanShift;
// "gammaSpace" is the choice of the colour effects (ColourChoices.h).
using vantrel::GammaSpace;
using enum vantrel::GammaSpace;
// "matchMode", and "matchModeNoKeyframeOption" (its first two options) where the Keyframe mode
// cannot work (Resolve's Color page).
enum MatchMode : int { kMatchEveryFrame = 0, kMatchBypass = 1, kMatchKeyframe = 2 };
inline constexpr MatchMode kMatchModeDefault = kMatchKeyframe;
inline constexpr MatchMode kMatchModeNoKeyframeDefault = kMatchEveryFrame;
enum Shape : int {
  kShapeOff = 0,
  kShapeCircle = 1,
  kShapeWindow = 2,
  kShapeQuad = 3,
  kShapeMatte = 4,
};
enum MatteChannel : int { kMatteRed = 0, kMatteGreen = 1, kMatteBlue = 2, kMatteAlpha = 3 };
// Option counts; a selector holding the count has nothing picked.
inline constexpr int kMatchModeCount = 3;
inline constexpr int kShapeCount = 5;

// Defaults of the parameters, where the effect also falls back on them when a value cannot be
// read.
inline constexpr bool kApplyMaskingDefault = true;
inline constexpr double kRadiusDefault = 0.3;
inline constexpr double kCenterDefault = 0.5; // of both centre coordinates
inline constexpr MatteChannel kMatteChannelDefault = kMatteAlpha;
inline constexpr double kIgnoreLightestDefault = 95.0;
inline constexpr double kApplyAmountDefault = 100.0;

// One side's masking settings: its shape, whether it is inverted and the matte's channel, and
// (read with masking) the circle and the corners as the parameters hold them, in the order of
// MaskBlockNames::corners.
struct SideChoices {
  Shape shape = kShapeOff;
  bool invert = false;
  MatteChannel matteChannel = kMatteChannelDefault;
  double radius = kRadiusDefault;
  double centerX = kCenterDefault;
  double centerY = kCenterDefault;
  double corners[4][2] = {};
};

// The settings of VantrelColorPlus as a render reads them, once at its time
// (VantrelColorPlusPlugin::renderChoicesAt), and hands them to every road, step and view it runs,
// with the reference times worked out from them once. A setting that cannot be read holds its
// definition's default; a choice holds the value read, also one of no option (the render refuses
// it).
struct RenderChoices {
  Display display = kDisplayResult;
  TransferMethod method = kColorPlusTransferMethodDefault;
  GammaSpace gammaSpace = kGammaIgnore;
  MatchMode matchMode = kMatchModeDefault;
  bool masking = kApplyMaskingDefault;
  bool filter = false;
  int origin = 0; // where the corners start (ImageOriginKind; the host's, or "imageOrigin")
  SideChoices source;
  SideChoices reference;
  // "matchMode", "matchModeNoKeyframeOption" and "imageOrigin" as read (matchMode and origin are
  // what the render makes of them).
  int matchModeRead = kMatchModeDefault;
  int noKeyframeModeRead = kMatchModeNoKeyframeDefault;
  int imageOriginRead = 0;
  // The controls as fractions where they are percentages: the apply amount, the blends of the
  // Source's hue, saturation and luminance, the filter's darkest and lightest levels, and the
  // shadows lift and highlights gain as they are.
  double amount = kApplyAmountDefault * 0.01;
  double hue = 0.0, saturation = 0.0, luminance = 0.0;
  double darkest = 0.0, lightest = kIgnoreLightestDefault * 0.01;
  double lift = 0.0, gain = 0.0;
  // The matches of the match mode (none for Bypass, two blended between keyframes), their
  // reference times and the times their blend runs between (getMatchTimes).
  int matches = 1;
  double matchTimes[2] = {0.0, 0.0};
  double blendTimes[2] = {0.0, 0.0};

  const SideChoices& side(bool sourceSide) const { return sourceSide ? source : reference; }
  // The shape the match lays into a side: none without masking.
  Shape laidShape(bool sourceSide) const { return masking ? side(sourceSide).shape : kShapeOff; }
};

} // namespace colorplus
