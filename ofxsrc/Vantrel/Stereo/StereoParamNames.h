#pragma once
// Script names of the VantrelStereo parameters and the values of its choices. Hosts store values
// under these names, and choices by option index, in their projects: neither ever changes.
#include "ofxsrc/Vantrel/Common/ColourChoices.h"
#include "ofxsrc/Vantrel/Stereo/Match/MatchDefaults.h"

namespace stereo {

inline constexpr const char* kDisplayMode = "displayMode";
inline constexpr const char* kGlobalMode = "globalMode";
inline constexpr const char* kLocalMatchMode = "localMatchMode";
inline constexpr const char* kLocalModeFunction = "localModeFunction";
inline constexpr const char* kLocalBlockRadius = "localBlockRadius";
inline constexpr const char* kMismatchThreshold = "mismatchThreshold";
inline constexpr const char* kUseExclusionMatte = "useExclusionMatte";
inline constexpr const char* kExclusionChannel = "exclusionChannel";
inline constexpr const char* kReincludeThreshold = "reincludeThreshold";
inline constexpr const char* kExclusionMatteMode = "exclusionMatteMode";

// The optional matte clip (absent on Vegas hosts).
inline constexpr const char* kExclusionMatteClip = "ExclusionMatte";

enum DisplayMode : int { kDisplayResult = 0, kDisplayTarget = 1, kDisplayMatchTo = 2 };

enum GlobalMode : int {
  kGlobalNone = 0,
  kGlobalMeanShift = 1,
  kGlobalGainOffset = 2,
  kGlobalRGBHistogramWide = 3,
  kGlobalRGBHistogram = 4,
  kGlobalLABHistogramWide = 5,
  kGlobalLABHistogram = 6,
};

// "gammaSpace" is the colour effects' own choice, with their default.
using vantrel::GammaSpace;
using vantrel::kGammaDelinearize;
using vantrel::kGammaIgnore;
using vantrel::kGammaLinearize;
using vantrel::kGammaSpace;

enum LocalMatchMode : int {
  kLocalOff = 0,
  kLocalRefinementOnly = 1,
  kLocalLessDetailed = 2,
  kLocalMoreDetailed = 3,
};

enum LocalModeFunction : int {
  kLocalNormal = 0,
  kLocalNoEdgeFill = 1,
  kLocalKeepAlpha = 2,
  kLocalShowMismatch = 3,
  kLocalShowMatch = 4,
};

enum ExclusionChannel : int {
  kExcludeRed = 0,
  kExcludeGreen = 1,
  kExcludeBlue = 2,
  kExcludeAlpha = 3,
  kExcludeInvertAlpha = 4,
};

enum ExclusionMatteMode : int {
  kMatteForDisparity = 0,
  kMatteForColourRefinement = 1,
  kMatteForBoth = 2,
};

// Defaults of the parameters, where the render also falls back on them when a value cannot be
// read. "gammaSpace" starts where the host wants it (vantrel::GammaSpaceDefault).
inline constexpr DisplayMode kDisplayModeDefault = kDisplayResult;
inline constexpr GlobalMode kGlobalModeDefault = kGlobalGainOffset;
inline constexpr LocalMatchMode kLocalMatchModeDefault = kLocalOff;
inline constexpr LocalModeFunction kLocalModeFunctionDefault = kLocalNormal;
// "localBlockRadius", "mismatchThreshold" and "reincludeThreshold" start where the match does.
inline constexpr bool kUseExclusionMatteDefault = false;
inline constexpr ExclusionChannel kExclusionChannelDefault = kExcludeAlpha;
inline constexpr ExclusionMatteMode kExclusionMatteModeDefault = kMatteForBoth;

} // namespace stereo
