#pragma once
// Script names of the VantrelColor parameters and the values of its choices. Hosts store values
// under these names, and choices by option index, in their projects: they never change.
#include "ofxsrc/Vantrel/Common/ColourChoices.h"

namespace color {

using vantrel::kTransferMethod;
inline constexpr const char* kColorSpace = "colorSpace";
using vantrel::kGammaSpace;
inline constexpr const char* kFrameToMatch = "frameToMatch";
inline constexpr const char* kFrameToMatchSelector = "frameToMatchSelector";
inline constexpr const char* kStillSettings = "stillSettings";
inline constexpr const char* kSetStillTime = "setStillTime";
inline constexpr const char* kStillTimes[4] = {"still1Time", "still2Time", "still3Time",
                                               "still4Time"};
inline constexpr const char* kStoreAnalysis = "storeAnalysis";
inline constexpr const char* kStoredAnalysis = "storedAnalysis";
inline constexpr const char* kAdjustmentControls = "adjustmentControls";
inline constexpr const char* kPreAdjustmentMode = "preAdjustmentMode";
inline constexpr const char* kAdjustmentAmount = "adjustmentAmount";
inline constexpr const char* kBlendWithOriginal = "blendWithOriginal";
inline constexpr const char* kLimitAmount = "limitAmount";
inline constexpr const char* kWindowMatch = "windowMatch";
inline constexpr const char* kWindowControls = "windowControls";
inline constexpr const char* kDrawOverlay = "drawOverlay";
inline constexpr const char* kTargetTopLeft = "targetTopLeft";
inline constexpr const char* kTargetBottomRight = "targetBottomRight";
inline constexpr const char* kSourceBottomLeft = "sourceBottomLeft";
inline constexpr const char* kSourceTopRight = "sourceTopRight";
using vantrel::kImageOrigin;
inline constexpr const char* kInvertWindows = "invertWindows";
inline constexpr const char* kStoredTransferData = "storedTransferData";

// The window corners in the order the overlay and its record keep them: the target window's two
// corners, then the source window's.
inline constexpr const char* kWindowCorners[4] = {kTargetTopLeft, kTargetBottomRight,
                                                  kSourceBottomLeft, kSourceTopRight};
// The six window controls that are hidden and shown together.
inline constexpr const char* kWindowControlNames[6] = {kDrawOverlay,       kTargetTopLeft,
                                                       kTargetBottomRight, kSourceBottomLeft,
                                                       kSourceTopRight,    kInvertWindows};

// "transferMethod" and "gammaSpace" are the choices of the colour effects (ColourChoices.h).
using vantrel::TransferMethod;
using enum vantrel::TransferMethod;
using vantrel::GammaSpace;
using enum vantrel::GammaSpace;

enum ColorSpace : int {
  kSpaceRGB = 0,
  kSpaceLab = 1,
  kSpaceLuminance = 2,
  kColorSpaceCount = 3,
};

enum PreAdjustmentMode : int {
  kPreAdjustNone = 0,
  kPreAdjustCompressHighlights = 1,
  kPreAdjustPreEqualize = 2,
  kPreAdjustGammaCompensate = 3,
};

// Defaults of the parameters, where the effect also falls back on them when a value cannot be
// read.
inline constexpr double kAdjustmentAmountDefault = 100.0;
inline constexpr double kBlendWithOriginalDefault = 100.0;
inline constexpr double kLimitAmountDefault = 0.0;

enum FrameToMatch : int {
  kMatchEveryFrame = 0,
  kMatchStill1 = 1, // to kMatchStill1 + 3
  kMatchDissolve = 5,
  // The selector's option that picks nothing, also its value at rest.
  kSelectFrameToMatch = 6,
};

// The still (0 to 3, its time in kStillTimes) a "frameToMatch" value matches to, or -1 for none.
constexpr int StillOf(int frameToMatch) {
  return frameToMatch >= kMatchStill1 && frameToMatch <= kMatchStill1 + 3
             ? frameToMatch - kMatchStill1
             : -1;
}

} // namespace color
